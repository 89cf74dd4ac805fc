// busxchg_set_channel and the BUSXCHG_CHANNEL environment variable.
#include "owner/channel.h"

#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/messages.h"
#include "busxchg.h"

namespace busxchg::notify {

int channel_mode = BUSXCHG_CHANNEL_PER_MESSAGE;

// intercom_svr_init calls this, so a non-empty variable overrides an earlier busxchg_set_channel,
// while an unset or empty one keeps that choice. Matching is exact: "Persistent" counts as unknown
// and selects per-message.
void channel_mode_from_env() {
    const char *v = std::getenv("BUSXCHG_CHANNEL");
    if (v == nullptr || *v == '\0') return;
    if (std::strcmp(v, "persistent") == 0) {
        channel_mode = BUSXCHG_CHANNEL_PERSISTENT;
    } else if (std::strcmp(v, "shared-memory") == 0) {
        channel_mode = BUSXCHG_CHANNEL_SHARED_MEMORY;
    } else if (std::strcmp(v, "per-message") == 0) {
        channel_mode = BUSXCHG_CHANNEL_PER_MESSAGE;
    } else {
        msg::channel_unknown(v);
        channel_mode = BUSXCHG_CHANNEL_PER_MESSAGE;
    }
}

}  // namespace busxchg::notify

// An unknown value fails with EINVAL and leaves the current mode in place. The change takes effect
// when intercom_svr_init next reads the mode.
extern "C" BUSXCHG_API int busxchg_set_channel(int channel) {
    if (channel != BUSXCHG_CHANNEL_PER_MESSAGE && channel != BUSXCHG_CHANNEL_PERSISTENT &&
        channel != BUSXCHG_CHANNEL_SHARED_MEMORY)
        return busxchg::fail_with(EINVAL);
    busxchg::notify::channel_mode = channel;
    return 0;
}
