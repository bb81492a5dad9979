// SPDX-License-Identifier: Apache-2.0
// The part of a conversation's channel that the thread's wait watches: the bell the peer rings,
// and the shared memory itself while the thread spins before sleeping.
#pragma once

#include <memory>

#include "platform/posix/shared_channel.h"
#include "platform/posix/thread_state.h"

namespace qiro::platform {

// The end of a conversation that owns a channel: told when the peer's work may be there.
class ChannelEnd {
  public:
    // The bell rang, or the memory shows work: look at the channel.
    virtual void onChannelWork() = 0;
    // Whether the memory shows work this end has not taken yet (a look without side effects).
    virtual bool channelWorkWaiting() const = 0;

  protected:
    ~ChannelEnd() = default;
};

class ChannelBell : public Pollable {
  public:
    ChannelBell(ChannelEnd* owner, SharedChannel* channel);
    ~ChannelBell() override;
    pollfd pollRequest() override;
    void onReady(short revents) override;
    bool workInMemory() const override { return owner_->channelWorkWaiting(); }
    int peerCpu() const override { return channel_->peerCpu(); }
    void announceSpinning(bool spinning) override { channel_->announceSpinning(spinning); }

    // Asks the thread to watch this channel's memory before its next sleep, and to spin on it
    // when that may pay. Dropped again when the thread sleeps.
    void expectWork();
    // Takes the channel out of that watch at once, for a channel being closed.
    void stopWatching();

  private:
    ChannelEnd* owner_;
    SharedChannel* channel_;
};

}  // namespace qiro::platform
