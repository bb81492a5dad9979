// SPDX-License-Identifier: Apache-2.0
// dqirotcp, the bus-to-TCP gateway: offers one service on this machine's bus and forwards every
// request made to it to the dtcpqiro of another host (port 3001, or QIRO_GATEWAY_PORT).
//
//   dqirotcp [options] <sid> <type> <host> [<remote sid>]
//
// The main thread makes the BusInstance, registers the forwarding service and runs the message
// loop, in which every request arrives; the calls themselves go out on the service's lanes,
// several at once (--max-calls). SIGINT and SIGTERM post WM_QUIT to that
// thread, so the loop ends, the instance is deleted and the service's name unregistered.
#include <csignal>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "bus/bus_instance.h"
#include "bus/last_error.h"
#include "bus_to_tcp/client_options.h"
#include "bus_to_tcp/concurrent_forward_service.h"
#include "gateway/command_line_number.h"
#include "gateway/gateway_log.h"
#include "gateway/gateway_options.h"
#include "gateway/gateway_socket.h"
#include "gateway/stop_signals.h"
#include "platform/win32_messages.h"
#include "platform/win32_threads.h"

namespace {

DWORD mainThreadId = 0;

void onStopSignal(int) {
    PostThreadMessageA(mainThreadId, WM_QUIT, 0, 0);
}

// `arguments`: the positional arguments, at least three.
// `tls`: the TLS settings of the connections, or null for plain frames.
// False when the service could not be offered (the reason is logged).
bool serve(int count, char** arguments, const qiro::ClientSettings& settings,
           const qiro::TlsContext* tls) {
    qiro::BusInstance* instance = qiro::createInstance();
    if (instance == nullptr) {
        qiro::logLine(qiro::LogPriority::Error, "cannot attach to the bus: %s",
                      qiro::lastErrorMessage());
        return false;
    }
    const uint32_t sid = qiro::parseCommandLineNumber(arguments[0]);
    const uint32_t type = qiro::parseCommandLineNumber(arguments[1]);
    const uint32_t remoteSid = count > 3 ? qiro::parseCommandLineNumber(arguments[3]) : sid;
    auto* service = new (std::nothrow)
        qiro::ConcurrentForwardService(sid, type, arguments[2], remoteSid, settings.limits,
                                       settings.maxCalls, tls, settings.tlsName);
    const bool offered =
        service != nullptr && service->ready() && instance->addService(service, nullptr);
    if (offered) {
        qiro::logLine(qiro::LogPriority::Info,
                      "offering sid %u type %u, forwarding to sid %u at %s; up to %u calls at "
                      "once; connect timeout %d ms, reply timeout %d ms",
                      sid, type, remoteSid, service->destination().c_str(), settings.maxCalls,
                      settings.limits.connectMs, settings.limits.replyMs);
        mainThreadId = GetCurrentThreadId();
        qiro::onStopSignals(onStopSignal, true);
        instance->run();
    } else {
        qiro::logLine(qiro::LogPriority::Error, "cannot offer sid %u on the bus: %s", sid,
                      service == nullptr    ? "out of memory"
                      : !service->ready() ? "no thread or memory for its calls"
                                          : qiro::lastErrorMessage());
        delete service;
    }
    delete instance;
    return offered;
}

}  // namespace

int main(int argc, char** argv) {
    std::puts("QIRO to TCP/IP translator v1.00");
    qiro::ClientSettings settings;
    const qiro::ParsedCommandLine parsed =
        qiro::parseOptions(argc, argv, qiro::clientOptions(settings), qiro::kClientText);
    if (!parsed.proceed)
        return parsed.exitStatus;
    const int positional = argc - parsed.firstPositional;
    if (positional < 3)
        return std::puts(qiro::kClientText.usage) < 0 ? 1 : 0;
    std::fflush(stdout);
    if (std::string error; !qiro::checkGatewayPort(error))
        return qiro::refuseToStart(argv[0], error);
    qiro::setLogQuiet(settings.quiet);

    std::unique_ptr<qiro::TlsContext> tls;
    if (settings.tls.any()) {
        std::string error;
        tls = qiro::TlsContext::create(qiro::TlsContext::Side::Client, settings.tls, error);
        if (tls == nullptr) {
            qiro::logLine(qiro::LogPriority::Error, "%s", error.c_str());
            return 2;
        }
    }

    WSADATA data;
    if (const int error = WSAStartup(MAKEWORD(1, 1), &data); error != 0)
        return error;
    const bool served = serve(positional, argv + parsed.firstPositional, settings, tls.get());
    const int cleanup = WSACleanup();
    return served ? cleanup : 1;
}
