// SPDX-License-Identifier: Apache-2.0
// The caller's side of a bus call: one DDE poke whose data item holds the request header, the
// request and room for the reply, rewritten in place by the serving instance.
#include <algorithm>
#include <chrono>

#include "bus/bus_instance.h"
#include "bus/data_handle_holder.h"
#include "bus/endpoint.h"
#include "bus/last_error.h"
#include "platform/ddeml.h"

namespace qiro {

namespace {

// A conversation that breaks is reopened within the same call, but not forever: a service that
// keeps dying as soon as it is reached ends the call with NoService.
constexpr int kMaxTransactionAttempts = 3;

// The largest request or capacity whose data item size still fits the 32-bit length fields.
constexpr uint64_t kMaxBodyLength = UINT32_MAX - kHeaderSize;

uint64_t totalLength(const BufferPiece* pieces, uint32_t count) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        total += pieces[i].length;
    }
    return total;
}

// What a call's data item holds: the header, the request behind it, then room up to the
// capacity, which the serving side fills with the reply or ignores. The room is only a size to
// the transport: its bytes are neither copied nor sent, so a large reply buffer costs a call
// nothing beyond the reply it receives. The header is the record's own copy: a request served while
// the call waits may make a call of its own, which reuses the instance's header, and a retry must
// still write this call's header.
struct CallRecord {
    const MessageHeader header;
    const BufferPiece* requestPieces;
    uint32_t requestCount;
};

// Writes the record into the item, the header included: on the first attempt and again before
// each further one, as a failed attempt may have left the item half rewritten.
CallStatus fillDataItem(const CallRecord& record, DataHandleHolder& holder) {
    const MessageHeader& header = record.header;
    HDDEDATA rewritten =
        DdeAddData(holder.handle, reinterpret_cast<const BYTE*>(&header), kHeaderSize, 0);
    if (rewritten == nullptr) {
        return CallStatus::BusError;
    }
    holder.handle = rewritten;
    const BufferPiece* requestPieces = record.requestPieces;
    uint32_t requestCount = record.requestCount;
    uint32_t offset = kHeaderSize;
    for (uint32_t i = 0; i < requestCount; ++i) {
        const BufferPiece& piece = requestPieces[i];
        HDDEDATA grown = DdeAddData(holder.handle, piece.data, piece.length, offset);
        if (grown != nullptr) {
            holder.handle = grown;
        } else if (piece.length > 0) {
            return CallStatus::BadRequest;
        }
        offset += piece.length;
    }
    uint32_t capacity = header.capacityOrLength;
    if (capacity > header.lengthOrStatus) {
        HDDEDATA grown = DdeAddRoom(holder.handle, kHeaderSize + capacity);
        if (grown == nullptr) {
            return CallStatus::ReplyTooLong;
        }
        holder.handle = grown;
    }
    return CallStatus::Ok;
}

// What is left of a call's time until `deadline`, in whole milliseconds rounded up; 0 once it
// has passed.
DWORD millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? DWORD(left.count()) : 0;
}

// Ok once the serving side acknowledged the poke. A broken cached conversation is reopened and
// the record written and sent again, up to kMaxTransactionAttempts times. The time-out bounds
// the whole of it, connecting included: a service that is registered but does not take the
// conversation in time (its thread busy, its process stopped) is not missing, and the call ends
// in Timeout with the endpoint kept for the next call.
CallStatus transact(BusInstance& instance, Endpoint* endpoint, const CallRecord& record,
                    DataHandleHolder& holder, uint32_t timeout) {
    const DWORD ddeInstance = instance.ddeInstance;
    DWORD limit = timeout != 0 ? timeout : kDefaultCallTimeoutMs;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
    for (int attempt = 0; attempt < kMaxTransactionAttempts; ++attempt) {
        // The clock is read again only after something took time: a clock read costs tens of
        // nanoseconds, a good part of a call that finds its conversation open.
        DWORD left = attempt == 0 ? limit : millisecondsLeft(deadline);
        if (left == 0) {
            return CallStatus::Timeout;
        }
        if (endpoint->conversation == nullptr && ddeInstance != 0) {
            endpoint->conversation = DdeConnectWithin(ddeInstance, endpoint->nameHandle,
                                                      endpoint->nameHandle, nullptr, left);
            if (endpoint->conversation == nullptr && DdeGetLastError(ddeInstance) == DMLERR_BUSY) {
                return CallStatus::Timeout;
            }
            left = millisecondsLeft(deadline);
        }
        if (endpoint->conversation == nullptr) {
            break;
        }
        if (attempt > 0) {
            CallStatus refilled = fillDataItem(record, holder);
            if (refilled != CallStatus::Ok) {
                return refilled;
            }
            left = millisecondsLeft(deadline);
        }
        if (DdeClientTransaction(reinterpret_cast<BYTE*>(holder.handle), DDE_DATA_IS_HANDLE,
                                 endpoint->conversation, endpoint->nameHandle, instance.dataFormat,
                                 XTYP_POKE, left > 0 ? left : 1, nullptr) != nullptr) {
            return CallStatus::Ok;
        }
        switch (DdeGetLastError(ddeInstance)) {
            case DMLERR_NO_CONV_ESTABLISHED:
            case DMLERR_SERVER_DIED:
                DdeDisconnect(endpoint->conversation);
                endpoint->conversation = nullptr;
                continue;
            case DMLERR_NOTPROCESSED:
                instance.dropEndpoint(endpoint, false);
                return CallStatus::NoService;
            case DMLERR_POKEACKTIMEOUT:
                // The conversation stays: the transport discards the late answer.
                return CallStatus::Timeout;
            case DMLERR_REENTRANCY:
                setLastError(ErrorCode::Transport,
                             "the call of sid %u was made while this instance waits for another "
                             "call of its own (one call at a time per instance)",
                             record.header.sid);
                return CallStatus::BusError;
            default:
                setLastError(ErrorCode::Transport,
                             "the call of sid %u failed in the transport (the service broke the "
                             "protocol, or memory ran out)",
                             record.header.sid);
                return CallStatus::BusError;
        }
    }
    instance.dropEndpoint(endpoint, false);
    return CallStatus::NoService;
}

// Spreads the reply over the pieces in order. The pieces' lengths are set only once the whole
// reply was read, so that a failed read-back leaves them as the caller passed them.
CallStatus scatterReply(const MessageHeader& header, HDDEDATA data, BufferPiece* replyPieces,
                        uint32_t replyCount) {
    uint32_t remaining = header.capacityOrLength;
    uint32_t offset = kHeaderSize;
    for (uint32_t i = 0; i < replyCount && remaining > 0; ++i) {
        uint32_t n = std::min(remaining, replyPieces[i].length);
        if (DdeGetData(data, replyPieces[i].data, n, offset) != n) {
            setLastError(ErrorCode::Transport, "the reply could not be read back whole");
            return CallStatus::BusError;
        }
        offset += n;
        remaining -= n;
    }
    remaining = header.capacityOrLength;
    for (uint32_t i = 0; i < replyCount; ++i) {
        replyPieces[i].length = std::min(remaining, replyPieces[i].length);
        remaining -= replyPieces[i].length;
    }
    return CallStatus::Ok;
}

CallStatus takeReply(BusInstance& instance, HDDEDATA data, Endpoint* endpoint, uint32_t capacity,
                     uint32_t* type, BufferPiece* replyPieces, uint32_t replyCount) {
    MessageHeader& header = instance.header;
    if (DdeGetData(data, reinterpret_cast<BYTE*>(&header), kHeaderSize, 0) != kHeaderSize) {
        setLastError(ErrorCode::Transport, "the answer's header could not be read back");
        return CallStatus::BusError;
    }
    // A record the serving side did not rewrite was never answered.
    if (header.magic != kReplyMagic) {
        header.lengthOrStatus = uint32_t(CallStatus::NoService);
    }
    auto status = CallStatus(header.lengthOrStatus);
    switch (status) {
        case CallStatus::Ok:
            if (header.capacityOrLength > capacity) {
                return CallStatus::ReplyTooLong;
            }
            return scatterReply(header, data, replyPieces, replyCount);
        case CallStatus::NoService:
            // The next call to the sid connects afresh.
            instance.dropEndpoint(endpoint, false);
            break;
        case CallStatus::WrongType:
            if (type != nullptr) {
                *type = header.type;
            }
            break;
        default:
            break;
    }
    return status;
}

// Leaves the call's item with the sid's endpoint for its next call, if it will have it. Looked up
// again: the call may have dropped the endpoint it started with.
void keepItem(BusInstance& instance, uint32_t sid, DataHandleHolder& holder, uint64_t itemSize) {
    Endpoint* endpoint = instance.findEndpoint(sid);
    if (endpoint != nullptr && endpoint->keepItem(holder.handle, itemSize)) {
        holder.handle = nullptr;
    }
}

}  // namespace

CallStatus BusInstance::call(uint32_t sid, uint32_t* type, uint32_t code,
                             BufferPiece* requestPieces, uint32_t requestCount,
                             BufferPiece* replyPieces, uint32_t replyCount, uint32_t timeout) {
    Endpoint* endpoint = findEndpoint(sid);
    if (endpoint == nullptr) {
        endpoint = openEndpoint(sid, false);
    }
    if (endpoint == nullptr) {
        return CallStatus::BusError;
    }
    uint64_t requestLength = totalLength(requestPieces, requestCount);
    uint64_t capacity = totalLength(replyPieces, replyCount);
    // Lengths that do not fit the header could never be carried whole.
    if (requestLength > kMaxBodyLength) {
        return CallStatus::BadRequest;
    }
    if (capacity > kMaxBodyLength) {
        return CallStatus::ReplyTooLong;
    }
    header = MessageHeader{
        kRequestMagic,     sid, type != nullptr ? *type : 0, code, uint32_t(requestLength),
        uint32_t(capacity)};

    // The endpoint's kept item, or a new one while another call (nested in this thread's
    // dispatch) uses it.
    DataHandleHolder holder;
    HDDEDATA kept = endpoint->takeKeptItem();
    if (kept != nullptr && DdeEmptyData(kept)) {
        holder.attach(kept);
    } else {
        if (kept != nullptr) {
            DdeFreeDataHandle(kept);
        }
        holder.attach(DdeCreateDataHandle(ddeInstance, nullptr, 0, 0, endpoint->nameHandle,
                                          dataFormat, HDATA_APPOWNED));
    }
    if (holder.handle == nullptr) {
        setLastError(ErrorCode::NoMemory, "out of memory for the data item of a call of sid %u",
                     sid);
        return CallStatus::BusError;
    }
    CallRecord record{header, requestPieces, requestCount};
    CallStatus status = fillDataItem(record, holder);
    if (status == CallStatus::Ok) {
        status = transact(*this, endpoint, record, holder, timeout);
    }
    if (status == CallStatus::Ok) {
        status = takeReply(*this, holder.handle, endpoint, uint32_t(capacity), type, replyPieces,
                           replyCount);
    }
    keepItem(*this, sid, holder, kHeaderSize + std::max(requestLength, capacity));
    return status;
}

}  // namespace qiro
