// SPDX-License-Identifier: Apache-2.0
// Framed messages on a non-blocking Unix stream socket, shared by both ends of a conversation.
//
// A frame is a FrameHeader followed by `length` payload bytes. Reading is incremental, so a
// frame that arrives in pieces never blocks the thread, and every length a peer announces is
// checked against a ceiling before any memory is reserved for it. Writing goes straight to the
// socket as far as it takes the bytes; the rest waits in an outbox that the thread's poll loop
// flushes when the socket becomes writable. A frame whose bytes are only borrowed (the caller's
// data item) is copied into the outbox only when its transaction gives up waiting for it.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>

namespace qiro::platform {

enum class FrameKind : uint32_t {
    ConnectRequest = 1,   // arg: channel offered; payload: service name, NUL, topic name, NUL
    ConnectReply = 2,     // arg: accepted, channel taken (0: refused)
    Poke = 3,             // arg: format; payload: PokePrefix, item name, data bytes
    PokeReply = 4,        // arg: the callback's answer; payload: the bytes of the data that answer
    SharedPoke = 5,       // arg: format; payload: SharedPokePrefix, item name
    SharedPokeReply = 6,  // arg: the callback's answer; the data is in the shared buffer
};

struct FrameHeader {
    uint32_t kind;
    uint32_t serial;  // the transaction number that an answer repeats
    uint32_t arg;
    uint32_t length;  // payload bytes that follow
};

struct PokePrefix {
    uint32_t itemLength;
    // Bytes of the item beyond those the frame carries: room for the answer, whose content the
    // server need not be sent.
    uint32_t room;
};

struct SharedPokePrefix {
    uint32_t itemLength;
    uint32_t bufferId;       // the client's pool buffer that holds the data
    uint32_t dataLength;     // bytes of the item, from the start of the buffer
    uint32_t hasDescriptor;  // 1 when this frame carries the buffer's descriptor
};

// No frame is ever larger than the largest data item plus its prefix and item name.
constexpr uint32_t kMaxNameLength = 255;
constexpr uint32_t kMaxFramePayload = 256u * 1024 * 1024 + sizeof(SharedPokePrefix) + 2 * 256;

enum class ReadResult {
    Frame,   // a whole frame is ready: header(), takePayload()
    Again,   // nothing more to read now
    Closed,  // the peer closed or reset the connection
    Broken,  // the peer broke the framing (a size beyond the ceiling) or memory ran out
};

class FrameReader {
  public:
    FrameReader() = default;
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;
    ~FrameReader();

    // Reads up to the end of the next frame. Small frames are taken from a staging buffer, so
    // that one receive brings a header and its payload (and maybe the frames after it); a large
    // payload is received straight into its own block. With `receive` false only bytes already
    // staged are used, so that the caller can drain them without a system call that would only
    // say "again". Once this gives Again, nothing complete is left in the stage.
    ReadResult read(int fd, bool receive = true);
    const FrameHeader& header() const { return header_; }
    // The payload of the finished frame (malloc'd, owned by the caller) and the reader restarts.
    uint8_t* takePayload();
    // The oldest descriptor passed on the socket (SCM_RIGHTS) and not taken yet, or -1. A
    // descriptor arrives no later than the first byte of the frame it was sent with, and frames
    // say themselves whether they carry one, so taking them in order pairs them exactly.
    int takeDescriptor();
    // Closes the descriptors not taken.
    void dropDescriptors();
    // Forgets everything read so far, for a fresh connection.
    void clear();

  private:
    static constexpr size_t kStageSize = 4096;
    static constexpr int kMaxPendingDescriptors = 8;

    enum class Fill { Done, Again, Closed, Broken };
    // Receives into `into`, collecting passed descriptors.
    Fill receiveInto(int fd, uint8_t* into, size_t room, size_t* got);
    // Moves staged bytes to `to`, up to `count`; returns how many moved.
    size_t takeStaged(uint8_t* to, size_t count);
    bool startPayload();
    void reset();

    FrameHeader header_{};
    size_t headerFilled_ = 0;
    uint8_t* payload_ = nullptr;
    size_t payloadFilled_ = 0;
    uint8_t stage_[kStageSize];
    size_t stageStart_ = 0;
    size_t stageEnd_ = 0;
    int descriptors_[kMaxPendingDescriptors];
    int descriptorCount_ = 0;
};

// Told when frames are left waiting in an outbox, so that its socket is watched for room.
class OutboxListener {
  public:
    virtual void framesWaiting() = 0;

  protected:
    ~OutboxListener() = default;
};

// The descriptors that one frame passes along (SCM_RIGHTS). The outbox sends copies of them,
// unless they are handed over: then it takes the descriptors themselves, and closes them once
// sent (or at once on failure), so that a process short of descriptors need not make copies.
constexpr int kMaxPassedDescriptors = 2;
struct PassedDescriptors {
    int fds[kMaxPassedDescriptors];
    int count;
    bool handedOver = false;
};

// The descriptors that came with a frame, taken from its reader in order and closed when this
// goes out of scope; -1 stands for each one that did not come.
class TakenDescriptors {
  public:
    TakenDescriptors(FrameReader& reader, int count);
    TakenDescriptors(const TakenDescriptors&) = delete;
    TakenDescriptors& operator=(const TakenDescriptors&) = delete;
    ~TakenDescriptors();
    int operator[](int index) const { return fds_[index]; }

  private:
    int fds_[kMaxPassedDescriptors] = {-1, -1};
};

class Outbox {
  public:
    explicit Outbox(OutboxListener* listener = nullptr) : listener_(listener) {}
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;
    ~Outbox();

    // Sends a frame: header, then up to two payload parts. What the socket does not take now is
    // queued. `payloadOwned`, when not null, is a malloc'd block holding the first part, which
    // the outbox takes over and frees once that part is sent (or at once on failure). Every other
    // part is borrowed and must stay valid until the frame is gone or detach() copies it. A copy
    // of `descriptor`, when not -1, travels with the first byte of the frame.
    // Returns false when the connection failed or memory ran out.
    bool send(int fd, const FrameHeader& header, const void* part1, size_t length1,
              const void* part2, size_t length2, uint8_t* payloadOwned, int descriptor) {
        return send(fd, header, part1, length1, part2, length2, payloadOwned,
                    PassedDescriptors{{descriptor, -1}, descriptor >= 0 ? 1 : 0});
    }
    // The same with up to kMaxPassedDescriptors descriptors, passed in their order.
    bool send(int fd, const FrameHeader& header, const void* part1, size_t length1,
              const void* part2, size_t length2, uint8_t* payloadOwned,
              const PassedDescriptors& descriptors);
    // Writes what the socket takes. False on a failed connection.
    bool flush(int fd);
    bool empty() const { return chunks_.empty(); }
    // Copies borrowed bytes still queued, so their owner may go away. False when memory ran out,
    // in which case the connection can no longer be used (the frame is cut).
    bool detach();
    // Drops every queued frame, for a connection that will not be written any more.
    void clear();

  private:
    struct Chunk {
        const uint8_t* data;
        size_t length;
        uint8_t* owned;  // malloc'd block to free when sent, or null
        bool borrowed;   // `data` belongs to the caller, not to the outbox
        // Still to be passed with this chunk's first byte (count 0 when none).
        PassedDescriptors descriptors;
    };
    bool queue(const FrameHeader& header, const void* part1, size_t length1, const void* part2,
               size_t length2, uint8_t* payloadOwned, const PassedDescriptors& descriptors);
    bool writeChunks(int fd);

    std::deque<Chunk> chunks_;
    OutboxListener* listener_;
};

// Socket helpers.
// Room for the control message that passes the descriptors of one frame.
struct DescriptorControl {
    alignas(cmsghdr) char bytes[CMSG_SPACE(kMaxPassedDescriptors * sizeof(int))];
};
// Makes `message` pass `descriptor` (SCM_RIGHTS) in `control`.
void attachDescriptor(msghdr& message, DescriptorControl& control, int descriptor);
// The same for several descriptors at once (at most kMaxPassedDescriptors).
void attachDescriptors(msghdr& message, DescriptorControl& control, const int* fds, int count);
// Asks for socket buffers large enough for big frames (accepted sockets inherit the listener's).
void enlargeBuffers(int fd);
bool setNonBlocking(int fd);
// Connects a non-blocking stream socket to `path`; returns the fd or -1 with errno set.
int connectUnix(const char* path);
// A listening socket bound to `path` (replaced if a stale file is there); -1 on failure.
int listenUnix(const char* path);

}  // namespace qiro::platform
