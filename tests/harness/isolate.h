// Private IPC and mount namespaces with a tmpfs on /var/tmp, so that a
// process never works on the machine's live segment keys or socket files.
// Shared by the tests, the benchmarks and the fuzzers; needs no test
// framework.
#pragma once

#include <string>

namespace bxtest {

// Enters the namespaces (with a user namespace when plain unshare is not
// allowed).  Returns an empty string on success, else why it failed.
std::string isolate();

}  // namespace bxtest
