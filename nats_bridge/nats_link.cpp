// SPDX-License-Identifier: Apache-2.0
#include "nats_bridge/nats_link.h"

#include <fstream>
#include <vector>

#include "gateway/gateway_log.h"

namespace qiro::nats {
namespace {

void onDisconnected(natsConnection*, void*) {
    logLine(LogPriority::Warning, "disconnected from the NATS server; reconnecting");
}

void onReconnected(natsConnection* connection, void*) {
    char url[256] = "";
    natsConnection_GetConnectedUrl(connection, url, sizeof url);
    logLine(LogPriority::Notice, "reconnected to %s", url);
}

void onClosed(natsConnection*, void*) {
    logLine(LogPriority::Info, "connection to NATS closed");
}

void onAsyncError(natsConnection*, natsSubscription*, natsStatus status, void*) {
    logLine(LogPriority::Error, "NATS: %s", natsStatus_GetText(status));
}

// The user name and password of a --user-file: its first two lines. False when the file cannot
// be read or has no user name.
bool readUserFile(const std::string& path, std::string& user, std::string& password,
                  std::string& error) {
    std::ifstream file(path);
    if (!file || !std::getline(file, user) || user.empty()) {
        error = path + ": cannot read a user name from its first line";
        return false;
    }
    std::getline(file, password);
    return true;
}

// Applies the settings to `options`; the first failure ends it with `error` set.
bool configure(natsOptions* options, const BridgeSettings& settings, std::string& error) {
    std::vector<const char*> servers;
    for (const std::string& server : settings.servers)
        servers.push_back(server.c_str());
    natsStatus status = natsOptions_SetServers(options, servers.data(), int(servers.size()));
    if (status != NATS_OK) {
        error = natsError("--server", status);
        return false;
    }
    natsOptions_SetName(options, settings.connectionName.c_str());
    // Keep reconnecting for as long as the bridge runs: a cluster that comes back is used again.
    natsOptions_SetMaxReconnect(options, -1);
    natsOptions_SetReconnectWait(options, 250);
    natsOptions_SetTimeout(options, 5000);
    natsOptions_SetDisconnectedCB(options, onDisconnected, nullptr);
    natsOptions_SetReconnectedCB(options, onReconnected, nullptr);
    natsOptions_SetClosedCB(options, onClosed, nullptr);
    natsOptions_SetErrorHandler(options, onAsyncError, nullptr);
    // A reply goes out at once instead of waiting for the library's flusher, which gathers
    // writes for about a millisecond: each exported call's caller is waiting for it.
    natsOptions_SetSendAsap(options, true);
    // The exported sids' subscriptions share the library's delivery threads.
    natsOptions_UseGlobalMessageDelivery(options, true);
    // Requests that cannot be sent during a reconnect fail at once instead of waiting out their
    // time limit in a buffer.
    natsOptions_SetFailRequestsOnDisconnect(options, true);

    if (!settings.tlsCa.empty() || !settings.tlsCert.empty()) {
        natsOptions_SetSecure(options, true);
        if (!settings.tlsCa.empty() && (status = natsOptions_LoadCATrustedCertificates(
                                            options, settings.tlsCa.c_str())) != NATS_OK) {
            error = natsError(("--tls-ca " + settings.tlsCa).c_str(), status);
            return false;
        }
        if (!settings.tlsCert.empty() &&
            (status = natsOptions_LoadCertificatesChain(options, settings.tlsCert.c_str(),
                                                        settings.tlsKey.c_str())) != NATS_OK) {
            error = natsError(
                ("--tls-cert " + settings.tlsCert + " / --tls-key " + settings.tlsKey).c_str(),
                status);
            return false;
        }
    }
    if (!settings.credsFile.empty()) {
        // The client library reads the file only as it connects; one it cannot read is named
        // here, as an unusable file rather than an unreachable server.
        if (!std::ifstream(settings.credsFile)) {
            error = "--creds " + settings.credsFile + ": cannot read it";
            return false;
        }
        if ((status = natsOptions_SetUserCredentialsFromFiles(options, settings.credsFile.c_str(),
                                                              nullptr)) != NATS_OK) {
            error = natsError(("--creds " + settings.credsFile).c_str(), status);
            return false;
        }
    }
    if (!settings.userFile.empty()) {
        std::string user, password;
        if (!readUserFile(settings.userFile, user, password, error))
            return false;
        natsOptions_SetUserInfo(options, user.c_str(), password.c_str());
    }
    return true;
}

// Whether the client library's last error detail names `path`: the failure was in that file.
bool lastErrorNames(const std::string& path) {
    natsStatus lastStatus = NATS_OK;
    const char* detail = nats_GetLastError(&lastStatus);
    return detail != nullptr && std::string(detail).find("'" + path + "'") != std::string::npos;
}

}  // namespace

std::string natsError(const char* what, natsStatus status) {
    std::string text = std::string(what) + ": " + natsStatus_GetText(status);
    natsStatus lastStatus = NATS_OK;
    const char* detail = nats_GetLastError(&lastStatus);
    if (detail != nullptr && *detail != '\0')
        text += std::string(" (") + detail + ")";
    return text;
}

NatsLink::~NatsLink() {
    if (connection_ != nullptr)
        natsConnection_Destroy(connection_);
    if (options_ != nullptr)
        natsOptions_Destroy(options_);
}

NatsLink::Result NatsLink::connect(const BridgeSettings& settings, std::string& error) {
    natsStatus status = natsOptions_Create(&options_);
    if (status != NATS_OK) {
        error = natsError("cannot set up the NATS client", status);
        return Result::Unreachable;
    }
    if (!configure(options_, settings, error))
        return Result::Unusable;
    status = natsConnection_Connect(&connection_, options_);
    if (status != NATS_OK && !settings.credsFile.empty() && lastErrorNames(settings.credsFile)) {
        // The credentials file was read as the connection began, and found without a user
        // JWT or seed.
        error = natsError(("--creds " + settings.credsFile).c_str(), status);
        connection_ = nullptr;
        return Result::Unusable;
    }
    if (status != NATS_OK) {
        std::string list;
        for (const std::string& server : settings.servers)
            list += (list.empty() ? "" : ", ") + server;
        error = natsError(("cannot connect to " + list).c_str(), status);
        connection_ = nullptr;
        return Result::Unreachable;
    }
    return Result::Connected;
}

int64_t NatsLink::maxPayload() const {
    return natsConnection_GetMaxPayload(connection_);
}

}  // namespace qiro::nats
