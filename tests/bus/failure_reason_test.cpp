// SPDX-License-Identifier: Apache-2.0
// Why the bus failed: a runtime directory that cannot be trusted, a sid whose name cannot be
// registered. The failure reaches the caller as a refusal or BusError, and the thread's last
// error names the path and what is wrong with it.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bus/bus_instance.h"
#include "bus/last_error.h"
#include "tests/bus/bus_test_support.h"

namespace qiro {
namespace {

using testing::callOnce;
using ::testing::HasSubstr;
using testing::ScriptedService;

// Points the bus at another runtime directory for the length of one test.
class OtherRuntimeDir {
  public:
    OtherRuntimeDir() : saved(std::getenv("QIRO_RUNTIME_DIR")) {
        char pattern[] = "/tmp/qiro-reason-test-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
    }
    ~OtherRuntimeDir() {
        setenv("QIRO_RUNTIME_DIR", saved.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }
    void use(const std::string& name) {
        path = base + "/" + name;
        setenv("QIRO_RUNTIME_DIR", path.c_str(), 1);
    }

    const std::string saved;
    std::string base;
    std::string path;
};

struct UntrustedDir {
    const char* name;
    // Makes the directory at `path` (or what stands in its place).
    void (*make)(const std::string& path);
    const char* reason;
};

class UntrustedRuntimeDirTest : public ::testing::TestWithParam<UntrustedDir> {};

TEST_P(UntrustedRuntimeDirTest, InstanceHasNoBusAndEveryUseTellsWhy) {
    OtherRuntimeDir dir;
    dir.use("run");
    GetParam().make(dir.path);

    BusInstance* instance = createInstance();
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->ddeInstance, 0u);
    EXPECT_EQ(lastErrorCode(), ErrorCode::RuntimeDir);
    EXPECT_THAT(lastErrorMessage(), HasSubstr(dir.path));
    EXPECT_THAT(lastErrorMessage(), HasSubstr(GetParam().reason));

    auto* service = new ScriptedService(77);
    EXPECT_EQ(instance->addService(service, nullptr), 0);
    delete service;
    EXPECT_EQ(lastErrorCode(), ErrorCode::NotConnected);
    EXPECT_THAT(lastErrorMessage(), HasSubstr(GetParam().reason));

    std::string reply;
    uint32_t type = 0;
    EXPECT_EQ(callOnce(instance, 77, &type, 1, "x", &reply, 8), CallStatus::BusError);
    EXPECT_EQ(lastErrorCode(), ErrorCode::NotConnected);
    EXPECT_THAT(lastErrorMessage(), HasSubstr(dir.path));
    delete instance;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UntrustedRuntimeDirTest,
    ::testing::Values(UntrustedDir{"OpenToOthers",
                                   [](const std::string& path) { mkdir(path.c_str(), 0755); },
                                   "has mode 0755"},
                      UntrustedDir{"AFile",
                                   [](const std::string& path) { std::ofstream(path) << "x"; },
                                   "is not a directory"},
                      UntrustedDir{"ASymlink",
                                   [](const std::string& path) {
                                       mkdir((path + ".real").c_str(), 0700);
                                       symlink((path + ".real").c_str(), path.c_str());
                                   },
                                   "is not a directory"}),
    [](const ::testing::TestParamInfo<UntrustedDir>& info) { return info.param.name; });

// A runtime directory whose path leaves no room for a socket name in a socket address: the
// instance is made, but a service cannot be offered.
TEST(FailureReasonTest, SidThatCannotBeRegisteredIsRefusedWithThePathAndTheLimit) {
    OtherRuntimeDir dir;
    dir.use(std::string(120, 'd'));
    ASSERT_EQ(mkdir(dir.path.c_str(), 0700), 0);

    BusInstance* instance = createInstance();
    ASSERT_NE(instance, nullptr);
    ASSERT_NE(instance->ddeInstance, 0u);
    int destroyed = 0;
    auto* service = new ScriptedService(78, nullptr, 0, nullptr, &destroyed);
    bool accepted = instance->addService(service, nullptr) == 1;
    EXPECT_FALSE(accepted) << "a service that no call reaches was accepted";
    if (accepted) {
        service = nullptr;  // the instance's now
    }
    EXPECT_EQ(instance->findService(78), nullptr);
    EXPECT_EQ(lastErrorCode(), ErrorCode::Register);
    EXPECT_THAT(lastErrorMessage(), HasSubstr("sid 78"));
    EXPECT_THAT(lastErrorMessage(), HasSubstr(dir.path + "/sock/"));
    EXPECT_THAT(lastErrorMessage(), HasSubstr("limit of 107"));
    delete instance;
    if (service != nullptr) {
        EXPECT_EQ(destroyed, 0);  // still the caller's
        delete service;
    }
}

// A registration that cannot be written (as when the file system is out of inodes) refuses the
// service; a service of the sid offered before keeps serving.
TEST(FailureReasonTest, RegistrationThatCannotBeWrittenRefusesTheService) {
    OtherRuntimeDir dir;
    dir.use("run");
    BusInstance* instance = createInstance();
    ASSERT_NE(instance, nullptr);
    auto* first = new ScriptedService(79);
    ASSERT_EQ(instance->addService(first, nullptr), 1);
    // The registrations' folder turns into a file: no registration can be written there, for
    // root neither.
    std::string names = dir.path + "/names";
    ASSERT_EQ(rename(names.c_str(), (names + ".moved").c_str()), 0);
    std::ofstream(names) << "x";

    auto* refused = new ScriptedService(80);
    bool accepted = instance->addService(refused, nullptr) == 1;
    EXPECT_FALSE(accepted) << "a service that no call reaches was accepted";
    EXPECT_EQ(lastErrorCode(), ErrorCode::Register);
    EXPECT_THAT(lastErrorMessage(), HasSubstr("sid 80"));
    EXPECT_THAT(lastErrorMessage(), HasSubstr(dir.path + "/names/"));
    EXPECT_THAT(lastErrorMessage(), HasSubstr("Not a directory"));
    if (!accepted) {
        EXPECT_EQ(instance->findEndpoint(80), nullptr);
        delete refused;
    }

    // Another service of a sid already registered needs no new registration.
    auto* second = new ScriptedService(79);
    EXPECT_EQ(instance->addService(second, nullptr), 1);
    delete instance;
}

}  // namespace
}  // namespace qiro
