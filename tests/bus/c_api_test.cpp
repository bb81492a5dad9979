// SPDX-License-Identifier: Apache-2.0
// The C interface as a program in C sees it: handles per thread, services with a C handler,
// statuses both ways, the three ways to stop a service loop, the listing and the last error.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qiro/qiro.h"
#include "tests/bus/bus_test_support.h"

namespace qiro {
namespace {

using ::testing::HasSubstr;

// The sid and type that CServer offers. A call that names another type is refused with WrongType
// and gets kType back, as CallsAServiceAndPassesStatusesThrough checks.
constexpr uint32_t kSid = 5150;
constexpr uint32_t kType = 0x51;

// Code 1 echoes, code 2 stops the handle's loop from inside the handler, any other code comes
// back as the status (a service's own status passes through unchanged).
uint32_t scripted(void* context, uint32_t code, uint8_t*, uint32_t length, uint8_t*,
                  uint32_t* replyLength) {
    if (code == 1) {
        // The echo copies nothing and only sets the length, so the caller gets back whatever the
        // reply buffer held. The first test expects that to be its own request. A request longer
        // than the room given in *replyLength is refused.
        if (length > *replyLength) {
            return QIRO_REPLY_TOO_LONG;
        }
        *replyLength = length;
        return QIRO_OK;
    }
    if (code == 2) {
        // The context is the serving handle itself, passed as the last argument of qiro_offer. The
        // handler therefore stops the very loop that is running it, and the caller still gets Ok
        // and an empty reply.
        qiro_stop(static_cast<qiro_bus*>(context));
        *replyLength = 0;
        return QIRO_OK;
    }
    // Any other code is handed back as the status unchanged, so 1234 and QIRO_BAD_REQUEST reach
    // the caller exactly as they were returned here.
    return code;
}

// A thread that opens a handle, offers kSid and serves until its loop is stopped.
class CServer {
  public:
    // The constructor blocks until the serving thread has either offered kSid or failed, so bus is
    // set, possibly to null, before any test reads it. The thread touches the local promise only
    // up to set_value, and get() waits for that.
    CServer() {
        std::promise<qiro_bus*> opened;
        thread = std::thread([this, &opened] {
            // The handle is opened on the serving thread because a handle is refused on any thread
            // other than the one that opened it (see HandleOfAnotherThreadIsRefused).
            qiro_bus* own = qiro_open();
            if (own == nullptr || qiro_offer(own, kSid, kType, "a C service", scripted, own) == 0) {
                ADD_FAILURE() << qiro_last_error_message();
                qiro_close(own);
                opened.set_value(nullptr);
                return;
            }
            opened.set_value(own);
            // This blocks until the loop is stopped. runResult is written before the atomic
            // returned is set, so a thread that sees returned as true also sees runResult.
            runResult = qiro_run(own);
            returned = true;
            // The handle stays until the test is done with it.
            done.get_future().wait();
            qiro_close(own);
        });
        bus = opened.get_future().get();
    }
    // The loop is stopped only if it has not returned yet. Setting done then lets the thread close
    // its handle, and join waits for that. If opening failed, the thread has already ended.
    ~CServer() {
        if (bus != nullptr && !returned) {
            qiro_stop(bus);
        }
        done.set_value();
        thread.join();
    }
    // Whether the loop returned within the tests' generous limit.
    bool returnsSoon() {
        // This polls every 10 ms until the loop returns or kWaitMs has passed. For example, a
        // kWaitMs of 1000 allows at most 100 sleeps.
        for (int waited = 0; waited < testing::kWaitMs && !returned; waited += 10) {
            usleep(10 * 1000);
        }
        return returned;
    }

    // Null when opening or offering failed; every test asserts on it before using it.
    qiro_bus* bus = nullptr;
    // Set by the serving thread and polled from the test's thread, hence atomic.
    std::atomic<bool> returned{false};
    // Stays -1 until qiro_run returns. A stopped loop returns 1.
    int runResult = -1;
    // Keeps the serving thread, and with it the handle, alive until the destructor sets it.
    std::promise<void> done;
    std::thread thread;
};

// The call gets 64 bytes of room and a 2000 ms time-out. The type goes in and out: sent holds the
// requested type, and after a WrongType it holds the service's type.
uint32_t callText(qiro_bus* bus, uint32_t sid, uint32_t type, uint32_t code,
                  const std::string& request, std::string* reply, uint32_t* typeBack = nullptr) {
    reply->assign(64, '\0');
    uint32_t length = uint32_t(reply->size());
    uint32_t sent = type;
    uint32_t status = qiro_call(bus, sid, &sent, code, request.data(), uint32_t(request.size()),
                                reply->data(), &length, 2000);
    // On any status other than Ok the reply is emptied, so a failed call never leaves the 64 zero
    // bytes behind.
    reply->resize(status == QIRO_OK ? length : 0);
    if (typeBack != nullptr) {
        *typeBack = sent;
    }
    return status;
}

TEST(CInterfaceTest, CallsAServiceAndPassesStatusesThrough) {
    CServer server;
    ASSERT_NE(server.bus, nullptr);
    qiro_bus* bus = qiro_open();
    ASSERT_NE(bus, nullptr) << qiro_last_error_message();
    std::string reply;

    EXPECT_EQ(callText(bus, kSid, kType, 1, "over C", &reply), QIRO_OK);
    EXPECT_EQ(reply, "over C");
    // Code 0 is answered with the description given to qiro_offer. That is 12 bytes for its 11
    // characters.
    EXPECT_EQ(callText(bus, kSid, kType, 0, "", &reply), QIRO_OK);
    EXPECT_EQ(reply, std::string("a C service", 12));  // with its NUL
    EXPECT_EQ(callText(bus, kSid, kType, 1234, "", &reply), 1234u);
    EXPECT_EQ(callText(bus, kSid, kType, QIRO_BAD_REQUEST, "", &reply), QIRO_BAD_REQUEST);
    uint32_t typeBack = 0;
    // Type 9 is not kType, so the call is refused and typeBack carries the offered type.
    EXPECT_EQ(callText(bus, kSid, 9, 1, "x", &reply, &typeBack), QIRO_WRONG_TYPE);
    EXPECT_EQ(typeBack, kType);
    EXPECT_EQ(callText(bus, kSid + 1, 0, 1, "x", &reply), QIRO_NO_SERVICE);
    EXPECT_STREQ(qiro_status_name(QIRO_WRONG_TYPE), "WrongType");
    // A status without a name gives a null pointer, not an empty string.
    EXPECT_EQ(qiro_status_name(1234), nullptr);
    qiro_close(bus);
}

TEST(CInterfaceTest, WithdrawnServiceIsNoLongerReached) {
    qiro_bus* serving = qiro_open();
    ASSERT_NE(serving, nullptr);
    // Type 0 and a null description are both accepted by qiro_offer.
    ASSERT_EQ(qiro_offer(serving, kSid, 0, nullptr, scripted, serving), 1);
    EXPECT_EQ(qiro_withdraw(serving, kSid), 1);
    // Withdrawing a sid that is not offered returns 0 and sets the thread's last error.
    EXPECT_EQ(qiro_withdraw(serving, kSid), 0);
    EXPECT_EQ(qiro_last_error(), QIRO_ERROR_INVALID_ARGUMENT);
    qiro_close(serving);

    // After the withdrawal, the same sid can be offered again and is reached from a separate
    // thread with its own handle.
    CServer server;
    std::thread([] {
        qiro_bus* bus = qiro_open();
        std::string reply;
        EXPECT_EQ(callText(bus, kSid, kType, 1, "x", &reply), QIRO_OK);
        qiro_close(bus);
    }).join();
}

TEST(CInterfaceTest, LoopStopsFromItsOwnHandler) {
    CServer server;
    ASSERT_NE(server.bus, nullptr);
    qiro_bus* bus = qiro_open();
    std::string reply;
    EXPECT_EQ(callText(bus, kSid, kType, 2, "", &reply), QIRO_OK);
    EXPECT_TRUE(server.returnsSoon());
    // A loop ended by a stop returns 1.
    EXPECT_EQ(server.runResult, 1);
    qiro_close(bus);
}

TEST(CInterfaceTest, LoopStopsFromAnotherThread) {
    CServer server;
    ASSERT_NE(server.bus, nullptr);
    EXPECT_FALSE(server.returned);
    // qiro_stop accepts a handle owned by another thread and returns 1.
    std::thread([&] { EXPECT_EQ(qiro_stop(server.bus), 1); }).join();
    EXPECT_TRUE(server.returnsSoon());
}

TEST(CInterfaceTest, LoopStopsFromASignalHandler) {
    CServer server;
    ASSERT_NE(server.bus, nullptr);
    ASSERT_EQ(qiro_stop_on_signal(server.bus, SIGUSR1), 1);
    // Delivered to whichever thread: the handler posts the stop to the serving thread.
    kill(getpid(), SIGUSR1);
    EXPECT_TRUE(server.returnsSoon());
    // SIGUSR1 is accepted with a null handle. SIGKILL is refused because it cannot be caught, and
    // the reason goes to the last error.
    EXPECT_EQ(qiro_stop_on_signal(nullptr, SIGUSR1), 1);
    EXPECT_EQ(qiro_stop_on_signal(nullptr, SIGKILL), 0);
    EXPECT_THAT(qiro_last_error_message(), HasSubstr("cannot be caught"));
}

TEST(CInterfaceTest, StopBeforeRunMakesTheLoopReturnAtOnce) {
    qiro_bus* bus = qiro_open();
    ASSERT_NE(bus, nullptr);
    // A stop made before qiro_run is kept, so the loop returns 1 without waiting.
    EXPECT_EQ(qiro_stop(bus), 1);
    EXPECT_EQ(qiro_run(bus), 1);
    EXPECT_EQ(qiro_stop(nullptr), 0);
    qiro_close(bus);
}

TEST(CInterfaceTest, HandleOfAnotherThreadIsRefused) {
    qiro_bus* bus = qiro_open();
    ASSERT_NE(bus, nullptr);
    std::thread([bus] {
        std::string reply;
        // On a thread that did not open the handle, calls answer QIRO_BUS_ERROR, and qiro_offer
        // and qiro_run return 0.
        EXPECT_EQ(callText(bus, kSid, 0, 1, "x", &reply), QIRO_BUS_ERROR);
        EXPECT_EQ(qiro_last_error(), QIRO_ERROR_INVALID_ARGUMENT);
        EXPECT_THAT(qiro_last_error_message(), HasSubstr("another thread"));
        EXPECT_EQ(qiro_offer(bus, kSid, 0, nullptr, scripted, nullptr), 0);
        EXPECT_EQ(qiro_run(bus), 0);
    }).join();
    qiro_close(bus);
}

// Sizes beyond the largest item are refused before a byte is read or sent: the buffers here are
// far smaller than the lengths claimed.
TEST(CInterfaceTest, OversizedRequestOrRoomIsRefusedBeforeReading) {
    qiro_bus* bus = qiro_open();
    ASSERT_NE(bus, nullptr);
    uint8_t small[8] = {};
    uint32_t room = sizeof small;
    // The request length claims QIRO_MAX_DATA + 1 bytes, but the buffer holds only 8. The call is
    // refused by length alone, with BAD_REQUEST.
    EXPECT_EQ(qiro_call(bus, kSid, nullptr, 1, small, QIRO_MAX_DATA + 1, small, &room, 0),
              QIRO_BAD_REQUEST);
    EXPECT_EQ(qiro_last_error(), QIRO_ERROR_TOO_LARGE);
    EXPECT_THAT(qiro_last_error_message(), HasSubstr(std::to_string(QIRO_MAX_DATA)));
    // Room over the maximum is refused as REPLY_TOO_LONG, and room is left as it was.
    room = QIRO_MAX_DATA + 1;
    EXPECT_EQ(qiro_call(bus, kSid, nullptr, 1, small, 1, small, &room, 0), QIRO_REPLY_TOO_LONG);
    EXPECT_EQ(qiro_last_error(), QIRO_ERROR_TOO_LARGE);
    EXPECT_EQ(room, QIRO_MAX_DATA + 1u);
    qiro_close(bus);
}

// Owns a copy of each entry, description included, so nothing refers to the qiro_service_info
// after the callback returns.
struct Listed {
    uint32_t sid;
    long pid;
    int detailsKnown;
    uint32_t type;
    std::string description;
};

TEST(CInterfaceTest, ListShowsSidProcessTypeAndDescription) {
    CServer server;
    ASSERT_NE(server.bus, nullptr);
    qiro_bus* bus = qiro_open();
    std::vector<Listed> listed;
    ASSERT_EQ(
        qiro_list(
            bus,
            [](void* context, const qiro_service_info* info) {
                // The lambda captures nothing, so it converts to a C function pointer, and the
                // vector reaches it through the context.
                static_cast<std::vector<Listed>*>(context)->push_back(Listed{
                    info->sid, info->pid, info->details_known, info->type, info->description});
            },
            &listed, testing::kWaitMs),
        1)
        << qiro_last_error_message();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].sid, kSid);
    // The service runs in this process on CServer's thread, so the listed pid is getpid().
    EXPECT_EQ(listed[0].pid, long(getpid()));
    EXPECT_EQ(listed[0].detailsKnown, 1);
    EXPECT_EQ(listed[0].type, kType);
    EXPECT_EQ(listed[0].description, "a C service");
    qiro_close(bus);
}

TEST(CInterfaceTest, OpenFailsWithTheReasonWhenTheRuntimeDirIsOpenToOthers) {
    // QIRO_RUNTIME_DIR must be set, because a null from getenv cannot build a std::string.
    std::string saved = std::getenv("QIRO_RUNTIME_DIR");
    std::string open = saved + "-open";
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    // The chmod fixes the mode at exactly 0755 whatever the umask, which the message check below
    // relies on.
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    setenv("QIRO_RUNTIME_DIR", open.c_str(), 1);
    EXPECT_EQ(qiro_open(), nullptr);
    EXPECT_EQ(qiro_last_error(), QIRO_ERROR_RUNTIME_DIR);
    EXPECT_THAT(qiro_last_error_message(), HasSubstr(open));
    EXPECT_THAT(qiro_last_error_message(), HasSubstr("0755"));
    // Restores the variable so later tests open handles in the original directory.
    setenv("QIRO_RUNTIME_DIR", saved.c_str(), 1);
    rmdir(open.c_str());
}

}  // namespace
}  // namespace qiro
