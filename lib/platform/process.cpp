#include "platform/process.h"

#include <unistd.h>

namespace busxchg::platform {

int process_id() { return static_cast<int>(getpid()); }

}  // namespace busxchg::platform
