// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace bench {

/** A fresh temporary folder with an ini/ folder, made the working
 *  directory for the object's lifetime; removed afterwards. */
class TempWorkDir : public ::TempWorkDir {
public:
    TempWorkDir() : ::TempWorkDir("veldrano-bench") { std::filesystem::create_directories("ini"); }
};

/** A settings file of n [AI] signals and a few [ALARM] texts. */
inline std::string ini_text(int n)
{
    std::string s = "[AI]\n";
    for (int i = 0; i < n; ++i) {
        const std::string num = std::to_string(100000 + i);
        s += "value_" + std::to_string(i) + "=601120" + num.substr(num.size() - 6) + ",Signal " +
             std::to_string(i) + "\n";
    }
    s += "[ALARM]\n";
    for (int i = 0; i < 6; ++i)
        s += "60113010" + std::to_string(1000 + i) + "=Alarm " + std::to_string(i) + ",2\n";
    return s;
}

}  // namespace bench
