// SPDX-License-Identifier: MIT
#pragma once

#include <unistd.h>

#include <cctype>
#include <climits>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/ini_parser.hpp>

#include "device/listener.h"

/** JSON text as the host hands it over; a test with broken JSON fails. */
inline Json::Value json(const std::string& text)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors))
        << errors << " in " << text;
    return v;
}

/** A fresh directory made the working directory for the test's lifetime;
 *  removed and the former working directory restored afterwards. */
class TempWorkDir {
public:
    TempWorkDir()
    {
        char old[PATH_MAX];
        if (::getcwd(old, sizeof old) != nullptr) old_ = old;
        std::string pattern = (std::filesystem::temp_directory_path() / "veldrano-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
        if (path_.empty() || ::chdir(path_.c_str()) != 0)
            ADD_FAILURE() << "no temporary working directory";
    }
    ~TempWorkDir()
    {
        if (!old_.empty() && ::chdir(old_.c_str()) != 0) ADD_FAILURE() << "cwd not restored";
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;

    /** Writes a file under the working directory, making its folders. */
    static void write(const std::string& name, const std::string& content)
    {
        const std::filesystem::path p(name);
        if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

private:
    std::string old_;
    std::string path_;
};

/** A test name made of the letters and digits of s, '_' for the rest. */
inline std::string test_name(std::string s)
{
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return s;
}

/** Names each case of a parameterised test after its name member. */
struct ByName {
    template <class T>
    std::string operator()(const testing::TestParamInfo<T>& p) const
    {
        return test_name(p.param.name);
    }
};

inline bool operator==(const ThresholdEntry& a, const ThresholdEntry& b)
{
    return a.alarm_id == b.alarm_id && a.limit == b.limit && a.recover_limit == b.recover_limit &&
           a.active == b.active && a.level == b.level;
}
inline void PrintTo(const ThresholdEntry& e, std::ostream* os)
{
    *os << '{' << e.alarm_id << ", " << e.limit << ", " << e.recover_limit << ", "
        << (e.active ? "active" : "inactive") << ", level " << e.level << '}';
}

/** What a call wrote to standard output, and the exception it let pass. */
struct Outcome {
    std::string out;
    std::exception_ptr error;
};

template <class F>
Outcome run(F&& f)
{
    Outcome o;
    testing::internal::CaptureStdout();
    try {
        f();
    } catch (...) {
        o.error = std::current_exception();
    }
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

/** The exception kinds that settings reading lets pass. */
enum class Error { kNone, kJson, kIni, kBadPath, kOther };

inline Error error_of(const Outcome& o)
{
    if (!o.error) return Error::kNone;
    try {
        std::rethrow_exception(o.error);
    } catch (const Json::LogicError&) {
        return Error::kJson;
    } catch (const boost::property_tree::ini_parser_error&) {
        return Error::kIni;
    } catch (const boost::property_tree::ptree_bad_path&) {
        return Error::kBadPath;
    } catch (...) {
        return Error::kOther;
    }
}

inline std::ostream& operator<<(std::ostream& os, Error e)
{
    static const char* const names[] = {"no exception", "Json::LogicError", "ini_parser_error",
                                        "ptree_bad_path", "another exception"};
    return os << names[static_cast<int>(e)];
}
