// SPDX-License-Identifier: Apache-2.0
// The serving side on Windows: a registered name is a named pipe whose instances wait for
// clients; each connected instance is a conversation whose frames the owning thread answers
// inside DispatchMessageA.
#include <algorithm>
#include <cstring>

#include "platform/server_limits.h"
#include "platform/windows/transport.h"

namespace qiro::platform::win {

namespace {

constexpr DWORD kPipeBufferSize = 64 * 1024;

template <typename T>
void removeFrom(std::vector<std::shared_ptr<T>>& list, const T* object) {
    auto found = std::find_if(list.begin(), list.end(), [object](const std::shared_ptr<T>& entry) {
        return entry.get() == object;
    });
    if (found != list.end()) {
        list.erase(found);
    }
}

uint32_t readField(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

ListenPoint::ListenPoint(std::shared_ptr<Instance> owner, std::string name, std::string path)
    : instance(std::move(owner)), name(std::move(name)), path(std::move(path)) {
    op_.kind = PortOperation::Listen;
    op_.owner = this;
}

ListenPoint::~ListenPoint() {
    close();
}

bool ListenPoint::listen(ThreadQueue& queue) {
    queue_ = &queue;
    UserOnlySecurity security;
    if (!makeUserOnlySecurity(&security)) {
        return false;
    }
    pipe_ = CreateNamedPipeA(
        path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0, &security.attributes);
    if (pipe_ == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (CreateIoCompletionPort(pipe_, queue.port(), 0, 0) == nullptr) {
        close();
        return false;
    }
    ZeroMemory(static_cast<OVERLAPPED*>(&op_), sizeof(OVERLAPPED));
    if (!ConnectNamedPipe(pipe_, &op_)) {
        DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            // A client came between the pipe's making and the wait: no packet will say so.
            accepted();
            return true;
        }
        if (error != ERROR_IO_PENDING) {
            close();
            return false;
        }
    }
    pending_ = true;
    ++queue.outstanding;
    self_ = shared_from_this();
    return true;
}

void ListenPoint::completed(DWORD error) {
    std::shared_ptr<ListenPoint> keep = std::move(self_);
    pending_ = false;
    if (pipe_ == INVALID_HANDLE_VALUE || instance->closed) {
        return;
    }
    if (error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED) {
        accepted();
        return;
    }
    // The client went before it was taken: this instance is of no more use.
    CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
    listen(*queue_);
}

// The next instance is made before the connected one is handed over, so that the name never
// has no instance at all: a client that comes meanwhile finds it busy and waits, rather than
// finding no service.
void ListenPoint::accepted() {
    HANDLE connected = pipe_;
    pipe_ = INVALID_HANDLE_VALUE;
    listen(*queue_);
    if (instance->servers.size() >= serverLimits().maxConnections) {
        CloseHandle(connected);
        return;
    }
    std::shared_ptr<ServerConnection> connection;
    try {
        connection = std::make_shared<ServerConnection>(instance, connected, name);
        instance->servers.push_back(connection);
    } catch (...) {
        if (connection == nullptr) {
            CloseHandle(connected);
        }
        return;
    }
    if (!connection->start(*queue_, true)) {
        removeFrom(instance->servers, connection.get());
        return;
    }
    queue_->limitHandshake(connection);
}

void ListenPoint::close() {
    if (pipe_ != INVALID_HANDLE_VALUE) {
        CancelIoEx(pipe_, nullptr);
        CloseHandle(pipe_);
        pipe_ = INVALID_HANDLE_VALUE;
    }
}

ServerConnection::ServerConnection(std::shared_ptr<Instance> owner, HANDLE pipe,
                                   std::string service)
    : PipeEnd(std::move(owner), pipe), service(std::move(service)) {}

void ServerConnection::frameArrived(const FrameHeader& header, uint8_t* payload) {
    frameReceived_ = true;
    if (header.kind == kRingFrame && header.length == 0 && established_) {
        // The client published in the channel while this thread slept.
        readNext();
        if (channelWorkWaiting()) {
            takeChannelWork();
        }
        return;
    }
    frame_ = header;
    payload_ = payload;
    // A connection from the instance itself is refused at once, without its callback: the
    // instance is then waiting for this very answer and could not dispatch it.
    if (header.kind == kConnectFrame && !established_ && header.length >= 8 &&
        (instance->flags & CBF_FAIL_SELFCONNECTIONS) &&
        readField(payload) == GetCurrentProcessId() && readField(payload + 4) == instance->id) {
        closeWhenWritten_ = true;
        if (!send(kRefuseFrame, header.serial, 0, nullptr, 0)) {
            drop();
        }
        return;
    }
    work_ = true;
    if (ThreadQueue* queue = ThreadQueue::current()) {
        queue->addWork(std::static_pointer_cast<ServerConnection>(shared_from_this()));
    }
}

void ServerConnection::ended() {
    work_ = false;
    removeFrom(instance->servers, this);
}

void ServerConnection::frameWritten() {
    if (closeWhenWritten_) {
        drop();
    } else {
        readNext();
    }
}

void ServerConnection::drop() {
    work_ = false;
    close();
    removeFrom(instance->servers, this);
}

void ServerConnection::serve() {
    // The callback may end the conversation, or the instance, under us.
    std::shared_ptr<PipeEnd> keep = shared_from_this();
    std::shared_ptr<Instance> owner = instance;
    if (channelWork_) {
        channelWork_ = false;
        answerChannelPoke();
    }
    if (!work_ || closed()) {
        return;
    }
    work_ = false;
    if (frame_.kind == kConnectFrame && !established_) {
        answerConnect();
    } else if (frame_.kind == kPokeFrame && established_) {
        answerPoke();
    } else {
        drop();
    }
}

void ServerConnection::answerConnect() {
    bool accepted = false;
    if (frame_.length >= 8 && !instance->closed) {
        uint32_t pid = readField(payload_);
        uint32_t clientInstance = readField(payload_ + 4);
        const char* names = reinterpret_cast<const char*>(payload_ + 8);
        size_t namesLength = frame_.length - 8;
        const char* end = static_cast<const char*>(std::memchr(names, '\0', namesLength));
        bool self = pid == GetCurrentProcessId() && clientInstance == instance->id;
        if (end != nullptr && !(self && (instance->flags & CBF_FAIL_SELFCONNECTIONS))) {
            try {
                StringHandle serviceName{kStringMagic, instance->id, std::string(names, end)};
                StringHandle topicName{kStringMagic, instance->id,
                                       std::string(end + 1, names + namesLength)};
                if (serviceName.text == service) {
                    topic_ = topicName.text;
                    accepted = instance->callback(
                                   XTYP_CONNECT, 0, nullptr, reinterpret_cast<HSZ>(&topicName),
                                   reinterpret_cast<HSZ>(&serviceName), nullptr, 0, 0) != nullptr;
                }
            } catch (...) {
                accepted = false;
            }
        }
    }
    if (closed()) {
        return;
    }
    established_ = accepted;
    closeWhenWritten_ = !accepted;
    // An accepted conversation gets a channel, named in the accept; without one it goes on
    // through the pipe alone.
    std::string channelName;
    if (accepted && fastPathEnabled() && !channel.create(&channelName)) {
        channelName.clear();
    }
    if (!send(accepted ? kAcceptFrame : kRefuseFrame, frame_.serial, 0,
              reinterpret_cast<const uint8_t*>(channelName.data()), uint32_t(channelName.size()))) {
        drop();
    }
}

void ServerConnection::answerPoke() {
    if (frame_.length < 4) {
        drop();
        return;
    }
    uint32_t itemLength = readField(payload_);
    if (itemLength > kMaxNameLength || uint64_t(itemLength) + 4 > frame_.length) {
        drop();
        return;
    }
    uint8_t* data = payload_ + 4 + itemLength;
    DWORD dataSize = frame_.length - 4 - itemLength;
    std::string itemName;
    try {
        itemName.assign(reinterpret_cast<const char*>(payload_ + 4), itemLength);
    } catch (...) {
        drop();
        return;
    }
    DWORD answerLength = 0;
    uintptr_t answer = runPokeCallback(data, dataSize, frame_.arg, itemName, &answerLength);
    if (closed()) {
        return;
    }
    if (!send(kAnswerFrame, frame_.serial, uint32_t(answer), data, answerLength)) {
        drop();
    }
}

// The answer goes back as the callback left it, cut to the length it answered with: the caller
// reads the edit from its own item, and room that no answer filled stays behind.
uintptr_t ServerConnection::runPokeCallback(uint8_t* data, DWORD size, UINT format,
                                            const std::string& itemName, DWORD* answerLength) {
    *answerLength = 0;
    DataItem* item = makeBorrowedItem(data, size, format);
    if (item == nullptr) {
        return 0;
    }
    uintptr_t answer = 0;
    try {
        StringHandle topicName{kStringMagic, instance->id, topic_};
        StringHandle itemHandle{kStringMagic, instance->id, itemName};
        if (!instance->closed) {
            answer = reinterpret_cast<uintptr_t>(instance->callback(
                XTYP_POKE, format, reinterpret_cast<HCONV>(static_cast<PipeEnd*>(this)),
                reinterpret_cast<HSZ>(&topicName), reinterpret_cast<HSZ>(&itemHandle),
                reinterpret_cast<HDDEDATA>(item), 0, 0));
        }
    } catch (...) {
        answer = 0;
    }
    *answerLength = item->filled;
    freeItem(item);
    return answer;
}

}  // namespace qiro::platform::win
