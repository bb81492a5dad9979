// SPDX-License-Identifier: Apache-2.0
#include "tcp_to_bus/connection_buffer.h"

#include <algorithm>
#include <new>

namespace qiro {

ConnectionBuffer::~ConnectionBuffer() {
    release();
}

void ConnectionBuffer::prepareFor(uint32_t requestLength, uint32_t capacity) {
    shortOfBudget_ = false;
    const uint32_t need = std::max(requestLength, capacity);
    // Keeps the block while the need lies between half its size and its size: with 1000 bytes, a
    // need of 600 keeps it and a need of 400 replaces it.
    if (need <= size_ && need >= size_ >> 1)
        return;
    replace(need);
    // The full need failed, so a request with a body retries at its own length alone.
    if (size_ == 0 && requestLength != 0 && requestLength < capacity)
        replace(requestLength);
}

void ConnectionBuffer::trimToLimit(uint32_t limit) {
    if (limit != 0 && size_ > limit && limit < size_ >> 1)
        replace(limit);
}

void ConnectionBuffer::replace(uint32_t bytes) {
    delete[] data_;
    data_ = nullptr;
    // The old block's bytes go back to the budget before the new one is taken from it.
    if (budget_ != nullptr && size_ != 0)
        budget_->give(size_);
    size_ = 0;
    // A need above the ceiling fails without touching shortOfBudget_.
    if (bytes == 0 || bytes > ceiling_)
        return;
    if (budget_ != nullptr && !budget_->take(bytes, budgetWaitMs_)) {
        shortOfBudget_ = true;
        return;
    }
    // If this allocation fails, the bytes taken from the budget are given back.
    data_ = new (std::nothrow) uint8_t[bytes];
    if (data_ != nullptr)
        size_ = bytes;
    else if (budget_ != nullptr)
        budget_->give(bytes);
}

}  // namespace qiro
