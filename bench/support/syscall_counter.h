// SPDX-License-Identifier: Apache-2.0
// A count of the system calls that the bus makes, in every process of a benchmark that links
// this counter: the program is linked with its libc wrappers (qiro_count_system_calls in CMake),
// so each call of the listed functions from the bus's code adds one to a counter that all the
// benchmark's processes share (the programs it starts find it through the environment). It counts,
// rather than estimates, without slowing a call down: a timed run reads it. Calls made inside libc
// or the C++ library (a contended mutex's futex) are not seen; the functions wrapped are those the
// transport calls: epoll_wait, epoll_ctl, read, write, readv, writev, recv, send, recvmsg, sendmsg,
// poll, accept4, close, mmap, munmap and sched_yield.
//
// Beside them, in the same shared memory, two more counts of what a call costs: allocations
// (the program's operator new and the wrapped malloc, calloc, realloc and aligned_alloc) and
// mutex locks (the wrapped pthread_mutex_lock and pthread_mutex_trylock: std::mutex and the bus's
// re-entrant locks alike). Allocations made inside the C++ library with its own malloc calls are
// not seen, those it makes through operator new are.
#pragma once

#include <cstdint>

namespace qiro::bench {

// Makes the shared counter for this process, the processes it forks and the programs it starts
// while it lives. False when it cannot be made.
bool shareSystemCallCounter();

// The system calls counted so far by every process sharing the counter; 0 without one.
uint64_t systemCallsCounted();

// The allocations and the mutex locks counted so far by every process sharing the counter.
uint64_t allocationsCounted();
uint64_t mutexLocksCounted();

}  // namespace qiro::bench
