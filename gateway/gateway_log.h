// SPDX-License-Identifier: Apache-2.0
// The gateways' log: one line per event on standard error.
//
// A line goes out at once when standard error is ready to take it, and otherwise through a queue
// that a writer thread of its own empties, so a standard error that its reader has stopped
// draining (a stalled supervisor, a full journal socket) never holds up a connection or a call:
// lines that find the queue full are counted, and the count is logged once the writer gets
// through again. An event that a peer can repeat at will (a refusal, a connection) is logged
// with logEvent, which writes the first few per peer and kind in each interval and then one line
// with the count, so the volume follows the number of peers rather than what they send.
//
// When standard error is the journal (JOURNAL_STREAM names its device and inode, as systemd
// documents), each line begins with its priority as <N>, as sd-daemon(3) describes, so journald
// files it at that priority; a terminal, a pipe or a file gets plain lines.
//
// Standard output is not touched: it carries only the banner and the usage line.
#pragma once

#include <cstdint>
#include <string>

// The log's formats are checked against the printf that formats them: on Windows MinGW's own,
// which reads %zu and %llu as on Linux, not the system's.
#ifdef __MINGW_PRINTF_FORMAT
#define QIRO_LOG_FORMAT(string, first) __attribute__((format(__MINGW_PRINTF_FORMAT, string, first)))
#else
#define QIRO_LOG_FORMAT(string, first) __attribute__((format(printf, string, first)))
#endif

namespace qiro {

// Priorities of syslog(3), as sd-daemon(3) numbers them.
enum class LogPriority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// With `quiet`, only errors are written (-q).
void setLogQuiet(bool quiet);

// Writes one line of printf-style text at `priority`. A line longer than 1 KiB is cut short.
// Never waits for standard error; safe to call from any thread.
void logLine(LogPriority priority, const char* format, ...) QIRO_LOG_FORMAT(2, 3);

// As logLine for an event of `kind` ("refused", "accepted") caused by `peer` (an address, with
// or without its port, which is left out of the count). Within each interval the first
// kLogBurst events of one kind and peer address are written; the rest are counted and summed
// up in one line when the interval ends.
void logEvent(LogPriority priority, const std::string& kind, const std::string& peer,
              const char* format, ...) QIRO_LOG_FORMAT(4, 5);

constexpr int kLogBurst = 10;
constexpr int kLogIntervalMs = 10000;
// The lines waiting for standard error at most; more are counted as dropped.
constexpr size_t kLogQueueLines = 4096;

// Waits up to `waitMs` for every line logged so far to be written (at exit, and for tests). False
// when standard error did not take them in time.
bool flushLog(int waitMs = 2000);

// For tests: ends the interval of logEvent now (its summaries are logged) and makes the next
// ones `intervalMs` long.
void setLogInterval(int intervalMs);

// Whether standard error is the journal's stream, by JOURNAL_STREAM ("DEVICE:INODE").
bool stderrIsJournal();

}  // namespace qiro
