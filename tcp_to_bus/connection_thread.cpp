#include "tcp_to_bus/connection_thread.h"

#include "bus/bus_instance.h"
#include "platform/win32_threads.h"
#include "tcp_to_bus/exchange.h"
#include "tcp_to_bus/stop_signals.h"

namespace qiro {
namespace {

ConnectionSettings settings;

// The thread's BusInstance, made when the first request needs it, so an idle connection holds
// no bus resources; deleted with this object, on the same thread.
class BusCallTarget final : public CallTarget {
  public:
    BusCallTarget() = default;
    BusCallTarget(const BusCallTarget&) = delete;
    BusCallTarget& operator=(const BusCallTarget&) = delete;
    ~BusCallTarget() { delete instance_; }

    bool attach() override {
        if (instance_ == nullptr)
            instance_ = createInstance();
        return instance_ != nullptr && instance_->ddeInstance != 0;
    }
    CallStatus call(uint32_t sid, uint32_t* type, uint32_t code, BufferPiece* requestPieces,
                    uint32_t requestCount, BufferPiece* replyPieces, uint32_t replyCount,
                    uint32_t timeout) override {
        return instance_->call(sid, type, code, requestPieces, requestCount, replyPieces,
                               replyCount, timeout);
    }

  private:
    BusInstance* instance_ = nullptr;
};

DWORD connectionThread(LPVOID parameter) {
    auto* connection = static_cast<Connection*>(parameter);
    const char* why;
    {
        BusCallTarget bus;
        SocketChannel channel(connection->socket, settings.channel, connection);
        why = serveConnection(channel, bus, settings.bufferLimit, settings.bufferCeiling);
    }
    // An instance that cannot attach means the process is short of descriptors or its runtime
    // directory is unusable: worth an operator's attention.
    connection->registry().leave(
        connection, why == kCannotAttach ? LogPriority::Error : LogPriority::Info, why);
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
