// SPDX-License-Identifier: Apache-2.0
#include "nats_servers.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace qiro::testing {
namespace {

// The first URL listed under `key` in a ports file, such as {"nats":["nats://127.0.0.1:4222"]}.
std::string firstUrl(const std::string& ports, const std::string& key) {
    const std::regex pattern("\"" + key + "\":\\[\"([^\"]+)\"");
    std::smatch match;
    // A missing key, or a file not yet written, gives an empty string, which the constructor's
    // polling reads as "not up yet".
    return std::regex_search(ports, match, pattern) ? match[1].str() : "";
}

// Returns the text of the first file ending in .ports in `directory`. Returns empty when there is
// none or the directory cannot be listed; the error code keeps a failed listing from throwing.
std::string readPortsFile(const std::string& directory) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
        if (entry.path().extension() == ".ports") {
            std::ifstream file(entry.path());
            std::stringstream text;
            text << file.rdbuf();
            return text.str();
        }
    return "";
}

}  // namespace

NatsServer::NatsServer(const std::vector<std::string>& extraArguments) {
    // mkdtemp replaces the trailing XXXXXX in place, so `pattern` must be a writable buffer. Each
    // server gets a fresh directory, so its ports file is the only one there.
    std::string pattern = (std::filesystem::temp_directory_path() / "qiro-nats-XXXXXX").string();
    directory_ = mkdtemp(pattern.data());
    // "-p -1" lets the server choose a free client port; the ports file written into directory_ is
    // the only way this class learns which one it chose.
    std::vector<std::string> arguments = {"-a", "127.0.0.1",        "-p",
                                          "-1", "--ports_file_dir", directory_};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    process_ = std::make_unique<ChildProcess>("/usr/sbin/nats-server", arguments);
    // Polls for up to 20 s until the client URL appears or the process has exited. After an early
    // exit or a timeout, clientUrl_ stays empty, and callers check for that.
    eventually(
        [&] {
            const std::string ports = readPortsFile(directory_);
            clientUrl_ = firstUrl(ports, "nats");
            clusterUrl_ = firstUrl(ports, "cluster");
            return !clientUrl_.empty() || !process_->running();
        },
        20000);
}

NatsServer::~NatsServer() {
    // Releases the child process before removing the directory it writes its ports file into.
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::string NatsServer::log() const {
    return process_->errors() + process_->output();
}

void NatsServer::kill() {
    process_->stop(SIGKILL);
}

NatsCluster::NatsCluster() {
    // The route port is "-1" too, so each server's cluster URL is also learned from its ports
    // file.
    const std::vector<std::string> clustered = {"--cluster_name", "qiro-test", "--cluster",
                                                "nats://127.0.0.1:-1"};
    servers_.push_back(std::make_unique<NatsServer>(clustered));
    // Without the first server's cluster URL the others have nothing to route to, so the object
    // keeps one server and up() reports false.
    if (servers_[0]->clusterUrl().empty())
        return;
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> routed = clustered;
        // Both later servers route to the first, so all three join through it.
        routed.insert(routed.end(), {"--routes", servers_[0]->clusterUrl()});
        servers_.push_back(std::make_unique<NatsServer>(routed));
    }
}

bool NatsCluster::up() const {
    if (servers_.size() != 3)
        return false;
    for (const auto& server : servers_)
        if (server->clientUrl().empty())
            return false;
    return true;
}

std::string NatsCluster::urls() const {
    std::string list;
    for (const auto& server : servers_)
        list += (list.empty() ? "" : ",") + server->clientUrl();
    return list;
}

}  // namespace qiro::testing
