// SPDX-License-Identifier: Apache-2.0
#include "bus/data_handle_holder.h"

namespace qiro {

// The old handle is released first, ending any access and freeing it, so attaching twice never
// leaks the first handle.
void DataHandleHolder::attach(HDDEDATA newHandle) {
    release();
    handle = newHandle;
}

int DataHandleHolder::unaccess() {
    size = 0;
    if (data == nullptr) {
        return 1;
    }
    // The pointer and size are cleared before DdeUnaccessData, so the holder keeps no pointer into
    // the item once access ends, whatever that call returns.
    data = nullptr;
    return DdeUnaccessData(handle);
}

void DataHandleHolder::release() {
    if (handle == nullptr) {
        return;
    }
    // Access ends before the handle is freed; nulling the handle makes a second release, as from
    // the destructor after an explicit one, do nothing.
    unaccess();
    DdeFreeDataHandle(handle);
    handle = nullptr;
}

}  // namespace qiro
