// SPDX-License-Identifier: MIT
// A site's line whose port goes away, or is not there at the start: the
// other lines go on, the line is reopened once its port is back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "host/standin/frame.h"
#include "tool_runner.h"
#include "tools/errors.h"
#include "tools/json_events.h"
#include "tools/site_session.h"
#include "tools/transports/pty_pair.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using tooltest::json_lines;
using tooltest::of_kind;
using tooltest::TempDir;

/** One cycle of a master asking unit 1 and its answers, every INFO byte
 *  16 + the query's low nibble. */
Bytes cycle()
{
    const std::map<unsigned char, std::size_t> sizes = {
        {0x42, 36}, {0x43, 10}, {0x44, 36}, {0x47, 33}};
    Bytes out;
    const auto frame = [&](unsigned char cid2, const Bytes& info) {
        Bytes f(yd::encoded_size(info.size()));
        f.resize(yd::encode_frame(0x20, 1, 0x60, cid2, info.data(), info.size(), f.data()));
        out.insert(out.end(), f.begin(), f.end());
    };
    for (const auto& [q, size] : sizes) {
        frame(q, {});
        frame(0, Bytes(size, static_cast<unsigned char>(16 + (q & 0x0F))));
    }
    return out;
}

/** Two listened lines, "A" and "B", each with a unit at address 1 (data ids
 *  11 and 21), on the ports ttyA and ttyB of the folder: links to
 *  pseudo-terminals, which a master talks to every 50 ms while they are
 *  there. The tool runs on the site, its output read as it comes. */
class TwoLines {
public:
    TwoLines()
    {
        dir_.write("site.json", R"({"lines": [
            {"port": ")" + port("A") +
                                    R"(", "name": "A", "role": "listen",
             "units": [{"adr": 1, "data_id": 11}]},
            {"port": ")" + port("B") +
                                    R"(", "name": "B", "role": "listen",
             "units": [{"adr": 1, "data_id": 21}]}]})");
    }
    ~TwoLines()
    {
        stop_ = true;
        if (talk_.joinable()) talk_.join();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    std::string port(const std::string& line) const { return dir_.file("tty" + line); }
    /** A new pseudo-terminal behind the line's port. */
    void plug(const std::string& line)
    {
        const std::lock_guard<std::mutex> lock(mu_);
        auto& p = ptys_[line];
        p = std::make_unique<tool::PtyPair>();
        ASSERT_EQ(::symlink(p->slave_path().c_str(), port(line).c_str()), 0);
    }
    /** The line's device gone, as an adapter unplugged: the link removed,
     *  the pseudo-terminal closed, half a frame on the line just before. */
    void unplug(const std::string& line)
    {
        const std::lock_guard<std::mutex> lock(mu_);
        auto& p = ptys_[line];
        const Bytes c = cycle();
        const Bytes half(c.begin(), c.begin() + 20);
        tool::write_all(p->master(), half.data(), half.size());
        ::unlink(port(line).c_str());
        p.reset();
    }

    void start()
    {
        talk_ = std::thread([this] {
            const Bytes bytes = cycle();
            // Bounded: 60 s.
            for (int i = 0; i < 1200 && !stop_; ++i) {
                {
                    const std::lock_guard<std::mutex> lock(mu_);
                    for (auto& [name, p] : ptys_) {
                        if (p == nullptr) continue;
                        try {
                            tool::write_all(p->master(), bytes.data(), bytes.size());
                        } catch (const std::exception&) {
                        }
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        const std::vector<std::string> args = {
            "listen",   "--site", dir_.file("site.json"), "--no-db", "--reopen-first-ms", "100",
            "--format", "json"};
        std::vector<std::string> argv = tooltest::tool_argv(args);
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, dir_.file("err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
        ASSERT_EQ(posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        out_ = out[0];
    }

    /** The events so far. */
    std::vector<Json::Value> events() const { return json_lines(text_); }
    /** Reads the output until until(events) holds; false after 20 s. */
    bool wait_for(const std::function<bool(const std::vector<Json::Value>&)>& until)
    {
        const auto end = Clock::now() + std::chrono::seconds(20);
        char buf[4096];
        while (!until(events())) {
            if (Clock::now() > end) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return until(events());
            text_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    /** Stops the tool as a service is stopped: its exit status, -1 when it
     *  did not end within 10 s. */
    int stop()
    {
        ::kill(pid_, SIGTERM);
        wait_for([](const auto& ev) { return !of_kind(ev, "summary").empty(); });
        const auto end = Clock::now() + std::chrono::seconds(10);
        int ws = 0;
        while (::waitpid(pid_, &ws, WNOHANG) == 0) {
            if (Clock::now() > end) return -1;
            ::poll(nullptr, 0, 10);
        }
        pid_ = -1;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    std::string err() const { return tooltest::read_file(dir_.file("err")); }

private:
    TempDir dir_;
    std::mutex mu_;
    std::map<std::string, std::unique_ptr<tool::PtyPair>> ptys_;
    std::atomic<bool> stop_{false};
    std::thread talk_;
    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

/** The records of data id, and the line events of line, from event first on. */
std::size_t records_of(const std::vector<Json::Value>& ev, int data_id, std::size_t first = 0)
{
    std::size_t n = 0;
    for (std::size_t i = first; i < ev.size(); ++i)
        n += ev[i]["event"] == "record" && ev[i]["data_id"] == data_id;
    return n;
}

/** Where the line's event in state comes, the first from first on; ev.size() for none. */
std::size_t state_at(const std::vector<Json::Value>& ev, const std::string& line,
                     const std::string& state, std::size_t first = 0)
{
    for (std::size_t i = first; i < ev.size(); ++i)
        if (ev[i]["event"] == "line" && ev[i]["line"] == line && ev[i]["state"] == state) return i;
    return ev.size();
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(SiteLineFault, theOtherLineGoesOnWhileOneIsUnpluggedAndTheLineComesBackWithItsPort)
{
    TwoLines site;
    site.plug("A");
    site.plug("B");
    site.start();
    ASSERT_TRUE(site.wait_for([](const auto& ev) {
        return records_of(ev, 11) >= 3 && records_of(ev, 21) >= 3;
    })) << site.err();
    site.unplug("B");
    // Line A's records go on through B's outage, B being tried meanwhile.
    ASSERT_TRUE(site.wait_for([](const auto& ev) {
        const std::size_t down = state_at(ev, "B", "down");
        return down < ev.size() && records_of(ev, 11, down) >= 30;
    })) << site.err();
    site.plug("B");
    ASSERT_TRUE(site.wait_for([](const auto& ev) {
        const std::size_t up = state_at(ev, "B", "up", state_at(ev, "B", "down"));
        return up < ev.size() && records_of(ev, 21, up) >= 3;
    })) << site.err();
    EXPECT_EQ(site.stop(), 0) << site.err();

    const auto ev = site.events();
    // At the start both are up, and nothing is tried yet.
    const auto lines = of_kind(ev, "line");
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0]["line"], "A");
    EXPECT_EQ(lines[0]["state"], "up");
    EXPECT_EQ(lines[0]["port"], site.port("A"));
    EXPECT_EQ(lines[1]["line"], "B");
    EXPECT_EQ(lines[1]["state"], "up");
    const std::size_t down = state_at(ev, "B", "down");
    const std::size_t up = state_at(ev, "B", "up", down);
    EXPECT_EQ(ev[down]["retries"], 0);
    EXPECT_NE(ev[down]["reason"].asString().find("hung up"), std::string::npos) << ev[down];
    EXPECT_EQ(ev[down]["port"], site.port("B"));
    EXPECT_FALSE(ev[down]["since"].asString().empty());
    EXPECT_EQ(records_of(ev, 21, down), records_of(ev, 21, up)) << "no record of B while down";
    const int retries = ev[up]["retries"].asInt();
    EXPECT_GE(retries, 3);
    // B's records after its return are whole: the half frame before the
    // fault was dropped, not joined to the first frame after.
    for (std::size_t i = up; i < ev.size(); ++i) {
        if (ev[i]["event"] == "record" && ev[i]["data_id"] == 21) {
            EXPECT_EQ(ev[i]["status"][0].asInt(), 16 + 3) << ev[i];
        }
    }
    const auto summary = of_kind(ev, "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["lines"][1]["bad_frames"], 0) << summary[0]["lines"][1];
    // The summary says how often and how long a line was down.
    EXPECT_FALSE(summary[0]["lines"][0].isMember("down")) << summary[0]["lines"][0];
    EXPECT_EQ(summary[0]["lines"][1]["down"]["outages"], 1) << summary[0]["lines"][1];
    EXPECT_GT(summary[0]["lines"][1]["down"]["seconds"].asDouble(), 0.3);
    // Said once per change, not once per reopening: the hang-up, the port
    // gone (a reason of its own), the return.
    const std::string err = site.err();
    const std::string b = "veldrano-host: B (" + site.port("B") + "): ";
    EXPECT_NE(err.find(b + "down: the line hung up"), std::string::npos) << err;
    EXPECT_NE(err.find("; reopening in 0.1 s\n"), std::string::npos) << err;
    EXPECT_LE(count(err, b + "down: "), 2u) << err;
    EXPECT_EQ(count(err, b + "up again after "), 1u) << err;
    EXPECT_EQ(count(err, "veldrano-host: A ("), 0u) << err;
}

TEST(SiteLineFault, aPortMissingAtTheStartIsPickedUpWhenItAppears)
{
    TwoLines site;
    site.plug("A");
    site.start();
    ASSERT_TRUE(site.wait_for([](const auto& ev) {
        return state_at(ev, "B", "down") < ev.size() && records_of(ev, 11) >= 10;
    })) << site.err();
    site.plug("B");
    ASSERT_TRUE(site.wait_for([](const auto& ev) {
        const std::size_t up = state_at(ev, "B", "up");
        return up < ev.size() && records_of(ev, 21, up) >= 3;
    })) << site.err();
    EXPECT_EQ(site.stop(), 0) << site.err();
    const auto ev = site.events();
    const std::size_t down = state_at(ev, "B", "down");
    EXPECT_NE(ev[down]["reason"].asString().find("No such file or directory"), std::string::npos)
        << ev[down];
    EXPECT_EQ(ev[down]["reason"].asString().find(site.port("B")), std::string::npos)
        << "the port is named once, in its own member: " << ev[down];
    EXPECT_EQ(records_of(ev, 21), records_of(ev, 21, state_at(ev, "B", "up")));
}

TEST(SiteLineFault, everyLineDownPastTheDeadlineEndsTheRunWithAnError)
{
    TempDir dir;
    dir.write("site.json", R"({"lines": [
        {"port": ")" + dir.file("ttyA") +
                               R"(", "name": "A", "role": "listen", "units": [{"adr": 1}]},
        {"port": ")" + dir.file("ttyB") +
                               R"(", "name": "B", "role": "poll",
         "units": [{"adr": 2, "data_id": 2}]}]})");
    // poll's time-out for a round does not run while no line is there.
    const std::vector<std::vector<std::string>> runs = {
        {"listen", "--down-deadline", "1"}, {"poll", "--down-deadline", "2", "--timeout", "1"}};
    for (std::vector<std::string> args : runs) {
        const std::string deadline = args[2];
        args.insert(args.end(),
                    {"--site", dir.file("site.json"), "--no-db", "--reopen-first-ms", "100"});
        const auto r = tooltest::run_tool(args, dir.path(), {}, 20);
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
        EXPECT_NE(
            r.err.find("veldrano-host: every line has been down for " + deadline + " s (A, B)\n"),
            std::string::npos)
            << args[0] << ": " << r.err;
        EXPECT_EQ(r.err.find("no complete round in"), std::string::npos) << r.err;
        const auto summary = of_kind(json_lines(r.out), "summary");
        ASSERT_EQ(summary.size(), 1u) << args[0];
        EXPECT_GE(summary[0]["lines"][1]["down"]["seconds"].asDouble(), std::stod(deadline));
    }
}

/** A polled line's port that takes every request until it is broken. */
struct FakePort : tool::Transport {
    std::string name_ = "/dev/fake";
    std::shared_ptr<bool> broken = std::make_shared<bool>(false);
    std::shared_ptr<int> writes = std::make_shared<int>(0);
    int fd() const override { return -1; }
    std::size_t read(unsigned char*, std::size_t) override { return 0; }
    void write_all(const unsigned char*, std::size_t) override
    {
        if (*broken) throw std::system_error(EIO, std::generic_category(), name_ + ": write");
        ++*writes;
    }
    bool ended() const override { return false; }
    bool end_is_failure() const override { return true; }
    const std::string& name() const override { return name_; }
};

TEST(SiteLineFault, aPolledLineWhosePortRefusesAWriteIsReopenedAndItsMasterGoesOn)
{
    tool::LineSpec line;
    line.name = "B";
    line.port = "/dev/fake";
    line.role = tool::LineRole::kPoll;
    line.answer_timeout_ms = 20;
    line.pause_ms = 0;
    line.period_ms = 50;
    tool::UnitSpec u;
    u.adr = 1;
    u.data_id = 1;
    u.settings["protocol"]["adr"] = 1;
    line.units.push_back(u);
    tool::SiteSpec site;
    site.lines.push_back(line);
    tool::CommonOptions opt;
    opt.no_db = true;
    opt.reopen = true;
    opt.reopen_first_ms = 10;
    TempDir dir;
    const std::string events = dir.file("events.jsonl");
    const int fd = ::open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The first port, then one that cannot be opened, then a working one.
    std::vector<FakePort*> ports;
    std::vector<std::shared_ptr<int>> writes;
    std::shared_ptr<bool> first_broken;
    int opens = 0;
    std::string err;
    {
        tool::EventOutput out(fd);
        ::testing::internal::CaptureStderr();
        tool::SiteSession session(site, opt, out, [&](const tool::LineSpec&) {
            if (++opens == 2) throw tool::BadInput("/dev/fake: cannot open: No such device");
            auto p = std::make_unique<FakePort>();
            writes.push_back(p->writes);
            if (first_broken == nullptr) first_broken = p->broken;
            return std::unique_ptr<tool::Transport>(std::move(p));
        });
        // Steps until done() holds, at most 5 s.
        const auto run_until = [&](const std::function<bool()>& done) {
            const auto end = Clock::now() + std::chrono::seconds(5);
            while (!done() && Clock::now() < end)
                if (!session.step(5)) return false;
            return done();
        };
        EXPECT_TRUE(run_until([&] { return *writes[0] >= 2; }));
        *first_broken = true;
        EXPECT_TRUE(run_until([&] { return writes.size() == 2 && *writes[1] >= 2; }));
        err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(session.finish(), 0) << err;
        out.flush();
    }
    ::close(fd);
    EXPECT_EQ(opens, 3);
    // Said once per change, with the wait doubled after the failed reopening.
    const std::string b = "veldrano-host: B (/dev/fake): ";
    EXPECT_NE(err.find(b + "down: write: Input/output error; reopening in 0.01 s\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(b + "down: cannot open: No such device; reopening in 0.02 s\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(b + "up again after "), std::string::npos) << err;
    const auto lines = of_kind(json_lines(tooltest::read_file(events)), "line");
    ASSERT_EQ(lines.size(), 4u) << tooltest::read_file(events);
    EXPECT_EQ(lines[0]["state"], "up");
    EXPECT_EQ(lines[1]["state"], "down");
    EXPECT_EQ(lines[1]["retries"], 0);
    EXPECT_EQ(lines[2]["state"], "down");
    EXPECT_EQ(lines[2]["retries"], 1);
    EXPECT_EQ(lines[2]["reason"], "cannot open: No such device");
    EXPECT_EQ(lines[3]["state"], "up");
    EXPECT_EQ(lines[3]["retries"], 2);
}

}  // namespace
