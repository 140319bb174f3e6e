// SPDX-License-Identifier: MIT
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

/** A fresh folder under the system's temporary folder, removed with all it
 *  holds (its permissions given back first) when the object goes. Throws
 *  when none can be made. */
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "veldrano")
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder " + pattern);
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

/** A TempDir made the working directory for the object's lifetime; the
 *  former working directory is restored before the folder is removed. */
class TempWorkDir {
public:
    explicit TempWorkDir(const std::string& prefix = "veldrano")
        : old_(std::filesystem::current_path()), dir_(prefix)
    {
        std::filesystem::current_path(dir_.path());
    }
    ~TempWorkDir()
    {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    TempWorkDir(const TempWorkDir&) = delete;
    TempWorkDir& operator=(const TempWorkDir&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }

    /** Writes a file under the working directory, making its folders. */
    static void write(const std::string& name, const std::string& content)
    {
        const std::filesystem::path p(name);
        if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }

private:
    std::filesystem::path old_;
    TempDir dir_;
};
