// The steps every write of xchgsend takes: the check against the live
// table, the attachment as the writing protocol and the paced wait.
#pragma once

#include <cstdint>
#include <string>

#include "busxchg.h"

namespace xchgsend {

// Attaches the system as protocol (protoMemAttach) with the --wait budget;
// false, with the reason on standard error, when it cannot.
bool attach_as(int protocol);

// Checks that every byte of the request is mapped (the message on standard
// error ends with "; nothing written"); with verbose says which entries it
// goes through.
bool check_request(const ProtoExchgTable *table, int src, int64_t offset, int64_t size, bool verbose);

// Sleeps until the monotonic time at; false when a stop signal came first.
bool sleep_until(int64_t at);

}  // namespace xchgsend
