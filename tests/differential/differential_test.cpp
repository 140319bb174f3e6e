// SPDX-License-Identifier: MIT
// The host tool against the line: seeded conversations of one to eight units
// (differential/conversations.h) run three ways, which must agree record for
// record and alarm point for alarm point:
//   - through `veldrano-host replay --site`, every conversation a capture;
//   - through `veldrano-host listen --site`, every conversation a live line on
//     a pseudo-terminal pair, the run ended with SIGTERM once the lines were
//     quiet for longer than the answer time-out;
//   - straight into the built plug-in in the minimal host, behind the frame
//     layer of differential/line_model.h: a good frame to the device at its
//     ADR with rx_frame at the decoded bytes, then process_payload; a damaged
//     one to process_error of the device its readable ADR names, of every
//     device when it cannot be read; frames of an address with no device
//     dropped; the answers withheld on order evidence left out.
// The tool's summary must count, per address, the answers it withheld.
//
// VELDRANO_DIFF_CASES (default 2000; VELDRANO_DIFF_CASES=100000 is the long
// run, in chunks of 2000) and VELDRANO_DIFF_SEED choose the run;
// VELDRANO_DIFF_LISTEN_BATCH the lines of one listen run (250). A case that
// differs is kept under the temporary folder, with a site to replay it by.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "differential/conversations.h"
#include "differential/line_model.h"
#include "host/api/provider.h"
#include "host/minimal/recorded.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using linemodel::Bytes;
using linemodel::Case;
using linemodel::Heard;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kStampAt = 123;  // the record's stamp: the host's clock, not compared
// Cases per replay run and per chunk of the long mode.
constexpr std::size_t kChunk = 2000;
// The lines' answer time-out (answer_timeout_ms of the site).
constexpr int kAnswerTimeoutMs = 1000;

std::size_t env_number(const char* name, std::size_t fallback)
{
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
}

std::size_t case_count()
{
#if defined(VELDRANO_SANITIZED)
    const std::size_t fallback = 400;
#else
    // Under an emulator every process runs some ten times slower.
    const std::size_t fallback = std::string(VELDRANO_TOOL_EMULATOR).empty() ? 2000 : 200;
#endif
    return env_number("VELDRANO_DIFF_CASES", fallback);
}

std::uint64_t seed()
{
    return env_number("VELDRANO_DIFF_SEED", 20261218);
}

// ---------------------------------------------------------------------------
// What came out, per data id

/** The records (stamp left out) and the alarm points one device gave. */
struct Output {
    std::vector<Bytes> records;
    std::vector<std::string> points;  // level|key|alarm id|text|detail|active|index
};
using Outputs = std::map<std::int32_t, Output>;

std::string point_text(int level, const std::string& key, const std::string& id,
                       const std::string& text, const std::string& detail, bool active,
                       unsigned index)
{
    return std::to_string(level) + "|" + key + "|" + id + "|" + text + "|" + detail + "|" +
           (active ? "1" : "0") + "|" + std::to_string(index);
}

std::string hex_of(const Bytes& b)
{
    std::string s;
    for (const unsigned char c : b) {
        s.push_back(linemodel::hex_digit(c >> 4));
        s.push_back(linemodel::hex_digit(c));
    }
    return s;
}

// ---------------------------------------------------------------------------
// The plug-in in the minimal host

class Collect : public minimal_host::Services {
public:
    Outputs out;
    void send_sp(SMDVDevice& dev, int, const unsigned char* data, unsigned int len) override
    {
        out[dev.data_id].records.emplace_back(data, data + std::min<std::size_t>(len, kStampAt));
    }
    void check_threshold_bool(SMDVDevice& dev, int level, const std::string& key,
                              const std::string& alarm_id, const std::string& text,
                              const std::string& detail, bool active, unsigned short index) override
    {
        out[dev.data_id].points.push_back(
            point_text(level, key, alarm_id, text, detail, active, index));
    }
};

Json::Value parse_json(const std::string& text)
{
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string errors;
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errors))
        throw std::runtime_error("not JSON: " + errors + ": " + text);
    return v;
}

/** Standard output of the plug-in (its console lines) sent to /dev/null
 *  for as long as the object lives. */
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        std::cout.flush();
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, 1);
            ::close(null);
        }
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        std::cout.flush();
        if (saved_ >= 0) {
            ::dup2(saved_, 1);
            ::close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

class Plugin {
public:
    Plugin()
    {
        so_ = ::dlopen(VELDRANO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (so_ == nullptr) throw std::runtime_error(::dlerror());
        using Providers = std::vector<std::shared_ptr<Provider>>;
        const auto get = reinterpret_cast<Providers (*)()>(::dlsym(so_, "get_providers"));
        if (get == nullptr) throw std::runtime_error("no get_providers");
        providers_ = get();
    }
    ~Plugin()
    {
        providers_.clear();
        ::dlclose(so_);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    std::unique_ptr<SMDSPDevice> create() const
    {
        return std::unique_ptr<SMDSPDevice>(
            dynamic_cast<const SMDSPDeviceProvider&>(*providers_.at(0)).create());
    }

private:
    void* so_ = nullptr;
    std::vector<std::shared_ptr<Provider>> providers_;
};

/** The units' folders under root: with-ini/ holds the settings file of
 *  mode 1 (./ini/orvane_kel_veldrano.ini), no-ini/ none. */
void write_workdirs(const std::filesystem::path& root)
{
    const std::filesystem::path with = root / "with-ini" / "ini";
    std::filesystem::create_directories(with);
    std::filesystem::create_directories(root / "no-ini");
    std::ofstream(with / "orvane_kel_veldrano.ini")
        << "[AI]\nreturn_air_temp=601120101001,Return air temperature\n"
           "supply_air_temp=601120103001,Supply air temperature, after the coil\n"
           "[ALARM]\n601130101001=High return air temperature,2\n";
}

/** The folder a unit's settings file is searched in. */
std::string workdir_of(const std::filesystem::path& root, const linemodel::UnitPlan& u)
{
    return (root / (u.ini ? "with-ini" : "no-ini")).string();
}

/** The conversation into the plug-in's devices, frame by frame. */
void run_direct(const Plugin& plugin, const Case& c, const std::vector<Heard>& heard,
                const std::filesystem::path& root, Outputs& out)
{
    Collect collect;
    minimal_host::use_services(&collect);
    std::vector<std::unique_ptr<SMDSPDevice>> devices;
    std::array<PMBusProtocol*, 256> at{};
    {
        const auto back = std::filesystem::current_path();
        for (const linemodel::UnitPlan& u : c.units) {
            devices.push_back(plugin.create());
            SMDSPDevice& dev = *devices.back();
            dev.data_id = u.data_id;
            std::filesystem::current_path(workdir_of(root, u));
            dev.InitSetting(parse_json(u.settings));
            at[u.adr] = &dynamic_cast<PMBusProtocol&>(dev);
        }
        std::filesystem::current_path(back);
    }
    for (const Heard& h : heard) {
        if (h.good) {
            PMBusProtocol* dev = at[static_cast<std::size_t>(h.adr)];
            if (dev == nullptr || h.withheld) continue;
            dev->rx_frame = h.decoded.data();
            dev->process_payload();
            dev->rx_frame = nullptr;
        } else if (h.adr >= 0) {
            if (PMBusProtocol* dev = at[static_cast<std::size_t>(h.adr)]) dev->process_error();
        } else {
            for (PMBusProtocol* dev : at)
                if (dev != nullptr) dev->process_error();
        }
    }
    devices.clear();
    minimal_host::use_services(nullptr);
    for (auto& [id, o] : collect.out) out[id] = std::move(o);
}

// ---------------------------------------------------------------------------
// The tool

struct Spawned {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

Spawned spawn_tool(const std::vector<std::string>& args, const std::string& cwd)
{
    std::vector<std::string> argv;
    const std::string emulator = VELDRANO_TOOL_EMULATOR;
    if (!emulator.empty()) argv.push_back(emulator);
    argv.push_back(VELDRANO_TOOL);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int out_pipe[2], err_pipe[2];
    Spawned s;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return s;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return s;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (posix_spawn(&s.pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    s.out = out_pipe[0];
    s.err = err_pipe[0];
    ::fcntl(s.out, F_SETFL, ::fcntl(s.out, F_GETFL) | O_NONBLOCK);
    ::fcntl(s.err, F_SETFL, ::fcntl(s.err, F_GETFL) | O_NONBLOCK);
    return s;
}

/** Reads what fd has now into to; false once it has ended. Standard error
 *  keeps only its last 64 KiB. */
bool drain(int& fd, std::string& to, bool tail_only)
{
    if (fd < 0) return false;
    char buf[65536];
    for (int n = 0; n < 64; ++n) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
            to.append(buf, static_cast<std::size_t>(got));
            if (tail_only && to.size() > 65536) to.erase(0, to.size() - 65536);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        ::close(fd);
        fd = -1;
        return false;
    }
    return true;
}

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
    std::string failure;  // why the run itself went wrong
};

/** Waits for a tool to end, reading its output; killed after limit. */
void finish_tool(Spawned& s, ToolResult& r, Clock::time_point limit)
{
    while (s.out >= 0 || s.err >= 0) {
        if (Clock::now() > limit) {
            ::kill(s.pid, SIGKILL);
            r.failure = "the tool did not end in time";
            break;
        }
        pollfd fds[2] = {{s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
        ::poll(fds, 2, 100);
        drain(s.out, r.out, false);
        drain(s.err, r.err, true);
    }
    if (s.out >= 0) ::close(s.out);
    if (s.err >= 0) ::close(s.err);
    int ws = 0;
    ::waitpid(s.pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

std::string line_name(const Case& c)
{
    return "c" + std::to_string(c.index);
}

/** The site of the cases: a line each, on port(i). */
std::string site_json(const std::vector<Case>& cases, const std::filesystem::path& root,
                      const std::function<std::string(std::size_t)>& port)
{
    Json::Value site(Json::objectValue);
    site["name"] = "differential";
    Json::Value& lines = site["lines"];
    lines = Json::Value(Json::arrayValue);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Json::Value l(Json::objectValue);
        l["port"] = port(i);
        l["name"] = line_name(cases[i]);
        l["role"] = "listen";
        // A held answer is handed over once the line is quiet this long:
        // twice the default at 9600 baud, a margin for a loaded machine.
        l["answer_timeout_ms"] = kAnswerTimeoutMs;
        Json::Value units(Json::arrayValue);
        for (const linemodel::UnitPlan& u : cases[i].units) {
            Json::Value uv(Json::objectValue);
            uv["adr"] = u.adr;
            uv["data_id"] = u.data_id;
            uv["settings"] = parse_json(u.settings);
            uv["workdir"] = workdir_of(root, u);
            units.append(uv);
        }
        l["units"] = units;
        lines.append(l);
    }
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, site);
}

/** What a run of the tool showed: per data id, and the answers withheld by
 *  line and address. */
struct Shown {
    Outputs outputs;
    std::map<std::string, std::map<int, std::uint64_t>> withheld;
    std::map<std::string, std::map<int, std::string>> withheld_reason;
    bool summary = false;
    std::string bad;  // a line that is not an event
};

Bytes bytes_of_hex(const std::string& hex)
{
    Bytes b;
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
        b.push_back(static_cast<unsigned char>(std::stoul(hex.substr(k, 2), nullptr, 16)));
    return b;
}

Shown read_events(const std::string& out)
{
    Shown s;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        const char* begin = out.data() + pos;
        const char* end = out.data() + eol;
        pos = eol + 1;
        if (begin == end) continue;
        Json::Value v;
        std::string errors;
        if (!reader->parse(begin, end, &v, &errors)) {
            if (s.bad.empty()) s.bad = std::string(begin, end);
            continue;
        }
        const std::string event = v["event"].asString();
        if (event == "record") {
            Bytes r = bytes_of_hex(v["hex"].asString());
            r.resize(std::min(r.size(), kStampAt));
            s.outputs[v["data_id"].asInt()].records.push_back(std::move(r));
        } else if (event == "alarm_point") {
            s.outputs[v["data_id"].asInt()].points.push_back(
                point_text(v["level"].asInt(), v["key"].asString(), v["alarm_id"].asString(),
                           v["text"].asString(), v["detail"].asString(), v["active"].asBool(),
                           v["index"].asUInt()));
        } else if (event == "summary") {
            s.summary = true;
            for (const Json::Value& l : v["lines"])
                for (const Json::Value& a : l["addresses"]) {
                    const std::string line = l["line"].asString();
                    if (a.isMember("withheld_answers"))
                        s.withheld[line][a["adr"].asInt()] = a["withheld_answers"].asUInt64();
                    if (a.isMember("withheld_reason"))
                        s.withheld_reason[line][a["adr"].asInt()] = a["withheld_reason"].asString();
                }
        }
    }
    return s;
}

ToolResult run_replay(const std::vector<Case>& cases, const std::filesystem::path& root,
                      const std::filesystem::path& dir)
{
    std::filesystem::create_directories(dir);
    for (const Case& c : cases)
        std::ofstream(dir / (line_name(c) + ".cap"), std::ios::binary)
            .write(reinterpret_cast<const char*>(c.line.data()),
                   static_cast<std::streamsize>(c.line.size()));
    const std::string site = (dir / "site.json").string();
    std::ofstream(site) << site_json(
        cases, root, [&cases](std::size_t i) { return line_name(cases[i]) + ".cap"; });
    ToolResult r;
    Spawned s = spawn_tool({"replay", "--site", site, "--points", "all", "--format", "json",
                            "--plugin", VELDRANO_PLUGIN},
                           dir.string());
    if (s.pid < 0) {
        r.failure = "cannot start the tool";
        return r;
    }
    finish_tool(s, r, Clock::now() + 300s);
    return r;
}

// ---------------------------------------------------------------------------
// Live lines: pseudo-terminal pairs

struct Pty {
    int master = -1;
    int slave = -1;  // held, so that the line never hangs up; its input queue is watched
    std::string path;
    std::size_t written = 0;
};

bool open_pty(Pty& p)
{
    if (::openpty(&p.master, &p.slave, nullptr, nullptr, nullptr) != 0) return false;
    termios tio{};
    ::tcgetattr(p.slave, &tio);
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    ::tcsetattr(p.slave, TCSANOW, &tio);
    ::fcntl(p.master, F_SETFD, FD_CLOEXEC);
    ::fcntl(p.slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(p.master, F_SETFL, ::fcntl(p.master, F_GETFL) | O_NONBLOCK);
    const char* name = ::ttyname(p.slave);
    if (name == nullptr) return false;
    p.path = name;
    return true;
}

void close_pty(Pty& p)
{
    if (p.master >= 0) ::close(p.master);
    if (p.slave >= 0) ::close(p.slave);
    p.master = p.slave = -1;
}

/** One listen run over a batch of cases, a line each. */
struct ListenRun {
    std::vector<Case> cases;
    std::vector<Pty> ptys;
    Spawned tool;
    ToolResult result;
    enum class Phase { kWriting, kDraining, kQuiet, kStopping, kDone } phase = Phase::kWriting;
    Clock::time_point since;

    bool unread() const
    {
        for (const Pty& p : ptys) {
            int n = 0;
            if (::ioctl(p.slave, FIONREAD, &n) == 0 && n > 0) return true;
        }
        return false;
    }
};

// The line quiet for longer than the answer time-out before the run is
// stopped: an answer held back as the possible first of a late pair is
// handed over by then.
constexpr auto kQuiet = std::chrono::milliseconds(kAnswerTimeoutMs) + 1000ms;

/** Runs every batch, several at once: each a listen run of its own. */
void run_listens(std::vector<ListenRun>& runs, const std::filesystem::path& root,
                 const std::filesystem::path& dir, Clock::time_point limit)
{
    for (std::size_t k = 0; k < runs.size(); ++k) {
        ListenRun& run = runs[k];
        run.ptys.resize(run.cases.size());
        for (Pty& p : run.ptys)
            if (!open_pty(p)) {
                run.result.failure = "no pseudo-terminal to be had";
                run.phase = ListenRun::Phase::kDone;
                break;
            }
        if (run.phase == ListenRun::Phase::kDone) continue;
        const std::filesystem::path d = dir / ("listen-" + std::to_string(k));
        std::filesystem::create_directories(d);
        const std::string site = (d / "site.json").string();
        std::ofstream(site) << site_json(run.cases, root,
                                         [&run](std::size_t i) { return run.ptys[i].path; });
        run.tool = spawn_tool({"listen", "--site", site, "--no-db", "--points", "all", "--format",
                               "json", "--plugin", VELDRANO_PLUGIN},
                              d.string());
        if (run.tool.pid < 0) {
            run.result.failure = "cannot start the tool";
            run.phase = ListenRun::Phase::kDone;
        }
        run.since = Clock::now();
    }
    // Bounded by the time limit; the count of passes is a second bound.
    for (std::size_t pass = 0;; ++pass) {
        if (pass > 10'000'000) {
            for (ListenRun& run : runs)
                if (run.phase != ListenRun::Phase::kDone) {
                    run.result.failure = "the runs took too many passes";
                    ::kill(run.tool.pid, SIGKILL);
                    finish_tool(run.tool, run.result, Clock::now() + 10s);
                    run.phase = ListenRun::Phase::kDone;
                }
            return;
        }
        std::vector<pollfd> fds;
        std::vector<std::pair<std::size_t, std::size_t>> who;  // run, pty (npos: the tool)
        bool all_done = true;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            ListenRun& run = runs[k];
            if (run.phase == ListenRun::Phase::kDone) continue;
            all_done = false;
            if (run.tool.out >= 0) {
                fds.push_back({run.tool.out, POLLIN, 0});
                who.emplace_back(k, std::string::npos);
            }
            if (run.tool.err >= 0) {
                fds.push_back({run.tool.err, POLLIN, 0});
                who.emplace_back(k, std::string::npos);
            }
            if (run.phase != ListenRun::Phase::kWriting) continue;
            for (std::size_t i = 0; i < run.ptys.size(); ++i)
                if (run.ptys[i].written < run.cases[i].line.size()) {
                    fds.push_back({run.ptys[i].master, POLLOUT, 0});
                    who.emplace_back(k, i);
                }
        }
        if (all_done) return;
        ::poll(fds.data(), fds.size(), 20);
        const auto now = Clock::now();
        for (std::size_t f = 0; f < fds.size(); ++f) {
            if (fds[f].revents == 0 || who[f].second == std::string::npos) continue;
            ListenRun& run = runs[who[f].first];
            Pty& p = run.ptys[who[f].second];
            const Bytes& line = run.cases[who[f].second].line;
            const std::size_t n = std::min<std::size_t>(line.size() - p.written, 4096);
            const ssize_t w = ::write(p.master, line.data() + p.written, n);
            if (w > 0) p.written += static_cast<std::size_t>(w);
        }
        for (ListenRun& run : runs) {
            if (run.phase == ListenRun::Phase::kDone) continue;
            drain(run.tool.out, run.result.out, false);
            drain(run.tool.err, run.result.err, true);
            if (run.tool.out < 0 && run.phase != ListenRun::Phase::kStopping) {
                // The tool ended by itself: it refused the site or failed.
                run.result.failure = "the tool ended before it was stopped";
                finish_tool(run.tool, run.result, now + 10s);
                run.phase = ListenRun::Phase::kDone;
                continue;
            }
            if (now > limit) {
                run.result.failure = "the run did not end in time";
                ::kill(run.tool.pid, SIGKILL);
                finish_tool(run.tool, run.result, now + 10s);
                run.phase = ListenRun::Phase::kDone;
                continue;
            }
            switch (run.phase) {
                case ListenRun::Phase::kWriting: {
                    bool all = true;
                    for (std::size_t i = 0; i < run.ptys.size(); ++i)
                        all = all && run.ptys[i].written == run.cases[i].line.size();
                    if (all) run.phase = ListenRun::Phase::kDraining;
                    break;
                }
                case ListenRun::Phase::kDraining:
                    if (!run.unread()) {
                        run.phase = ListenRun::Phase::kQuiet;
                        run.since = now;
                    }
                    break;
                case ListenRun::Phase::kQuiet:
                    if (run.unread()) {
                        run.phase = ListenRun::Phase::kDraining;
                    } else if (now - run.since >= kQuiet) {
                        ::kill(run.tool.pid, SIGTERM);
                        run.phase = ListenRun::Phase::kStopping;
                    }
                    break;
                case ListenRun::Phase::kStopping:
                    if (run.tool.out < 0) {
                        finish_tool(run.tool, run.result, now + 30s);
                        run.phase = ListenRun::Phase::kDone;
                    }
                    break;
                case ListenRun::Phase::kDone: break;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Comparison

struct Figures {
    std::size_t cases = 0;
    std::size_t failing = 0;
    std::size_t output_failing = 0;  // of them, those whose records or alarm points differ
    std::size_t records = 0;         // expected
    std::size_t points = 0;
    std::size_t withheld = 0;  // expected
    std::size_t lost_records = 0;
    std::size_t extra_records = 0;
    std::size_t point_differences = 0;
    std::size_t withheld_differences = 0;
    std::array<unsigned, linemodel::kEpisodes> episodes{};
    std::array<unsigned, linemodel::kDamages> damages{};
    std::vector<std::string> reports;  // of the first failing cases
};

/** Items of want that got lacks, as multisets. */
template <class T>
std::size_t missing(const std::vector<T>& want, const std::vector<T>& got)
{
    std::map<T, long> n;
    for (const T& x : want) ++n[x];
    for (const T& x : got) --n[x];
    std::size_t m = 0;
    for (const auto& [x, k] : n)
        if (k > 0) m += static_cast<std::size_t>(k);
    return m;
}

std::string printable(const Bytes& line, std::size_t from, std::size_t to)
{
    std::string s;
    for (std::size_t k = from; k < to && k < line.size(); ++k) {
        const unsigned char c = line[k];
        if (c == '\r') {
            s += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            s.push_back(static_cast<char>(c));
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            s += b;
        }
    }
    return s;
}

/** The conversation, kept in a folder of its own, and a listing of it. */
std::string describe(const Case& c, const std::vector<Heard>& heard, std::uint64_t run_seed)
{
    const std::filesystem::path keep = std::filesystem::temp_directory_path() /
                                       ("veldrano-differential-" + std::to_string(run_seed));
    std::error_code ec;
    std::filesystem::create_directories(keep, ec);
    const std::filesystem::path cap = keep / (line_name(c) + ".cap");
    std::ofstream(cap, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.line.data()),
               static_cast<std::streamsize>(c.line.size()));
    // Its site, with the units' folders, for replaying it by hand.
    write_workdirs(keep);
    const std::filesystem::path site = keep / (line_name(c) + ".site.json");
    std::ofstream(site) << site_json({c}, keep,
                                     [&c](std::size_t) { return line_name(c) + ".cap"; });
    std::ostringstream os;
    os << "  the conversation: " << cap.string() << " (" << c.line.size()
       << " bytes); again: veldrano-host replay --site " << site.string() << " --points all\n";
    os << "  units:";
    for (const auto& u : c.units)
        os << " [adr " << int(u.adr) << ", data id " << u.data_id << ", settings " << u.settings
           << (u.mode == 1 ? (u.ini ? ", INI file" : ", no INI file") : "") << "]";
    os << "\n  frames (offset: what, the bytes as heard):\n";
    std::size_t shown = 0, last = 0;
    for (const Heard& h : heard) {
        if (++shown > 400) {
            os << "    ...\n";
            break;
        }
        if (h.at > last)
            os << "    " << last << ": skipped " << printable(c.line, last, h.at) << "\n";
        os << "    " << h.at << ": ";
        if (h.good)
            os << "adr " << h.adr << " cid1 0x" << std::hex << int(h.cid1())
               << (h.command() ? " cid2 0x" : " rtn 0x") << int(h.cid2()) << std::dec << " info "
               << h.info_size() << (h.withheld ? " WITHHELD" : "");
        else
            os << "damaged, adr "
               << (h.adr >= 0 ? std::to_string(h.adr) : std::string("unreadable"));
        os << "  " << printable(c.line, h.at, h.end) << "\n";
        last = h.end;
    }
    os << "  hex dump" << (c.line.size() > 1024 ? " (the first 1024 bytes)" : "") << ":\n";
    for (std::size_t at = 0; at < c.line.size() && at < 1024; at += 32) {
        char offset[16];
        std::snprintf(offset, sizeof offset, "    %06zx ", at);
        os << offset;
        for (std::size_t k = at; k < at + 32 && k < c.line.size(); ++k) {
            os << linemodel::hex_digit(c.line[k] >> 4) << linemodel::hex_digit(c.line[k]);
            if (k % 4 == 3) os << ' ';
        }
        os << "\n";
    }
    return os.str();
}

/** Compares what a path showed of one case with what the plug-in made of
 *  it directly; "" when they agree. */
std::string compare_case(const Case& c, const Outputs& want, const Shown& got,
                         const std::array<unsigned, 256>& withheld, Figures& fig)
{
    std::ostringstream why;
    const Output none;
    bool outputs_differ = false;
    for (const linemodel::UnitPlan& u : c.units) {
        const auto w = want.find(u.data_id);
        const auto g = got.outputs.find(u.data_id);
        const Output& wo = w == want.end() ? none : w->second;
        const Output& go = g == got.outputs.end() ? none : g->second;
        fig.records += wo.records.size();
        fig.points += wo.points.size();
        fig.withheld += withheld[u.adr];
        const std::size_t lost = missing(wo.records, go.records);
        const std::size_t extra = missing(go.records, wo.records);
        fig.lost_records += lost;
        fig.extra_records += extra;
        outputs_differ = outputs_differ || wo.records != go.records || wo.points != go.points;
        if (wo.records != go.records && why.str().empty()) {
            why << "  adr " << int(u.adr) << " (data id " << u.data_id << "): " << go.records.size()
                << " records where the plug-in gave " << wo.records.size() << " (" << lost
                << " lost, " << extra << " not the plug-in's)\n";
            for (std::size_t k = 0; k < std::max(wo.records.size(), go.records.size()); ++k) {
                const Bytes* a = k < wo.records.size() ? &wo.records[k] : nullptr;
                const Bytes* b = k < go.records.size() ? &go.records[k] : nullptr;
                if (a != nullptr && b != nullptr && *a == *b) continue;
                why << "  first differing record, #" << k
                    << ":\n    plug-in: " << (a ? hex_of(*a) : "(none)")
                    << "\n    tool:    " << (b ? hex_of(*b) : "(none)") << "\n";
                break;
            }
        }
        if (wo.points != go.points) {
            fig.point_differences += missing(wo.points, go.points) + missing(go.points, wo.points);
            if (why.str().empty()) {
                why << "  adr " << int(u.adr) << " (data id " << u.data_id
                    << "): " << go.points.size() << " alarm points where the plug-in gave "
                    << wo.points.size() << "\n";
                for (std::size_t k = 0; k < std::max(wo.points.size(), go.points.size()); ++k) {
                    const std::string a = k < wo.points.size() ? wo.points[k] : "(none)";
                    const std::string b = k < go.points.size() ? go.points[k] : "(none)";
                    if (a == b) continue;
                    why << "  first differing alarm point, #" << k << ":\n    plug-in: " << a
                        << "\n    tool:    " << b << "\n";
                    break;
                }
            }
        }
        std::uint64_t shown = 0;
        const auto l = got.withheld.find(line_name(c));
        if (l != got.withheld.end()) {
            const auto a = l->second.find(u.adr);
            if (a != l->second.end()) shown = a->second;
        }
        const auto reasons = got.withheld_reason.find(line_name(c));
        const bool reason = reasons != got.withheld_reason.end() &&
                            reasons->second.count(u.adr) != 0 && !reasons->second.at(u.adr).empty();
        if (shown > 0 && !reason) {
            ++fig.withheld_differences;
            why << "  adr " << int(u.adr) << ": withheld_answers " << shown
                << " without a withheld_reason\n";
        }
        if (shown != withheld[u.adr]) {
            ++fig.withheld_differences;
            why << "  adr " << int(u.adr) << ": the summary's withheld_answers " << shown
                << ", the order evidence " << withheld[u.adr] << "\n";
        }
    }
    if (outputs_differ) ++fig.output_failing;
    return why.str();
}

std::string figures_text(const Figures& f, const char* path)
{
    std::ostringstream os;
    os << path << ": " << f.cases << " cases (seed " << seed() << "), " << f.failing << " differ ("
       << f.output_failing << " in their records or alarm points); " << f.records << " records, "
       << f.points << " alarm points and " << f.withheld << " withheld answers expected; "
       << f.lost_records << " records lost, " << f.extra_records << " records not the plug-in's, "
       << f.point_differences << " alarm points differing, " << f.withheld_differences
       << " addresses whose withheld count differs";
    return os.str();
}

// ---------------------------------------------------------------------------
// The test's own frame layer, against the frame format

TEST(LineModel, framesAreWrittenAsTheFormatSaysAndReadBack)
{
    using linemodel::Frame;
    EXPECT_EQ(linemodel::lchksum(0x012), 0xDu);
    EXPECT_EQ(linemodel::lchksum(0x04C), 0x0u) << "nibbles summing to 16";
    EXPECT_EQ(linemodel::lchksum(0), 0x0u);
    // The sum of "200160420000" is 0x24F.
    EXPECT_EQ(linemodel::encode(Frame{0x20, 0x01, 0x60, 0x42, {}}), "~200160420000FDB1\r");
    const Frame answer{0x21, 0x07, 0x60, 0x00, Bytes(9, 0xAB)};
    EXPECT_EQ(linemodel::encode(answer).substr(0, 13), "~21076000D012");

    const std::string one = linemodel::encode(answer);
    const std::string line = "\r\x01" + one + one.substr(0, 20) + one + "~20";
    const auto heard = linemodel::hear(Bytes(line.begin(), line.end()));
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_TRUE(heard[0].good);
    EXPECT_EQ(heard[0].decoded, (Bytes{0x21, 0x07, 0x60, 0x00, 18, 0, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
                                       0xAB, 0xAB, 0xAB, 0xAB}));
    EXPECT_FALSE(heard[1].good) << "ended by the next SOI";
    EXPECT_EQ(heard[1].adr, 7);
    EXPECT_TRUE(heard[2].good);
    EXPECT_FALSE(heard[3].good) << "ended by the end of the line";
    EXPECT_EQ(heard[3].adr, -1) << "no ADR characters";
}

TEST(LineModel, everyDamageIsOneDamagedFrameOfTheAddressItsCharactersName)
{
    for (unsigned d = 0; d < linemodel::kDamages; ++d) {
        for (std::uint64_t k = 0; k < 200; ++k) {
            linemodel::Rng rng(k * 31 + d);
            Case c;
            linemodel::detail::Talk talk(rng, c);
            linemodel::Frame f{0x20, 0x5A, 0x60, 0x00, Bytes(36, 0x11)};
            talk.damaged(f, static_cast<linemodel::Damage>(d));
            talk.frame(linemodel::Frame{0x20, 0x5A, 0x60, 0x43, {}});
            const auto heard = linemodel::hear(c.line);
            ASSERT_EQ(heard.size(), 2u) << linemodel::damage_name(d) << " " << k;
            EXPECT_FALSE(heard[0].good) << linemodel::damage_name(d) << " " << k;
            EXPECT_TRUE(heard[1].good) << linemodel::damage_name(d) << " " << k;
            const std::string text(c.line.begin(), c.line.begin() + 5);
            const bool readable = text.size() == 5 &&
                                  linemodel::hex_value(static_cast<unsigned char>(text[3])) >= 0 &&
                                  linemodel::hex_value(static_cast<unsigned char>(text[4])) >= 0 &&
                                  text.find('\r') == text.npos && text.find('~', 1) == text.npos;
            EXPECT_EQ(heard[0].adr, readable ? 0x5A : -1) << linemodel::damage_name(d) << " " << k;
        }
    }
}

TEST(LineModel, aLateAnswerIsWithheldOnlyOnTheOrderEvidence)
{
    using linemodel::Frame;
    const auto cmd = [](int q, int adr = 1, int cid1 = 0x60) {
        return linemodel::encode(Frame{0x20,
                                       static_cast<std::uint8_t>(adr),
                                       static_cast<std::uint8_t>(cid1),
                                       static_cast<std::uint8_t>(q),
                                       {}});
    };
    const auto ans = [](std::size_t size, unsigned char fill = 0x11, int adr = 1, int rtn = 0) {
        return linemodel::encode(Frame{0x20, static_cast<std::uint8_t>(adr), 0x60,
                                       static_cast<std::uint8_t>(rtn), Bytes(size, fill)});
    };
    const std::string damaged = ans(36).substr(0, 30);
    struct Row {
        const char* what;
        std::string line;
        int withheld;  // index of the frame withheld, -1 none
    };
    const Row rows[] = {
        {"0x43 late after 0x44", cmd(0x43) + cmd(0x44) + ans(10) + ans(36, 0x22), 2},
        {"0x42 late after 0x44, 36 bytes each", cmd(0x42) + cmd(0x44) + ans(36) + ans(36, 0x22), 2},
        {"0x42 of 38 bytes late after 0x47", cmd(0x42) + cmd(0x47) + ans(38) + ans(33), 2},
        {"the same 36 bytes twice", cmd(0x42) + cmd(0x44) + ans(36) + ans(36), -1},
        {"a retry", cmd(0x43) + cmd(0x43) + ans(10) + ans(10, 0x22), -1},
        {"no second answer", cmd(0x43) + cmd(0x44) + ans(10) + cmd(0x47), -1},
        {"a second answer of the wrong size", cmd(0x43) + cmd(0x44) + ans(10) + ans(37), -1},
        {"a first answer of the wrong size", cmd(0x43) + cmd(0x44) + ans(11) + ans(36), -1},
        {"a second answer with RTN 4", cmd(0x43) + cmd(0x44) + ans(10) + ans(0, 0, 1, 4), -1},
        {"the second not a query", cmd(0x43) + cmd(0x45) + ans(10) + ans(0), -1},
        {"the second of another CID1", cmd(0x43) + cmd(0x44, 1, 0x61) + ans(10) + ans(36), -1},
        {"an answer between the commands",
         cmd(0x43) + ans(0, 0, 1, 4) + cmd(0x44) + ans(10) + ans(36), -1},
        {"a damaged frame of it between the commands",
         cmd(0x43) + damaged + cmd(0x44) + ans(10) + ans(36), -1},
        {"a damaged frame between the answers", cmd(0x43) + cmd(0x44) + ans(10) + damaged + ans(36),
         -1},
        {"a damaged frame of no readable address", cmd(0x43) + "~2" + cmd(0x44) + ans(10) + ans(36),
         -1},
        {"another address's frames",
         cmd(0x43) + cmd(0x44) + cmd(0x42, 9) + ans(10) + ans(36, 0, 9) + ans(36), 3},
        {"the last two of three commands", cmd(0x47) + cmd(0x43) + cmd(0x44) + ans(10) + ans(36),
         3},
        {"after an answer, a duplicate", cmd(0x43) + ans(10) + cmd(0x44) + ans(10) + ans(36), -1},
    };
    for (const Row& r : rows) {
        auto heard = linemodel::hear(Bytes(r.line.begin(), r.line.end()));
        const auto n = linemodel::mark_withheld(heard);
        int at = -1;
        for (std::size_t k = 0; k < heard.size(); ++k)
            if (heard[k].withheld) at = static_cast<int>(k);
        EXPECT_EQ(at, r.withheld) << r.what;
        EXPECT_EQ(n[1], r.withheld < 0 ? 0u : 1u) << r.what;
        EXPECT_EQ(n[9], 0u) << r.what;
    }
}

// ---------------------------------------------------------------------------
// The runs

class Differential : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_workdirs(dir_.path());
        // Hundreds of lines at once: two descriptors each here, one in the tool.
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
            lim.rlim_cur = lim.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &lim);
        }
    }

    /** Each chunk of cases: generated, heard, into the plug-in, and through
     *  the path under test, compared. */
    using ShownOf = std::vector<std::shared_ptr<const Shown>>;  // per case
    Figures run(
        const char* path,
        const std::function<ShownOf(const std::vector<Case>&, std::vector<std::string>&)>& tool)
    {
        Figures fig;
        const std::size_t total = case_count();
        const Plugin plugin;
        for (std::size_t first = 0; first < total; first += kChunk) {
            std::vector<Case> cases;
            std::vector<std::vector<Heard>> heard;
            std::vector<std::array<unsigned, 256>> withheld;
            Outputs want;
            {
                const QuietStdout quiet;
                for (std::size_t i = first; i < std::min(total, first + kChunk); ++i) {
                    cases.push_back(linemodel::make_case(seed(), i));
                    heard.push_back(linemodel::hear(cases.back().line));
                    withheld.push_back(linemodel::mark_withheld(heard.back()));
                    run_direct(plugin, cases.back(), heard.back(), dir_.path(), want);
                }
            }
            std::vector<std::string> failures;
            const ShownOf shown = tool(cases, failures);
            for (const std::string& f : failures) ADD_FAILURE() << path << ": " << f;
            if (shown.size() != cases.size()) {
                ADD_FAILURE() << path << ": no output for cases from " << first;
                return fig;
            }
            for (std::size_t k = 0; k < cases.size(); ++k) {
                const Case& c = cases[k];
                ++fig.cases;
                for (unsigned e = 0; e < linemodel::kEpisodes; ++e)
                    fig.episodes[e] += c.episodes[e];
                for (unsigned d = 0; d < linemodel::kDamages; ++d) fig.damages[d] += c.damages[d];
                const std::string why = compare_case(c, want, *shown[k], withheld[k], fig);
                if (why.empty()) continue;
                ++fig.failing;
                if (fig.reports.size() < 3)
                    fig.reports.push_back("case " + std::to_string(c.index) + " (seed " +
                                          std::to_string(seed()) + "):\n" + why +
                                          describe(c, heard[k], seed()));
            }
        }
        return fig;
    }

    void check(const Figures& fig, const char* path)
    {
        std::cout << figures_text(fig, path) << "\n";
        if (fig.cases >= 1000) {
            // A run of the default size carries every kind of episode and damage.
            for (unsigned e = 0; e < linemodel::kEpisodes; ++e)
                EXPECT_GT(fig.episodes[e], 0u) << "no " << linemodel::episode_name(e);
            for (unsigned d = 0; d < linemodel::kDamages; ++d)
                EXPECT_GT(fig.damages[d], 0u) << "no " << linemodel::damage_name(d);
            EXPECT_GT(fig.withheld, 0u);
            EXPECT_GT(fig.records, fig.cases / 2);
        }
        std::string reports;
        for (const std::string& r : fig.reports) reports += "\n" + r;
        EXPECT_EQ(fig.failing, 0u) << figures_text(fig, path) << reports;
    }

    TempDir dir_{"veldrano-differential"};
};

TEST_F(Differential, replayOfEveryConversationGivesWhatThePluginMakesOfTheLine)
{
    std::size_t run_no = 0;
    const Figures fig =
        run("replay", [&](const std::vector<Case>& cases, std::vector<std::string>& failures) {
            const std::filesystem::path d = dir_.path() / ("replay-" + std::to_string(run_no++));
            const ToolResult r = run_replay(cases, dir_.path(), d);
            ShownOf out;
            if (!r.failure.empty() || r.status != 0) {
                failures.push_back("replay: " + r.failure + " exit status " +
                                   std::to_string(r.status) + ": " + r.err);
                return out;
            }
            const auto s = std::make_shared<const Shown>(read_events(r.out));
            if (!s->summary) failures.push_back("replay: no summary");
            if (!s->bad.empty()) failures.push_back("replay: not an event: " + s->bad);
            out.assign(cases.size(), s);
            return out;
        });
    check(fig, "replay");
}

TEST_F(Differential, aLiveLineOfEveryConversationGivesWhatThePluginMakesOfIt)
{
    // Batches of lines, several listen runs at once: their quiet ends overlap.
    const std::size_t batch = env_number("VELDRANO_DIFF_LISTEN_BATCH", 250);
    // Four at once, as far as descriptors go: two a line here.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const std::size_t together = std::clamp<std::size_t>(
        (static_cast<std::size_t>(lim.rlim_cur) - 64) / (2 * batch + 8), 1, 4);
    std::size_t run_no = 0;
    const Figures fig = run("listen", [&](const std::vector<Case>& cases,
                                          std::vector<std::string>& failures) {
        ShownOf out;
        for (std::size_t first = 0; first < cases.size(); first += batch * together) {
            std::vector<ListenRun> runs;
            for (std::size_t b = first; b < std::min(cases.size(), first + batch * together);
                 b += batch) {
                runs.emplace_back();
                runs.back().cases.assign(
                    cases.begin() + static_cast<std::ptrdiff_t>(b),
                    cases.begin() + static_cast<std::ptrdiff_t>(std::min(cases.size(), b + batch)));
            }
            run_listens(runs, dir_.path(), dir_.path() / ("listen-" + std::to_string(run_no++)),
                        Clock::now() + 300s);
            for (ListenRun& run : runs) {
                for (Pty& p : run.ptys) close_pty(p);
                const ToolResult& r = run.result;
                if (!r.failure.empty() || r.status != 0)
                    failures.push_back("listen: " + r.failure + ", exit status " +
                                       std::to_string(r.status) + ": " + r.err);
                const auto s = std::make_shared<const Shown>(read_events(r.out));
                if (!s->summary) failures.push_back("listen: no summary");
                if (!s->bad.empty()) failures.push_back("listen: not an event: " + s->bad);
                out.insert(out.end(), run.cases.size(), s);
            }
        }
        return out;
    });
    check(fig, "listen");
}

}  // namespace
