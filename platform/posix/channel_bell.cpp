// SPDX-License-Identifier: Apache-2.0
#include "platform/posix/channel_bell.h"

namespace qiro::platform {

ChannelBell::ChannelBell(ChannelEnd* owner, SharedChannel* channel)
    : owner_(owner), channel_(channel) {
    // Each ring is an edge: the bell is read only now and then (SharedChannel::noteWake).
    setEdgeTriggered();
}

ChannelBell::~ChannelBell() {
    stopExpecting();
}

pollfd ChannelBell::pollRequest() {
    return {channel_->watchFd(), POLLIN, 0};
}

void ChannelBell::onReady(short revents) {
    if (revents != kFoundInMemory) {
        channel_->noteWake();
    }
    owner_->onChannelWork();
}

void ChannelBell::expectWork() {
    expect();
}

void ChannelBell::stopWatching() {
    stopExpecting();
}

}  // namespace qiro::platform
