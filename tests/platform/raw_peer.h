// SPDX-License-Identifier: Apache-2.0
// A local peer made by hand: a raw Unix socket that speaks the transport's frames, for tests
// that play a client the transport must not trust.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/frame_channel.h"

namespace qiro::testing {

// A blocking stream socket connected to `path`, or -1.
int connectTo(const std::string& path);

// The socket of the only instance in the runtime directory.
std::string onlySocket(const std::string& runtimeDir);

// Sends one frame announcing `announced` payload bytes and carrying `payload` (which may be
// shorter, to cut the frame off), with `passedFd` passed alongside when not -1.
void sendFrame(int fd, platform::FrameKind kind, uint32_t serial, uint32_t arg,
               const std::string& payload, uint32_t announced, int passedFd = -1);

// Sends one whole frame with `passed` descriptors alongside (none, or up to two).
void sendFrameWithDescriptors(int fd, platform::FrameKind kind, uint32_t serial, uint32_t arg,
                              const std::string& payload, const std::vector<int>& passed);

// Receives one whole frame within `timeoutMs`; false when none came whole in that time. The
// descriptors passed with it land in *passed, the caller's to close.
bool receiveFrame(int fd, int timeoutMs, platform::FrameHeader* header, std::string* payload,
                  std::vector<int>* passed);

// The payload of a connect request for `name` as service and topic.
std::string connectPayload(const std::string& name);

// Connects to the only instance and completes the connect request for `name`; -1 on failure.
int connectedPeer(const std::string& runtimeDir, const std::string& name);

// Whether the server closed `fd` (end of file) within `timeoutMs`, reading and dropping
// whatever comes before.
bool closedByServer(int fd, int timeoutMs);

}  // namespace qiro::testing
