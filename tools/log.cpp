// SPDX-License-Identifier: MIT
#include "tools/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#if VELDRANO_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#else
// Writes diagnostics to descriptor 2, with a priority marker before each line when that descriptor
// is the journal's own stream. log_line() adds the program's name and the newline, for_stderr()
// the markers, and write_all() hands over the bytes. The answer about the journal is kept for the
// whole process, so a later redirection of descriptor 2 does not change it.
#define SD_ERR "<3>"
#define SD_WARNING "<4>"
#define SD_INFO "<6>"
#define SD_DEBUG "<7>"
#endif

namespace tool {

namespace {

const char* prefix_of(LogLevel level)
{
    switch (level) {
        case LogLevel::kError: return SD_ERR;
        case LogLevel::kWarning: return SD_WARNING;
        case LogLevel::kInfo: return SD_INFO;
        case LogLevel::kDebug: return SD_DEBUG;
    }
    return SD_INFO;
}

void write_all(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::write(2, text.data() + done, text.size() - done);
        // An interrupted write is repeated and a short one resumes at done; another failure drops
        // the rest, as there is nowhere left to report it.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
    }
}

}  // namespace

bool journal_stream_check()
{
    const char* env = std::getenv("JOURNAL_STREAM");
    if (env == nullptr) return false;
    std::uintmax_t dev = 0, ino = 0;
    char rest = 0;
    // The final %c must find nothing: "8:123" converts 2 fields, "8:123x" converts 3 and is
    // refused.
    if (std::sscanf(env, "%" SCNuMAX ":%" SCNuMAX "%c", &dev, &ino, &rest) != 2) return false;
    struct stat st {};
    if (::fstat(2, &st) != 0) return false;
    return static_cast<std::uintmax_t>(st.st_dev) == dev &&
           static_cast<std::uintmax_t>(st.st_ino) == ino;
}

bool stderr_is_journal()
{
    static const bool journal = journal_stream_check();
    return journal;
}

std::string for_stderr(LogLevel level, const std::string& lines)
{
    if (!stderr_is_journal() || lines.empty()) return lines;
    const char* prefix = prefix_of(level);
    std::string out;
    out.reserve(lines.size() + 16);
    std::size_t at = 0;
    while (at < lines.size()) {
        std::size_t end = lines.find('\n', at);
        // end lies past the newline, so "a\nb\n" at kError becomes "<3>a\n<3>b\n".
        end = end == std::string::npos ? lines.size() : end + 1;
        out += prefix;
        out.append(lines, at, end - at);
        at = end;
    }
    return out;
}

void log_line(LogLevel level, const std::string& text)
{
    write_all(for_stderr(level, "veldrano-host: " + text + "\n"));
}

}  // namespace tool
