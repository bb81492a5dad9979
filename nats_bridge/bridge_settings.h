// SPDX-License-Identifier: Apache-2.0
// qiro-nats's command line: which sids it serves to the cluster and which it offers on the local
// bus, where the cluster is, how it proves who it is, and its limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/gateway_options.h"
#include "gateway/sid_range.h"

namespace qiro::nats {

struct BridgeSettings {
    std::vector<std::string> servers;
    std::vector<SidRange> exports;
    std::vector<SidRange> imports;
    std::string subjectPrefix = "qiro";
    std::string connectionName = "qiro-nats";
    std::string tlsCert;
    std::string tlsKey;
    std::string tlsCa;
    // A NATS credentials file (user JWT and seed), or a file whose first line is the user name
    // and whose second is the password.
    std::string credsFile;
    std::string userFile;
    // The type that the imported services present at first.
    uint32_t importType = 0;
    // Exported calls served at once: each has a bus instance and a thread of its own.
    uint32_t workers = 16;
    // Exported requests waiting for a worker; one more is answered with Timeout at once.
    uint32_t queueLength = 256;
    // Imported calls forwarded at once, shared out among the import threads.
    uint32_t maxForwarded = 16;
    // Bus threads offering the imported sids; no more than maxForwarded.
    uint32_t importThreads = 8;
    // How long an imported call waits for its reply.
    int callTimeoutMs = 30000;
    int drainTimeoutMs = 10000;
    bool quiet = false;
};

// The most sids that --export and --import may name in all: each is a subscription or a bus
// registration of its own.
inline constexpr uint64_t kMaxBridgedSids = 4096;

// The most bus threads that may offer the imported sids.
inline constexpr uint32_t kMaxImportThreads = 64;

// The default server when no --server is given.
inline constexpr const char* kDefaultServer = "nats://127.0.0.1:4222";

extern const ProgramText kBridgeText;

std::vector<Option> bridgeOptions(BridgeSettings& settings);

// Checks what the options together must satisfy, and fills in the defaults. False, with `error`
// set, when the settings cannot be used.
bool completeSettings(BridgeSettings& settings, std::string& error);

// The number of sids in `ranges`, counted up to kMaxBridgedSids + 1.
uint64_t sidCount(const std::vector<SidRange>& ranges);

}  // namespace qiro::nats
