// SPDX-License-Identifier: MIT
// InitSetting with arbitrary settings JSON and an arbitrary settings file
// under ./ini/ (in a private temporary folder), then one round on what was
// read. Errors of jsoncpp and of Boost.PropertyTree pass to the host by
// design and so does the host's own protocol-settings error
// (std::invalid_argument); anything else is a finding.
//
// Input: a flag byte (bit 0 the polling driver; bits 1-2 the file's name;
// bit 3 no file; bit 4 no round), then NUL-separated: the settings JSON, the
// file's text, a JSON object of current values, the cached record's bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/exceptions.hpp>

#include "device/listener.h"
#include "fuzz_support.h"
#include "tests/support/temp_dir.h"

namespace {

TempWorkDir* g_dir = nullptr;
const char* const kFiles[] = {"./ini/7.ini", "./ini/orvane/orvane_kel_veldrano.ini",
                              "./ini/orvane/veldrano.ini", "./ini/7.yaml"};

void remove_dir()
{
    delete g_dir;
    g_dir = nullptr;
}

bool parse(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

// The next NUL-terminated section, or the rest.
std::string section(const std::uint8_t*& p, const std::uint8_t* end)
{
    const auto* nul =
        static_cast<const std::uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
    const std::uint8_t* stop = nul ? nul : end;
    std::string s(p, stop);
    p = nul ? nul + 1 : end;
    return s;
}

void write_file(const char* path, const std::string& text)
{
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) fuzz::fail("cannot write the settings file");
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size())
        fuzz::fail("cannot write the settings file");
    std::fclose(f);
}

// Runs fn; true when it returned, false when it threw an error the host
// expects to see.
template <class Fn>
bool expected_errors(Fn&& fn)
{
    try {
        fn();
        return true;
    } catch (const Json::Exception&) {
    } catch (const boost::property_tree::ptree_error&) {
    } catch (const std::invalid_argument&) {
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_stdout();
    try {
        g_dir = new TempWorkDir("veldrano-fuzz");
    } catch (const std::exception&) {
        fuzz::fail("cannot make a temporary folder");
    }
    if (::mkdir("ini", 0700) != 0 || ::mkdir("ini/orvane", 0700) != 0)
        fuzz::fail("cannot set up the working folder");
    std::atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const std::uint8_t* p = data + 1;
    const std::uint8_t* end = data + size;
    const std::string settings_text = section(p, end);
    const std::string file_text = section(p, end);
    const std::string values_text = section(p, end);
    std::vector<unsigned char> cached(p, end);
    cached.resize(sizeof(VELDRANO_t));

    Json::Value settings;
    if (!parse(settings_text, settings)) return 0;

    static const char* written = nullptr;
    if (written != nullptr) ::unlink(written);
    written = nullptr;
    if (!(flags & 8)) {
        written = kFiles[(flags >> 1) & 3];
        write_file(written, file_text);
    }

    fuzz::CheckingServices host;
    std::unique_ptr<VELDRANO> dev;
    if (flags & 1)
        dev = std::make_unique<VELDRANO>();
    else
        dev = std::make_unique<Orvane_Kel_VELDRANO>();
    attach(*dev, host);
    dev->data_id = 7;

    int result = 0;
    if (expected_errors([&] { result = dev->InitSetting(settings); })) FUZZ_CHECK(result == 1);
    FUZZ_CHECK(host.commands == 0 && host.records == 0);
    if (flags & 0x10) return 0;

    // A round on the tables just read, with values as a host's override of
    // GenJsonData could give them.
    Json::Value values;
    if (parse(values_text, values)) dev->json_values = values;
    bool returned = false;
    expected_errors([&] {
        FUZZ_CHECK(dev->LoadFromCache(cached.data(), static_cast<int>(cached.size())) == 1);
        returned = true;
    });
    FUZZ_CHECK(host.records == 1);
    if (returned) host.check_round_closed();
    return 0;
}
