// The pause between connection attempts: none, so a destination that is
// down costs the writer its 200 attempts at once instead of ten seconds.
#include "writer/connect_policy.h"

namespace busxchg::notify {

void attempt_pause(long) {}
long attempt_wait_us() { return 1000; }

}  // namespace busxchg::notify
