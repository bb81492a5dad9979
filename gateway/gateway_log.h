// The gateways' log: one line per event on standard error. When standard error is not a
// terminal (the journal, a file), each line begins with its priority as <N>, as sd-daemon(3)
// describes, so journald files it at that priority; on a terminal the prefix is left out.
//
// Standard output is not touched: it carries only the banner and the usage line.
#pragma once

namespace qiro {

// Priorities of syslog(3), as sd-daemon(3) numbers them.
enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// With `quiet`, only errors are written (-q).
void setLogQuiet(bool quiet);

// Writes one line of printf-style text at `priority`. The line goes out in one write, so lines
// of different threads never interleave; a line longer than 1 KiB is cut short. Safe to call
// from any thread.
void logLine(LogPriority priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qiro
