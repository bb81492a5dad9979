// SPDX-License-Identifier: Apache-2.0
#include "fake_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "support/loopback.h"

namespace qiro::testing {
namespace {

// Waits for the connection to become readable or the fake to stop.
bool waitReadable(int fd, const std::atomic<bool>& stopping) {
    // Polls in 50 ms slices so the loop can see `stopping` between waits; a closed peer also makes
    // poll return, so the caller's next read fails and ends the connection.
    pollfd entry{fd, POLLIN, 0};
    while (!stopping.load()) {
        if (poll(&entry, 1, 50) > 0)
            return true;
    }
    return false;
}

}  // namespace

FakeGateway::FakeGateway(uint16_t port, Script script, bool concurrent)
    : script_(std::move(script)), concurrent_(concurrent) {
    // The backlog of 5 holds clients that connect while a connection is being served, because
    // serving is serial unless `concurrent`.
    listener_ = listenOn(port, 5);
    if (listener_ < 0)
        throw std::runtime_error("the fake gateway cannot listen on port " + std::to_string(port) +
                                 ": " + std::strerror(errno));
    // The thread starts last, after `listener_` is valid, because serve() reads it; a failed
    // listen throws before any thread exists, so the destructor has nothing to join.
    thread_ = std::thread([this] { serve(); });
}

FakeGateway::~FakeGateway() {
    stopping_ = true;
    // The serve thread is joined before the connection threads, so no new entry can be pushed into
    // `connectionThreads_` while it is being walked.
    thread_.join();
    for (std::thread& thread : connectionThreads_)
        thread.join();
    ::close(listener_);
}

uint16_t FakeGateway::port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

std::vector<Request> FakeGateway::requests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

void FakeGateway::serve() {
    while (waitReadable(listener_, stopping_)) {
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0)
            continue;
        // Counted when accepted, before any request is read, so a connection dropped without a
        // request still counts.
        ++accepted_;
        if (concurrent_) {
            // The loop goes straight back to accept while this connection is served; the fake's
            // destructor joins the thread.
            connectionThreads_.emplace_back([this, connection] {
                serveConnection(connection);
                ::close(connection);
            });
            continue;
        }
        serveConnection(connection);
        ::close(connection);
    }
}

void FakeGateway::serveConnection(int connection) {
    while (waitReadable(connection, stopping_)) {
        Request request{};
        if (!receiveExactly(connection, &request.header, sizeof request.header))
            return;
        // In a request the header's lengthOrStatus is the body length: a 3-byte body arrives with
        // lengthOrStatus 3.
        request.body.resize(request.header.lengthOrStatus);
        if (!receiveExactly(connection, request.body.data(), request.body.size()))
            return;
        {
            std::lock_guard guard(lock_);
            // Recorded before the script runs, so a request answered by a close or a hang still
            // shows in requests().
            requests_.push_back(request);
        }
        const Answer answer = script_(request);
        if (answer.hang) {
            // Until the client gives up and closes its side.
            waitReadable(connection, stopping_);
            return;
        }
        // Checking `stopping_` at each byte keeps the destructor from waiting out the whole
        // trickle: 30 bytes at 180 ms would otherwise hold it for over 5 s.
        if (answer.trickleMs > 0) {
            for (const uint8_t byte : answer.bytes) {
                if (stopping_ || send(connection, &byte, 1, MSG_NOSIGNAL) < 0)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(answer.trickleMs));
            }
        } else if (!answer.bytes.empty() &&
                   send(connection, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL) < 0) {
            return;
        }
        if (answer.close)
            return;
    }
}

std::vector<uint8_t> replyFrame(const MessageHeader& request, uint32_t status,
                                const std::vector<uint8_t>& body, uint32_t type) {
    // The sid and code are copied from `request`, and the type is kept unless `type` is nonzero:
    // replyFrame(h, 7, {}, 99) gives status 7, type 99 and length 0.
    const MessageHeader reply{kReplyMagic,  request.sid, type == 0 ? request.type : type,
                              request.code, status,      uint32_t(body.size())};
    return frameBytes(reply, body);
}

}  // namespace qiro::testing
