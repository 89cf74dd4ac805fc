/*
 * Creates, attaches and detaches System V segments by key; the find functions look up without
 * IPC_CREAT, so create_segment must have run first in some process.
 */
#include "platform/sysv_shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>

#include "base/messages.h"

namespace busxchg {

void create_segment(int key, int size) {
    if (shmget(key, static_cast<size_t>(size), IPC_CREAT | IPC_EXCL | 0666) >= 0) return;
    // The size of an existing segment is not compared here; a later lookup asking for more than it
    // holds fails.
    if (errno != EEXIST) msg::system_error(msg::kSegmentCreateFailed, errno);
}

void *find_segment(int key, int size) {
    // The messages keep the errno of the failing call for the caller.
    int id = shmget(key, static_cast<size_t>(size), 0666);
    if (id < 0) {
        msg::system_error(msg::kSegmentLookupFailed, errno);
        return nullptr;
    }
    void *addr = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not null, so it is translated for the callers.
    if (addr == reinterpret_cast<void *>(-1)) {
        msg::system_error(msg::kSegmentAttachFailed, errno);
        return nullptr;
    }
    return addr;
}

void *find_segment_quiet(int key, int size) {
    int id = shmget(key, static_cast<size_t>(size), 0666);
    if (id < 0) return nullptr;
    void *addr = shmat(id, nullptr, 0);
    return addr == reinterpret_cast<void *>(-1) ? nullptr : addr;
}

void detach_segment(void *addr) { shmdt(addr); }

}  // namespace busxchg
