/*
 * Attaches an existing System V shared memory segment for reading and reports failure as an errno
 * value in the result.
 */
#include "attach.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>

namespace xchgdump {

Segment attach_read_only(int key, size_t size) {
    Segment seg;
    // With no IPC_CREAT, a missing key fails with ENOENT, and a segment smaller than size with
    // EINVAL.
    int id = shmget(static_cast<key_t>(key), size, 0);
    if (id < 0) {
        seg.error = errno;
        return seg;
    }
    void *p = shmat(id, nullptr, SHM_RDONLY);
    // shmat signals failure with -1, not null.
    if (p == reinterpret_cast<void *>(-1)) {
        seg.error = errno;
        return seg;
    }
    seg.addr = p;
    return seg;
}

std::string attach_error_text(int error) {
    switch (error) {
    case ENOENT:
        return "no segment with this key";
    case EINVAL:
        return "the segment with this key has another size";
    default:
        return std::strerror(error);
    }
}

}  // namespace xchgdump
