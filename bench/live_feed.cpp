// SPDX-License-Identifier: MIT
// The feeder of the live-site benchmark (bench/live_site.sh): a capture per
// line, paced into a pseudo-terminal pair per line as a UART delivers it,
// and a command (the tool, under valgrind or qemu-arm if asked) that reads
// the lines, measured from outside: its CPU time, its wake-ups and the
// records it writes to standard output, over a window after a warm-up.
//
//   veldrano_live_feed [options] LINK_DIR CAPTURE... -- COMMAND ARGS...
//
// Line i is the pair whose slave end LINK_DIR/line<i> links to; the command
// is started once every link is in place and the window opens once it holds
// every slave open, plus the warm-up. One thread: a 10 ms timerfd, one
// writev per line and tick, the command's standard output read between
// ticks. The report is one "key=value" a line on standard output.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "veldrano_live_feed: %s\n", what.c_str());
    std::exit(2);
}

[[noreturn]] void die_errno(const std::string& what)
{
    die(what + ": " + std::strerror(errno));
}

double now_s()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Line {
    std::vector<unsigned char> capture;
    std::size_t pos = 0;        // next byte of the capture
    std::uint64_t fed = 0;      // bytes written so far
    std::uint64_t refused = 0;  // ticks on which the pty took less than was due
    int master = -1, slave = -1;
    std::string slave_path;
};

// Counters of the measured process, summed over its threads.
struct Sample {
    double t = 0;
    std::uint64_t run_ns = 0;            // /proc/PID/task/*/schedstat: time on a CPU
    std::uint64_t main_ns = 0;           // of them the main thread's (the lines')
    std::uint64_t utime = 0, stime = 0;  // /proc/PID/stat, clock ticks
    std::uint64_t vcsw = 0, ivcsw = 0;   // /proc/PID/task/*/status
    int threads = 0;
    std::uint64_t records = 0;
    std::uint64_t fed = 0;
};

std::string read_text(const std::string& path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::uint64_t field_after(const std::string& text, const char* key)
{
    const auto at = text.find(key);
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + std::strlen(key), nullptr, 10);
}

Sample sample(pid_t pid)
{
    Sample s;
    s.t = now_s();
    const std::string proc = "/proc/" + std::to_string(pid);
    // utime and stime are fields 14 and 15, counted after the ")" of the name.
    const std::string stat = read_text(proc + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        const char* p = stat.c_str() + close + 2;
        for (int field = 3; field < 14 && *p != '\0'; ++field) p = std::strchr(p, ' ') + 1;
        char* end = nullptr;
        s.utime = std::strtoull(p, &end, 10);
        s.stime = std::strtoull(end, nullptr, 10);
    }
    DIR* dir = ::opendir((proc + "/task").c_str());
    if (dir == nullptr) return s;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = proc + "/task/" + e->d_name;
        const std::uint64_t ns = std::strtoull(read_text(task + "/schedstat").c_str(), nullptr, 10);
        s.run_ns += ns;
        if (std::to_string(pid) == e->d_name) s.main_ns = ns;
        const std::string status = read_text(task + "/status");
        s.vcsw += field_after(status, "\nvoluntary_ctxt_switches:");
        s.ivcsw += field_after(status, "\nnonvoluntary_ctxt_switches:");
        ++s.threads;
    }
    ::closedir(dir);
    return s;
}

// Whether the process holds every one of the paths open.
bool holds_all(pid_t pid, const std::vector<Line>& lines)
{
    std::set<std::string> open;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) return false;
    while (const dirent* e = ::readdir(dir)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0) open.insert(std::string(target, static_cast<std::size_t>(n)));
    }
    ::closedir(dir);
    for (const Line& l : lines)
        if (open.count(l.slave_path) == 0) return false;
    return true;
}

// Counts the lines of the command's output that hold the record's mark.
class RecordCounter {
public:
    explicit RecordCounter(std::string mark) : mark_(std::move(mark)) {}
    void feed(const char* data, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = data[i];
            if (c == '\n') {
                matched_ = 0;
                counted_ = false;
                continue;
            }
            if (counted_) continue;
            if (c == mark_[matched_]) {
                if (++matched_ == mark_.size()) {
                    ++records;
                    counted_ = true;
                }
            } else {
                matched_ = (c == mark_[0]) ? 1 : 0;
            }
        }
    }
    std::uint64_t records = 0;

private:
    std::string mark_;
    std::size_t matched_ = 0;
    bool counted_ = false;
};

void drain(int fd, RecordCounter& counter, bool& open)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            counter.feed(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) open = false;
        return;  // EAGAIN: nothing more now
    }
}

void usage()
{
    std::fputs(
        "usage: veldrano_live_feed [--baud B] [--warmup S] [--duration S] [--tick-ms MS]\n"
        "         [--ready-timeout S] [--stderr FILE] [--mark TEXT] [--preroll BYTES]\n"
        "         [--phase spread|same]\n"
        "         LINK_DIR CAPTURE... -- COMMAND ARGS...\n",
        stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    long baud = 9600;
    double warmup = 2, duration = 20, ready_timeout = 60;
    long tick_ms = 10;
    unsigned long preroll = 0;
    bool spread = true;
    std::string err_file = "/dev/null", mark = "\"event\":\"record\"";
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0 && argv[i][2] != '\0'; i += 2) {
        if (i + 1 >= argc) usage();
        const std::string opt = argv[i];
        const char* v = argv[i + 1];
        if (opt == "--baud")
            baud = std::atol(v);
        else if (opt == "--warmup")
            warmup = std::atof(v);
        else if (opt == "--duration")
            duration = std::atof(v);
        else if (opt == "--tick-ms")
            tick_ms = std::atol(v);
        else if (opt == "--ready-timeout")
            ready_timeout = std::atof(v);
        else if (opt == "--stderr")
            err_file = v;
        else if (opt == "--mark")
            mark = v;
        else if (opt == "--preroll")
            preroll = std::strtoul(v, nullptr, 10);
        else if (opt == "--phase")
            spread = std::strcmp(v, "same") != 0;
        else
            usage();
    }
    if (baud <= 0 || tick_ms <= 0 || duration <= 0 || warmup < 0 || mark.empty()) usage();
    if (i >= argc) usage();
    const std::string link_dir = argv[i++];
    std::vector<Line> lines;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        Line l;
        std::ifstream f(argv[i], std::ios::binary);
        l.capture.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (l.capture.empty()) die(std::string(argv[i]) + ": no capture");
        lines.push_back(std::move(l));
    }
    if (lines.empty() || i + 1 >= argc) usage();
    char** command = argv + i + 1;

    // The pairs, raw, the master non-blocking; the slave stays open here so
    // the line never hangs up and its unread bytes can be counted.
    for (std::size_t k = 0; k < lines.size(); ++k) {
        Line& l = lines[k];
        if (::openpty(&l.master, &l.slave, nullptr, nullptr, nullptr) != 0) die_errno("openpty");
        termios tio{};
        ::tcgetattr(l.slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(l.slave, TCSANOW, &tio);
        ::fcntl(l.master, F_SETFD, FD_CLOEXEC);
        ::fcntl(l.slave, F_SETFD, FD_CLOEXEC);
        ::fcntl(l.master, F_SETFL, ::fcntl(l.master, F_GETFL) | O_NONBLOCK);
        l.slave_path = ::ttyname(l.slave);
        const std::string link = link_dir + "/line" + std::to_string(k);
        ::unlink(link.c_str());
        if (::symlink(l.slave_path.c_str(), link.c_str()) != 0) die_errno(link);
    }

    int out[2], exec_done[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(exec_done, O_CLOEXEC) != 0) die_errno("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) die_errno("fork");
    if (pid == 0) {
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (err < 0) _exit(126);
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        ::execvp(command[0], command);
        const int e = errno;
        if (::write(exec_done[1], &e, sizeof e) < 0) _exit(127);
        _exit(127);
    }
    ::close(out[1]);
    // Until the exec, the child holds copies of the slaves: wait for it
    // (the pipe closes on exec) before looking for the command's own.
    ::close(exec_done[1]);
    int exec_errno = 0;
    if (::read(exec_done[0], &exec_errno, sizeof exec_errno) > 0) {
        errno = exec_errno;
        die_errno(command[0]);
    }
    ::close(exec_done[0]);
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
    RecordCounter counter(mark);
    bool out_open = true;

    const double started = now_s();
    for (;;) {
        drain(out[0], counter, out_open);
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) die("the command ended before it was ready");
        if (holds_all(pid, lines)) break;
        if (now_s() - started > ready_timeout) {
            ::kill(pid, SIGKILL);
            die("the command did not open every line in time");
        }
        ::usleep(20000);
    }
    const double ready_s = now_s() - started;

    // Lines of their own UARTs deliver at their own moments: spread, line k
    // is written k/N of a tick after line 0, the timer firing N times a
    // tick; "same" writes every line at once, once a tick.
    const std::uint64_t slots = spread ? lines.size() : 1;
    const long long slot_ns = tick_ms * 1000000LL / static_cast<long long>(slots);
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    itimerspec its{};
    its.it_interval.tv_sec = static_cast<time_t>(slot_ns / 1000000000LL);
    its.it_interval.tv_nsec = static_cast<long>(slot_ns % 1000000000LL);
    its.it_value = its.it_interval;
    if (timer < 0 || ::timerfd_settime(timer, 0, &its, nullptr) != 0) die_errno("timerfd");

    const double tick = static_cast<double>(tick_ms);
    const std::uint64_t warm_ticks = static_cast<std::uint64_t>(warmup * 1000.0 / tick + 0.5);
    const std::uint64_t end_ticks =
        warm_ticks + static_cast<std::uint64_t>(duration * 1000.0 / tick + 0.5);
    std::uint64_t slot = 0, ticks = 0, late_ticks = 0;
    Sample a, b;
    bool window = false, ended_early = false;
    // 10 bits a byte on the wire: baud / 10 bytes a second, spread evenly
    // over the ticks (9.6 bytes a 10 ms tick at 9600 baud). The pre-roll
    // goes first, 4 KiB a tick, within the warm-up: a unit's first record
    // closes its second poll cycle, which on a line of 32 units at 9600
    // baud comes after 12 s, so without it no window of a few seconds
    // would see the steady state.
    const auto due = [&](std::uint64_t t) {
        return std::min<std::uint64_t>(preroll, 4096 * t) +
               t * static_cast<std::uint64_t>(baud) * static_cast<std::uint64_t>(tick_ms) / 10000;
    };
    auto fed_total = [&] {
        std::uint64_t n = 0;
        for (const Line& l : lines) n += l.fed;
        return n;
    };
    while (ticks < end_ticks) {
        pollfd p[2] = {{timer, POLLIN, 0}, {out[0], POLLIN, 0}};
        if (::poll(p, out_open ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            die_errno("poll");
        }
        if (p[1].revents != 0) drain(out[0], counter, out_open);
        if ((p[0].revents & POLLIN) == 0) continue;
        std::uint64_t expired = 0;
        if (::read(timer, &expired, sizeof expired) != sizeof expired) continue;
        if (expired > 1) late_ticks += expired - 1;
        slot += expired;
        ticks = slot / slots;
        for (std::size_t k = 0; k < lines.size(); ++k) {
            Line& l = lines[k];
            const std::uint64_t phase = k % slots;
            const std::uint64_t want = due(slot > phase ? (slot - phase + slots - 1) / slots : 0);
            if (l.fed >= want) continue;
            std::size_t n = static_cast<std::size_t>(want - l.fed);
            const std::size_t size = l.capture.size();
            // At the capture's end the line goes on from its start: two pieces.
            iovec iov[2];
            const std::size_t first = std::min(n, size - l.pos);
            iov[0] = {l.capture.data() + l.pos, first};
            iov[1] = {l.capture.data(), std::min(n - first, size)};
            const ssize_t w = ::writev(l.master, iov, iov[1].iov_len != 0 ? 2 : 1);
            const std::size_t took = w > 0 ? static_cast<std::size_t>(w) : 0;
            if (took < n && window) ++l.refused;
            l.fed += took;
            l.pos = (l.pos + took) % size;
        }
        if (!window && ticks >= warm_ticks) {
            drain(out[0], counter, out_open);
            a = sample(pid);
            a.records = counter.records;
            a.fed = fed_total();
            window = true;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended_early = true;
            break;
        }
    }
    if (ended_early) die("the command ended during the run");
    drain(out[0], counter, out_open);
    b = sample(pid);
    b.records = counter.records;
    b.fed = fed_total();
    // What the command has not yet read: the input queue of every slave.
    std::uint64_t unread = 0, refused = 0;
    for (const Line& l : lines) {
        int q = 0;
        if (::ioctl(l.slave, FIONREAD, &q) == 0 && q > 0) unread += static_cast<std::uint64_t>(q);
        refused += l.refused;
    }

    // The end: SIGINT, as at a terminal; SIGKILL after 30 s.
    ::kill(pid, SIGINT);
    const double stop_at = now_s();
    int status = 0;
    rusage ru{};
    for (;;) {
        drain(out[0], counter, out_open);
        const pid_t w = ::wait4(pid, &status, WNOHANG, &ru);
        if (w == pid) break;
        if (now_s() - stop_at > 30) ::kill(pid, SIGKILL);
        pollfd p = {out[0], POLLIN, 0};
        ::poll(&p, out_open ? 1 : 0, 20);
    }
    while (out_open) {
        pollfd p = {out[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        drain(out[0], counter, out_open);
    }

    const double wall = b.t - a.t;
    const long hz = ::sysconf(_SC_CLK_TCK);
    const double cpu_s = static_cast<double>(b.run_ns - a.run_ns) * 1e-9;
    const double user_s = static_cast<double>(b.utime - a.utime) / static_cast<double>(hz);
    const double sys_s = static_cast<double>(b.stime - a.stime) / static_cast<double>(hz);
    const std::uint64_t bytes = b.fed - a.fed;
    std::printf("lines=%zu\n", lines.size());
    std::printf("baud=%ld\n", baud);
    std::printf("ready_s=%.3f\n", ready_s);
    std::printf("window_s=%.3f\n", wall);
    std::printf("cpu_s=%.6f\n", cpu_s);
    std::printf("cpu_pct=%.4f\n", 100.0 * cpu_s / wall);
    std::printf("user_s=%.2f\n", user_s);
    std::printf("sys_s=%.2f\n", sys_s);
    std::printf("wakeups=%" PRIu64 "\n", b.vcsw - a.vcsw);
    std::printf("wakeups_per_s=%.1f\n", static_cast<double>(b.vcsw - a.vcsw) / wall);
    std::printf("involuntary_per_s=%.1f\n", static_cast<double>(b.ivcsw - a.ivcsw) / wall);
    std::printf("threads=%d\n", b.threads);
    std::printf("records=%" PRIu64 "\n", b.records - a.records);
    std::printf("records_per_s=%.2f\n", static_cast<double>(b.records - a.records) / wall);
    const double records = static_cast<double>(std::max<std::uint64_t>(b.records - a.records, 1));
    std::printf("cpu_us_per_record=%.2f\n", cpu_s * 1e6 / records);
    std::printf("main_cpu_pct=%.4f\n",
                100.0 * static_cast<double>(b.main_ns - a.main_ns) * 1e-9 / wall);
    std::printf("main_cpu_us_per_record=%.2f\n",
                static_cast<double>(b.main_ns - a.main_ns) * 1e-3 / records);
    std::printf("window_bytes=%" PRIu64 "\n", bytes);
    std::printf("bytes_per_s=%.1f\n", static_cast<double>(bytes) / wall);
    std::printf("cpu_ns_per_byte=%.1f\n",
                bytes != 0 ? cpu_s * 1e9 / static_cast<double>(bytes) : 0.0);
    // Every byte written, and what was still unread when the window closed.
    std::printf("fed_bytes=%" PRIu64 "\n", b.fed);
    std::printf("unread_bytes=%" PRIu64 "\n", unread);
    std::printf("refused_ticks=%" PRIu64 "\n", refused);
    std::printf("late_ticks=%" PRIu64 "\n", late_ticks);
    std::printf("total_records=%" PRIu64 "\n", counter.records);
    std::printf("run_user_s=%.3f\n", static_cast<double>(ru.ru_utime.tv_sec) +
                                         static_cast<double>(ru.ru_utime.tv_usec) * 1e-6);
    std::printf("run_sys_s=%.3f\n", static_cast<double>(ru.ru_stime.tv_sec) +
                                        static_cast<double>(ru.ru_stime.tv_usec) * 1e-6);
    std::printf("run_nvcsw=%ld\n", ru.ru_nvcsw);
    std::printf("exit=%d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    for (Line& l : lines) {
        ::close(l.master);
        ::close(l.slave);
        ::unlink((link_dir + "/line" + std::to_string(&l - lines.data())).c_str());
    }
    return 0;
}
