// What the socket server needs of the receive helper: partly received
// messages are kept per connection between calls, and a connection whose
// message stays incomplete past BUSXCHG_RECV_INCOMPLETE_MS is closed even
// when it sends nothing more (so it is never offered to on_readable again).
#pragma once

namespace busxchg::notify {

// Drops what is kept for descriptor fd: a new connection got its number.
void forget_partial(int fd);

// Closes every connection of intercom_pool whose message has stayed
// incomplete for BUSXCHG_RECV_INCOMPLETE_MS or more, freeing its slot.
// Reads the clock only when a partial message is kept.
void expire_partials();

}  // namespace busxchg::notify
