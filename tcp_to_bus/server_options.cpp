// SPDX-License-Identifier: Apache-2.0
#include "tcp_to_bus/server_options.h"

#include "gateway/tls_options.h"

#include "gateway/gateway_socket.h"

namespace qiro {
namespace {

// A cap of connections: at least 1. A cap of 0 would admit nobody, and "no limit" would let
// peers take descriptors, threads and memory without a bound.
Option capOption(const char* name, const char* help, uint32_t& cap) {
    // Keeps the parsing of countOption and only adds the lower bound after it has run.
    Option option = countOption(name, help, cap);
    // The original parser is moved into the capture, and `cap` is captured by reference, so the
    // setting it names must outlive the option table.
    option.apply = [readCap = std::move(option.apply), &cap](const char* value,
                                                             std::string& error) {
        if (!readCap(value, error))
            return false;
        // `cap` already holds the 0 that was read when this error is returned.
        if (cap == 0) {
            error = "a cap of at least 1 is wanted";
            return false;
        }
        return true;
    };
    return option;
}

}  // namespace

// The usage line and the version text handed to parseOptions with the option table.
const ProgramText kServerText{"Use: dtcpqiro [options] [<buffer limit>]", "dtcpqiro 1.00"};

std::vector<Option> serverOptions(ServerSettings& settings) {
    // Every parser here captures `settings` by reference and writes straight into it while the
    // command line is read.
    std::vector<Option> table = {
        {"listen", 0, "ADDR[:PORT]",
         "listen there only, [ADDR]:PORT for IPv6; repeatable (default: every address, IPv6 "
         "and IPv4)",
         [&settings](const char* value, std::string& error) {
             std::string host;
             std::string port;
             // Only the shape is checked here; the raw value is stored and split again by
             // listenAt, where the port range is checked and the host resolved when the listeners
             // open.
             if (!splitHostPort(value, host, port)) {
                 error = "HOST, HOST:PORT, [IPV6] or [IPV6]:PORT is wanted";
                 return false;
             }
             // Repeated --listen values accumulate in order; openListeners opens them in that
             // order and closes all of them at the first failure.
             settings.listen.emplace_back(value);
             return true;
         }},
        capOption("max-connections",
                  "connections at once, at least 1; at the cap the longest idle one is shed "
                  "(default 1024)",
                  settings.maxConnections),
        capOption("max-per-peer",
                  "connections at once from one peer address, at least 1; at the cap that "
                  "address's longest idle one is shed (default 256)",
                  settings.maxPerPeer),
        capOption("max-bus-instances",
                  "bus instances at once, at least 1: calls in flight, each instance keeping up "
                  "to 8 conversations with services (default 64)",
                  settings.maxBusInstances),
        durationOption("idle-timeout",
                       "close a connection idle between frames this long, 0 never "
                       "(default 300s)",
                       settings.idleTimeoutMs),
        durationOption("frame-timeout", "time for a whole request frame once begun (default 60s)",
                       settings.frameTimeoutMs),
        durationOption("send-timeout", "time for a whole reply to go out (default 60s)",
                       settings.sendTimeoutMs),
        durationOption(
            "drain-timeout",
            "on SIGTERM or SIGINT, time for calls in flight to be answered (default 10s)",
            settings.drainTimeoutMs),
        sizeOption("max-request", "largest request body or reply room of one frame (default 64M)",
                   settings.maxRequest),
        sizeOption("memory-budget",
                   "request bodies and reply room of all connections at once, 0 for no bound; a "
                   "request that does not fit within 1s is answered BadRequest or ReplyTooLong "
                   "(default 256M)",
                   settings.memoryBudget),
        flagOption("quiet", 'q', "log errors only", settings.quiet),
        {"allow", 0, "CIDR",
         "serve only peers in this network (10.1.0.0/16, ::1/128); repeatable (default: every "
         "peer)",
         [&settings](const char* value, std::string& error) {
             // The error comes from PeerAllowList::add: not an address, a bad prefix length, or
             // host bits set beyond the prefix.
             return settings.allow.add(value, error);
         }},
        {"export", 0, "SID|FIRST-LAST",
         "let peers call only these sids, others answer NoService; repeatable (default: every "
         "sid)",
         [&settings](const char* value, std::string& error) {
             // Each value is handed to ExportList::add, which decides what a valid sid or range is
             // and sets the error otherwise.
             return settings.exports.add(value, error);
         }},
    };
    // The TLS options go into the same table and write into settings.tls; configureAccess in main
    // builds a server TlsContext from them when any is set.
    addTlsOptions(table, settings.tls);
    return table;
}

}  // namespace qiro
