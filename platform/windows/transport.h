// SPDX-License-Identifier: Apache-2.0
// The objects behind the DDE handles on Windows, and what the Windows transport's files share.
//
// Each thread has an I/O completion port; every pipe of its instances is bound to it, and posted
// messages reach it as completion packets too, so one wait covers a thread's whole work and a
// peer whose process ends is seen at once (its pipe's pending read completes with an error).
// Every instance belongs to the thread that made it and is reached only from there; data
// handles are the exception and may be read and freed anywhere.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ddeml.h"
#include "platform/wait_spin.h"
#include "platform/win32_messages.h"
#include "platform/windows/shared_channel.h"

namespace qiro::platform::win {

constexpr uint32_t kStringMagic = 0x51535452;  // "QSTR"
constexpr uint32_t kDataMagic = 0x51444154;    // "QDAT"
constexpr size_t kMaxNameLength = 255;
constexpr int kDefaultConnectTimeoutMs = 5000;
// The message GetMessageA returns for transport work; DispatchMessageA carries it out.
constexpr UINT kTransportMessage = 0x7FF0;

struct StringHandle {
    uint32_t magic;
    DWORD instance;
    std::string text;
};

struct DataItem {
    uint32_t magic;
    uint8_t* bytes;
    DWORD size;
    // The leading bytes that hold content; those after them up to `size` are room (DdeAddRoom)
    // or what a poke's callback left beyond its answer (DdeSetAnswerLength).
    DWORD filled;
    size_t capacity;
    UINT format;
    // The transport's item given to a callback: lends the poke's bytes, not the callback's to free.
    bool borrowed;
    int accessCount;
};

StringHandle* stringOf(HSZ handle);
DataItem* dataOf(HDDEDATA handle);
DataItem* makeBorrowedItem(uint8_t* bytes, DWORD size, UINT format);
void freeItem(DataItem* item);

// A frame on a pipe: this header, then `length` bytes. Fields are little-endian 32-bit.
enum FrameKind : uint32_t {
    kConnectFrame = 1,  // payload: client pid, client instance, service, NUL, topic
    kAcceptFrame = 2,   // payload: the name of the conversation's channel, or nothing
    kRefuseFrame = 3,
    kPokeFrame = 4,    // arg: format; payload: item name length, item name, data
    kAnswerFrame = 5,  // arg: the callback's answer; payload: the data as the callback left it
    kRingFrame = 6,    // no payload: look at the channel, work was published there
};
struct FrameHeader {
    uint32_t kind;
    uint32_t serial;
    uint32_t arg;
    uint32_t length;
};
// The largest payload a peer may announce: a whole data item with its item name and lengths.
constexpr uint64_t kMaxPayload = uint64_t(DDE_MAX_DATA_SIZE) + kMaxNameLength + 64;

struct Instance;
class ThreadQueue;

// One end of a pipe bound to the thread's port: reads frame after frame, writes one frame at a
// time. While an operation is pending the object keeps itself alive, since its completion
// packet names it.
// One overlapped operation on the thread's port; the packet that ends it names it.
struct PortOperation : OVERLAPPED {
    enum Kind { Read, Write, Listen } kind;
    void* owner;
};

class PipeEnd : public std::enable_shared_from_this<PipeEnd> {
  public:
    using Operation = PortOperation;

    PipeEnd(std::shared_ptr<Instance> owner, HANDLE pipe);
    virtual ~PipeEnd();

    // Binds the pipe to the thread's port (unless it is bound already) and starts reading; false
    // (the end closed) on failure.
    bool start(ThreadQueue& queue, bool bound = false);
    // Sends one frame (a copy of the payload is kept until it is written); false when the pipe
    // is closed or memory ran out.
    bool send(uint32_t kind, uint32_t serial, uint32_t arg, const uint8_t* payload, uint32_t length,
              const uint8_t* payload2 = nullptr, uint32_t length2 = 0);
    bool writing() const { return writeBuffer_ != nullptr; }
    // Wakes a peer that sleeps on this pipe: a ring frame behind whatever is being written,
    // unless one is waiting to be written already.
    void ring();
    void close();
    bool closed() const { return pipe_ == INVALID_HANDLE_VALUE; }
    // A completion packet for one of this end's operations.
    void completed(Operation* operation, DWORD error, DWORD bytes);

    std::shared_ptr<Instance> instance;

  protected:
    // A whole frame arrived; the payload is the end's until the next read is started.
    virtual void frameArrived(const FrameHeader& header, uint8_t* payload) = 0;
    // The peer is gone, or broke the protocol; the pipe is closed.
    virtual void ended() = 0;
    // The frame being written has gone (rings are not reported).
    virtual void frameWritten() {}
    // The pipe is being closed.
    virtual void closing() {}
    // Starts reading the next frame (after a frame the end handled at once, or later).
    void readNext();
    bool reading_ = false;

  private:
    void readMore();
    // Doubles the payload's storage, up to the announced length; false when memory ran out.
    bool growPayload();
    void fail();
    void holdWhilePending();
    void startWrite(uint8_t* bytes, DWORD size, bool isRing);

    // A frame that waits for the one being written.
    struct QueuedFrame {
        uint8_t* bytes;
        DWORD size;
        bool isRing;
    };

    HANDLE pipe_;
    ThreadQueue* queue_ = nullptr;
    Operation readOp_{};
    Operation writeOp_{};
    FrameHeader header_{};
    uint8_t* payload_ = nullptr;
    uint64_t payloadCapacity_ = 0;
    uint64_t received_ = 0;
    uint8_t* writeBuffer_ = nullptr;
    bool writingRing_ = false;
    std::deque<QueuedFrame> queued_;
    bool ringQueued_ = false;
    int pending_ = 0;
    std::shared_ptr<PipeEnd> self_;
};

class ClientConversation;
class ServerConnection;
class ListenPoint;

// An end of a conversation whose channel the thread watches, and spins on, before it sleeps.
class ChannelWatch {
  public:
    // Whether the memory shows work this end has not taken yet (a look without side effects).
    virtual bool channelWorkWaiting() const = 0;
    // Takes the work that shows: the answer awaited, or a poke to carry out.
    virtual void takeChannelWork() = 0;
    // Takes the end out of its thread's watch and unmaps the channel.
    void closeChannel();

    SharedChannel channel;
    // This end rang its peer when it last published: the peer was asleep.
    bool rangPeer = false;
    // The queue whose watch holds this end, or null.
    ThreadQueue* watcher = nullptr;

  protected:
    ~ChannelWatch() { closeChannel(); }
};

struct Instance {
    DWORD id;
    PFNCALLBACK callback;
    DWORD flags;
    DWORD threadId;
    UINT lastError = DMLERR_NO_ERROR;
    bool closed = false;
    bool waiting = false;  // a synchronous transaction of this instance waits for its answer
    std::vector<StringHandle*> strings;
    std::vector<std::shared_ptr<ListenPoint>> listeners;
    std::vector<std::shared_ptr<ServerConnection>> servers;
    std::vector<std::shared_ptr<ClientConversation>> clients;
};

// The client's end of a pipe to a server, and of the channel the server offered with it.
class ClientPipe : public PipeEnd, public ChannelWatch {
  public:
    using PipeEnd::PipeEnd;
    bool channelWorkWaiting() const override;
    void takeChannelWork() override;
    // The frame whose answer is awaited (0: the connect request), and the answer once it came:
    // its kind, the callback's answer and the data.
    uint32_t awaitedSerial = 0;
    bool answered = false;
    bool dead = false;
    uint32_t answerKind = 0;
    uint32_t answerArg = 0;
    std::vector<uint8_t> answerData;
    // The answer is in the channel, and this many of its leading bytes carry it.
    bool answeredInChannel = false;
    uint32_t channelAnswerLength = 0;

  protected:
    void frameArrived(const FrameHeader& header, uint8_t* payload) override;
    void ended() override;
    void closing() override { closeChannel(); }
};

// A conversation as DdeConnect hands it out. Its pipe is replaced by a fresh one after a poke
// timed out, so that the next poke does not queue behind the one the server still works on.
struct ClientConversation {
    std::shared_ptr<Instance> instance;
    std::string service;
    std::string topic;
    std::shared_ptr<ClientPipe> pipe;
    uint32_t lastSerial = 0;
    bool unanswered = false;
};

// A pipe to a server of `service` that accepted the conversation before the deadline, or null
// with *error set: DMLERR_BUSY when a live server did not answer in time.
std::shared_ptr<ClientPipe> connectTo(ThreadQueue& queue, const std::shared_ptr<Instance>& instance,
                                      const std::string& service, const std::string& topic,
                                      uint64_t deadline, UINT* error);

// The server end of a conversation: one pipe instance that a client connected to, and the
// channel the server made for it.
class ServerConnection : public PipeEnd, public ChannelWatch {
  public:
    ServerConnection(std::shared_ptr<Instance> owner, HANDLE pipe, std::string service);
    // Carries out the work that waits (runs the callback, answers); called from dispatch.
    void serve();
    bool hasWork() const { return work_ || channelWork_; }
    // Whether the client has sent a whole frame yet: its first one is the connect request.
    bool frameReceived() const { return frameReceived_; }
    // Ends a connection whose client sent nothing whole within the time it had.
    void endSilent() { drop(); }
    bool channelWorkWaiting() const override;
    void takeChannelWork() override;
    const std::string service;

  protected:
    void frameArrived(const FrameHeader& header, uint8_t* payload) override;
    void ended() override;
    void frameWritten() override;
    void closing() override { closeChannel(); }

  private:
    void answerConnect();
    void answerPoke();
    void answerChannelPoke();
    // Runs the instance's callback on a poke's data, which it edits in place; its answer, and in
    // *answerLength how many leading bytes of the data carry it.
    uintptr_t runPokeCallback(uint8_t* data, DWORD size, UINT format, const std::string& itemName,
                              DWORD* answerLength);
    void drop();
    bool established_ = false;
    bool frameReceived_ = false;
    bool closeWhenWritten_ = false;
    bool work_ = false;
    bool channelWork_ = false;  // a poke waits in the channel
    uint32_t lastChannelSerial_ = 0;
    FrameHeader frame_{};
    uint8_t* payload_ = nullptr;
    std::string topic_;
};

// A pipe instance that waits for the next client of a registered name.
class ListenPoint : public std::enable_shared_from_this<ListenPoint> {
  public:
    ListenPoint(std::shared_ptr<Instance> owner, std::string name, std::string path);
    ~ListenPoint();
    // Makes the next pipe instance and waits for a client on it; false when it cannot.
    bool listen(ThreadQueue& queue);
    void completed(DWORD error);
    void close();

    std::shared_ptr<Instance> instance;
    const std::string name;
    const std::string path;

  private:
    void accepted();
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    PortOperation op_{};
    bool pending_ = false;
    std::shared_ptr<ListenPoint> self_;
    ThreadQueue* queue_ = nullptr;
};

// A thread's queue: its posted messages, its completion port and its instances.
class ThreadQueue {
  public:
    // The calling thread's queue, made on first use; null when it cannot be made.
    static ThreadQueue* current();
    // The queue of another live thread, for posting; null when it has none.
    static bool post(DWORD threadId, const MSG& message);

    ~ThreadQueue();
    HANDLE port() const { return port_; }
    // Waits up to `timeoutMs` for one completion or posted message and handles it. With `nested`,
    // server work of instances that are not waiting is carried out at once.
    void waitOnce(DWORD timeoutMs, bool nested);
    // The next posted message, if one is there.
    bool takePosted(MSG* message);
    // Server work waits to be dispatched.
    void addWork(const std::shared_ptr<ServerConnection>& connection);
    // Carries out the server work of instances that are not waiting; true when something ran.
    bool runWork();
    bool hasWork() const { return !work_.empty(); }
    // Watches the end's channel before each sleep from now on, and says so in the channel;
    // until its work shows there (then the end leaves the watch) or the thread sleeps.
    void watch(ChannelWatch& end);
    // Takes the end out of the watch, saying so in its channel.
    void unwatch(ChannelWatch& end);
    // The CPU the thread runs on, as last asked.
    int currentCpu();
    // Ends the connection unless its client sends its connect request within the server's
    // handshake limit: a peer that opens the pipe and stays silent holds no slot for long.
    void limitHandshake(const std::shared_ptr<ServerConnection>& connection);

    std::vector<std::shared_ptr<Instance>> instances;
    DWORD threadId;
    // Overlapped operations started on the port whose packets have not come yet.
    int outstanding = 0;

  private:
    ThreadQueue(DWORD id, HANDLE port) : threadId(id), port_(port) {}
    // Waits up to `timeoutMs` for one completion or posted message and handles it; true when
    // one came.
    bool takePacket(DWORD timeoutMs);
    // Before a wait: takes the work that shows in the watched channels, spinning for it within
    // the thread's budget; true when work was taken or a packet handled meanwhile. Otherwise
    // the watch has ended, and the peers ring.
    bool watchChannels(DWORD timeoutMs);
    bool spinOnWatched(DWORD timeoutMs);
    bool takeChannelWork();
    // Ends the connections whose handshake time ran out and forgets those that are done with
    // it; then the wait a caller asked for, cut short to the next handshake deadline.
    DWORD endLateHandshakes(DWORD timeoutMs);
    HANDLE port_;
    std::vector<ChannelWatch*> watched_;
    // The spin that waits for peers that were awake when this thread last published to them.
    WaitSpin spin_;
    // The spin right after this thread rang a sleeping peer: the peer's answer (or next poke)
    // comes only after its wake-up, which under wine is a round trip through the wine server
    // of hundreds of microseconds. A spin shorter than that would always fail, and two peers
    // that both sleep would never find out that spinning pays again; an answer found anywhere
    // within it pays, since sleeping instead would cost the peer's wake-up again.
    WaitSpin afterRingSpin_{2000000, 2000000};
    int cpu_ = -1;
    uint64_t cpuReadAtMs_ = 0;
    std::mutex postedLock_;
    std::deque<MSG> posted_;
    std::vector<std::weak_ptr<ServerConnection>> work_;
    // Connections that have not sent their connect request yet, in the order of their
    // deadlines (GetTickCount64): every one has the same limit from its accept.
    struct HandshakeDeadline {
        uint64_t at;
        std::weak_ptr<ServerConnection> connection;
    };
    std::deque<HandshakeDeadline> handshakes_;
};

// The calling thread's instance with that id, or null.
std::shared_ptr<Instance> findInstance(DWORD id);
void setError(Instance& instance, UINT error);
// Ends an instance: names unregistered, conversations closed, handles freed.
void closeInstance(ThreadQueue& queue, Instance& instance);

// Waits, carrying out the thread's other work, until `done()` or the deadline (GetTickCount64).
template <typename Done>
bool waitDispatching(ThreadQueue& queue, uint64_t deadline, Done done) {
    while (!done()) {
        uint64_t now = GetTickCount64();
        if (now >= deadline) {
            return false;
        }
        uint64_t left = deadline - now;
        queue.waitOnce(left > 1000000 ? 1000000 : DWORD(left), true);
    }
    return true;
}

// The pipe path of a registered name: in a namespace of the user's own (and of
// QIRO_RUNTIME_DIR when set, so that separate buses can share a machine). Empty when the
// user's identity cannot be read.
std::string pipePathOf(const std::string& name);
// The part of the names of a bus's objects that tells one bus of the user from another.
std::string busNamespace();
// Notes a registration where DdeEnumRegistrations finds it, and forgets it.
void noteRegistration(const std::string& name, DWORD instanceId);
void forgetRegistration(const std::string& name, DWORD instanceId);
// Security attributes that grant the calling user alone; false when they cannot be made.
struct UserOnlySecurity {
    SECURITY_ATTRIBUTES attributes{};
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ~UserOnlySecurity();
};
bool makeUserOnlySecurity(UserOnlySecurity* security);
// The string form of the calling process's user SID, or empty.
std::string currentUserSid();

}  // namespace qiro::platform::win
