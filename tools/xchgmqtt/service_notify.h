// The service manager's notification socket (NOTIFY_SOCKET): READY=1,
// WATCHDOG=1, STOPPING=1 and STATUS= lines as datagrams.  Without
// NOTIFY_SOCKET every call does nothing.
#pragma once

#include <cstdint>
#include <string_view>

namespace xchgmqtt {

class ServiceNotify {
public:
    ServiceNotify();  // reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID
    ~ServiceNotify();
    ServiceNotify(const ServiceNotify &) = delete;
    ServiceNotify &operator=(const ServiceNotify &) = delete;

    bool active() const { return fd_ >= 0; }
    // Milliseconds between two watchdog feeds (half the manager's time), 0
    // when no watchdog is asked for.
    int watchdog_interval_ms() const { return watchdog_ms_; }
    void send(std::string_view text);

private:
    int fd_ = -1;
    int watchdog_ms_ = 0;
};

}  // namespace xchgmqtt
