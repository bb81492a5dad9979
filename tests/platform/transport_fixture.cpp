// SPDX-License-Identifier: Apache-2.0
#include "tests/platform/transport_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace qiro::testing {

namespace {

// Returns the result of remove(), which deletes files and empty directories alike; a nonzero
// result stops the walk that called it.
int removeEntry(const char* path, const struct stat*, int, FTW*) {
    return remove(path);
}

// nftw takes a plain function pointer, so the lambda cannot capture and adds into a function-local
// static instead, which is reset on each call; only regular files count, not the per-name
// directories, and symbolic links are not followed.
int countFiles(const std::string& directory) {
    static int count;
    count = 0;
    nftw(
        directory.c_str(),
        [](const char*, const struct stat* info, int, FTW*) {
            count += S_ISREG(info->st_mode) ? 1 : 0;
            return 0;
        },
        16, FTW_PHYS);
    return count;
}

// Set by run() on each server's own thread, so the static callback, which gets no pointer of its
// own, finds the ServerThread whose message loop dispatched it.
thread_local ServerThread* currentServer = nullptr;

}  // namespace

void TransportTest::SetUp() {
    // mkdtemp rewrites the XXXXXX in the array itself, so the array then holds the new directory's
    // path.
    char pattern[] = "/tmp/qiro-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    runtimeDir_ = pattern;
    setenv("QIRO_RUNTIME_DIR", runtimeDir_.c_str(), 1);
}

void TransportTest::TearDown() {
    // FTW_DEPTH visits a directory's contents before the directory, so each directory is already
    // empty when removeEntry reaches it.
    nftw(runtimeDir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    unsetenv("QIRO_RUNTIME_DIR");
}

int TransportTest::registrationFileCount() const {
    return countFiles(runtimeDir_ + "/names");
}

std::string TransportTest::plantRegistration(const std::string& name, const std::string& socketName,
                                             uint64_t stamp, std::string* socketPath) {
    // The empty suffix is the runtime directory itself; mkdir on a folder that already exists
    // fails, and that failure is ignored.
    for (const char* folder : {"/sock", "/names", ""}) {
        mkdir((runtimeDir_ + folder).c_str(), 0700);
    }
    std::string directory = runtimeDir_ + "/names/" + name;
    mkdir(directory.c_str(), 0700);
    char prefix[32];
    // Zero-padding to 20 digits makes name order match stamp order; stamp 1 gives
    // "00000000000000000001-" and 20 digits hold any uint64_t.
    std::snprintf(prefix, sizeof prefix, "%020" PRIu64 "-", stamp);
    std::string entry = directory + "/" + prefix + socketName;
    // Opening with O_CREAT and closing at once leaves an empty file.
    close(open(entry.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    if (socketPath != nullptr) {
        *socketPath = runtimeDir_ + "/sock/" + socketName;
    }
    return entry;
}

std::vector<std::string> TransportTest::registrationsOf(const std::string& name) const {
    std::vector<std::string> files;
    std::string directory = runtimeDir_ + "/names/" + name;
    // A name with no directory yields an empty list; entries starting with a dot are skipped and
    // the rest are sorted, so the stamp prefix orders them.
    if (DIR* folder = opendir(directory.c_str())) {
        while (dirent* found = readdir(folder)) {
            if (found->d_name[0] != '.') {
                files.push_back(directory + "/" + found->d_name);
            }
        }
        closedir(folder);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// thread_ is declared last, so every other member, the future included, is built before run()
// starts on the new thread.
ServerThread::ServerThread(std::string name, PokeHandler handler, DWORD flags)
    : name_(std::move(name)),
      handler_(std::move(handler)),
      flags_(flags),
      readyFuture_(ready_.get_future().share()),
      thread_([this] { run(); }) {}

ServerThread::~ServerThread() {
    stop();
}

bool ServerThread::ready() {
    return readyFuture_.get();
}

void ServerThread::stop() {
    // The joinable check makes a second call, such as the destructor's after an explicit stop, do
    // nothing; waiting on the future first ensures threadId_ is stored before the quit message is
    // posted.
    if (thread_.joinable()) {
        readyFuture_.wait();
        PostThreadMessageA(threadId_.load(), WM_QUIT, 0, 0);
        thread_.join();
    }
}

void ServerThread::run() {
    currentServer = this;
    DWORD instance = 0;
    bool ok = DdeInitializeA(&instance, callback, flags_, 0) == DMLERR_NO_ERROR;
    HSZ name = ok ? DdeCreateStringHandleA(instance, name_.c_str(), CP_WINANSI) : nullptr;
    ok = ok && name != nullptr && DdeNameService(instance, name, nullptr, DNS_REGISTER) != nullptr;
    MSG message;
    // DdeInitializeA made the thread's queue, so a quit message can be posted from now on.
    threadId_.store(GetCurrentThreadId());
    ready_.set_value(ok);
    if (ok) {
        while (GetMessageA(&message, nullptr, 0, 0)) {
            DispatchMessageA(&message);
        }
    }
    // The cleanup runs even when setup failed, undoing only the steps that succeeded.
    if (name != nullptr) {
        DdeFreeStringHandle(instance, name);
    }
    if (instance != 0) {
        DdeUninitialize(instance);
    }
}

namespace {
// The data of the poke whose handler runs on this thread.
thread_local HDDEDATA handledPoke = nullptr;
}  // namespace

void answerWith(DWORD length) {
    // handledPoke is set only while a handler runs, so this is meaningful only from inside one.
    EXPECT_TRUE(DdeSetAnswerLength(handledPoke, length));
}

HDDEDATA ServerThread::callback(UINT type, UINT, HCONV, HSZ, HSZ, HDDEDATA data, ULONG_PTR,
                                ULONG_PTR) {
    ServerThread* server = currentServer;
    if (type == XTYP_CONNECT) {
        ++server->connects;
        return reinterpret_cast<HDDEDATA>(TRUE);
    }
    if (type != XTYP_POKE) {
        return nullptr;
    }
    ++server->pokes;
    DWORD size = 0;
    BYTE* bytes = DdeAccessData(data, &size);
    if (bytes == nullptr) {
        return nullptr;
    }
    // Without a handler, each byte is XORed with 0xFF, so 0x61 becomes 0x9E, and the poke is
    // answered with DDE_FACK.
    UINT answer = DDE_FACK;
    if (server->handler_) {
        handledPoke = data;
        answer = server->handler_(bytes, size);
        handledPoke = nullptr;
    } else {
        for (DWORD i = 0; i < size; ++i) {
            bytes[i] = static_cast<BYTE>(bytes[i] ^ 0xFF);
        }
    }
    DdeUnaccessData(data);
    return reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(answer));
}

Client::Client() {
    EXPECT_EQ(DdeInitializeA(&instance_, callback, kBusFlags, 0), DMLERR_NO_ERROR);
    format_ = RegisterClipboardFormatA("QIRO");
}

Client::~Client() {
    if (instance_ != 0) {
        DdeUninitialize(instance_);
    }
}

HCONV Client::connect(const std::string& name) {
    HSZ handle = DdeCreateStringHandleA(instance_, name.c_str(), CP_WINANSI);
    HCONV conversation = DdeConnect(instance_, handle, handle, nullptr);
    DdeFreeStringHandle(instance_, handle);
    return conversation;
}

HDDEDATA Client::makeItem(const std::string& bytes) {
    return DdeCreateDataHandle(instance_, reinterpret_cast<const BYTE*>(bytes.data()),
                               static_cast<DWORD>(bytes.size()), 0, nullptr, format_,
                               HDATA_APPOWNED);
}

std::string Client::readItem(HDDEDATA item) {
    // The first call, with no buffer, returns the item's size, which sizes the string the second
    // call fills.
    std::string bytes(DdeGetData(item, nullptr, 0, 0), '\0');
    DdeGetData(item, reinterpret_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), 0);
    return bytes;
}

UINT Client::poke(HCONV conversation, std::string& data, DWORD timeoutMs) {
    HDDEDATA item = makeItem(data);
    if (item == nullptr) {
        return DMLERR_MEMORY_ERROR;
    }
    HDDEDATA done =
        DdeClientTransaction(reinterpret_cast<BYTE*>(item), DDE_DATA_IS_HANDLE, conversation,
                             nullptr, format_, XTYP_POKE, timeoutMs, nullptr);
    UINT error = done != nullptr ? DMLERR_NO_ERROR : DdeGetLastError(instance_);
    // The item is read back even after a failed transaction, so `data` always shows what the item
    // holds.
    data = readItem(item);
    DdeFreeDataHandle(item);
    return error;
}

}  // namespace qiro::testing
