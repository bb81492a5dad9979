// SPDX-License-Identifier: Apache-2.0
// The calling side on Windows: conversations are pipes opened to a registered name, and a poke
// is a frame whose answer brings back the data as the service's callback left it. The caller's
// item takes that data only when the poke was acknowledged, so a poke that fails, times out or
// loses its server leaves the caller's data as it was.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/windows/transport.h"

namespace qiro::platform::win {

namespace {

std::atomic<DWORD> connectTimeoutMs{kDefaultConnectTimeoutMs};

ClientConversation* findConversation(HCONV handle, ThreadQueue* queue) {
    if (handle == nullptr || queue == nullptr) {
        return nullptr;
    }
    auto* wanted = reinterpret_cast<ClientConversation*>(handle);
    for (const auto& instance : queue->instances) {
        for (const auto& client : instance->clients) {
            if (client.get() == wanted) {
                return client.get();
            }
        }
    }
    return nullptr;
}

// Opens the pipe of a registered name; INVALID_HANDLE_VALUE with *error set when none can be had
// before the deadline.
HANDLE openPipe(const std::string& service, uint64_t deadline, UINT* error) {
    std::string path = pipePathOf(service);
    if (path.empty()) {
        *error = DMLERR_NO_CONV_ESTABLISHED;
        return INVALID_HANDLE_VALUE;
    }
    while (true) {
        // Identification only: the server may learn who calls, never act as the caller.
        HANDLE pipe = CreateFileA(
            path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            return pipe;
        }
        if (GetLastError() != ERROR_PIPE_BUSY) {
            *error = DMLERR_NO_CONV_ESTABLISHED;
            return INVALID_HANDLE_VALUE;
        }
        // Every instance is taken: the server lives but has not made its next instance yet.
        uint64_t now = GetTickCount64();
        if (now >= deadline) {
            *error = DMLERR_BUSY;
            return INVALID_HANDLE_VALUE;
        }
        if (!WaitNamedPipeA(path.c_str(), DWORD(std::min<uint64_t>(deadline - now, 1000))) &&
            GetLastError() == ERROR_FILE_NOT_FOUND) {
            *error = DMLERR_NO_CONV_ESTABLISHED;
            return INVALID_HANDLE_VALUE;
        }
    }
}

// Waits for the answer to the frame `pipe` awaits, carrying out the thread's other work
// meanwhile; the instance counts as waiting, so that its own incoming work waits too.
void awaitAnswer(ThreadQueue& queue, Instance& instance, ClientPipe& pipe, uint64_t deadline) {
    instance.waiting = true;
    waitDispatching(queue, deadline, [&] { return pipe.answered || pipe.dead; });
    instance.waiting = false;
}

// Publishes a poke that fits the conversation's channel there, the server rung unless it
// watches the channel. The thread watches the channel from before the poke is published, so
// that an answer that comes at once needs no ring.
void publishInChannel(ThreadQueue& queue, ClientPipe& pipe, const DataItem& item,
                      const std::string& itemName, uint32_t serial) {
    ChannelLayout& channel = pipe.channel.layout();
    const uint32_t nameLength = uint32_t(itemName.size());
    std::memcpy(channel.data, itemName.data(), nameLength);
    if (item.size > 0) {
        std::memcpy(channel.data + nameLength, item.bytes, item.size);
    }
    ChannelRequestSide& request = channel.request;
    request.format.store(item.format, std::memory_order_relaxed);
    request.itemLength.store(nameLength, std::memory_order_relaxed);
    request.dataLength.store(item.size, std::memory_order_relaxed);
    queue.watch(pipe);
    request.serial.store(serial, std::memory_order_seq_cst);
    pipe.rangPeer = pipe.channel.peerNeedsRing(queue.currentCpu());
    if (pipe.rangPeer) {
        pipe.ring();
    }
}

// Sends a poke as a frame on the pipe; false when it cannot.
bool sendOnPipe(ThreadQueue& queue, ClientPipe& pipe, const DataItem& item,
                const std::string& itemName, uint32_t serial, uint64_t deadline) {
    uint8_t prefix[4 + kMaxNameLength];
    uint32_t nameLength = uint32_t(itemName.size());
    std::memcpy(prefix, &nameLength, 4);
    std::memcpy(prefix + 4, itemName.data(), nameLength);
    // The last poke's frame may still be reported written after its answer came.
    waitDispatching(queue, deadline, [&] { return !pipe.writing() || pipe.dead; });
    return pipe.send(kPokeFrame, serial, item.format, prefix, 4 + nameLength, item.bytes,
                     item.size);
}

UINT poke(ThreadQueue& queue, ClientConversation& conversation, DataItem& item,
          const std::string& itemName, DWORD timeout) {
    uint64_t deadline = GetTickCount64() + timeout;
    Instance& instance = *conversation.instance;
    if (conversation.unanswered) {
        // The server may still work on the poke that timed out and reads nothing more from
        // that pipe until it answers: a fresh pipe (and channel) instead of piling up behind it.
        UINT error = DMLERR_NO_ERROR;
        std::shared_ptr<ClientPipe> fresh =
            connectTo(queue, conversation.instance, conversation.service, conversation.topic,
                      deadline, &error);
        if (fresh == nullptr) {
            return error == DMLERR_BUSY ? DMLERR_POKEACKTIMEOUT : DMLERR_SERVER_DIED;
        }
        conversation.pipe->close();
        conversation.pipe = std::move(fresh);
        conversation.unanswered = false;
    }
    std::shared_ptr<ClientPipe> pipe = conversation.pipe;
    if (pipe->dead || pipe->closed()) {
        return DMLERR_NO_CONV_ESTABLISHED;
    }
    uint32_t serial = ++conversation.lastSerial;
    if (serial == 0) {
        serial = ++conversation.lastSerial;
    }
    pipe->awaitedSerial = serial;
    pipe->answered = false;
    // Data that does not fit the channel goes through the pipe.
    const bool inChannel =
        pipe->channel.ready() && itemName.size() + item.size <= kChannelDataBytes;
    if (inChannel) {
        publishInChannel(queue, *pipe, item, itemName, serial);
    } else if (!sendOnPipe(queue, *pipe, item, itemName, serial, deadline)) {
        pipe->close();
        return pipe->dead ? DMLERR_SERVER_DIED : DMLERR_MEMORY_ERROR;
    }
    awaitAnswer(queue, instance, *pipe, deadline);
    if (inChannel) {
        queue.unwatch(*pipe);
    }
    if (!pipe->answered) {
        if (pipe->dead) {
            return DMLERR_SERVER_DIED;
        }
        conversation.unanswered = true;
        return DMLERR_POKEACKTIMEOUT;
    }
    pipe->answered = false;
    const uint8_t* answer = pipe->answerData.data();
    uint32_t answerLength = uint32_t(pipe->answerData.size());
    if (pipe->answeredInChannel) {
        if (!pipe->channel.ready()) {
            // Ended while the thread carried out other work after the answer came.
            return DMLERR_SERVER_DIED;
        }
        answer = pipe->channel.layout().data + itemName.size();
        answerLength = pipe->channelAnswerLength;
    }
    if (answerLength > item.size) {
        // The callback edits in place: an answer longer than the item breaks the protocol.
        pipe->close();
        return DMLERR_SYS_ERROR;
    }
    if (pipe->answerArg != DDE_FACK) {
        return DMLERR_NOTPROCESSED;
    }
    // The answer's bytes, followed by the item's room.
    if (answerLength > 0) {
        std::memcpy(item.bytes, answer, answerLength);
    }
    item.filled = answerLength;
    return DMLERR_NO_ERROR;
}

}  // namespace

namespace {

// One attempt: a pipe to one instance of the name, and that server's answer.
std::shared_ptr<ClientPipe> connectOnce(ThreadQueue& queue,
                                        const std::shared_ptr<Instance>& instance,
                                        const std::string& service, const std::string& topic,
                                        uint64_t deadline, UINT* error, bool* refused) {
    HANDLE handle = openPipe(service, deadline, error);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    std::shared_ptr<ClientPipe> pipe;
    try {
        pipe = std::make_shared<ClientPipe>(instance, handle);
        std::string names = service + '\0' + topic;
        uint8_t ids[8];
        uint32_t pid = GetCurrentProcessId();
        std::memcpy(ids, &pid, 4);
        std::memcpy(ids + 4, &instance->id, 4);
        if (!pipe->start(queue) ||
            !pipe->send(kConnectFrame, 0, 0, ids, sizeof ids,
                        reinterpret_cast<const uint8_t*>(names.data()), uint32_t(names.size()))) {
            pipe->close();
            *error = DMLERR_NO_CONV_ESTABLISHED;
            return nullptr;
        }
    } catch (...) {
        if (pipe == nullptr) {
            CloseHandle(handle);
        } else {
            pipe->close();
        }
        *error = DMLERR_MEMORY_ERROR;
        return nullptr;
    }
    awaitAnswer(queue, *instance, *pipe, deadline);
    if (pipe->answered && pipe->answerKind == kAcceptFrame) {
        pipe->answered = false;
        // A channel that cannot be opened leaves the conversation on the pipe alone.
        if (!pipe->answerData.empty() && fastPathEnabled()) {
            pipe->channel.open(std::string(pipe->answerData.begin(), pipe->answerData.end()));
        }
        return pipe;
    }
    // A live server that did not answer in time is told apart from a refusal or a server gone.
    *refused = pipe->answered && pipe->answerKind == kRefuseFrame;
    *error = pipe->answered || pipe->dead ? DMLERR_NO_CONV_ESTABLISHED : DMLERR_BUSY;
    pipe->close();
    return nullptr;
}

// How many instances of a name a client tries when they refuse it (its own instance among them).
constexpr int kConnectAttempts = 8;

}  // namespace

std::shared_ptr<ClientPipe> connectTo(ThreadQueue& queue, const std::shared_ptr<Instance>& instance,
                                      const std::string& service, const std::string& topic,
                                      uint64_t deadline, UINT* error) {
    // Any instance of the name's pipe may take a connection; one that refuses it (the caller's
    // own registration) sends the client on to another.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        bool refused = false;
        if (auto pipe = connectOnce(queue, instance, service, topic, deadline, error, &refused)) {
            return pipe;
        }
        if (!refused) {
            return nullptr;
        }
    }
    return nullptr;
}

void ClientPipe::frameArrived(const FrameHeader& header, uint8_t* payload) {
    if (header.kind == kRingFrame && header.length == 0) {
        // The server published in the channel while this side slept.
        readNext();
        if (channelWorkWaiting()) {
            takeChannelWork();
        }
        return;
    }
    bool expected = header.serial == awaitedSerial &&
                    (awaitedSerial == 0 ? header.kind == kAcceptFrame || header.kind == kRefuseFrame
                                        : header.kind == kAnswerFrame);
    if (!expected || answered) {
        // Only the awaited answer may come: anything else breaks the protocol.
        close();
        ended();
        return;
    }
    try {
        answerData.assign(payload, payload + header.length);
    } catch (...) {
        close();
        ended();
        return;
    }
    answerKind = header.kind;
    answerArg = header.arg;
    answered = true;
    answeredInChannel = false;
    readNext();
}

bool ClientPipe::channelWorkWaiting() const {
    return awaitedSerial != 0 && !answered && channel.ready() &&
           channel.layout().reply.serial.load(std::memory_order_seq_cst) == awaitedSerial;
}

void ClientPipe::takeChannelWork() {
    const ChannelReplySide& reply = channel.layout().reply;
    answerKind = kAnswerFrame;
    answerArg = reply.acknowledged.load(std::memory_order_relaxed);
    channelAnswerLength = reply.answerLength.load(std::memory_order_relaxed);
    answeredInChannel = true;
    answered = true;
}

void ClientPipe::ended() {
    dead = true;
}

}  // namespace qiro::platform::win

using namespace qiro::platform::win;

void DdeSetConnectTimeout(DWORD milliseconds) {
    connectTimeoutMs.store(milliseconds);
}

HCONV DdeConnectWithin(DWORD instanceId, HSZ service, HSZ topic, CONVCONTEXT*, DWORD milliseconds) {
    std::shared_ptr<Instance> instance = findInstance(instanceId);
    ThreadQueue* queue = ThreadQueue::current();
    if (instance == nullptr || queue == nullptr) {
        return nullptr;
    }
    StringHandle* serviceName = stringOf(service);
    StringHandle* topicName = stringOf(topic);
    if (serviceName == nullptr || topicName == nullptr) {
        setError(*instance, DMLERR_INVALIDPARAMETER);
        return nullptr;
    }
    if (instance->waiting) {
        setError(*instance, DMLERR_REENTRANCY);
        return nullptr;
    }
    UINT error = DMLERR_NO_ERROR;
    std::shared_ptr<ClientPipe> pipe;
    try {
        pipe = connectTo(*queue, instance, serviceName->text, topicName->text,
                         GetTickCount64() + milliseconds, &error);
        if (pipe != nullptr) {
            auto conversation = std::make_shared<ClientConversation>();
            conversation->instance = instance;
            conversation->service = serviceName->text;
            conversation->topic = topicName->text;
            conversation->pipe = pipe;
            instance->clients.push_back(conversation);
            return reinterpret_cast<HCONV>(conversation.get());
        }
    } catch (...) {
        if (pipe != nullptr) {
            pipe->close();
        }
        error = DMLERR_MEMORY_ERROR;
    }
    setError(*instance, error);
    return nullptr;
}

HCONV DdeConnect(DWORD instanceId, HSZ service, HSZ topic, CONVCONTEXT* context) {
    return DdeConnectWithin(instanceId, service, topic, context, connectTimeoutMs.load());
}

BOOL DdeDisconnect(HCONV handle) {
    ClientConversation* conversation = findConversation(handle, ThreadQueue::current());
    if (conversation == nullptr) {
        return FALSE;
    }
    conversation->pipe->close();
    auto& clients = conversation->instance->clients;
    clients.erase(std::find_if(clients.begin(), clients.end(),
                               [&](const auto& entry) { return entry.get() == conversation; }));
    return TRUE;
}

HDDEDATA DdeClientTransaction(BYTE* data, DWORD size, HCONV handle, HSZ item, UINT format,
                              UINT type, DWORD timeout, DWORD* result) {
    if (result != nullptr) {
        *result = 0;
    }
    ThreadQueue* queue = ThreadQueue::current();
    ClientConversation* found = findConversation(handle, queue);
    if (found == nullptr) {
        return nullptr;
    }
    std::shared_ptr<Instance> instance = found->instance;
    // Held so that a callback run while waiting cannot free the conversation under us.
    std::shared_ptr<ClientConversation> conversation;
    for (const auto& client : instance->clients) {
        if (client.get() == found) {
            conversation = client;
        }
    }
    if (instance->waiting) {
        setError(*instance, DMLERR_REENTRANCY);
        return nullptr;
    }
    DataItem* dataItem = dataOf(reinterpret_cast<HDDEDATA>(data));
    StringHandle* itemName = item != nullptr ? stringOf(item) : nullptr;
    if (type != XTYP_POKE || size != DDE_DATA_IS_HANDLE || dataItem == nullptr ||
        (item != nullptr && itemName == nullptr)) {
        setError(*instance, DMLERR_INVALIDPARAMETER);
        return nullptr;
    }
    dataItem->format = format;
    UINT error;
    try {
        error = poke(*queue, *conversation, *dataItem, itemName != nullptr ? itemName->text : "",
                     timeout);
    } catch (...) {
        error = DMLERR_MEMORY_ERROR;
    }
    if (error != DMLERR_NO_ERROR) {
        setError(*instance, error);
        return nullptr;
    }
    if (result != nullptr) {
        *result = DDE_FACK;
    }
    return reinterpret_cast<HDDEDATA>(uintptr_t(TRUE));
}

BOOL DdeKeepDataOnFailure(DWORD instanceId, BOOL) {
    // The item takes the answer only when the poke was acknowledged: its data is kept on every
    // failure whatever the instance asks, and nothing is copied to keep it.
    return findInstance(instanceId) != nullptr ? TRUE : FALSE;
}
