// This program's own definitions of the functions that the library lets a
// test program replace: the pause between connection attempts, how long an
// attempt waits for a full backlog, and the allocation of an update queue
// node.  Each does what the library's does until a test sets its hook;
// reset() puts the library's behaviour back.
#pragma once

#include <cstddef>

namespace bxtest::seams {

extern void (*pause)(long us);
extern long wait_us;
extern void *(*alloc)(size_t size);

void reset();

}  // namespace bxtest::seams
