// SPDX-License-Identifier: Apache-2.0
// The objects behind the DDE handles, and the operations the DDE files share.
//
// Every instance belongs to the thread that made it and is reached only from there, so none of
// these objects has a lock: an instance id, a conversation handle or a string handle used on
// another thread simply is not found. Data handles are the exception: they carry no thread and
// may be read and freed anywhere.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/ddeml.h"
#include "platform/posix/channel_bell.h"
#include "platform/posix/frame_channel.h"
#include "platform/posix/shared_channel.h"
#include "platform/posix/thread_state.h"
#include "platform/server_limits.h"

namespace qiro::platform {
struct Instance;
class SharedBuffer;
struct BufferPeer;
}  // namespace qiro::platform

// A string handle: the text of a name. Handles that the transport makes for a callback's
// arguments are not in their instance's list, so the callback cannot free them.
struct HSZ__ {
    DWORD instance;
    std::string text;
};

// A data item: `size` bytes at `bytes`, held in one of three ways.
struct HDDEDATA__ {
    enum class Storage { Heap, Shared, Borrowed };
    uint32_t magic;
    Storage storage;
    uint8_t* bytes;
    DWORD size;
    // The leading bytes that hold the item's content. Those after them up to `size` are room
    // (DdeAddRoom), or what a poke's server left beyond its answer: their content is unspecified
    // and they travel to no peer, so room costs no copy.
    DWORD filled;
    size_t capacity;
    // For Storage::Shared: the pool buffer that holds the bytes (owned by the item).
    qiro::platform::SharedBuffer* shared;
    UINT format;
    // The transport's handle given to a callback: not the callback's to free.
    bool transportOwned;
    int accessCount;
};

// A conversation handle, seen from either end.
struct HCONV__ {
    virtual ~HCONV__() = default;
};

namespace qiro::platform {

constexpr uint32_t kDataMagic = 0x51444154;  // "QDAT"
// How long DdeConnect waits for a server's thread to answer XTYP_CONNECT.
constexpr int kDefaultConnectTimeoutMs = 5000;

// The connect request's argument: the client offers a shared-memory channel (the frame passes
// the channel's memory and the bell the client rings).
constexpr uint32_t kOfferChannel = 1;
// The connect reply's argument: accepted, and the channel taken (the frame passes the bell the
// server rings).
constexpr uint32_t kConnectAccepted = 1;
constexpr uint32_t kChannelAccepted = 2;

// What both ends of a conversation have: the socket, its framing, the shared-memory channel when
// the two ends set one up, and the owning instance.
class Channel : public Pollable, public HCONV__, private OutboxListener, protected ChannelEnd {
  public:
    Channel(std::shared_ptr<Instance> owner, int fd) : instance(std::move(owner)), fd(fd) {}
    ~Channel() override {
        closeFastChannel();
        closeSocket();
    }

    std::shared_ptr<Instance> instance;
    int fd;
    FrameReader reader;
    Outbox outbox{this};
    SharedChannel fastChannel;
    std::shared_ptr<ChannelBell> bell;  // set once the channel is ready

    bool fastChannelReady() const { return bell != nullptr; }
    // Starts watching the channel's bell; false (and the channel closed) when that fails.
    bool watchFastChannel();

  protected:
    // Readable always; writable too while frames wait in the outbox.
    pollfd channelRequest() const {
        return {fd, static_cast<short>(POLLIN | (outbox.empty() ? 0 : POLLOUT)), 0};
    }
    void closeSocket();
    void closeFastChannel();

  private:
    void framesWaiting() override { refresh(); }
};

// The client end of a conversation.
class ClientConversation : public Channel {
  public:
    using Channel::Channel;
    ~ClientConversation() override;
    pollfd pollRequest() override;
    void onReady(short revents) override;
    void close();

    bool dead = false;
    uint32_t lastSerial = 0;
    // The transaction being waited for, and its answer once it came: from the socket, or (for a
    // poke posted in the shared channel) from the channel, with the callback's answer in `arg`.
    uint32_t awaitedSerial = 0;
    bool answered = false;
    bool answeredInChannel = false;
    FrameHeader answer{};
    uint8_t* answerPayload = nullptr;
    // The bell the server rings, passed with its connect reply; -1 when none came.
    int answerBellFd = -1;
    // Pool buffers whose descriptor the server has been sent already, oldest first.
    std::vector<uint32_t> sentBuffers;
    // The poke that timed out and whose answer has not come yet, or 0.
    uint32_t unansweredSerial = 0;
    // Shared buffers of pokes that timed out, by transaction number: the server may still write
    // into them until its late answer comes or its end closes.
    std::vector<std::pair<uint32_t, SharedBuffer*>> quarantined;
    // The server end of this connection as the pool knows it: the buffers it has been sent
    // serve pokes to it alone. Made with the first shared poke, forgotten when the connection
    // ends (a reopened conversation is a new peer: another process may answer it).
    std::shared_ptr<BufferPeer> bufferPeer;

    void serverGone();
    void releaseQuarantined(uint32_t serial);
    // Replaces the connection by a fresh one to the same service (the old one is closed first).
    // False when no server accepted; *timedOut when one did not answer before the deadline, in
    // which case the next poke tries again.
    bool reopen(ThreadState& state, int64_t deadline, bool* timedOut);

    // What the conversation was opened for, so that it can be opened again.
    std::string service;
    std::string topic;

  private:
    void onChannelWork() override;
    bool channelWorkWaiting() const override;
};

// The server end of a conversation, from the accepted connection on.
class ServerConnection : public Channel {
  public:
    using Channel::Channel;
    ~ServerConnection() override;
    pollfd pollRequest() override;
    // Reads and answers one frame after another while each answer leaves at once; a frame that
    // comes while an answer still waits for room stays unread until the answer is gone, so a
    // peer that sends and never reads makes the server hold one answer, not a pile of them.
    void onReady(short revents) override;
    // The connect request did not come in time.
    void onDeadline() override;
    void close();

    bool established = false;
    bool busy = false;  // its callback is running; no further frame is read meanwhile
    std::string service;
    std::string topic;
    // The client's pool buffers mapped here, by the client's buffer id.
    struct Mapping {
        uint32_t id;
        uint8_t* address;
        size_t length;
    };
    std::vector<Mapping> mappings;
    // The transaction number of the last poke taken from the shared channel.
    uint32_t lastChannelSerial = 0;

  private:
    void onChannelWork() override;
    bool channelWorkWaiting() const override;
    // Takes the client's channel (passed with its connect request) when it is sound; false
    // when not, and the conversation then goes on over the socket alone.
    bool adoptFastChannel(int memoryFd, int bellFd, int* clientBellFd);
    // Answers the poke posted in the channel, if one is there; false when the client broke the
    // protocol.
    bool answerChannelPoke();
    const Mapping* findMapping(uint32_t id) const;
    void drop();
    // False when the client broke the protocol; the connection is then dropped.
    bool handleFrame(const FrameHeader& header, uint8_t* payload);
    bool answerConnect(const FrameHeader& header, const uint8_t* payload);
    bool answerPoke(const FrameHeader& header, uint8_t* payload);
    bool answerSharedPoke(const FrameHeader& header, const uint8_t* payload);
    bool addMapping(uint32_t id, int descriptor);
    // Runs the poke callback over `size` bytes, of which the leading `content` hold what the
    // client wrote (the rest is room); *answerLength then tells how many leading bytes carry its
    // answer: those the callback said, or else the content.
    bool pokeCallback(uint8_t* bytes, DWORD size, DWORD content, UINT format,
                      const std::string& itemName, bool* stillOpen, DWORD* answerLength);
    HDDEDATA runCallback(UINT type, UINT format, HCONV conversation, HSZ first, HSZ second,
                         HDDEDATA data);
};

// The listening socket of an instance that registered a name.
class ListenPoint : public Pollable {
  public:
    ListenPoint(std::shared_ptr<Instance> owner, int fd) : instance(std::move(owner)), fd(fd) {}
    ~ListenPoint() override;
    pollfd pollRequest() override;
    void onReady(short revents) override;
    void onDeadline() override;
    void close();

    std::shared_ptr<Instance> instance;
    int fd;
    bool resting = false;  // out of descriptors: not watched until its deadline
};

struct Instance {
    DWORD id;
    PFNCALLBACK callback;
    DWORD flags;
    UINT lastError = DMLERR_NO_ERROR;
    bool closed = false;
    bool waiting = false;  // a synchronous transaction of this instance is waiting for its answer
    bool keepDataOnFailure = true;  // a failed poke puts the item's bytes back
    std::string runtimeDir;
    std::string socketName;  // empty until the instance listens
    std::string socketPath;
    std::shared_ptr<ListenPoint> listener;
    std::map<std::string, std::string> registrations;  // name -> registration entry file
    // String handles made for it, freed when it ends; a set, so that freeing one costs the same
    // however many the instance holds (one per sid it serves or calls).
    std::unordered_set<HSZ__*> strings;
    std::vector<std::shared_ptr<ServerConnection>> servers;
    std::vector<std::shared_ptr<ClientConversation>> clients;
};

// The calling thread's instance with that id, or null.
Instance* findInstance(DWORD id);
std::shared_ptr<Instance> findInstanceShared(DWORD id);
// The calling thread's conversation behind a handle, or null.
ClientConversation* findClientConversation(HCONV conversation);
// A conversation of `instance` with a live registration of `service` that accepts it, tried in
// the order of spreadOverSiblings (dde_client.cpp), or null (with *timedOut when a server did not
// answer before the deadline).
std::shared_ptr<ClientConversation> openConversation(ThreadState& state,
                                                     const std::shared_ptr<Instance>& instance,
                                                     const std::string& service,
                                                     const std::string& topic, int64_t deadline,
                                                     bool* timedOut);
// Ends an instance: names unregistered, connections closed, socket removed.
void closeInstance(Instance& instance);

// The data item behind a handle, or null when it is not one.
HDDEDATA__* dataItem(HDDEDATA data);
void freeItem(HDDEDATA__* item);

// Registrations in the runtime directory.
// The directory of a name's registrations; false when the name cannot be a file name.
bool nameDirectory(const std::string& runtimeDir, const std::string& name, std::string* path);
bool registerName(Instance& instance, const std::string& name);
void unregisterName(Instance& instance, const std::string& name);
// The file name of an instance's socket: its process id, its number and a random stamp, so
// that a process that gets a dead one's id never answers for the dead one's registrations.
std::string makeSocketName(pid_t pid, DWORD instanceId);
// The socket path of the socket named `socketName`.
std::string socketPathOf(const std::string& runtimeDir, const std::string& socketName);
struct RegistrationEntry {
    std::string file;  // the entry's path
    pid_t pid;
    DWORD instanceId;
    std::string socketName;
};
// The registrations of `name`, oldest first; entries and folders that another user owns are
// not listed. False when the directory cannot be read.
bool listRegistrations(const std::string& runtimeDir, const std::string& name,
                       std::vector<RegistrationEntry>* entries);
// Connects to the instance of an entry. On ECONNREFUSED or ENOENT the owner is gone: its entry
// (and socket file) is removed and -1 returned with *stale set. A socket that a process of
// another user listens on is refused: -1 with errno EPERM.
int connectToEntry(const std::string& runtimeDir, const RegistrationEntry& entry, bool* stale);

// Waits, dispatching the thread's incoming work, until `done()` or the deadline.
template <typename Done>
bool waitDispatching(ThreadState& state, int64_t deadline, Done done) {
    while (!done()) {
        int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            return false;
        }
        bool woken = false;
        int waitMs = left > 1000000 ? 1000000 : static_cast<int>(left);
        if (!pollThread(state, waitMs, true, &woken)) {
            return done();
        }
    }
    return true;
}

void setError(Instance& instance, UINT error);

// memcpy that accepts empty ranges with null pointers (an empty item has no storage).
inline void copyBytes(void* to, const void* from, size_t count) {
    if (count > 0) {
        std::memcpy(to, from, count);
    }
}

}  // namespace qiro::platform

namespace qiro::platform {

// Gives an item fresh storage of the same size holding `content`, leaving its old shared buffer
// to the caller (the caller has taken item.shared beforehand). False when memory ran out.
bool replaceSharedStorage(HDDEDATA__& item, const uint8_t* content);

}  // namespace qiro::platform
