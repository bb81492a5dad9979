// SPDX-License-Identifier: Apache-2.0
#include "nats_bridge/bridge_settings.h"

#include <algorithm>

namespace qiro::nats {
namespace {

// Each use of the option appends one parsed range, so repeated uses add up. A value that fails to
// parse appends nothing and leaves readSidRange's error. The lambda captures `ranges` by
// reference, so it must outlive the returned Option.
Option rangeOption(const char* name, const char* help, std::vector<SidRange>& ranges) {
    return {name, 0, "SID|FIRST-LAST", help, [&ranges](const char* value, std::string& error) {
                SidRange range;
                if (!readSidRange(value, range, error))
                    return false;
                ranges.push_back(range);
                return true;
            }};
}

// A later use of the option replaces an earlier one. An empty value is refused, so the field keeps
// its default. The lambda captures `text` by reference.
Option textOption(const char* name, const char* valueName, const char* help, std::string& text) {
    return {name, 0, valueName, help, [&text](const char* value, std::string& error) {
                if (*value == '\0') {
                    error = "an empty value";
                    return false;
                }
                text = value;
                return true;
            }};
}

// A subject token: letters, digits, '-' and '_', never empty.
bool isToken(const std::string& text) {
    // Tests explicit ASCII ranges, so the result does not depend on locale. "qiro" passes, while
    // "a*", "é" and "" fail.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// One or more tokens joined by dots: no wildcards, no blanks, no empty token.
bool isSubjectPrefix(const std::string& text) {
    // Trace for "qiro.rpc": dot is 4, so token "qiro" is tested and begin becomes 5. Then dot is
    // npos, so "rpc" is tested and the function returns true. "qiro." fails on its empty last
    // token, ".x" on its empty first one, and "a..b" on the empty token between the dots.
    size_t begin = 0;
    for (;;) {
        const size_t dot = text.find('.', begin);
        // When dot is npos, a substr length of npos takes the rest of the text.
        if (!isToken(text.substr(begin, dot == std::string::npos ? dot : dot - begin)))
            return false;
        if (dot == std::string::npos)
            return true;
        begin = dot + 1;
    }
}

// Two inclusive ranges overlap when each starts no later than the other ends. So 10-20 and 20-30
// overlap on sid 20, while 10-19 and 20-30 do not.
bool overlaps(const std::vector<SidRange>& a, const std::vector<SidRange>& b) {
    for (const SidRange& x : a)
        for (const SidRange& y : b)
            if (x.first <= y.last && y.first <= x.last)
                return true;
    return false;
}

// "a,b" given to one --server stands for two servers.
void splitServerLists(std::vector<std::string>& servers) {
    // Cuts every value at each comma, so "a,,b," yields "a", "", "b" and "". The empty pieces are
    // removed after the loop. A value of only commas therefore leaves nothing, and
    // completeSettings then adds the default server.
    std::vector<std::string> split;
    for (const std::string& list : servers) {
        size_t begin = 0;
        for (size_t comma; (comma = list.find(',', begin)) != std::string::npos; begin = comma + 1)
            split.push_back(list.substr(begin, comma - begin));
        split.push_back(list.substr(begin));
    }
    std::erase(split, "");
    servers = std::move(split);
}

}  // namespace

const ProgramText kBridgeText = {
    "Use: qiro-nats [options] (--export SID|FIRST-LAST | --import SID|FIRST-LAST)...",
    "qiro-nats 1.0.0",
};

// Each option writes into a field of `s` by reference, so `s` must outlive the returned vector.
// The defaults named in the help texts are BridgeSettings' initial values, not something these
// options set.
std::vector<Option> bridgeOptions(BridgeSettings& s) {
    return {
        listOption("server", "URL",
                   "a NATS server to connect to; repeatable or comma-separated (default "
                   "nats://127.0.0.1:4222)",
                   s.servers),
        rangeOption("export", "serve these local sids to the cluster; repeatable", s.exports),
        rangeOption("import", "offer these sids of the cluster on the local bus; repeatable",
                    s.imports),
        textOption("subject-prefix", "PREFIX", "subjects are PREFIX.SID (default qiro)",
                   s.subjectPrefix),
        textOption("name", "NAME", "the connection name the servers show (default qiro-nats)",
                   s.connectionName),
        textOption("tls-cert", "FILE", "client certificate (PEM) for TLS to the servers",
                   s.tlsCert),
        textOption("tls-key", "FILE", "its private key (PEM)", s.tlsKey),
        textOption("tls-ca", "FILE", "CA certificates (PEM) that the servers' must chain to",
                   s.tlsCa),
        textOption("creds", "FILE", "NATS credentials file (user JWT and seed)", s.credsFile),
        textOption("user-file", "FILE",
                   "a file holding the user name on its first line, the password on its second",
                   s.userFile),
        countOption("type",
                    "the type the imported services present until the cluster reports "
                    "theirs (default 0)",
                    s.importType),
        countOption("workers", "exported calls served at once (default 16)", s.workers),
        countOption("queue", "exported requests waiting for a worker (default 256)", s.queueLength),
        countOption("max-forwarded", "imported calls forwarded at once (default 16, at most 256)",
                    s.maxForwarded),
        countOption("import-threads",
                    "bus threads offering the imported sids, over which callers are spread "
                    "(default 8, at most 64, and no more than --max-forwarded)",
                    s.importThreads),
        durationOption("timeout", "how long an imported call waits for its reply (default 30s)",
                       s.callTimeoutMs),
        durationOption("drain-timeout",
                       "on SIGTERM/SIGINT, time to answer calls in flight "
                       "(default 10s)",
                       s.drainTimeoutMs),
        flagOption("quiet", 'q', "log errors only", s.quiet),
    };
}

// Widens range.last to 64 bits before adding 1, so the range's own type cannot wrap. Capping the
// count at kMaxBridgedSids + 1 keeps completeSettings' sum of two counts small and still over the
// limit. For example, 1-4000 gives 4000; adding 5000-5100 reaches 4101, so the function returns
// 4097.
uint64_t sidCount(const std::vector<SidRange>& ranges) {
    uint64_t count = 0;
    for (const SidRange& range : ranges) {
        count += uint64_t(range.last) - range.first + 1;
        if (count > kMaxBridgedSids)
            return kMaxBridgedSids + 1;
    }
    return count;
}

// Runs the checks in a fixed order and reports only the first failure. Clamping the thread count,
// splitting the servers and adding the default happen only when every check passes, so a failing
// call leaves `s` as given. For example, with --max-forwarded 4 and --import-threads 8,
// importThreads becomes 4.
bool completeSettings(BridgeSettings& s, std::string& error) {
    if (s.exports.empty() && s.imports.empty())
        error = "nothing to bridge: give --export or --import";
    else if (sidCount(s.exports) + sidCount(s.imports) > kMaxBridgedSids)
        error = "more than 4096 sids to bridge";
    else if (overlaps(s.exports, s.imports))
        error = "a sid both exported and imported would call itself";
    else if (!isSubjectPrefix(s.subjectPrefix))
        error = "--subject-prefix: letters, digits, '-' and '_' in tokens joined by dots";
    else if (s.workers == 0 || s.workers > 1024)
        error = "--workers: from 1 to 1024";
    else if (s.maxForwarded == 0 || s.maxForwarded > 256)
        error = "--max-forwarded: from 1 to 256";
    else if (s.importThreads == 0 || s.importThreads > kMaxImportThreads)
        error = "--import-threads: from 1 to 64";
    else if (s.callTimeoutMs <= 0)
        error = "--timeout: a time above 0 is wanted";
    else if (s.tlsCert.empty() != s.tlsKey.empty())
        error = "--tls-cert and --tls-key go together";
    else if (!s.credsFile.empty() && !s.userFile.empty())
        error = "--creds and --user-file exclude each other";
    else {
        // Each import thread forwards at least one call, and all of them no more than
        // --max-forwarded: threads beyond that would carry nothing.
        s.importThreads = std::min(s.importThreads, s.maxForwarded);
        // Splitting can leave no server at all, for example from --server ",". The default is
        // added after the split so that this case is still covered.
        splitServerLists(s.servers);
        if (s.servers.empty())
            s.servers.push_back(kDefaultServer);
        return true;
    }
    return false;
}

}  // namespace qiro::nats
