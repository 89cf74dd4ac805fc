// Reading ahead on the persistent connections in the server's slots: one
// recv takes everything that is waiting (up to the slot's buffer), and the
// whole messages in it are handed on one per call of the receive helper
// before the connection is asked again.  The per-message road never reads
// past its one message and has none.
#pragma once

#include <cstdint>

#include "owner/slots.h"

namespace busxchg::notify {

// The buffer of the persistent connection fd, when a slot holds it as one;
// null for any other descriptor.
ReadAhead *read_ahead_of(int fd);

// Whether slot i's persistent connection has a whole message (or a
// malformed one, to be closed) in its buffer, not handed on yet.
bool holds_message(int i);

// Whether slot i's buffer has kept an incomplete message since before the
// bound at now (sys_clock_ms).
bool read_ahead_expired(int i, int32_t now);

}  // namespace busxchg::notify
