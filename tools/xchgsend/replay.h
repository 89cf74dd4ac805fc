// The replay of an xchgdump --watch log into a running system.
#pragma once

#include "busxchg.h"

namespace xchgsend {

// The most a replay copies of an input it cannot read twice (a pipe,
// standard input): a log of a day's watch fits, an endless pipe stops the
// replay instead of filling the disk.
constexpr unsigned long long kMaxReplayCopy = 64ull << 20;

// Plays the log at path ("-": standard input), each change as the protocol
// whose entry maps its bytes (only protocol only_src when that is 0 or
// more).  The exit status: 0, 1 for a log that cannot be played, 2 for an
// input or a system that cannot be read.  catch_stop_signals first: a stop
// ends the replay at any time, also while a pipe is read.
int replay(const ProtoExchgTable *table, int protocols, const char *path, int only_src, bool verbose);

}  // namespace xchgsend
