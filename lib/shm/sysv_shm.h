// Thin layer over System V shared memory: create, look up and attach.
#pragma once

namespace busxchg {

// Creates a segment with create-and-exclusive flags and mode 0666; on
// failure reports through shareMemCreate.  An existing segment is fine.
void shm_create(int key, int size);

// Called right after a creating request failed: 0 for EEXIST (silent),
// otherwise prints the system's error text and gives -1.
int shareMemCreate();

// Looks up (mode 0666) and attaches a segment read-write; null with a
// message on failure.
void *shareMemGet(int key, int size);

// Looks up (mode 0666) and attaches a segment read-write without a
// message; null with errno from the failed call.
void *shm_attach_quiet(int key, int size);

}  // namespace busxchg
