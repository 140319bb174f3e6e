// SPDX-License-Identifier: MIT
// cmake --install into a fresh prefix: the installed tool finds its plug-in
// and its library by itself.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

using tooltest::json_lines;
using tooltest::of_kind;
using tooltest::TempDir;

// Runs argv[0] (an absolute path) with the arguments; its exit status.
tooltest::Run run(std::vector<std::string> argv, const std::string& cwd = {})
{
    // In a cross build the tool may need an emulator, which goes in front: {tool, "replay"}
    // becomes {emulator, tool, "replay"}. This must happen before cargv is filled, because cargv
    // points into the strings of argv.
    const std::string emulator = VELDRANO_TOOL_EMULATOR;
    if (!emulator.empty()) argv.insert(argv.begin(), emulator);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    // posix_spawn finds the end of the arguments by this null pointer.
    cargv.push_back(nullptr);
    tooltest::Run r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = cwd + "/out.txt";
    // The output goes to files, so a long output cannot block the child as a full pipe would.
    // O_TRUNC clears what an earlier run in the same folder left.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (cwd + "/err.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Changes the folder of the child only; the test process stays where it is.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) == 0) {
        int ws = 0;
        ::waitpid(pid, &ws, 0);
        // A tool ended by a signal has no exit status and is reported as -1.
        r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    // Read only after waitpid, when the child has finished writing.
    r.out = tooltest::read_file(out);
    r.err = tooltest::read_file(cwd + "/err.txt");
    return r;
}

TEST(ToolInstall, theInstalledToolFindsItsPluginAndReplaysTheInstalledExample)
{
    TempDir prefix;
    TempDir work;
    // The installer itself runs natively, also in a cross build.
    std::vector<std::string> install = {VELDRANO_CMAKE, "--install", VELDRANO_BINARY_DIR,
                                        "--prefix", prefix.path()};
    std::vector<char*> cargv;
    for (auto& a : install) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Drops the installer's list of files; its standard error is still shown.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns the error number itself, so 0 means success.
    ASSERT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);

    const std::string tool = prefix.file("bin/veldrano-host");
    const std::string plugin = prefix.file("lib/veldrano/orvane_kel_veldrano.so");
    const std::string capture = prefix.file("share/veldrano/examples/captures/site.cap");
    // EXPECT rather than ASSERT, so that every missing file is named.
    for (const auto& f : {tool, plugin, capture}) EXPECT_TRUE(std::filesystem::exists(f)) << f;

    const auto help = run({tool, "replay", "--help"}, work.path());
    EXPECT_EQ(help.status, 0) << help.err;
    // The prefix is a new temporary folder, so the tool has to work out this default from where it
    // is installed.
    EXPECT_NE(help.out.find("(default: " + plugin + ")"), std::string::npos) << help.out;

    // No plug-in is named, so the replay depends on that default.
    const auto replay = run({tool, "replay", capture}, work.path());
    EXPECT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(of_kind(json_lines(replay.out), "record").size(), 4u) << replay.out;
    // A replay writes no history unless told where.
    EXPECT_FALSE(std::filesystem::exists(work.file("veldrano-history.db")));
}

}  // namespace
