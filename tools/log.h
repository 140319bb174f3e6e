// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace tool {

/** How much a line on standard error matters, as syslog and the journal
 *  number it (<systemd/sd-daemon.h>: SD_ERR, SD_WARNING, SD_INFO, SD_DEBUG). */
enum class LogLevel { kError = 3, kWarning = 4, kInfo = 6, kDebug = 7 };

/** Writes "veldrano-host: " text and a newline on standard error in one
 *  write, so that the plug-in's console lines drained there do not land
 *  inside it. When standard error is the journal, the line starts with the
 *  level's "<N>", which the journal takes as the line's priority; anywhere
 *  else the bytes are the text alone. */
void log_line(LogLevel level, const std::string& text);

/** lines (whole lines, each ending in a newline) as written on standard
 *  error: each with the level's "<N>" before it when that is the journal,
 *  else as they are. */
std::string for_stderr(LogLevel level, const std::string& lines);

/** Whether standard error is the journal's stream: JOURNAL_STREAM holds
 *  "device:inode" of it, as systemd sets it for a service whose standard
 *  error it connects. Read once; journal_stream_check() reads it again. */
bool stderr_is_journal();
bool journal_stream_check();

}  // namespace tool
