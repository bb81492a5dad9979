// SPDX-License-Identifier: Apache-2.0
#include "tcp_to_bus/connection_thread.h"

#include <memory>
#include <string>

#include "bus/last_error.h"
#include "gateway/stop_signals.h"
#include "gateway/tls_stream.h"
#include "platform/win32_threads.h"
#include "tcp_to_bus/bus_call_target.h"
#include "tcp_to_bus/exchange.h"
#include "tcp_to_bus/export_list.h"
#include "tcp_to_bus/server_access.h"

namespace qiro {
namespace {

ConnectionSettings settings;

// The TLS session of an accepted connection, before any frame. Null, with `why` set, when the
// handshake fails or the server stops meanwhile. The whole handshake has the time of a frame:
// it is what a client must send before its first request. The connection counts as idle while
// the client handshakes, so a stop or a fresh client's need for room ends a handshake that
// drags on.
std::unique_ptr<TlsStream> openTls(const TlsContext& context, Connection& connection,
                                   std::string& why) {
    if (!connection.awaitingFrame()) {
        why = "the gateway is stopping";
        return nullptr;
    }
    auto stream = TlsStream::create(context, connection.socket, why);
    if (stream != nullptr && !stream->handshake(settings.channel.frameMs)) {
        why = "refused in the TLS handshake: " + stream->failure();
        return nullptr;
    }
    return stream;
}

DWORD connectionThread(LPVOID parameter) {
    auto* connection = static_cast<Connection*>(parameter);
    const ServerAccess& access = serverAccess();
    // The handshake comes first: a client it refuses never reaches the bus.
    std::unique_ptr<TlsStream> tls;
    if (access.tls != nullptr) {
        std::string why;
        tls = openTls(*access.tls, *connection, why);
        if (tls == nullptr) {
            connection->registry().leave(connection, LogPriority::Warning, why.c_str());
            return 0;
        }
    }
    const char* why;
    {
        BusCallTarget bus(*settings.busSlots, settings.busSlotWaitMs);
        ExportedCalls exported(bus, access.exports);
        SocketChannel channel(connection->socket, settings.channel, connection, tls.get());
        why = serveConnection(channel, exported, settings.buffer);
    }
    if (tls != nullptr)
        tls->close();
    // An instance that cannot attach means the process is short of descriptors or its runtime
    // directory is unusable: worth an operator's attention, with the bus's reason (this
    // thread's last error).
    if (why == kCannotAttach) {
        std::string explained = std::string(why) + ": " + lastErrorMessage();
        connection->registry().leave(connection, LogPriority::Error, explained.c_str());
    } else {
        connection->registry().leave(connection, LogPriority::Info, why);
    }
    return 0;
}

}  // namespace

void setConnectionSettings(const ConnectionSettings& chosen) {
    settings = chosen;
}

bool startConnectionThread(Connection* connection) {
    // Stop signals are for the listener's thread, which alone acts on them.
    const StopSignalsBlocked onlyForTheListener;
    // Stack size 0: the platform's modest default, so many idle connections stay cheap.
    if (CreateThread(nullptr, 0, connectionThread, connection, 0, nullptr) != nullptr)
        return true;
    connection->registry().leave(connection, LogPriority::Warning,
                                 "no thread could be started for it");
    return false;
}

}  // namespace qiro
