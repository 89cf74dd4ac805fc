// Thin layer over System V shared memory: create, look up and attach.
#pragma once

namespace busxchg {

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
