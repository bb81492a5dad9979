// SPDX-License-Identifier: Apache-2.0
// The client side: connecting to a registered name and poking through a conversation.
//
// A synchronous transaction sends its frame and then waits for the answer that carries its
// transaction number, dispatching the thread's own incoming work meanwhile. An answer with any
// other number belongs to an earlier transaction that gave up waiting; it is dropped.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/dde_objects.h"
#include "platform/posix/shared_pool.h"

namespace qiro::platform {

namespace {

std::atomic<DWORD> connectTimeoutMs{kDefaultConnectTimeoutMs};

void removeClient(Instance& instance, ClientConversation* conversation) {
    auto& clients = instance.clients;
    clients.erase(std::remove_if(clients.begin(), clients.end(),
                                 [&](const auto& c) { return c.get() == conversation; }),
                  clients.end());
}

// Asks for the conversation, offering a shared-memory channel with it when one can be made.
bool sendConnectRequest(ClientConversation& conversation, const std::string& service,
                        const std::string& topic) {
    PassedDescriptors channel{{-1, -1}, 0, true};
    int bell = -1;
    if (fastPathEnabled() && conversation.fastChannel.create(&channel.fds[0], &bell)) {
        // The frame takes the memory's descriptor and a copy of the bell's along.
        channel.fds[1] = fcntl(bell, F_DUPFD_CLOEXEC, 0);
        channel.count = channel.fds[1] >= 0 ? 2 : 0;
        if (channel.count == 0) {
            close(channel.fds[0]);
            conversation.fastChannel.close();
        }
    }
    FrameHeader header{static_cast<uint32_t>(FrameKind::ConnectRequest), 1,
                       channel.count > 0 ? kOfferChannel : 0u,
                       static_cast<uint32_t>(service.size() + topic.size() + 2)};
    conversation.lastSerial = 1;
    conversation.awaitedSerial = 1;
    bool sent =
        conversation.outbox.send(conversation.fd, header, service.c_str(), service.size() + 1,
                                 topic.c_str(), topic.size() + 1, nullptr, channel);
    return sent;
}

// Watches the channel the server took, through the bell it passed back; without both, the
// conversation goes on over the socket alone.
void finishChannel(ClientConversation& conversation) {
    int bellFd = conversation.answerBellFd;
    conversation.answerBellFd = -1;
    if ((conversation.answer.arg & kChannelAccepted) == 0 || bellFd < 0 ||
        !conversation.fastChannel.watchAnswerBell(bellFd) || !conversation.watchFastChannel()) {
        conversation.fastChannel.close();
    }
    if (bellFd >= 0) {
        close(bellFd);
    }
}

enum class ConnectOutcome { Accepted, Refused, TimedOut };

// Offers the conversation to the server behind `fd` and waits for its callback's answer.
ConnectOutcome offerConversation(ThreadState& state, const std::shared_ptr<Instance>& instance,
                                 int fd, const std::string& service, const std::string& topic,
                                 int64_t deadline, std::shared_ptr<ClientConversation>* result) {
    auto conversation = std::make_shared<ClientConversation>(instance, fd);
    instance->clients.push_back(conversation);
    bool sent = sendConnectRequest(*conversation, service, topic);
    bool finished = sent && waitDispatching(state, deadline, [&] {
                        return conversation->answered || conversation->dead;
                    });
    if (conversation->answered &&
        conversation->answer.kind == static_cast<uint32_t>(FrameKind::ConnectReply) &&
        (conversation->answer.arg & kConnectAccepted) != 0 && !instance->closed) {
        finishChannel(*conversation);
        std::free(conversation->answerPayload);
        conversation->answerPayload = nullptr;
        conversation->answered = false;
        conversation->awaitedSerial = 0;
        *result = conversation;
        return ConnectOutcome::Accepted;
    }
    conversation->close();
    removeClient(*instance, conversation.get());
    return finished || !sent ? ConnectOutcome::Refused : ConnectOutcome::TimedOut;
}

}  // namespace

std::shared_ptr<ClientConversation> openConversation(ThreadState& state,
                                                     const std::shared_ptr<Instance>& instance,
                                                     const std::string& service,
                                                     const std::string& topic, int64_t deadline,
                                                     bool* timedOut) {
    *timedOut = false;
    std::vector<RegistrationEntry> entries;
    listRegistrations(instance->runtimeDir, service, &entries);
    for (const RegistrationEntry& entry : entries) {
        if ((instance->flags & CBF_FAIL_SELFCONNECTIONS) && entry.pid == getpid() &&
            entry.instanceId == instance->id) {
            continue;
        }
        bool stale = false;
        int fd = connectToEntry(instance->runtimeDir, entry, &stale);
        while (fd < 0 && errno == EAGAIN && monotonicMs() < deadline) {
            usleep(1000);  // its backlog is full: the owner is alive but slow
            fd = connectToEntry(instance->runtimeDir, entry, &stale);
        }
        if (fd < 0 && errno == EAGAIN) {
            *timedOut = true;  // alive all along, only too slow to take the connection
            break;
        }
        if (fd < 0) {
            if (stale || errno == EPERM) {
                continue;
            }
            break;
        }
        std::shared_ptr<ClientConversation> conversation;
        ConnectOutcome outcome =
            offerConversation(state, instance, fd, service, topic, deadline, &conversation);
        if (outcome == ConnectOutcome::Accepted) {
            conversation->service = service;
            conversation->topic = topic;
            return conversation;
        }
        if (outcome == ConnectOutcome::TimedOut) {
            *timedOut = true;
            break;
        }
    }
    return nullptr;
}

bool ClientConversation::reopen(ThreadState& state, int64_t deadline, bool* timedOut) {
    // Everything the old connection held goes with it, buffers the server may still write
    // included; the server sees the connection end once it reads again.
    close();
    std::shared_ptr<Instance> owner = instance;
    std::shared_ptr<ClientConversation> fresh =
        openConversation(state, owner, service, topic, deadline, timedOut);
    if (fresh == nullptr) {
        // A server that did not answer in time is tried again by the next poke.
        if (!*timedOut) {
            unansweredSerial = 0;
        }
        return false;
    }
    // This object keeps its handle; it takes over the fresh connection, which the thread's
    // wait then watches for this object instead.
    fresh->forgetDescriptor();
    fd = fresh->fd;
    fresh->fd = -1;
    refresh();
    fresh->bell.reset();
    fastChannel.takeFrom(fresh->fastChannel);
    watchFastChannel();
    fresh->dead = true;
    removeClient(*owner, fresh.get());
    reader.clear();
    sentBuffers.clear();
    lastSerial = fresh->lastSerial;
    unansweredSerial = 0;
    dead = false;
    return true;
}

ClientConversation::~ClientConversation() {
    close();
}

void ClientConversation::close() {
    closeFastChannel();
    closeSocket();
    if (answerBellFd >= 0) {
        ::close(answerBellFd);
        answerBellFd = -1;
    }
    outbox.clear();
    dead = true;
    std::free(answerPayload);
    answerPayload = nullptr;
    // The server may still be writing into buffers of pokes that timed out: never reuse them.
    for (auto& [serial, buffer] : quarantined) {
        SharedPool::instance().discard(buffer);
    }
    quarantined.clear();
    if (bufferPeer != nullptr) {
        SharedPool::instance().forgetPeer(*bufferPeer);
        bufferPeer.reset();
    }
}

pollfd ClientConversation::pollRequest() {
    if (dead) {
        return {-1, 0, 0};
    }
    return channelRequest();
}

void ClientConversation::onReady(short revents) {
    auto self = shared_from_this();
    if ((revents & POLLOUT) && !outbox.flush(fd)) {
        dead = true;
        return;
    }
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) {
        return;
    }
    // Everything staged is read, so that no complete frame waits where poll() cannot see it.
    for (bool receive = true; !dead; receive = false) {
        ReadResult result = reader.read(fd, receive);
        if (result == ReadResult::Again) {
            return;
        }
        if (result != ReadResult::Frame) {
            serverGone();
            return;
        }
        const FrameHeader& header = reader.header();
        // A server passes a descriptor only with the reply that takes a channel: its bell.
        if (header.kind == static_cast<uint32_t>(FrameKind::ConnectReply) &&
            (header.arg & kChannelAccepted) != 0 && answerBellFd < 0) {
            answerBellFd = reader.takeDescriptor();
        }
        reader.dropDescriptors();
        uint8_t* payload = reader.takePayload();
        if (awaitedSerial != 0 && header.serial == awaitedSerial && !answered) {
            answered = true;
            answeredInChannel = false;
            answer = header;
            answerPayload = payload;
            continue;
        }
        // A late answer: its poke has given up already, and its shared buffer is free again.
        std::free(payload);
        if (header.serial == unansweredSerial) {
            unansweredSerial = 0;
        }
        releaseQuarantined(header.serial);
    }
}

void ClientConversation::serverGone() {
    // The server's end is closed, and with it its mappings: quarantined buffers are safe again.
    for (auto& [serial, buffer] : quarantined) {
        SharedPool::instance().give(buffer);
    }
    quarantined.clear();
    dead = true;
}

void ClientConversation::releaseQuarantined(uint32_t serial) {
    for (auto it = quarantined.begin(); it != quarantined.end(); ++it) {
        if (it->first == serial) {
            SharedPool::instance().give(it->second);
            quarantined.erase(it);
            return;
        }
    }
}

}  // namespace qiro::platform

using namespace qiro::platform;

void DdeSetConnectTimeout(DWORD milliseconds) {
    connectTimeoutMs.store(milliseconds);
}

namespace {

HCONV connectWithin(DWORD instanceId, HSZ service, HSZ topic, DWORD milliseconds,
                    UINT timedOutError) {
    std::shared_ptr<Instance> instance = findInstanceShared(instanceId);
    ThreadState* state = ThreadState::existing();
    if (instance == nullptr || state == nullptr) {
        return nullptr;
    }
    if (service == nullptr) {
        setError(*instance, DMLERR_INVALIDPARAMETER);
        return nullptr;
    }
    bool timedOut = false;
    try {
        std::string topicText = topic != nullptr ? topic->text : std::string();
        std::shared_ptr<ClientConversation> conversation = openConversation(
            *state, instance, service->text, topicText, deadlineAfterMs(milliseconds), &timedOut);
        if (conversation != nullptr) {
            return conversation.get();
        }
    } catch (...) {
        setError(*instance, DMLERR_MEMORY_ERROR);
        return nullptr;
    }
    setError(*instance, timedOut ? timedOutError : DMLERR_NO_CONV_ESTABLISHED);
    return nullptr;
}

}  // namespace

HCONV DdeConnect(DWORD instanceId, HSZ service, HSZ topic, CONVCONTEXT*) {
    return connectWithin(instanceId, service, topic, connectTimeoutMs.load(),
                         DMLERR_NO_CONV_ESTABLISHED);
}

HCONV DdeConnectWithin(DWORD instanceId, HSZ service, HSZ topic, CONVCONTEXT*, DWORD milliseconds) {
    return connectWithin(instanceId, service, topic, milliseconds, DMLERR_BUSY);
}

BOOL DdeDisconnect(HCONV handle) {
    ClientConversation* conversation = findClientConversation(handle);
    if (conversation == nullptr) {
        return FALSE;
    }
    std::shared_ptr<Instance> instance = conversation->instance;
    conversation->close();
    removeClient(*instance, conversation);
    return TRUE;
}
