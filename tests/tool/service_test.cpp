// SPDX-License-Identifier: MIT
// veldrano-host as a system service: its lines on standard error with the
// journal's levels when that is the journal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/standin/frame.h"
#include "tool_runner.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tooltest::TempDir;

/** Frames of a master polling units on a line, every INFO byte of unit n's
 *  answers equal to n * 16 + the query's low nibble. */
Bytes conversation(const std::vector<std::uint8_t>& adrs)
{
    const std::map<unsigned char, std::size_t> sizes = {
        {0x42, 36}, {0x43, 10}, {0x44, 36}, {0x47, 33}};
    Bytes out;
    const auto frame = [&](std::uint8_t adr, unsigned char cid2, const Bytes& info) {
        Bytes f(yd::encoded_size(info.size()));
        f.resize(yd::encode_frame(0x20, adr, 0x60, cid2, info.data(), info.size(), f.data()));
        out.insert(out.end(), f.begin(), f.end());
    };
    for (const std::uint8_t adr : adrs)
        for (const unsigned q : {0x42u, 0x43u, 0x44u, 0x47u}) {
            const auto cid2 = static_cast<unsigned char>(q);
            frame(adr, cid2, {});
            frame(adr, 0, Bytes(sizes.at(cid2), static_cast<unsigned char>(adr * 16 + (q & 0x0F))));
        }
    return out;
}

/** The tool started with extra environment, standard output to /dev/null
 *  and standard error into err_file (which stays the same file). */
pid_t start(const std::vector<std::string>& args, const std::string& cwd,
            const std::vector<std::string>& env, const std::string& err_file)
{
    std::vector<std::string> argv = tooltest::tool_argv(args);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs = env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string kv = *e;
        if (kv.rfind("NOTIFY_SOCKET=", 0) != 0 && kv.rfind("WATCHDOG_", 0) != 0 &&
            kv.rfind("JOURNAL_STREAM=", 0) != 0)
            envs.push_back(kv);
    }
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    int ws = 0;
    while (::waitpid(pid, &ws, WNOHANG) == 0) {
        if (Clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &ws, 0);
            return -1;
        }
        ::poll(nullptr, 0, 10);
    }
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

TEST(ToolJournal, linesGetTheirLevelWhenStandardErrorIsTheJournalAndAreUnchangedElsewhere)
{
    TempDir dir;
    const Bytes talk = conversation({4, 9});
    Bytes thrice;
    for (int i = 0; i < 3; ++i) thrice.insert(thrice.end(), talk.begin(), talk.end());
    const std::string cap = dir.write("two.cap", std::string(thrice.begin(), thrice.end()));
    const std::string journal = dir.write("journal", "");
    const std::string other = dir.write("other", "");
    struct stat st {};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    const std::string stream =
        "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* level;  // of the tool's first line
    };
    const Case cases[] = {
        {{"replay", cap, "--adr", "any", "--no-db"}, 0, "<6>"},
        {{"listen", "--site", dir.file("missing.json"), "--no-db"}, 2, "<3>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // The journal's own stream, and a file that is not it.
        for (const std::string& to : {journal, other}) {
            const pid_t pid = start(c.args, dir.path(), {stream}, to);
            ASSERT_GT(pid, 0);
            EXPECT_EQ(wait_exit(pid, 30s), c.status);
        }
        const std::string prefixed = tooltest::read_file(journal);
        const std::string plain = tooltest::read_file(other);
        ASSERT_FALSE(plain.empty());
        EXPECT_NE(prefixed.find(std::string(c.level) + "veldrano-host: "), std::string::npos)
            << prefixed;
        // Every line with a level, and nothing else changed.
        std::string stripped;
        std::size_t at = 0;
        while (at < prefixed.size()) {
            const std::size_t end = prefixed.find('\n', at);
            const std::string line = prefixed.substr(at, end - at);
            EXPECT_TRUE(std::regex_search(line, std::regex("^<[3467]>"))) << line;
            stripped += line.substr(3) + "\n";
            at = end == std::string::npos ? prefixed.size() : end + 1;
        }
        EXPECT_EQ(stripped, plain);
    }
}

}  // namespace
