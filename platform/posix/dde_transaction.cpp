// SPDX-License-Identifier: Apache-2.0
// DdeClientTransaction: one synchronous poke and its answer.
//
// When the conversation has a shared-memory channel, a poke whose data fits is written into it
// and the answer read back from it; otherwise small items travel in the frame and come back in
// the answer. Items in shared memory travel as the id of their pool buffer, whose descriptor the
// server is sent once per conversation (in a frame); the server's callback then edits the pages
// themselves and the answer carries no data. So that a refused, timed-out or broken poke still
// leaves the caller's data as it was, the client keeps a copy of a shared item while it is out
// (unless its instance does without), and puts it back (or, when the server might still write
// late, moves the item to fresh storage) whenever the poke does not end in DDE_FACK.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/posix/dde_objects.h"
#include "platform/posix/shared_channel.h"
#include "platform/posix/shared_pool.h"

namespace qiro::platform {

namespace {

struct PokeRequest {
    ClientConversation& conversation;
    HDDEDATA__& item;
    const std::string& itemName;
    uint32_t serial;
};

bool sendPlainPoke(const PokeRequest& poke) {
    size_t prefixLength = sizeof(PokePrefix) + poke.itemName.size();
    auto* prefix = static_cast<uint8_t*>(std::malloc(prefixLength));
    if (prefix == nullptr) {
        return false;
    }
    // Only the content travels; the room is a number.
    PokePrefix fields{static_cast<uint32_t>(poke.itemName.size()),
                      poke.item.size - poke.item.filled};
    std::memcpy(prefix, &fields, sizeof fields);
    copyBytes(prefix + sizeof fields, poke.itemName.data(), poke.itemName.size());
    FrameHeader header{static_cast<uint32_t>(FrameKind::Poke), poke.serial, poke.item.format,
                       static_cast<uint32_t>(prefixLength + poke.item.filled)};
    return poke.conversation.outbox.send(poke.conversation.fd, header, prefix, prefixLength,
                                         poke.item.bytes, poke.item.filled, prefix, -1);
}

// Remembers that the server now holds `id`, forgetting the oldest as the server does.
void noteSentBuffer(ClientConversation& conversation, uint32_t id) {
    if (conversation.sentBuffers.size() == kMappedBuffersPerConversation) {
        conversation.sentBuffers.erase(conversation.sentBuffers.begin());
    }
    conversation.sentBuffers.push_back(id);
}

bool bufferKnownToServer(const ClientConversation& conversation, uint32_t id) {
    const auto& sent = conversation.sentBuffers;
    return std::find(sent.begin(), sent.end(), id) != sent.end();
}

bool sendSharedPoke(const PokeRequest& poke) {
    ClientConversation& conversation = poke.conversation;
    SharedBuffer* buffer = poke.item.shared;
    bool known = bufferKnownToServer(conversation, buffer->id());
    SharedPokePrefix fields{static_cast<uint32_t>(poke.itemName.size()), buffer->id(),
                            poke.item.size, known ? 0u : 1u};
    size_t prefixLength = sizeof fields + poke.itemName.size();
    auto* prefix = static_cast<uint8_t*>(std::malloc(prefixLength));
    if (prefix == nullptr) {
        return false;
    }
    std::memcpy(prefix, &fields, sizeof fields);
    copyBytes(prefix + sizeof fields, poke.itemName.data(), poke.itemName.size());
    FrameHeader header{static_cast<uint32_t>(FrameKind::SharedPoke), poke.serial, poke.item.format,
                       static_cast<uint32_t>(prefixLength)};
    if (!conversation.outbox.send(conversation.fd, header, prefix, prefixLength, nullptr, 0, prefix,
                                  known ? -1 : buffer->fd())) {
        return false;
    }
    if (!known) {
        noteSentBuffer(conversation, buffer->id());
    }
    return true;
}

// Makes sure a shared item's buffer is one that no peer but this conversation's server has
// seen: a buffer another peer was sent may still be written by it. The item moves into a buffer
// this server holds already when one is free (no descriptor to send, no fresh pages), else into
// one no peer has seen, else stays where it is if that is one. False when the item cannot go in
// shared memory to this server; it then travels in the frame.
bool confineToPeer(ClientConversation& conversation, HDDEDATA__& item) {
    if (conversation.bufferPeer == nullptr) {
        try {
            conversation.bufferPeer = std::make_shared<BufferPeer>();
        } catch (...) {
            return false;
        }
    }
    const BufferPeer* peer = conversation.bufferPeer.get();
    SharedBuffer* current = item.shared;
    if (current->peer() == peer) {
        return true;
    }
    // The server sees the whole buffer: past the item's content, a buffer that served this
    // process before may still hold bytes no peer was meant to see.
    SharedPool& pool = SharedPool::instance();
    SharedBuffer* target = pool.takeSeenBy(current->capacity(), peer);
    if (target == nullptr) {
        if (current->peer() == nullptr) {
            if (!current->clearFrom(item.filled)) {
                return false;
            }
            current->showTo(conversation.bufferPeer);
            return true;
        }
        target = pool.take(current->capacity());
        if (target == nullptr || !target->clearFrom(item.filled)) {
            if (target != nullptr) {
                pool.give(target);
            }
            return false;
        }
    }
    copyBytes(target->address(), current->address(), item.filled);
    pool.give(current);
    target->showTo(conversation.bufferPeer);
    item.shared = target;
    item.bytes = target->address();
    item.capacity = target->capacity();
    return true;
}

// Whether the poke can go through the shared channel: one is set up, and the poke's data fits
// in it or lies in a pool buffer that the server holds already.
bool fitsChannel(const PokeRequest& poke, bool shared) {
    const ClientConversation& conversation = poke.conversation;
    if (!conversation.fastChannelReady()) {
        return false;
    }
    size_t nameLength = poke.itemName.size();
    if (shared) {
        return bufferKnownToServer(conversation, poke.item.shared->id());
    }
    return nameLength + poke.item.size <= kChannelDataBytes;
}

// Writes the poke into the channel and publishes it; the server is rung unless it watches.
void postChannelPoke(const PokeRequest& poke, bool shared) {
    SharedChannel& channel = poke.conversation.fastChannel;
    ChannelRequestSide& request = channel.layout().request;
    uint8_t* data = channel.layout().data;
    size_t nameLength = poke.itemName.size();
    copyBytes(data, poke.itemName.data(), nameLength);
    if (!shared) {
        // The room behind the content is not written: the server finds there what this
        // conversation's earlier pokes and answers left.
        copyBytes(data + nameLength, poke.item.bytes, poke.item.filled);
    }
    auto kind = shared ? ChannelPokeKind::Shared : ChannelPokeKind::Plain;
    request.kind.store(static_cast<uint32_t>(kind), std::memory_order_relaxed);
    request.format.store(poke.item.format, std::memory_order_relaxed);
    request.itemLength.store(static_cast<uint32_t>(nameLength), std::memory_order_relaxed);
    request.dataLength.store(poke.item.size, std::memory_order_relaxed);
    request.bufferId.store(shared ? poke.item.shared->id() : 0u, std::memory_order_relaxed);
    tellPublishing();
    request.serial.store(poke.serial, std::memory_order_seq_cst);
    channel.ringUnlessSpinning();
    poke.conversation.bell->expectWork();
}

// A copy of a shared item's bytes while its poke is out, so that the item can be put back when
// the poke does not end in DDE_FACK. Every poke in flight has its own: while one waits, nested
// dispatch may run a service that pokes on the same thread. Between pokes the thread keeps one
// spare block, and only up to kKeptSnapshotBytes, so that one huge poke does not pin its size.
class Snapshot {
  public:
    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot();

    // Copies the item's bytes; false when memory ran out.
    bool take(const HDDEDATA__& item);
    // Puts the copied bytes back into the item.
    void restore(HDDEDATA__& item) const {
        copyBytes(item.bytes, bytes_, filled_);
        item.filled = filled_;
    }
    const uint8_t* bytes() const { return bytes_; }

  private:
    static constexpr size_t kKeptSnapshotBytes = 2 * 1024 * 1024;
    struct Spare {
        ~Spare() { std::free(bytes); }
        uint8_t* bytes = nullptr;
        size_t capacity = 0;
    };
    static thread_local Spare spare;

    uint8_t* bytes_ = nullptr;
    size_t capacity_ = 0;
    DWORD filled_ = 0;  // the item's content, the only bytes worth keeping
};

thread_local Snapshot::Spare Snapshot::spare;

bool Snapshot::take(const HDDEDATA__& item) {
    filled_ = item.filled;
    if (spare.bytes != nullptr && spare.capacity >= filled_) {
        bytes_ = spare.bytes;
        capacity_ = spare.capacity;
        spare = Spare{};
    } else if (filled_ > 0) {
        bytes_ = static_cast<uint8_t*>(std::malloc(filled_));
        if (bytes_ == nullptr) {
            return false;
        }
        capacity_ = filled_;
    }
    copyBytes(bytes_, item.bytes, filled_);
    return true;
}

Snapshot::~Snapshot() {
    if (bytes_ == nullptr) {
        return;
    }
    if (capacity_ <= kKeptSnapshotBytes && capacity_ > spare.capacity) {
        std::free(spare.bytes);
        spare.bytes = bytes_;
        spare.capacity = capacity_;
    } else {
        std::free(bytes_);
    }
}

// Takes the answer's data into the item: the leading bytes of a plain poke as the callback left
// them, followed by room.
bool acceptPlainAnswer(ClientConversation& conversation, HDDEDATA__& item) {
    DWORD length = conversation.answer.length;
    if (length > item.size) {
        return false;
    }
    item.filled = length;
    if (item.storage == HDDEDATA__::Storage::Heap && length == item.size && length > 0) {
        // The answer's block becomes the item's storage: no copy.
        std::free(item.bytes);
        item.bytes = conversation.answerPayload;
        item.capacity = item.size;
        conversation.answerPayload = nullptr;
    } else {
        copyBytes(item.bytes, conversation.answerPayload, length);
    }
    return true;
}

// Takes an answer found in the channel: the callback's verdict, and for data in the channel the
// bytes as the callback left them.
UINT finishChannelAnswer(ClientConversation& conversation, HDDEDATA__& item,
                         const std::string& itemName, bool shared, const Snapshot* safetyCopy) {
    bool acknowledged = (conversation.answer.arg & DDE_FACK) != 0;
    DWORD length = conversation.answer.length;
    if (acknowledged && length > item.size) {
        // The server broke the protocol: this conversation cannot be trusted any more.
        conversation.close();
        if (safetyCopy != nullptr) {
            safetyCopy->restore(item);
        }
        return DMLERR_SYS_ERROR;
    }
    if (acknowledged) {
        if (!shared) {
            copyBytes(item.bytes, conversation.fastChannel.layout().data + itemName.size(), length);
        }
        item.filled = length;
    }
    if (!acknowledged && safetyCopy != nullptr) {
        safetyCopy->restore(item);
    }
    return acknowledged ? DMLERR_NO_ERROR : DMLERR_NOTPROCESSED;
}

UINT finishAnswered(ClientConversation& conversation, HDDEDATA__& item, bool shared,
                    const Snapshot* safetyCopy) {
    const FrameHeader& answer = conversation.answer;
    auto expected = shared ? FrameKind::SharedPokeReply : FrameKind::PokeReply;
    bool acknowledged = (answer.arg & DDE_FACK) != 0;
    UINT error = DMLERR_NO_ERROR;
    if (answer.kind != static_cast<uint32_t>(expected) || (shared && answer.length != 0) ||
        (!shared && acknowledged && !acceptPlainAnswer(conversation, item)) ||
        (!shared && !acknowledged && answer.length != 0)) {
        // The server broke the protocol: this conversation cannot be trusted any more.
        conversation.close();
        error = DMLERR_SYS_ERROR;
    } else if (!acknowledged) {
        error = DMLERR_NOTPROCESSED;
    } else if (shared) {
        item.filled = item.size;  // the callback may have written anywhere in the buffer
    }
    if (error != DMLERR_NO_ERROR && safetyCopy != nullptr) {
        safetyCopy->restore(item);
    }
    std::free(conversation.answerPayload);
    conversation.answerPayload = nullptr;
    return error;
}

// The poke gave up waiting. The server may still answer, and for a shared item still write into
// its buffer, so the buffer is set aside until then and the item gets fresh storage.
UINT finishTimedOut(ClientConversation& conversation, HDDEDATA__& item, uint32_t serial,
                    bool shared, const Snapshot* safetyCopy) {
    conversation.unansweredSerial = serial;
    if (shared) {
        SharedBuffer* old = item.shared;
        const uint8_t* content = safetyCopy != nullptr ? safetyCopy->bytes() : old->address();
        if (!replaceSharedStorage(item, content)) {
            return DMLERR_POKEACKTIMEOUT;  // no memory for fresh storage: the item keeps its buffer
        }
        try {
            conversation.quarantined.emplace_back(serial, old);
        } catch (...) {
            // Without room to remember it, the buffer is never reused.
            SharedPool::instance().discard(old);
        }
    }
    return DMLERR_POKEACKTIMEOUT;
}

UINT poke(ThreadState& state, ClientConversation& conversation, HDDEDATA__& item,
          const std::string& itemName, DWORD timeout) {
    // Read when first needed: on the usual path only once the poke is published, so that the
    // clock read overlaps the server's work.
    int64_t deadline = 0;
    bool deadlineSet = false;
    auto setDeadline = [&] {
        if (!deadlineSet) {
            deadline = deadlineAfterMs(timeout);
            deadlineSet = true;
        }
    };
    // A poke that timed out may still be running in the server, which reads nothing more from
    // this connection until it answers: a new poke would only pile up behind it, with what it
    // holds. It goes through a fresh connection instead.
    Instance& instance = *conversation.instance;
    if (conversation.unansweredSerial != 0) {
        // Waiting for the server's connect answer counts as waiting in this transaction.
        bool timedOut = false;
        setDeadline();
        instance.waiting = true;
        bool reopened = conversation.reopen(state, deadline, &timedOut);
        instance.waiting = false;
        if (!reopened) {
            return timedOut ? DMLERR_POKEACKTIMEOUT : DMLERR_SERVER_DIED;
        }
    }
    if (conversation.dead) {
        return DMLERR_NO_CONV_ESTABLISHED;
    }
    uint32_t serial = ++conversation.lastSerial;
    if (serial == 0) {
        serial = ++conversation.lastSerial;
    }
    // A shared item is edited in place by the server: a copy puts it back on failure, unless
    // the instance does without. Without memory for the copy, the item travels in the frame.
    Snapshot snapshot;
    bool shared = item.storage == HDDEDATA__::Storage::Shared &&
                  confineToPeer(conversation, item) &&
                  (!instance.keepDataOnFailure || snapshot.take(item));
    const Snapshot* safetyCopy = shared && instance.keepDataOnFailure ? &snapshot : nullptr;
    PokeRequest request{conversation, item, itemName, serial};
    bool inChannel = fitsChannel(request, shared);
    if (inChannel) {
        postChannelPoke(request, shared);
    } else if (!(shared ? sendSharedPoke(request) : sendPlainPoke(request))) {
        // A local failure says nothing of the server, which may still hold and write buffers
        // of earlier pokes: the conversation ends without giving them back for reuse.
        conversation.close();
        return DMLERR_SERVER_DIED;
    }
    setDeadline();
    conversation.awaitedSerial = serial;
    conversation.answered = false;
    instance.waiting = true;
    waitDispatching(state, deadline, [&] { return conversation.answered || conversation.dead; });
    instance.waiting = false;
    conversation.awaitedSerial = 0;
    // Bytes of the frame still queued are borrowed from the item, which the caller may change
    // or free once this returns: copy them now (an answer never comes before the whole poke was
    // read, unless a server misbehaves), or drop them with the conversation.
    if (!conversation.outbox.empty() && (conversation.dead || !conversation.outbox.detach())) {
        conversation.close();
    }
    if (conversation.answered) {
        conversation.answered = false;
        if (inChannel != conversation.answeredInChannel) {
            // Answered the other way than asked: the server broke the protocol.
            std::free(conversation.answerPayload);
            conversation.answerPayload = nullptr;
            conversation.close();
            if (safetyCopy != nullptr) {
                safetyCopy->restore(item);
            }
            return DMLERR_SYS_ERROR;
        }
        return inChannel ? finishChannelAnswer(conversation, item, itemName, shared, safetyCopy)
                         : finishAnswered(conversation, item, shared, safetyCopy);
    }
    if (conversation.dead) {
        // The server's end is closed: nothing writes into the item any more.
        if (safetyCopy != nullptr) {
            safetyCopy->restore(item);
        }
        return DMLERR_SERVER_DIED;
    }
    return finishTimedOut(conversation, item, serial, shared, safetyCopy);
}

}  // namespace

}  // namespace qiro::platform

using namespace qiro::platform;

HDDEDATA DdeClientTransaction(BYTE* data, DWORD size, HCONV handle, HSZ item, UINT format,
                              UINT type, DWORD timeout, DWORD* result) {
    if (result != nullptr) {
        *result = 0;
    }
    ClientConversation* found = findClientConversation(handle);
    ThreadState* state = ThreadState::existing();
    if (found == nullptr || state == nullptr) {
        return nullptr;
    }
    // Held so that a callback run while waiting cannot free the conversation under us.
    auto conversation = std::static_pointer_cast<ClientConversation>(found->shared_from_this());
    std::shared_ptr<Instance> instance = conversation->instance;
    if (instance->waiting) {
        setError(*instance, DMLERR_REENTRANCY);
        return nullptr;
    }
    HDDEDATA__* dataItemFound = dataItem(reinterpret_cast<HDDEDATA>(data));
    if (type != XTYP_POKE || size != DDE_DATA_IS_HANDLE || dataItemFound == nullptr) {
        setError(*instance, DMLERR_INVALIDPARAMETER);
        return nullptr;
    }
    dataItemFound->format = format;
    UINT error;
    try {
        std::string itemName = item != nullptr ? item->text : std::string();
        error = poke(*state, *conversation, *dataItemFound, itemName, timeout);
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
    return reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(TRUE));
}

BOOL DdeKeepDataOnFailure(DWORD instanceId, BOOL keep) {
    Instance* instance = findInstance(instanceId);
    if (instance == nullptr) {
        return FALSE;
    }
    instance->keepDataOnFailure = keep != FALSE;
    return TRUE;
}
