// SPDX-License-Identifier: Apache-2.0
// qiro-nats: joins this machine's bus to a NATS cluster.
//
//   qiro-nats [options] (--export SID|FIRST-LAST | --import SID|FIRST-LAST)...
//
// DESIGN: the main thread and the other import threads each hold a bus instance that offers the
// imported sids and run its message loop, in which every imported call is forwarded as a NATS
// request. The exported sids are served by the Exporter's workers, each with a bus instance of
// its own. SIGINT and SIGTERM post the quit message to the main thread: it ends the other import
// threads once their forwarded calls are answered, takes the imported sids off the bus, lets the
// exported calls that were taken be answered within the drain time, and ends.
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bus/bus_instance.h"
#include "bus/last_error.h"
#include "gateway/gateway_log.h"
#include "gateway/stop_signals.h"
#include "nats_bridge/bridge_settings.h"
#include "nats_bridge/call_headers.h"
#include "nats_bridge/exporter.h"
#include "nats_bridge/import_threads.h"
#include "nats_bridge/nats_link.h"

namespace {

qiro::BusInstance* mainInstance = nullptr;

void onStopSignal(int) {
    mainInstance->stop();
}

std::string rangesText(const std::vector<qiro::SidRange>& ranges) {
    std::string text;
    for (const qiro::SidRange& range : ranges) {
        text += text.empty() ? "" : ",";
        text += std::to_string(range.first);
        if (range.last != range.first)
            text += "-" + std::to_string(range.last);
    }
    return text.empty() ? "none" : text;
}

int bridge(const qiro::nats::BridgeSettings& settings) {
    qiro::nats::NatsLink link;
    std::string error;
    if (const auto result = link.connect(settings, error);
        result != qiro::nats::NatsLink::Result::Connected) {
        qiro::logLine(qiro::LogPriority::Error, "%s", error.c_str());
        return result == qiro::nats::NatsLink::Result::Unusable ? 2 : 1;
    }
    char url[256] = "";
    natsConnection_GetConnectedUrl(link.connection(), url, sizeof url);
    const int64_t maxPayload = link.maxPayload();
    qiro::logLine(qiro::LogPriority::Info,
                  "connected to %s as %s; largest payload %lld bytes; subjects %s.SID", url,
                  settings.connectionName.c_str(), static_cast<long long>(maxPayload),
                  settings.subjectPrefix.c_str());

    std::unique_ptr<qiro::BusInstance> instance(qiro::createInstance());
    if (instance == nullptr || instance->ddeInstance == 0) {
        qiro::logLine(qiro::LogPriority::Error, "cannot attach to the local bus: %s",
                      qiro::lastErrorMessage());
        return 1;
    }
    mainInstance = instance.get();
    qiro::onStopSignals(onStopSignal, true);

    qiro::nats::Exporter exporter(link.connection(), settings, maxPayload);
    if (!exporter.start(error)) {
        qiro::logLine(qiro::LogPriority::Error, "%s", error.c_str());
        return 1;
    }
    qiro::nats::ReplyInbox inbox(link.connection());
    if (!inbox.start(error)) {
        qiro::logLine(qiro::LogPriority::Error, "%s", error.c_str());
        return 1;
    }
    qiro::nats::ImportThreads imports(link.connection(), inbox, settings,
                                      maxPayload - qiro::nats::kHeaderAllowance);
    if (!imports.start(*instance))
        return 1;
    qiro::logLine(qiro::LogPriority::Info,
                  "exporting %s with %u workers; importing %s on %u bus threads, up to %u calls "
                  "at once, each waiting up to %d ms",
                  rangesText(settings.exports).c_str(), settings.workers,
                  rangesText(settings.imports).c_str(), settings.importThreads,
                  settings.maxForwarded, settings.callTimeoutMs);
    sd_notify(0, "READY=1\nSTATUS=bridging the bus and NATS");

    instance->run();

    sd_notify(0, "STOPPING=1\nSTATUS=answering the calls in flight before the end");
    imports.stop();
    instance->unregisterAll();
    const size_t abandoned = exporter.drain(settings.drainTimeoutMs);
    if (abandoned != 0) {
        qiro::logLine(qiro::LogPriority::Error,
                      "stopped: %zu calls abandoned unanswered after the drain time of %d ms",
                      abandoned, settings.drainTimeoutMs);
        // A worker may still be inside its bus call: end without the teardown it would race.
        std::fflush(nullptr);
        _exit(1);
    }
    qiro::logLine(qiro::LogPriority::Notice, "stopped: every call in flight was answered");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qiro::nats::BridgeSettings settings;
    const qiro::ParsedCommandLine parsed = qiro::parseOptions(
        argc, argv, qiro::nats::bridgeOptions(settings), qiro::nats::kBridgeText);
    if (!parsed.proceed)
        return parsed.exitStatus;
    std::string error;
    if (parsed.firstPositional < argc)
        error = std::string("unexpected argument ") + argv[parsed.firstPositional];
    if (!error.empty() || !qiro::nats::completeSettings(settings, error)) {
        std::fprintf(stderr, "qiro-nats: %s (see --help)\n", error.c_str());
        return 2;
    }
    qiro::setLogQuiet(settings.quiet);
    // Exported sids may be many subscriptions: their messages share the library's pool of
    // delivery threads instead of a thread each.
    nats_SetMessageDeliveryPoolSize(4);
    const int status = bridge(settings);
    nats_Close();
    return status;
}
