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
#include "platform/win32_messages.h"
#include "platform/windows/transport.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the in-process service does with a poke.
enum class Behaviour { Reverse, Refuse, SleepThenReverse };
std::atomic<Behaviour> behaviour{Behaviour::Reverse};
std::atomic<int> sleepMs{0};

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
    PeerProcess dying("QIRO 17", "exit");
    ASSERT_TRUE(echo.started() && dying.started());
    Caller caller;
    HCONV toEcho = connectWhenServed(caller, "QIRO 16");
    ASSERT_NE(toEcho, nullptr);
    std::string data = patterned(40);
    ASSERT_EQ(caller.poke(toEcho, data, 20000), DMLERR_NO_ERROR);
    EXPECT_EQ(data, [] {
        std::string sent = patterned(40);
        return std::string(sent.rbegin(), sent.rend());
    }());

    HCONV toDying = connectWhenServed(caller, "QIRO 17");
    ASSERT_NE(toDying, nullptr);
    data = patterned(40);
    auto start = Clock::now();
    // A minute's time-out: only noticing the death ends the wait early.
    EXPECT_EQ(caller.poke(toDying, data, 60000), DMLERR_SERVER_DIED);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(data, patterned(40));
}

TEST_F(PipeTransportTest, OnlyTheUserIsGrantedTheBusPipes) {
    ServiceThread service("QIRO 18");
    ASSERT_TRUE(service.registered());
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(8) BYTE userBuffer[256];
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, userBuffer, sizeof userBuffer, &length));
    CloseHandle(token);
    PSID user = reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid;

    std::string path = qiro::platform::win::pipePathOf("QIRO 18");
    ASSERT_NE(path.find(qiro::platform::win::currentUserSid()), std::string::npos);
    HANDLE pipe = CreateFileA(path.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &acl, nullptr, &descriptor),
              DWORD(ERROR_SUCCESS));
    CloseHandle(pipe);
    ASSERT_NE(acl, nullptr);
    // One entry: the user is allowed, and nobody else is named.
    ASSERT_EQ(acl->AceCount, 1);
    void* entry = nullptr;
    ASSERT_TRUE(GetAce(acl, 0, &entry));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), user));
    LocalFree(descriptor);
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

}  // namespace
