// SPDX-License-Identifier: Apache-2.0
// The Windows transport's promises, shown under wine: pokes come back as the service's callback
// left them, every failure leaves the caller's data as it was and gives the status the bus
// relies on, a service whose process ends is noticed at once, and a bus is reachable only in
// its own namespace and by its own user.
#include <gtest/gtest.h>

#include <aclapi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dde_names.h"
#include "platform/ddeml.h"
#include "platform/server_limits.h"
#include "platform/win32_messages.h"
#include "platform/windows/transport.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the in-process service does with a poke.
enum class Behaviour { Reverse, Refuse, SleepThenReverse, BusyThenReverse };
std::atomic<Behaviour> behaviour{Behaviour::Reverse};
std::atomic<int> sleepMs{0};
std::atomic<int> busyMicroseconds{0};

// Keeps the thread running, without sleeping, for that long.
void busyFor(std::chrono::microseconds time) {
    auto until = Clock::now() + time;
    while (Clock::now() < until) {
    }
}

HDDEDATA serviceCallback(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA data, ULONG_PTR, ULONG_PTR) {
    if (type == XTYP_CONNECT) {
        return reinterpret_cast<HDDEDATA>(uintptr_t(TRUE));
    }
    if (type != XTYP_POKE) {
        return nullptr;
    }
    if (behaviour == Behaviour::SleepThenReverse) {
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs.exchange(0)));
    }
    if (behaviour == Behaviour::BusyThenReverse) {
        busyFor(std::chrono::microseconds(busyMicroseconds.load()));
    }
    DWORD size = 0;
    BYTE* bytes = DdeAccessData(data, &size);
    for (DWORD i = 0; i < size / 2; ++i) {
        std::swap(bytes[i], bytes[size - 1 - i]);
    }
    DdeUnaccessData(data);
    return reinterpret_cast<HDDEDATA>(uintptr_t(behaviour == Behaviour::Refuse ? 0 : DDE_FACK));
}

// A thread that serves one name through its message loop until it is stopped.
class ServiceThread {
  public:
    explicit ServiceThread(std::string name) : name_(std::move(name)) {
        thread_ = std::thread([this] { run(); });
        while (!ready_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~ServiceThread() {
        while (!PostThreadMessageA(threadId_, WM_QUIT, 0, 0)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        thread_.join();
    }
    bool registered() const { return registered_; }

  private:
    void run() {
        threadId_ = GetCurrentThreadId();
        DWORD instance = 0;
        DdeInitializeA(&instance, serviceCallback, APPCMD_FILTERINITS | CBF_FAIL_SELFCONNECTIONS,
                       0);
        HSZ name = DdeCreateStringHandleA(instance, name_.c_str(), CP_WINANSI);
        registered_ = DdeNameService(instance, name, nullptr, DNS_REGISTER) != nullptr;
        // Posting needs the thread's queue, which the calls above made.
        ready_ = true;
        MSG message;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) {
            DispatchMessageA(&message);
        }
        DdeUninitialize(instance);
    }

    std::string name_;
    std::thread thread_;
    std::atomic<DWORD> threadId_{0};
    std::atomic<bool> ready_{false};
    std::atomic<bool> registered_{false};
};

class Caller {
  public:
    Caller() {
        DdeInitializeA(
            &instance_,
            [](UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) -> HDDEDATA {
                return nullptr;
            },
            APPCMD_FILTERINITS | CBF_FAIL_SELFCONNECTIONS, 0);
    }
    ~Caller() { DdeUninitialize(instance_); }

    HCONV connect(const std::string& name, DWORD ms = 5000) {
        HSZ handle = DdeCreateStringHandleA(instance_, name.c_str(), CP_WINANSI);
        return DdeConnectWithin(instance_, handle, handle, nullptr, ms);
    }
    // Pokes `data` and leaves in it what the caller's item holds afterwards; the DDE error.
    UINT poke(HCONV conversation, std::string& data, DWORD timeoutMs) {
        HDDEDATA item = DdeCreateDataHandle(instance_, reinterpret_cast<const BYTE*>(data.data()),
                                            DWORD(data.size()), 0, nullptr, 1, HDATA_APPOWNED);
        DWORD result = 0;
        HDDEDATA done =
            DdeClientTransaction(reinterpret_cast<BYTE*>(item), DDE_DATA_IS_HANDLE, conversation,
                                 nullptr, 1, XTYP_POKE, timeoutMs, &result);
        UINT error = done != nullptr ? DMLERR_NO_ERROR : DdeGetLastError(instance_);
        DdeGetData(item, reinterpret_cast<BYTE*>(data.data()), DWORD(data.size()), 0);
        DdeFreeDataHandle(item);
        return error;
    }
    UINT lastError() { return DdeGetLastError(instance_); }

  private:
    DWORD instance_ = 0;
};

std::string reversed(const std::string& data) {
    return std::string(data.rbegin(), data.rend());
}

// The shared-memory channel of a caller's conversation.
qiro::platform::win::SharedChannel& channelOf(HCONV conversation) {
    return reinterpret_cast<qiro::platform::win::ClientConversation*>(conversation)->pipe->channel;
}

std::string patterned(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        data[i] = char('a' + i % 23);
    }
    return data;
}

// Each run of the test program has a bus of its own (its peer processes inherit it), so that
// neither other programs under the same wine nor an earlier run can answer its names.
const std::string ownBus = "C:\\qiro-transport-test-" + std::to_string(GetCurrentProcessId());

class PipeTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        behaviour = Behaviour::Reverse;
        _putenv_s("QIRO_RUNTIME_DIR", ownBus.c_str());
    }
};

TEST_F(PipeTransportTest, PokeComesBackAsTheCallbackLeftIt) {
    ServiceThread service("QIRO 11");
    ASSERT_TRUE(service.registered());
    Caller caller;
    HCONV conversation = caller.connect("QIRO 11");
    ASSERT_NE(conversation, nullptr);
    for (size_t size : {size_t(0), size_t(40), size_t(1) << 20}) {
        std::string data = patterned(size);
        std::string expected(data.rbegin(), data.rend());
        EXPECT_EQ(caller.poke(conversation, data, 20000), DMLERR_NO_ERROR) << size;
        EXPECT_TRUE(data == expected) << size << " bytes";
    }
}

TEST_F(PipeTransportTest, UnknownNameFailsAtOnce) {
    Caller caller;
    auto start = Clock::now();
    EXPECT_EQ(caller.connect("QIRO 12345", 10000), nullptr);
    EXPECT_EQ(caller.lastError(), DMLERR_NO_CONV_ESTABLISHED);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

TEST_F(PipeTransportTest, RefusedPokeLeavesTheCallersData) {
    ServiceThread service("QIRO 13");
    behaviour = Behaviour::Refuse;
    Caller caller;
    HCONV conversation = caller.connect("QIRO 13");
    ASSERT_NE(conversation, nullptr);
    std::string data = patterned(40);
    const std::string sent = data;
    EXPECT_EQ(caller.poke(conversation, data, 5000), DMLERR_NOTPROCESSED);
    EXPECT_EQ(data, sent);
}

TEST_F(PipeTransportTest, TimedOutPokeLeavesTheDataAndTheNextPokeGoesThrough) {
    ServiceThread service("QIRO 14");
    behaviour = Behaviour::SleepThenReverse;
    sleepMs = 1500;
    Caller caller;
    HCONV conversation = caller.connect("QIRO 14");
    ASSERT_NE(conversation, nullptr);
    std::string data = patterned(40);
    const std::string sent = data;
    EXPECT_EQ(caller.poke(conversation, data, 200), DMLERR_POKEACKTIMEOUT);
    EXPECT_EQ(data, sent);
    // The busy service answers the next poke once its callback is done, on a fresh pipe.
    EXPECT_EQ(caller.poke(conversation, data, 20000), DMLERR_NO_ERROR);
    EXPECT_EQ(data, std::string(sent.rbegin(), sent.rend()));
}

TEST_F(PipeTransportTest, SeparateRuntimeDirectoriesAreSeparateBuses) {
    _putenv_s("QIRO_RUNTIME_DIR", (ownBus + "-a").c_str());
    ServiceThread service("QIRO 15");
    Caller caller;
    _putenv_s("QIRO_RUNTIME_DIR", (ownBus + "-b").c_str());
    EXPECT_EQ(caller.connect("QIRO 15"), nullptr);
    EXPECT_EQ(caller.lastError(), DMLERR_NO_CONV_ESTABLISHED);
    _putenv_s("QIRO_RUNTIME_DIR", (ownBus + "-a").c_str());
    EXPECT_NE(caller.connect("QIRO 15"), nullptr);
}

// A child process serving a name; ended when the test ends.
class PeerProcess {
  public:
    PeerProcess(const std::string& name, const std::string& mode) {
        std::string command = std::string("\"") + TRANSPORT_PEER + "\" \"" + name + "\" " + mode;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        started_ = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                  nullptr, &startup, &process_) != 0;
    }
    ~PeerProcess() {
        if (started_) {
            TerminateProcess(process_.hProcess, 9);
            WaitForSingleObject(process_.hProcess, 10000);
            CloseHandle(process_.hProcess);
            CloseHandle(process_.hThread);
        }
    }
    bool started() const { return started_; }

  private:
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

// Connects as soon as the peer has registered the name.
HCONV connectWhenServed(Caller& caller, const std::string& name) {
    auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < giveUp) {
        if (HCONV conversation = caller.connect(name)) {
            return conversation;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

TEST_F(PipeTransportTest, AnotherProcessIsServedAndItsDeathIsNoticedAtOnce) {
    PeerProcess echo("QIRO 16", "echo");
    ASSERT_TRUE(echo.started());
    Caller caller;
    HCONV toEcho = connectWhenServed(caller, "QIRO 16");
    ASSERT_NE(toEcho, nullptr);
    for (size_t size : {size_t(40), size_t(128) << 10}) {
        std::string data = patterned(size);
        ASSERT_EQ(caller.poke(toEcho, data, 20000), DMLERR_NO_ERROR) << size;
        EXPECT_TRUE(data == reversed(patterned(size))) << size << " bytes";
    }
    // The service dies in its callback while the caller waits: through the channel (where the
    // caller spins first) and through the pipe.
    for (size_t size : {size_t(40), size_t(128) << 10}) {
        const std::string name = "QIRO 17-" + std::to_string(size);
        PeerProcess dying(name, "exit");
        ASSERT_TRUE(dying.started());
        HCONV toDying = connectWhenServed(caller, name);
        ASSERT_NE(toDying, nullptr);
        std::string data = patterned(size);
        auto start = Clock::now();
        // A minute's time-out: only noticing the death ends the wait early.
        EXPECT_EQ(caller.poke(toDying, data, 60000), DMLERR_SERVER_DIED) << size;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << size;
        EXPECT_TRUE(data == patterned(size)) << size << " bytes";
    }
}

// Whether the object's access list names the calling user alone, and allows it.
void expectGrantedToTheUserAlone(HANDLE object) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(8) BYTE userBuffer[256];
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, userBuffer, sizeof userBuffer, &length));
    CloseHandle(token);
    PSID user = reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid;

    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &acl, nullptr, &descriptor),
              DWORD(ERROR_SUCCESS));
    ASSERT_NE(acl, nullptr);
    // One entry: the user is allowed, and nobody else is named.
    EXPECT_EQ(acl->AceCount, 1);
    void* entry = nullptr;
    EXPECT_TRUE(GetAce(acl, 0, &entry));
    if (entry != nullptr) {
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), user));
    }
    LocalFree(descriptor);
}

TEST_F(PipeTransportTest, OnlyTheUserIsGrantedTheBusPipes) {
    ServiceThread service("QIRO 18");
    ASSERT_TRUE(service.registered());
    std::string path = qiro::platform::win::pipePathOf("QIRO 18");
    ASSERT_NE(path.find(qiro::platform::win::currentUserSid()), std::string::npos);
    HANDLE pipe = CreateFileA(path.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    expectGrantedToTheUserAlone(pipe);
    CloseHandle(pipe);
}

// The process's committed private memory, region by region: what it has claimed, whether it
// touched the pages or not.
size_t privateBytes() {
    size_t total = 0;
    MEMORY_BASIC_INFORMATION region;
    for (auto* address = static_cast<char*>(nullptr);
         VirtualQuery(address, &region, sizeof region) == sizeof region;
         address = static_cast<char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
            total += region.RegionSize;
        }
    }
    return total;
}

// A peer that announces the largest frame and sends a few bytes of it makes the server hold
// about what it sent, not what it announced.
TEST_F(PipeTransportTest, AnnouncedFrameLengthIsNotTakenOnTrust) {
    using qiro::platform::win::FrameHeader;
    ServiceThread service("QIRO 21");
    Caller caller;
    HCONV conversation = caller.connect("QIRO 21");
    ASSERT_NE(conversation, nullptr);
    const size_t before = privateBytes();
    std::vector<HANDLE> peers;
    for (int i = 0; i < 4; ++i) {
        // The server makes the next instance once it took the last one: wait for it.
        const std::string path = qiro::platform::win::pipePathOf("QIRO 21");
        HANDLE pipe = INVALID_HANDLE_VALUE;
        for (int attempt = 0; attempt < 100 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
            WaitNamedPipeA(path.c_str(), 200);
            pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        }
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        char frame[sizeof(FrameHeader) + 64] = {};
        FrameHeader header{qiro::platform::win::kConnectFrame, 0, 0,
                           uint32_t(qiro::platform::win::kMaxPayload)};
        std::memcpy(frame, &header, sizeof header);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(pipe, frame, sizeof frame, &written, nullptr));
        peers.push_back(pipe);
    }
    // A poke answered afterwards: the server has read what the peers sent by then.
    std::string data = patterned(40);
    EXPECT_EQ(caller.poke(conversation, data, 20000), DMLERR_NO_ERROR);
    const size_t after = privateBytes();
    EXPECT_LT(after, before + 64 * 1024 * 1024) << before << " -> " << after;
    for (HANDLE pipe : peers) {
        CloseHandle(pipe);
    }
}

// A peer that opens a server's pipe and never sends its connect request whole (nothing at
// all, or part of a header) is closed once the handshake time has run out, so that such peers
// cannot hold the server's connection slots; a real caller is served meanwhile.
TEST_F(PipeTransportTest, SilentPeersAreClosedAfterTheHandshakeTime) {
    using qiro::platform::win::FrameHeader;
    const qiro::platform::ServerLimits defaults = qiro::platform::serverLimits();
    qiro::platform::ServerLimits limits = defaults;
    limits.handshakeMs = 1000;
    qiro::platform::setServerLimits(limits);
    ServiceThread service("QIRO 23");
    const std::string path = qiro::platform::win::pipePathOf("QIRO 23");
    const std::wstring widePath(path.begin(), path.end());
    struct SilentPeer {
        size_t bytesSent;
        HANDLE pipe = INVALID_HANDLE_VALUE;
        HANDLE readDone = nullptr;
        OVERLAPPED read{};
        char byte = 0;
    };
    std::vector<SilentPeer> peers{{0}, {sizeof(FrameHeader) / 2}};
    const auto opened = Clock::now();
    for (SilentPeer& peer : peers) {
        // The server makes the next instance once it took the last one: wait for it.
        for (int attempt = 0; attempt < 100 && peer.pipe == INVALID_HANDLE_VALUE; ++attempt) {
            WaitNamedPipeA(path.c_str(), 200);
            peer.pipe = CreateFileW(widePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        }
        ASSERT_NE(peer.pipe, INVALID_HANDLE_VALUE);
        if (peer.bytesSent != 0) {
            const FrameHeader header{qiro::platform::win::kConnectFrame, 0, 0, 16};
            OVERLAPPED write{};
            write.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            DWORD written = 0;
            if (!WriteFile(peer.pipe, &header, DWORD(peer.bytesSent), nullptr, &write)) {
                ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
            }
            ASSERT_TRUE(GetOverlappedResult(peer.pipe, &write, &written, TRUE));
            CloseHandle(write.hEvent);
        }
        // A read that completes only when the server closes its end (it never writes).
        peer.readDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        peer.read.hEvent = peer.readDone;
        if (!ReadFile(peer.pipe, &peer.byte, 1, nullptr, &peer.read)) {
            ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        }
    }
    {
        Caller caller;
        HCONV conversation = caller.connect("QIRO 23");
        ASSERT_NE(conversation, nullptr) << caller.lastError();
        std::string data = "served meanwhile";
        EXPECT_EQ(caller.poke(conversation, data, 20000), DMLERR_NO_ERROR);
        EXPECT_EQ(data, reversed("served meanwhile"));
    }
    for (SilentPeer& peer : peers) {
        const DWORD waited = WaitForSingleObject(peer.readDone, 20000);
        EXPECT_EQ(waited, WAIT_OBJECT_0)
            << "a peer that sent " << peer.bytesSent << " bytes is still connected";
        DWORD read = 0;
        if (waited == WAIT_OBJECT_0) {
            EXPECT_FALSE(GetOverlappedResult(peer.pipe, &peer.read, &read, FALSE));
        } else {
            CancelIoEx(peer.pipe, &peer.read);
            GetOverlappedResult(peer.pipe, &peer.read, &read, TRUE);
        }
        CloseHandle(peer.pipe);
        CloseHandle(peer.readDone);
    }
    // Not before the limit: the time is the peer's, not cut short.
    EXPECT_GE(Clock::now() - opened, std::chrono::milliseconds(900));
    qiro::platform::setServerLimits(defaults);
}

TEST_F(PipeTransportTest, RegistrationsAreListedWithTheirProcess) {
    ServiceThread first("QIRO 20");
    ServiceThread second("QIRO 19");
    std::vector<std::pair<std::string, long>> listed;
    ASSERT_TRUE(DdeEnumRegistrations(
        [](const char* name, long pid, void* context) {
            static_cast<std::vector<std::pair<std::string, long>>*>(context)->emplace_back(name,
                                                                                           pid);
        },
        &listed));
    const long self = long(GetCurrentProcessId());
    std::vector<std::pair<std::string, long>> expected{{"QIRO 19", self}, {"QIRO 20", self}};
    EXPECT_EQ(listed, expected);
}

TEST_F(PipeTransportTest, PokesThatFitGoThroughTheChannelAndLargerOnesThroughThePipe) {
    ServiceThread service("QIRO 22");
    Caller caller;
    HCONV conversation = caller.connect("QIRO 22");
    ASSERT_NE(conversation, nullptr);
    auto& channel = channelOf(conversation);
    ASSERT_TRUE(channel.ready());
    const auto& reply = channel.layout().reply;
    uint32_t answeredInChannel = 0;
    struct Case {
        size_t size;
        bool inChannel;
    };
    const size_t fits = qiro::platform::win::kChannelDataBytes;
    for (Case c : {Case{0, true}, Case{40, true}, Case{fits, true}, Case{40, true},
                   Case{fits + 1, false}, Case{size_t(1) << 20, false}, Case{40, true}}) {
        std::string data = patterned(c.size);
        EXPECT_EQ(caller.poke(conversation, data, 20000), DMLERR_NO_ERROR) << c.size;
        EXPECT_TRUE(data == reversed(patterned(c.size))) << c.size << " bytes";
        uint32_t serial = reply.serial.load();
        EXPECT_EQ(serial != answeredInChannel, c.inChannel) << c.size << " bytes";
        answeredInChannel = serial;
    }
}

TEST_F(PipeTransportTest, EachConversationHasAChannelOfItsOwnForTheUserAlone) {
    ServiceThread service("QIRO 23");
    Caller first;
    Caller second;
    HCONV one = first.connect("QIRO 23");
    HCONV other = second.connect("QIRO 23");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(other, nullptr);
    const std::string oneName = channelOf(one).name();
    const std::string otherName = channelOf(other).name();
    EXPECT_NE(oneName, otherName);
    for (const std::string& name : {oneName, otherName}) {
        EXPECT_EQ(name.rfind("Local\\", 0), 0u) << name;
        EXPECT_NE(name.find(qiro::platform::win::currentUserSid()), std::string::npos) << name;
        HANDLE mapping = OpenFileMappingA(READ_CONTROL, FALSE, name.c_str());
        ASSERT_NE(mapping, nullptr) << name;
        expectGrantedToTheUserAlone(mapping);
        CloseHandle(mapping);
    }
    // Pokes on one conversation leave the other's memory alone.
    std::string a = patterned(40);
    std::string b = patterned(41);
    EXPECT_EQ(first.poke(one, a, 20000), DMLERR_NO_ERROR);
    EXPECT_EQ(second.poke(other, b, 20000), DMLERR_NO_ERROR);
    EXPECT_EQ(a, reversed(patterned(40)));
    EXPECT_EQ(b, reversed(patterned(41)));
    EXPECT_NE(channelOf(one).layout().request.dataLength.load(),
              channelOf(other).layout().request.dataLength.load());
}

// A side that stops spinning and sleeps just as its peer publishes must still be woken: either
// the peer saw it watching and did not ring, and its last look finds the work, or the peer
// rings. Delays around the spin budget make the two meet at every point of that hand-over, with
// the service sleeping between pokes and with the caller sleeping for the answer.
TEST_F(PipeTransportTest, SleepersAreWokenWhateverTheRaceWithAPublishingPeer) {
    ServiceThread service("QIRO 24");
    Caller caller;
    HCONV conversation = caller.connect("QIRO 24");
    ASSERT_NE(conversation, nullptr);
    ASSERT_TRUE(channelOf(conversation).ready());
    behaviour = Behaviour::BusyThenReverse;
    const int delaysUs[] = {0, 5, 30, 100, 180, 200, 220, 300, 600, 2000};
    for (bool serviceIsLate : {false, true}) {
        for (int delay : delaysUs) {
            busyMicroseconds = serviceIsLate ? delay : 0;
            for (int i = 0; i < 25; ++i) {
                if (!serviceIsLate) {
                    busyFor(std::chrono::microseconds(delay));
                }
                std::string data = patterned(40 + i);
                // A lost wake-up shows as a time-out; a poke otherwise takes milliseconds.
                ASSERT_EQ(caller.poke(conversation, data, 10000), DMLERR_NO_ERROR)
                    << (serviceIsLate ? "service" : "caller") << " late by " << delay << " us";
                ASSERT_EQ(data, reversed(patterned(40 + i)));
            }
        }
    }
}

// The worst moment of that hand-over, made certain: the peer saw the thread watching, so it
// did not ring, and its work shows only once the thread has stopped watching. The thread's last
// look before it sleeps must find it.
TEST_F(PipeTransportTest, WorkPublishedAsTheWatchEndsIsFoundBeforeSleeping) {
    using qiro::platform::win::ThreadQueue;
    struct WorkShowingLate : qiro::platform::win::ChannelWatch {
        bool taken = false;
        bool channelWorkWaiting() const override {
            return !taken && channel.layout().server.spinning.load() == 0;
        }
        void takeChannelWork() override { taken = true; }
        ~WorkShowingLate() { closeChannel(); }
    };
    WorkShowingLate end;
    std::string name;
    ASSERT_TRUE(end.channel.create(&name));
    ThreadQueue& queue = *ThreadQueue::current();
    queue.watch(end);
    ASSERT_EQ(end.channel.layout().server.spinning.load(), 1u);
    auto start = Clock::now();
    queue.waitOnce(5000, false);
    EXPECT_TRUE(end.taken);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

// The channel is the client's to write: a poke there whose lengths do not fit ends the
// conversation, and the service goes on serving others.
TEST_F(PipeTransportTest, ForgedChannelLengthsEndTheConversation) {
    using qiro::platform::win::ThreadQueue;
    ServiceThread service("QIRO 25");
    Caller caller;
    HCONV conversation = caller.connect("QIRO 25");
    ASSERT_NE(conversation, nullptr);
    auto* client = reinterpret_cast<qiro::platform::win::ClientConversation*>(conversation);
    auto& request = client->pipe->channel.layout().request;
    request.itemLength.store(8);
    request.dataLength.store(0x7FFFFFF0u);
    request.serial.store(1000);
    client->pipe->ring();
    auto pipe = client->pipe;
    qiro::platform::win::waitDispatching(*ThreadQueue::current(), GetTickCount64() + 20000,
                                         [&] { return pipe->dead; });
    EXPECT_TRUE(pipe->dead);
    std::string data = patterned(40);
    EXPECT_NE(caller.poke(conversation, data, 5000), DMLERR_NO_ERROR);
    EXPECT_EQ(data, patterned(40));
    Caller another;
    HCONV fresh = another.connect("QIRO 25");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(another.poke(fresh, data, 20000), DMLERR_NO_ERROR);
    EXPECT_EQ(data, reversed(patterned(40)));
}

}  // namespace
