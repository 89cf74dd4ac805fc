// Thin layer over System V shared memory: create, look up and attach.
#pragma once

#include <sys/ipc.h>

namespace busxchg {

// The permission bits of a segment's status (shmctl IPC_STAT), and setting
// them for IPC_SET.  qemu-user 7.2 passes the 32-bit mode of s390x as a
// 16-bit field: the bits arrive in the upper half and are taken from there.
// A kernel never sets that half and masks it on IPC_SET, so both halves
// are read and written, which is right under either.
inline unsigned perm_bits(const ipc_perm &perm) {
    const unsigned mode = perm.mode;
    return (mode | mode >> 16) & 0777;
}

inline void set_perm_bits(ipc_perm &perm, unsigned bits) {
    bits &= 0777;
    perm.mode = static_cast<decltype(perm.mode)>(bits | bits << 16);
}

// Creates a segment of size bytes under key with create-and-exclusive flags
// and mode 0666.  An existing segment is fine (silent); any other failure
// prints the system's error text as shareMemCreate.
void create_segment(int key, int size);

// Looks up (mode 0666) and attaches the segment under key read-write; null
// on failure, with a message as shareMemGet and errno from the failed call.
void *find_segment(int key, int size);

// find_segment without a message; null with errno from the failed call.
void *find_segment_quiet(int key, int size);

// Detaches a segment that find_segment or find_segment_quiet attached.
void detach_segment(void *addr);

}  // namespace busxchg
