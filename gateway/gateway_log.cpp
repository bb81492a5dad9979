// SPDX-License-Identifier: Apache-2.0
#include "gateway/gateway_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "gateway/standard_error.h"

namespace qiro {
namespace {

constexpr size_t kLineBytes = 1024;
// Peers counted apart in one interval at most; the others share one count per kind.
constexpr size_t kCountedPeers = 1024;

struct QueuedLine {
    LogPriority priority;
    std::string text;
};

struct RepeatCount {
    LogPriority priority;
    uint64_t seen = 0;
    // None of the events counted was written.
    bool unwritten = false;
};

// The queue of lines and the writer thread that empties it. Made once and never destroyed, so a
// line logged while the program exits still finds it.
class LogWriter {
  public:
    LogWriter() {
        std::thread([this] { run(); }).detach();
    }

    void add(LogPriority priority, std::string text) {
        std::lock_guard guard(lock_);
        // With nothing waiting before it, a line that standard error takes at once is written
        // right away: the log keeps pace with the events, as readers and tests expect.
        QueuedLine line{priority, std::move(text)};
        if (queue_.empty() && !writing_ && dropped_ == 0 && writeIfReady(line)) {
            ++added_;
            ++written_;
            return;
        }
        if (queue_.size() >= kLogQueueLines) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(line));
        ++added_;
        wake_.notify_one();
    }

    // True when the event is to be written; otherwise it is counted for the summary.
    bool admitEvent(LogPriority priority, const std::string& kind, const std::string& key) {
        std::lock_guard guard(lock_);
        auto found = repeats_.find(key);
        if (found == repeats_.end() && repeats_.size() >= kCountedPeers) {
            // Beyond the peers counted apart, the rest of each kind share one count, and none
            // of their events is written.
            RepeatCount& shared =
                repeats_.try_emplace(kind + " from other peers", RepeatCount{priority})
                    .first->second;
            ++shared.seen;
            shared.unwritten = true;
            return false;
        }
        if (found == repeats_.end())
            found = repeats_.emplace(key, RepeatCount{priority}).first;
        return ++found->second.seen <= uint64_t(kLogBurst);
    }

    bool flush(int waitMs) {
        std::unique_lock guard(lock_);
        const uint64_t target = added_;
        return done_.wait_for(guard, std::chrono::milliseconds(waitMs),
                              [&] { return written_ >= target; });
    }

    // Ends the interval now, with its summaries, and starts the next of `intervalMs`.
    void setInterval(int intervalMs) {
        std::lock_guard guard(lock_);
        intervalMs_ = intervalMs;
        endInterval();
        wake_.notify_one();
    }

  private:
    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait_until(guard, intervalEnd_, [&] { return !queue_.empty() || dropped_ != 0; });
            if (std::chrono::steady_clock::now() >= intervalEnd_)
                endInterval();
            if (dropped_ != 0 && queue_.size() < kLogQueueLines) {
                queue_.push_back({LogPriority::Warning,
                                  std::to_string(dropped_) +
                                      " log lines dropped: standard error did not take them"});
                ++added_;
                dropped_ = 0;
            }
            while (!queue_.empty()) {
                QueuedLine line = std::move(queue_.front());
                queue_.pop_front();
                writing_ = true;
                guard.unlock();
                writeStandardError(rendered(line));
                guard.lock();
                writing_ = false;
                ++written_;
            }
            done_.notify_all();
        }
    }

    // Sums up the events written only in part, and starts a fresh interval.
    void endInterval() {
        for (const auto& [key, count] : repeats_) {
            const uint64_t notWritten = count.unwritten ? count.seen : count.seen - kLogBurst;
            if (!count.unwritten && count.seen <= uint64_t(kLogBurst))
                continue;
            queue_.push_back({count.priority, std::to_string(notWritten) + " more " + key +
                                                  " in the last " + std::to_string(intervalMs_) +
                                                  " ms"});
            ++added_;
        }
        repeats_.clear();
        intervalEnd_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(intervalMs_);
    }

    static std::string rendered(const QueuedLine& line) {
        std::string out;
        if (stderrIsJournal())
            out = "<" + std::to_string(int(line.priority)) + ">";
        out += line.text;
        out += '\n';
        return out;
    }

    // Writes the line when standard error is ready to take it: a pipe or a socket that shows
    // room takes a line of at most 1 KiB without waiting. False, with nothing written, when not.
    static bool writeIfReady(const QueuedLine& line) {
        if (!standardErrorReady())
            return false;
        writeStandardError(rendered(line));
        return true;
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<QueuedLine> queue_;
    // The writer thread is writing a line it took from the queue.
    bool writing_ = false;
    uint64_t dropped_ = 0;
    uint64_t added_ = 0;
    uint64_t written_ = 0;
    std::map<std::string, RepeatCount> repeats_;
    int intervalMs_ = kLogIntervalMs;
    std::chrono::steady_clock::time_point intervalEnd_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogIntervalMs);
};

LogWriter& writer() {
    static LogWriter* const made = [] {
        auto* fresh = new LogWriter;
        std::atexit([] { flushLog(); });
        return fresh;
    }();
    return *made;
}

std::atomic<bool> quietLog{false};

std::string formatLine(const char* format, va_list arguments) {
    char line[kLineBytes];
    const int written = std::vsnprintf(line, sizeof line - 8, format, arguments);
    return std::string(line, written > 0 ? std::min(size_t(written), sizeof line - 9) : 0);
}

// The address of "192.0.2.7:4000" or "[::1]:4000" without the port.
std::string withoutPort(const std::string& peer) {
    if (!peer.empty() && peer.front() == '[') {
        const size_t close = peer.find(']');
        return close == std::string::npos ? peer : peer.substr(1, close - 1);
    }
    const size_t colon = peer.rfind(':');
    if (colon == std::string::npos || peer.find(':') != colon)
        return peer;
    return peer.substr(0, colon);
}

}  // namespace

void setLogQuiet(bool quiet) {
    quietLog = quiet;
}

namespace {

// Formats one line and hands it to the writer.
void addLine(LogPriority priority, const char* format, va_list arguments) {
    writer().add(priority, formatLine(format, arguments));
}

}  // namespace

void logLine(LogPriority priority, const char* format, ...) {
    if (quietLog && priority != LogPriority::Error)
        return;
    const int savedErrno = errno;
    va_list arguments;
    va_start(arguments, format);
    addLine(priority, format, arguments);
    va_end(arguments);
    errno = savedErrno;
}

void logEvent(LogPriority priority, const std::string& kind, const std::string& peer,
              const char* format, ...) {
    if (quietLog && priority != LogPriority::Error)
        return;
    const int savedErrno = errno;
    if (writer().admitEvent(priority, kind, kind + " from " + withoutPort(peer))) {
        va_list arguments;
        va_start(arguments, format);
        addLine(priority, format, arguments);
        va_end(arguments);
    }
    errno = savedErrno;
}

bool flushLog(int waitMs) {
    return writer().flush(waitMs);
}

void setLogInterval(int intervalMs) {
    writer().setInterval(intervalMs);
}

}  // namespace qiro
