// SPDX-License-Identifier: Apache-2.0
// The raw floor of dtcpqiro's throughput: a TCP server in a process of its own that answers each
// request frame with a reply frame carrying the body back, a thread per connection, as dtcpqiro
// serves, but with no bus behind it.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace qiro::bench {

class RawEchoServer {
  public:
    // Listens on 127.0.0.1 and forks the serving process. Make it before the benchmark starts
    // threads of its own.
    RawEchoServer();
    // Kills the serving process.
    ~RawEchoServer();
    RawEchoServer(const RawEchoServer&) = delete;
    RawEchoServer& operator=(const RawEchoServer&) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace qiro::bench
