// SPDX-License-Identifier: MIT
#include "tools/json_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "tools/errors.h"

namespace tool {

namespace {

// jsoncpp's "* Line 3, Column 5\n  Missing ','...\n" as one line.
std::string one_line(const std::string& errors)
{
    std::string out;
    int line = 0;
    int column = 0;
    std::istringstream in(errors);
    std::string first;
    std::getline(in, first);
    if (std::sscanf(first.c_str(), "* Line %d, Column %d", &line, &column) == 2)
        out = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
    std::string rest;
    while (std::getline(in, rest)) {
        const auto b = rest.find_first_not_of(' ');
        if (b == std::string::npos) continue;
        out += rest.substr(b);
        break;
    }
    return out.empty() ? errors : out;
}

}  // namespace

Json::Value read_json_file(const std::string& path, const char* what)
{
    // A folder opens as a stream and fails only at the first read.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw BadInput(path + ": cannot read the " + what + ": is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw BadInput(path + ": cannot read the " + what + ": " + std::strerror(errno));
    const auto too_large = [&] {
        return BadInput(path + ": cannot read the " + std::string(what) + ": larger than " +
                        std::to_string(kMaxJsonFile >> 20) + " MiB");
    };
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxJsonFile)
        throw too_large();
    // Read in pieces up to the limit, also from a pipe, which has no size.
    std::string s;
    char piece[64 * 1024];
    while (in.read(piece, sizeof piece) || in.gcount() > 0) {
        if (s.size() + static_cast<std::size_t>(in.gcount()) > kMaxJsonFile) throw too_large();
        s.append(piece, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw BadInput(path + ": cannot read the " + what);
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(s.data(), s.data() + s.size(), &v, &errors);
    } catch (const Json::Exception& e) {
        // Nesting beyond the reader's depth limit is thrown, not reported.
        throw BadInput(path + ": not valid JSON: " + e.what());
    }
    if (!parsed) throw BadInput(path + ": not valid JSON: " + one_line(errors));
    if (!v.isObject())
        throw BadInput(path + ": the " + std::string(what) + " must be a JSON object");
    return v;
}

}  // namespace tool
