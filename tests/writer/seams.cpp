/*
 * Routes three functions the library calls through hook variables read at each call, so a test's
 * assignment takes effect at once and lasts until reset().
 */
#include "seams.h"

#include <cstdlib>

#include "writer/connect_policy.h"
#include "writer/update_queue.h"
#include "platform/sock.h"

namespace bxtest::seams {

void (*pause)(long us) = busxchg::sock::sleep_us;
long wait_us = 50000;
void *(*alloc)(size_t size) = std::malloc;

// These values repeat the initialisers above, so change both together.
void reset() {
    pause = busxchg::sock::sleep_us;
    wait_us = 50000;
    alloc = std::malloc;
}

}  // namespace bxtest::seams

namespace busxchg::notify {

void attempt_pause(long us) { bxtest::seams::pause(us); }
long attempt_wait_us() { return bxtest::seams::wait_us; }
void *allocate_queue_node(size_t size) { return bxtest::seams::alloc(size); }

}  // namespace busxchg::notify
