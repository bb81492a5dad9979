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
    auto* end = reinterpret_cast<PipeEnd*>(handle);
    for (const auto& instance : queue->instances) {
        for (const auto& client : instance->clients) {
            if (static_cast<PipeEnd*>(client.get()) == end) {
                return client.get();
            }
        }
    }
    return nullptr;
}

}  // namespace

// A conversation with a server of `service` that accepted it before the deadline, or null with
// *error set: DMLERR_BUSY when a live server did not answer in time.
std::shared_ptr<ClientConversation> connectTo(ThreadQueue& queue,
                                              const std::shared_ptr<Instance>& instance,
                                              const std::string& service, const std::string& topic,
                                              uint64_t deadline, UINT* error) {
    std::string path = pipePathOf(service);
    if (path.empty()) {
        *error = DMLERR_NO_CONV_ESTABLISHED;
        return nullptr;
    }
    HANDLE pipe;
    while (true) {
        // Identification only: the server may learn who calls, never act as the caller.
        pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            break;
        }
        if (GetLastError() != ERROR_PIPE_BUSY) {
            *error = DMLERR_NO_CONV_ESTABLISHED;
            return nullptr;
        }
        // Every instance is taken: the server lives but has not made its next instance yet.
        uint64_t now = GetTickCount64();
        if (now >= deadline) {
            *error = DMLERR_BUSY;
            return nullptr;
        }
        if (!WaitNamedPipeA(path.c_str(), DWORD(std::min<uint64_t>(deadline - now, 1000))) &&
            GetLastError() == ERROR_FILE_NOT_FOUND) {
            *error = DMLERR_NO_CONV_ESTABLISHED;
            return nullptr;
        }
    }
    std::shared_ptr<ClientConversation> conversation;
    try {
        conversation = std::make_shared<ClientConversation>(instance, pipe);
        conversation->service = service;
        conversation->topic = topic;
        std::string names = service + '\0' + topic;
        uint8_t ids[8];
        uint32_t pid = GetCurrentProcessId();
        std::memcpy(ids, &pid, 4);
        std::memcpy(ids + 4, &instance->id, 4);
        if (!conversation->start(queue) ||
            !conversation->send(kConnectFrame, 0, 0, ids, sizeof ids,
                                reinterpret_cast<const uint8_t*>(names.data()),
                                uint32_t(names.size()))) {
            conversation->close();
            *error = DMLERR_NO_CONV_ESTABLISHED;
            return nullptr;
        }
    } catch (...) {
        if (conversation == nullptr) {
            CloseHandle(pipe);
        } else {
            conversation->close();
        }
        *error = DMLERR_MEMORY_ERROR;
        return nullptr;
    }
    conversation->awaitedSerial = 0;
    instance->waiting = true;
    waitDispatching(queue, deadline, [&] { return conversation->answered || conversation->dead; });
    instance->waiting = false;
    if (conversation->answered && conversation->answerKind == kAcceptFrame) {
        conversation->answered = false;
        return conversation;
    }
    // Alive but not answering in time is told apart from a refusal or a server gone.
    *error =
        conversation->answered || conversation->dead ? DMLERR_NO_CONV_ESTABLISHED : DMLERR_BUSY;
    conversation->close();
    return nullptr;
}

void ClientConversation::frameArrived(const FrameHeader& header, uint8_t* payload) {
    bool expected = !answered && header.serial == awaitedSerial &&
                    (awaitedSerial == 0 ? header.kind == kAcceptFrame || header.kind == kRefuseFrame
                                        : header.kind == kAnswerFrame);
    if (!expected) {
        // A late answer to a poke that timed out is dropped; anything else breaks the protocol.
        if (header.kind == kAnswerFrame && unanswered && header.serial != awaitedSerial) {
            unanswered = false;
            readNext();
            return;
        }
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
    readNext();
}

void ClientConversation::ended() {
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
    std::shared_ptr<ClientConversation> conversation;
    try {
        conversation = connectTo(*queue, instance, serviceName->text, topicName->text,
                                 GetTickCount64() + milliseconds, &error);
        if (conversation != nullptr) {
            instance->clients.push_back(conversation);
        }
    } catch (...) {
        if (conversation != nullptr) {
            conversation->close();
        }
        conversation = nullptr;
        error = DMLERR_MEMORY_ERROR;
    }
    if (conversation == nullptr) {
        setError(*instance, error);
        return nullptr;
    }
    return reinterpret_cast<HCONV>(static_cast<PipeEnd*>(conversation.get()));
}

HCONV DdeConnect(DWORD instanceId, HSZ service, HSZ topic, CONVCONTEXT* context) {
    return DdeConnectWithin(instanceId, service, topic, context, connectTimeoutMs.load());
}

BOOL DdeDisconnect(HCONV handle) {
    ThreadQueue* queue = ThreadQueue::current();
    ClientConversation* conversation = findConversation(handle, queue);
    if (conversation == nullptr) {
        return FALSE;
    }
    conversation->close();
    auto& clients = conversation->instance->clients;
    clients.erase(std::find_if(clients.begin(), clients.end(),
                               [&](const auto& entry) { return entry.get() == conversation; }));
    return TRUE;
}
