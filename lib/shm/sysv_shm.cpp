/*
 * Wraps shmget and shmat so that callers see either a usable address or null. Creating and
 * attaching are separate steps, and errno carries the cause of a failure between them and out to
 * the caller.
 */
#include "shm/sysv_shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace busxchg {

void shm_create(int key, int size) {
    // IPC_EXCL makes an existing segment fail with EEXIST, which shareMemCreate accepts. Nothing
    // may run between the two calls, since it reads errno.
    if (shmget(key, static_cast<size_t>(size), IPC_CREAT | IPC_EXCL | 0666) < 0) shareMemCreate();
}

int shareMemCreate() {
    int err = errno;
    if (err == EEXIST) return 0;
    std::printf("%s(%d) ERROR: %s\n", "shareMemCreate", 98, std::strerror(err));
    return -1;
}

void *shareMemGet(int key, int size) {
    // A failure keeps the errno of the failing call for the caller.
    int id = shmget(key, static_cast<size_t>(size), 0666);
    if (id < 0) {
        // Saved first because printf may overwrite errno.
        const int err = errno;
        std::printf("%s(%d) ERROR: %s\n", "shareMemGet", 155, std::strerror(err));
        errno = err;
        return nullptr;
    }
    void *addr = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not as null.
    if (addr == reinterpret_cast<void *>(-1)) {
        const int err = errno;
        std::printf("%s(%d) ERROR: %s\n", "shareMemGet", 164, std::strerror(err));
        errno = err;
        return nullptr;
    }
    return addr;
}

void *shm_attach_quiet(int key, int size) {
    int id = shmget(key, static_cast<size_t>(size), 0666);
    if (id < 0) return nullptr;
    void *addr = shmat(id, nullptr, 0);
    return addr == reinterpret_cast<void *>(-1) ? nullptr : addr;
}

}  // namespace busxchg
