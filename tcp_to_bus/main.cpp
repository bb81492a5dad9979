// SPDX-License-Identifier: Apache-2.0
// dtcpqiro, the TCP-to-bus gateway: accepts connections on the gateway port (3001, or
// QIRO_GATEWAY_PORT), on every local address or where --listen says, and turns every request
// frame into a call on this machine's bus.
//
//   dtcpqiro [options] [buffer limit in bytes]
//
// DESIGN: the main thread only accepts. Every connection is served by a detached thread of its
// own, blocking on its socket and on its bus calls. The registry of connections bounds how many
// there are, in all and per peer, and sheds the one idle longest when a fresh client needs room.
// What connections hold beyond their socket is bounded for all of them together: their buffers
// by the memory budget, their bus instances (and the conversations with services those keep) by
// the bus instance slots; a connection that goes quiet gives both back. On SIGINT or SIGTERM the
// listeners close, idle connections are shut down and busy ones finish their call and send its
// reply, within the drain time; a thread still inside a bus call after that is left to the
// operating system (the exit skips the library's teardown, which must not run under it) and the
// exit status says so.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "gateway/command_line_number.h"
#include "gateway/gateway_log.h"
#include "gateway/gateway_socket.h"
#include "gateway/stop_signals.h"
#include "platform/descriptor_limit.h"
#include "platform/wait_spin.h"
#include "tcp_to_bus/accept_loop.h"
#include "tcp_to_bus/connection_thread.h"
#include "tcp_to_bus/listeners.h"
#include "tcp_to_bus/server_access.h"
#include "tcp_to_bus/server_options.h"
#include "tcp_to_bus/service_manager.h"

namespace {

void onStopSignal(int) {
    qiro::requestStop();
}

// How long a request waits for the memory budget to have room before it is answered without a
// call: long enough for calls in flight to finish, short against the caller's own time-out.
constexpr int kBudgetWaitMs = 1000;

// How long a call waits for a bus instance when every one is in use: calls in flight free theirs
// as they end. Shorter than the default drain time, so that a stop is not held up by a wait.
constexpr int kBusSlotWaitMs = 5000;

// A time limit of the options, where 0 stands for none.
int limitOrForever(int milliseconds) {
    return milliseconds == 0 ? qiro::kWaitForever : milliseconds;
}

qiro::ConnectionSettings connectionSettings(const qiro::ServerSettings& settings,
                                            uint32_t bufferLimit) {
    qiro::ConnectionSettings chosen;
    chosen.buffer.limit = bufferLimit;
    chosen.buffer.ceiling = settings.maxRequest;
    // The budget and the slots are never destroyed: connection threads that outlive main's wait
    // may still give back to them.
    chosen.buffer.budget = new qiro::MemoryBudget(settings.memoryBudget);
    chosen.buffer.budgetWaitMs = kBudgetWaitMs;
    chosen.busSlots = new qiro::BusInstanceSlots(settings.maxBusInstances);
    chosen.busSlotWaitMs = kBusSlotWaitMs;
    chosen.channel.idleMs = limitOrForever(settings.idleTimeoutMs);
    chosen.channel.frameMs = limitOrForever(settings.frameTimeoutMs);
    chosen.channel.sendMs = limitOrForever(settings.sendTimeoutMs);
    return chosen;
}

void logSettings(const qiro::ServerSettings& settings, uint32_t bufferLimit,
                 const std::vector<qiro::Listener>& listeners) {
    for (const qiro::Listener& listener : listeners)
        qiro::logLine(qiro::LogPriority::Info, "listening on %s", listener.address.c_str());
    qiro::logLine(
        qiro::LogPriority::Info,
        "limits: %u connections, %u per peer address, %u bus instances; idle timeout %d ms, frame "
        "timeout %d ms, send timeout %d ms, drain timeout %d ms; requests up to %u "
        "bytes; memory budget %u bytes; buffer limit %u",
        settings.maxConnections, settings.maxPerPeer, settings.maxBusInstances,
        settings.idleTimeoutMs, settings.frameTimeoutMs, settings.sendTimeoutMs,
        settings.drainTimeoutMs, settings.maxRequest, settings.memoryBudget, bufferLimit);
}

// Lets the connections end: idle ones now, busy ones after their reply. Gives what was left
// when the drain time ran out; only calls that reached the bus count as abandoned.
qiro::ConnectionRegistry::Remaining drain(qiro::ConnectionRegistry& registry, int drainMs) {
    const size_t busy = registry.busyCount();
    qiro::logLine(qiro::LogPriority::Notice,
                  "stopping: %zu connections open, %zu with a call under way; waiting up to %d "
                  "ms for their replies",
                  registry.count(), busy, drainMs);
    registry.stopAll();
    const qiro::ConnectionRegistry::Remaining left = registry.waitUntilNone(drainMs);
    if (left.calls == 0)
        qiro::logLine(qiro::LogPriority::Notice, "stopped: every call in flight was answered");
    else
        qiro::logLine(qiro::LogPriority::Error,
                      "stopped: %zu calls abandoned unanswered after the drain time of %d ms",
                      left.calls, drainMs);
    return left;
}

// Sets who may call through this gateway from the options. False, with the reason logged, when
// the TLS files cannot be used.
bool configureAccess(qiro::ServerSettings& settings) {
    qiro::ServerAccess access;
    if (settings.tls.any()) {
        std::string error;
        access.tls = qiro::TlsContext::create(qiro::TlsContext::Side::Server, settings.tls, error);
        if (access.tls == nullptr) {
            qiro::logLine(qiro::LogPriority::Error, "%s", error.c_str());
            return false;
        }
    }
    access.allow = std::move(settings.allow);
    access.exports = std::move(settings.exports);
    qiro::setServerAccess(std::move(access));
    return true;
}

void logAccess(const std::vector<qiro::Listener>& listeners) {
    const qiro::ServerAccess& access = qiro::serverAccess();
    qiro::logLine(qiro::LogPriority::Info, "peers: %s; sids: %s; %s",
                  access.allow.empty() ? "every address" : "the allow-list only",
                  access.exports.empty() ? "every sid" : "the exported ones only",
                  access.tls != nullptr ? "TLS 1.3 with client certificates" : "plain frames");
    if (access.allow.empty() && access.tls == nullptr && qiro::listensBeyondLoopback(listeners))
        qiro::logLine(qiro::LogPriority::Warning,
                      "listening beyond loopback with neither --allow nor TLS: any peer that "
                      "reaches the port can call the bus");
}

// A gateway that never listened has failed, whatever WSACleanup says.
int failedWithoutListener() {
    WSACleanup();
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::puts("TCP/IP to QIRO translator v1.00");
    qiro::ServerSettings settings;
    const qiro::ParsedCommandLine parsed =
        qiro::parseOptions(argc, argv, qiro::serverOptions(settings), qiro::kServerText);
    if (!parsed.proceed)
        return parsed.exitStatus;
    std::fflush(stdout);
    uint32_t bufferLimit = 0;
    if (parsed.firstPositional < argc &&
        !qiro::readBufferLimit(argv[parsed.firstPositional], bufferLimit))
        return qiro::refuseToStart(argv[0], std::string("buffer limit \"") +
                                                argv[parsed.firstPositional] +
                                                "\": a number of bytes below 4G is wanted "
                                                "(0 or negative: none)");
    if (std::string error; !qiro::checkGatewayPort(error))
        return qiro::refuseToStart(argv[0], error);
    qiro::setLogQuiet(settings.quiet);
    qiro::setConnectionSettings(connectionSettings(settings, bufferLimit));
    if (!configureAccess(settings))
        return 2;

    WSADATA data;
    if (const int error = WSAStartup(MAKEWORD(1, 1), &data); error != 0)
        return error;
    // Each connection holds a socket and the bus instances their descriptors: allow as many as
    // the system lets this process have.
    qiro::platform::raiseDescriptorLimit();
    // A thread per connection: busy connections outnumber the CPUs, so a spin for a bus answer
    // pays only when the answer comes within what a sleep would cost, or it holds a CPU that the
    // service or another connection is waiting for.
    qiro::platform::setSpinsPayWithinNs(qiro::platform::WaitSpin::kPayingSpinNs);

    std::vector<qiro::Listener> listeners;
    std::string error;
    // Sockets that systemd passed take the place of the gateway's own.
    const bool listening =
        qiro::takeActivatedListeners(listeners, error) &&
        (!listeners.empty() ||
         qiro::openListeners(settings.listen, qiro::gatewayPort(), listeners, error));
    if (!listening) {
        qiro::logLine(qiro::LogPriority::Error, "TcpListen: %s", error.c_str());
        return failedWithoutListener();
    }
    if (!qiro::prepareStop()) {
        qiro::logLine(qiro::LogPriority::Error, "cannot prepare for stop signals");
        qiro::closeListeners(listeners);
        return failedWithoutListener();
    }
    logSettings(settings, bufferLimit, listeners);
    logAccess(listeners);

    // Not restarted: the loop's poll returns at a signal and sees the stop.
    qiro::onStopSignals(onStopSignal, false);
    auto* registry = new qiro::ConnectionRegistry({settings.maxConnections, settings.maxPerPeer});
    qiro::notifyReady(listeners);
    const bool stoppedBySignal = qiro::acceptLoop(listeners, *registry);
    if (!stoppedBySignal)
        qiro::logLine(qiro::LogPriority::Error, "TcpListen: no listener is left");
    qiro::notifyStopping();
    qiro::closeListeners(listeners);
    const qiro::ConnectionRegistry::Remaining left = drain(*registry, settings.drainTimeoutMs);
    const int status = WSACleanup();
    // A gateway whose listeners failed has not done its work: a service manager restarting on
    // failure, or a script, must not take that for a clean stop. Nor has one that abandoned
    // calls.
    const int exitStatus = !stoppedBySignal || left.calls != 0 ? 1 : status;
    if (left.connections != 0) {
        // Threads are still inside bus calls, or waiting for a bus instance or memory before
        // their frame is whole: neither the registry they hold nor the library's teardown may
        // go away under them.
        std::fflush(nullptr);
        qiro::flushLog();
        std::_Exit(exitStatus);
    }
    delete registry;
    return exitStatus;
}
