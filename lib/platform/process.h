// The calling process: its id, for the messages that name it.
#pragma once

namespace busxchg::platform {

int process_id();

}  // namespace busxchg::platform
