// SPDX-License-Identifier: Apache-2.0
// String handles and data handles on Windows: heap storage, edited in place by callbacks.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/windows/transport.h"

namespace qiro::platform::win {

namespace {

constexpr size_t kMinimumCapacity = 64;

// Makes room for `needed` bytes by doubling from the current capacity, or from 64 if smaller; once
// capacity passes half of DDE_MAX_DATA_SIZE it jumps straight to `needed`. For example, capacity 0
// and needed 100 go 64 then 128. A borrowed item never grows, because its bytes belong to the
// caller. If realloc fails, the item keeps its old block and sizes.
bool reserve(DataItem& item, size_t needed) {
    if (needed <= item.capacity) {
        return true;
    }
    if (item.borrowed) {
        return false;
    }
    size_t capacity = item.capacity < kMinimumCapacity ? kMinimumCapacity : item.capacity;
    while (capacity < needed) {
        capacity = capacity > DDE_MAX_DATA_SIZE / 2 ? needed : capacity * 2;
    }
    // realloc of a null pointer allocates, so an item's first growth needs no separate case.
    auto* bytes = static_cast<uint8_t*>(std::realloc(item.bytes, capacity));
    if (bytes == nullptr) {
        return false;
    }
    item.bytes = bytes;
    item.capacity = capacity;
    return true;
}

}  // namespace

StringHandle* stringOf(HSZ handle) {
    auto* string = reinterpret_cast<StringHandle*>(handle);
    // Handles are plain pointers; only a non-null one whose magic field equals kStringMagic is
    // accepted.
    return string != nullptr && string->magic == kStringMagic ? string : nullptr;
}

DataItem* dataOf(HDDEDATA handle) {
    auto* item = reinterpret_cast<DataItem*>(handle);
    return item != nullptr && item->magic == kDataMagic ? item : nullptr;
}

// Wraps the caller's bytes without copying them. Size, filled and capacity all equal `size`, so
// reserve refuses any growth and freeItem leaves the bytes alone. Returns null if the allocation
// fails.
DataItem* makeBorrowedItem(uint8_t* bytes, DWORD size, UINT format) {
    return new (std::nothrow) DataItem{kDataMagic, bytes, size, size, size, format, true, 0};
}

void freeItem(DataItem* item) {
    if (!item->borrowed) {
        std::free(item->bytes);
    }
    // The magic is cleared before delete, as string handles are.
    item->magic = 0;
    delete item;
}

void setError(Instance& instance, UINT error) {
    instance.lastError = error;
}

}  // namespace qiro::platform::win

using namespace qiro::platform::win;

// The code-page argument is ignored. An unknown instance gives null without an error code, since
// there is no instance to record one on. A null text, or one longer than kMaxNameLength, sets
// DMLERR_INVALIDPARAMETER.
HSZ DdeCreateStringHandleA(DWORD instanceId, const char* text, int) {
    std::shared_ptr<Instance> instance = findInstance(instanceId);
    if (instance == nullptr) {
        return nullptr;
    }
    if (text == nullptr || std::strlen(text) > kMaxNameLength) {
        setError(*instance, DMLERR_INVALIDPARAMETER);
        return nullptr;
    }
    try {
        // The unique_ptr deletes the handle if push_back throws; after release, the instance's
        // list owns it, and closeInstance deletes whatever is left.
        auto handle = std::make_unique<StringHandle>(StringHandle{kStringMagic, instanceId, text});
        instance->strings.push_back(handle.get());
        return reinterpret_cast<HSZ>(handle.release());
    } catch (...) {
        setError(*instance, DMLERR_MEMORY_ERROR);
        return nullptr;
    }
}

// Frees only a handle listed by this same instance; a handle from another instance gives FALSE.
BOOL DdeFreeStringHandle(DWORD instanceId, HSZ handle) {
    std::shared_ptr<Instance> instance = findInstance(instanceId);
    StringHandle* string = stringOf(handle);
    if (instance == nullptr || string == nullptr) {
        return FALSE;
    }
    auto& strings = instance->strings;
    for (auto it = strings.begin(); it != strings.end(); ++it) {
        if (*it == string) {
            // The last one takes the freed one's place: freeing costs the same however many.
            *it = strings.back();
            strings.pop_back();
            string->magic = 0;
            delete string;
            return TRUE;
        }
    }
    return FALSE;
}

// The item-name handle and the command argument are ignored. A null source gives `size` zero
// bytes. With size 0, reserve allocates nothing and the bytes pointer stays null.
HDDEDATA DdeCreateDataHandle(DWORD instanceId, const BYTE* source, DWORD size, DWORD offset, HSZ,
                             UINT format, UINT) {
    std::shared_ptr<Instance> instance = findInstance(instanceId);
    if (instance == nullptr) {
        return nullptr;
    }
    auto* item = new (std::nothrow) DataItem{kDataMagic, nullptr, 0, 0, 0, format, false, 0};
    if (size > DDE_MAX_DATA_SIZE || item == nullptr || !reserve(*item, size)) {
        if (item != nullptr) {
            // The item is never published, so it is released here on any failure.
            freeItem(item);
        }
        setError(*instance, DMLERR_MEMORY_ERROR);
        return nullptr;
    }
    if (source != nullptr && size > 0) {
        std::memcpy(item->bytes, source + offset, size);
    } else if (size > 0) {
        std::memset(item->bytes, 0, size);
    }
    item->size = size;
    item->filled = size;
    return reinterpret_cast<HDDEDATA>(item);
}

// Writes `size` bytes at `offset`, growing the buffer. `end` is computed in 64 bits so that offset
// plus size cannot wrap. For example, with filled 10, offset 16 and size 4, bytes 10 to 15 are
// zeroed, 16 to 19 are copied, and filled and size become 20.
HDDEDATA DdeAddData(HDDEDATA data, const BYTE* source, DWORD size, DWORD offset) {
    DataItem* item = dataOf(data);
    uint64_t end = uint64_t(offset) + size;
    if (item == nullptr || item->borrowed || end > DDE_MAX_DATA_SIZE ||
        (source == nullptr && size > 0) || !reserve(*item, size_t(end))) {
        return nullptr;
    }
    // Bytes skipped over become content: zero where they were room or beyond the end.
    if (offset > item->filled) {
        std::memset(item->bytes + item->filled, 0, offset - item->filled);
    }
    if (size > 0) {
        std::memcpy(item->bytes + offset, source, size);
    }
    item->filled = std::max(item->filled, DWORD(end));
    item->size = std::max(item->size, DWORD(end));
    return data;
}

// Extends size without touching filled, and never shrinks. For example, with size 20, a call
// asking for 50 zeroes bytes 20 to 49 and sets size to 50, while filled stays 20.
HDDEDATA DdeAddRoom(HDDEDATA data, DWORD size) {
    DataItem* item = dataOf(data);
    if (item == nullptr || item->borrowed || size > DDE_MAX_DATA_SIZE) {
        return nullptr;
    }
    if (size > item->size) {
        if (!reserve(*item, size)) {
            return nullptr;
        }
        // The pipe carries the whole item, room included: zeros, so that no earlier content of
        // this process's heap reaches the server.
        std::memset(item->bytes + item->size, 0, size - item->size);
        item->size = size;
    }
    return data;
}

BOOL DdeEmptyData(HDDEDATA data) {
    DataItem* item = dataOf(data);
    if (item == nullptr || item->borrowed) {
        return FALSE;
    }
    // Capacity and the buffer are kept, so refilling reuses them.
    item->size = 0;
    item->filled = 0;
    return TRUE;
}

// Also works on borrowed items: a poke callback uses it to set how much of the buffer goes back as
// the answer. The length may be anything up to size.
BOOL DdeSetAnswerLength(HDDEDATA data, DWORD length) {
    DataItem* item = dataOf(data);
    if (item == nullptr || length > item->size) {
        return FALSE;
    }
    item->filled = length;
    return TRUE;
}

// A null destination asks for the bytes available from offset. Otherwise it copies min(size,
// available); with item size 20, offset 5 and a 100-byte buffer, that is 15. An offset at or past
// the end gives 0.
DWORD DdeGetData(HDDEDATA data, BYTE* destination, DWORD size, DWORD offset) {
    DataItem* item = dataOf(data);
    if (item == nullptr || offset >= item->size) {
        return 0;
    }
    DWORD available = item->size - offset;
    if (destination == nullptr) {
        return available;
    }
    DWORD count = size < available ? size : available;
    if (count > 0) {
        std::memcpy(destination, item->bytes + offset, count);
    }
    return count;
}

BYTE* DdeAccessData(HDDEDATA data, DWORD* size) {
    DataItem* item = dataOf(data);
    if (item == nullptr) {
        return nullptr;
    }
    ++item->accessCount;
    if (size != nullptr) {
        *size = item->size;
    }
    // An item that never allocated still yields a non-null pointer, reported with size 0.
    static BYTE empty;
    return item->bytes != nullptr ? item->bytes : &empty;
}

BOOL DdeUnaccessData(HDDEDATA data) {
    DataItem* item = dataOf(data);
    if (item == nullptr || item->accessCount == 0) {
        return FALSE;
    }
    --item->accessCount;
    return TRUE;
}

BOOL DdeFreeDataHandle(HDDEDATA data) {
    DataItem* item = dataOf(data);
    // Borrowed items are freed by the poke dispatch that made them.
    if (item == nullptr || item->borrowed) {
        return FALSE;
    }
    freeItem(item);
    return TRUE;
}
