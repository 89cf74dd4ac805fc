// Messages received in part, kept by descriptor between two calls of the
// receive helper: for the server's slots and for a few connections the
// caller reads itself.  A message that stays incomplete for
// BUSXCHG_RECV_INCOMPLETE_MS (on sys_clock_ms) has expired.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "busxchg.h"

namespace busxchg::notify {

struct Partial {
    int fd;         // 0: unused
    ino_t socket;   // which connection: the caller may close fd and get its number again
    int32_t started_ms;
    size_t got;
    uint8_t msg[BUSXCHG_EVENT_MAX_SIZE];
};

// What is kept for the connection fd now names, or null; a record left by
// an earlier connection with the same number is dropped.
Partial *partial_of(int fd);

// A record for fd's message of got bytes in buf, started now; null when
// every record is taken.
Partial *keep_partial(int fd, const uint8_t *buf, size_t got, int32_t now);

// Drops what is kept for descriptor fd.
void forget_partial(int fd);

// Whether any message is kept at all.
bool any_partial();

// Whether fd's kept message has stayed incomplete past the bound at now.
bool partial_expired(int fd, int32_t now);
bool expired(const Partial &p, int32_t now);

}  // namespace busxchg::notify
