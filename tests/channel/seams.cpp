// The pause between connection attempts: none, so a destination that is
// down costs the writer its 200 attempts at once instead of ten seconds;
// and how long an attempt waits for room (1 ms, unless a test asks for the
// library's own 50 ms).
#include "channel_fixture.h"
#include "writer/connect_policy.h"

namespace bxchan {

long attempt_wait_us = 1000;

}  // namespace bxchan

namespace busxchg::notify {

void attempt_pause(long) {}
long attempt_wait_us() { return bxchan::attempt_wait_us; }

}  // namespace busxchg::notify
