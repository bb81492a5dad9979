// SPDX-License-Identifier: Apache-2.0
// The client's side of a conversation's shared-memory channel made by hand, for tests that play
// a client (or a server) the transport must not trust: the memory, its mapping, the bell pipe the
// server watches, and the connect request that offers them.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/frame_channel.h"
#include "platform/posix/shared_channel.h"

namespace qiro::testing {

// The size and seals of the memory an honest client offers.
constexpr size_t kChannelBytes = (sizeof(platform::ChannelLayout) + 4095) / 4096 * 4096;
constexpr int kChannelSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// A memfd of `bytes` bytes with `seals` added; -1 (and a test failure) when it cannot be made.
int channelMemory(size_t bytes, int seals);

class RawChannel {
  public:
    RawChannel() = default;
    RawChannel(const RawChannel&) = delete;
    RawChannel& operator=(const RawChannel&) = delete;
    ~RawChannel();

    // Makes memory as an honest client does, maps it, and makes the bell pipe (both ends kept).
    bool make();
    // Writes a poke request into the memory, publishes `serial` last, and rings the bell.
    void post(uint32_t serial, platform::ChannelPokeKind kind, uint32_t itemLength,
              uint32_t dataLength, uint32_t bufferId = 0);
    // Whether the server published its answer to `serial` within `timeoutMs`.
    bool answered(uint32_t serial, int timeoutMs) const;
    platform::ChannelLayout& layout() const { return *layout_; }

    int memory = -1;
    int bellRead = -1;  // the end the server is offered
    int bellWrite = -1;

  private:
    platform::ChannelLayout* layout_ = nullptr;
};

// Connects to the only instance in `runtimeDir` and asks for the conversation `name`, with the
// offer flag set when `offer` and `passed` descriptors alongside. Returns the socket (or -1) and
// the server's reply, with the descriptors it passed back in *passedBack.
int connectOffering(const std::string& runtimeDir, const std::string& name, bool offer,
                    const std::vector<int>& passed, platform::FrameHeader* reply,
                    std::vector<int>* passedBack);

// Sends a plain poke of `data` over the socket and checks the answer: acknowledged, under
// `serial`, with every byte inverted (as the test servers answer). Empty when so, else what
// was wrong.
std::string socketPokeIsInverted(int fd, uint32_t serial, const std::string& data);

}  // namespace qiro::testing
