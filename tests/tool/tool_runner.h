// SPDX-License-Identifier: MIT
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/api/host_api.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace tooltest {

/** What a run of the tool left: its exit status and both output streams. */
struct Run {
    int status = -1;  // exit status; -1 when killed or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
};

/** The command line that runs the built tool with args, through the
 *  cross build's emulator where there is one. */
inline std::vector<std::string> tool_argv(const std::vector<std::string>& args)
{
    std::vector<std::string> argv;
    const std::string emulator = VELDRANO_TOOL_EMULATOR;
    if (!emulator.empty()) argv.push_back(emulator);
    argv.push_back(VELDRANO_TOOL);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

/** Runs the built tool with args in cwd (empty: the test's own), input on
 *  its standard input, killed after timeout_s seconds; stopped as a service
 *  is (SIGTERM) once its standard output so far makes stop_when true. */
inline Run run_tool(const std::vector<std::string>& args, const std::string& cwd = {},
                    const std::string& input = {}, int timeout_s = 30,
                    const std::function<bool(const std::string&)>& stop_when = {})
{
    std::vector<std::string> argv = tool_argv(args);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    Run r;
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0)
        return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        r.err = "cannot start the tool";
        return r;
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        const ssize_t w = ::write(in_pipe[1], input.data(), input.size());
        (void)w;
    }
    ::close(in_pipe[1]);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    bool stopped = false;
    char buf[4096];
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            r.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
                if (i == 0 && !stopped && stop_when && stop_when(r.out)) {
                    ::kill(pid, SIGTERM);
                    stopped = true;
                }
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (const auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    r.status = (!r.timed_out && WIFEXITED(ws)) ? WEXITSTATUS(ws) : -1;
    return r;
}

/** Each line of the output parsed as JSON; a line that is not fails the test
 *  through an object holding only "not_json". */
inline std::vector<Json::Value> json_lines(const std::string& out)
{
    std::vector<Json::Value> events;
    std::istringstream in(out);
    std::string line;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    while (std::getline(in, line)) {
        Json::Value v;
        std::string errors;
        if (!reader->parse(line.data(), line.data() + line.size(), &v, &errors)) {
            v = Json::Value(Json::objectValue);
            v["not_json"] = line;
        }
        events.push_back(v);
    }
    return events;
}

inline std::vector<Json::Value> of_kind(const std::vector<Json::Value>& events,
                                        const std::string& kind)
{
    std::vector<Json::Value> out;
    for (const auto& e : events)
        if (e["event"].asString() == kind) out.push_back(e);
    return out;
}

/** A temporary folder, removed with everything in it. */
/** A fresh temporary folder (see tests/support/temp_dir.h) for the tool to
 *  run in, with its path as text and a way to write files there. */
class TempDir {
public:
    TempDir() : dir_("veldrano-tool"), path_(dir_.path().string()) {}
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    /** Writes a file under the folder, creating its parent folders. */
    std::string write(const std::string& name, const std::string& text) const
    {
        const std::filesystem::path p = file(name);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

private:
    ::TempDir dir_;
    std::string path_;
};

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace tooltest
