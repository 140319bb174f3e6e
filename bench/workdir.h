// SPDX-License-Identifier: MIT
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

/** A fresh temporary folder made the working directory for the object's
 *  lifetime; removed afterwards. */
class TempWorkDir {
public:
    TempWorkDir() : old_(std::filesystem::current_path())
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "veldrano-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        std::filesystem::current_path(dir_);
        std::filesystem::create_directories("ini");
    }
    ~TempWorkDir()
    {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;

    static void write(const std::string& path, const std::string& text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }

private:
    std::filesystem::path old_;
    std::filesystem::path dir_;
};

/** A settings file of n [AI] signals and a few [ALARM] texts. */
inline std::string ini_text(int n)
{
    std::string s = "[AI]\n";
    for (int i = 0; i < n; ++i) {
        const std::string num = std::to_string(100000 + i);
        s += "value_" + std::to_string(i) + "=601120" + num.substr(num.size() - 6) +
             ",Signal " + std::to_string(i) + "\n";
    }
    s += "[ALARM]\n";
    for (int i = 0; i < 6; ++i)
        s += "60113010" + std::to_string(1000 + i) + "=Alarm " + std::to_string(i) + ",2\n";
    return s;
}

}  // namespace bench
