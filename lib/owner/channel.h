// The channel this process's server offers: per message (the default) or
// persistent as well.  Process-local; read by intercom_svr_init.
#pragma once

namespace busxchg::notify {

// BUSXCHG_CHANNEL_PER_MESSAGE, _PERSISTENT or _SHARED_MEMORY.
extern int channel_mode;

// Applies BUSXCHG_CHANNEL from the environment when it is set (and not
// empty): "persistent", "shared-memory" or "per-message"; any other value gets one line on
// standard error and the per-message channel.
void channel_mode_from_env();

}  // namespace busxchg::notify
