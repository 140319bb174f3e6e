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
#include "support/param_names.h"
#include "support/temp_dir.h"

/** JSON text as the host hands it over; a test with broken JSON fails. */
inline Json::Value json(const std::string& text)
{
    Json::CharReaderBuilder builder;
    // newCharReader hands over a raw pointer that the caller must delete, hence the unique_ptr.
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    // An ASSERT macro cannot be used in a function that returns a value, so after a parse error
    // the test is marked failed but carries on with v.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors))
        << errors << " in " << text;
    return v;
}

// Limits are compared exactly, so expected values must be written as the same floats, for example
// 30.1f rather than 30.1.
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
    // GoogleTest allows one stdout capture at a time, so calls to run must not be nested.
    testing::internal::CaptureStdout();
    try {
        f();
    } catch (...) {
        o.error = std::current_exception();
    }
    // Reached after a throw as well, which ends the capture before the next run starts one.
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

/** The exception kinds that settings reading lets pass. */
enum class Error { kNone, kJson, kIni, kBadPath, kOther };

inline Error error_of(const Outcome& o)
{
    if (!o.error) return Error::kNone;
    try {
        // Rethrowing is the way to get at the type behind an exception_ptr. Types not listed here,
        // std::invalid_argument among them, end up as kOther.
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
    // Indexed by the enumerator's value, so the order must match that of Error.
    static const char* const names[] = {"no exception", "Json::LogicError", "ini_parser_error",
                                        "ptree_bad_path", "another exception"};
    return os << names[static_cast<int>(e)];
}
