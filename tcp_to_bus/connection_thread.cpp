#include "tcp_to_bus/connection_thread.h"

#include "bus/bus_instance.h"
#include "tcp_to_bus/exchange.h"
#include "tcp_to_bus/export_list.h"
#include "tcp_to_bus/gateway_log.h"
#include "tcp_to_bus/gateway_socket.h"
#include "tcp_to_bus/live_connections.h"
#include "tcp_to_bus/server_access.h"
#include "tcp_to_bus/socket_channel.h"
#include "tcp_to_bus/stop_signals.h"
#include "tcp_to_bus/tls_channel.h"
#include "tcp_to_bus/tls_stream.h"

namespace qiro {
namespace {

uint32_t configuredBufferLimit = 0;

class BusCallTarget final : public CallTarget {
  public:
    explicit BusCallTarget(BusInstance& instance) : instance_(instance) {}

    CallStatus call(uint32_t sid, uint32_t* type, uint32_t code, BufferPiece* requestPieces,
                    uint32_t requestCount, BufferPiece* replyPieces, uint32_t replyCount,
                    uint32_t timeout) override {
        return instance_.call(sid, type, code, requestPieces, requestCount, replyPieces, replyCount,
                              timeout);
    }

  private:
    BusInstance& instance_;
};

// The TLS session of an accepted connection, or null (logged) when the handshake failed.
std::unique_ptr<TlsStream> openTls(const TlsContext& context, SOCKET socket) {
    std::string error;
    auto stream = TlsStream::create(context, socket, error);
    if (stream == nullptr) {
        logLine(LogPriority::Error, "TLS with %s: %s", peerOf(socket).c_str(), error.c_str());
        return nullptr;
    }
    if (!stream->handshake(kTlsHandshakeMs)) {
        logLine(LogPriority::Warning, "refused %s: TLS handshake failed: %s",
                peerOf(socket).c_str(), stream->failure().c_str());
        return nullptr;
    }
    return stream;
}

void endConnection(SOCKET socket) {
    liveConnections().remove(socket);
    closesocket(socket);
}

}  // namespace

void setBufferLimit(uint32_t limit) {
    configuredBufferLimit = limit;
}
uint32_t bufferLimit() {
    return configuredBufferLimit;
}

DWORD connectionThread(LPVOID parameter) {
    const auto socket = SOCKET(reinterpret_cast<intptr_t>(parameter));
    const ServerAccess& access = serverAccess();
    // The handshake comes before the bus: a refused peer never gets near it.
    std::unique_ptr<TlsStream> tls;
    if (access.tls != nullptr && (tls = openTls(*access.tls, socket)) == nullptr) {
        endConnection(socket);
        return 0;
    }
    BusInstance* instance = createInstance();
    if (instance != nullptr) {
        BusCallTarget bus(*instance);
        ExportedCalls exported(bus, access.exports);
        if (tls != nullptr) {
            TlsChannel channel(*tls);
            serveConnection(channel, exported, configuredBufferLimit);
            tls->close();
        } else {
            SocketChannel channel(socket);
            serveConnection(channel, exported, configuredBufferLimit);
        }
        delete instance;
    }
    endConnection(socket);
    return 0;
}

bool startConnectionThread(SOCKET socket) {
    liveConnections().add(socket);
    // Stop signals are for the listener's thread, which alone acts on them.
    const StopSignalsBlocked onlyForTheListener;
    // Stack size 0: the platform's modest default, so thousands of idle connections stay cheap.
    if (CreateThread(nullptr, 0, connectionThread, reinterpret_cast<LPVOID>(intptr_t(socket)), 0,
                     nullptr) != nullptr)
        return true;
    endConnection(socket);
    return false;
}

}  // namespace qiro
