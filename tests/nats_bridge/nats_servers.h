// SPDX-License-Identifier: Apache-2.0
// Real NATS servers for the bridge's tests: each on loopback, on a client port it picks itself
// and reports in its ports file, so tests never race for a port; optionally three of them joined
// in a cluster. Stopped when the object goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace qiro::testing {

class NatsServer {
  public:
    // Starts nats-server with `extraArguments`; `clientUrl()` is empty when it never came up
    // (its log is then in `log()`).
    explicit NatsServer(const std::vector<std::string>& extraArguments = {});
    ~NatsServer();

    const std::string& clientUrl() const { return clientUrl_; }
    const std::string& clusterUrl() const { return clusterUrl_; }
    std::string log() const;
    pid_t pid() const { return process_->pid(); }
    // Ends the server at once (SIGKILL), as a crashed machine would.
    void kill();

  private:
    std::string directory_;
    std::unique_ptr<ChildProcess> process_;
    std::string clientUrl_;
    std::string clusterUrl_;
};

// Three servers routed to each other in one cluster.
class NatsCluster {
  public:
    NatsCluster();
    bool up() const;
    NatsServer& server(size_t index) { return *servers_[index]; }
    // What a client is given to find the cluster: every server's URL, comma-separated.
    std::string urls() const;

  private:
    std::vector<std::unique_ptr<NatsServer>> servers_;
};

// Polls `done` every 20 ms until it holds or `waitMs` passed; its last answer.
template <typename Condition>
bool eventually(Condition done, int waitMs);

}  // namespace qiro::testing

#include <chrono>
#include <thread>

template <typename Condition>
bool qiro::testing::eventually(Condition done, int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
