/*
 * Connects a datagram socket to the NOTIFY_SOCKET address once, in the constructor, and sends each
 * text over it. Setup that fails leaves fd_ at -1, which turns send and the destructor into
 * no-ops.
 */
#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace xchgmqtt {

ServiceNotify::ServiceNotify() {
    const char *path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || path[0] == '\0') return;
    sockaddr_un addr {};
    size_t len = std::strlen(path);
    if ((path[0] != '/' && path[0] != '@') || len >= sizeof addr.sun_path) return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, len);
    if (path[0] == '@') addr.sun_path[0] = '\0';  // an abstract address
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    // An abstract name is taken by its length, so counting the unused zeros of sun_path would name
    // another socket.
    if (connect(fd_, reinterpret_cast<sockaddr *>(&addr),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len)) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    const char *usec = std::getenv("WATCHDOG_USEC");
    const char *pid = std::getenv("WATCHDOG_PID");
    if (usec != nullptr && (pid == nullptr || std::strtol(pid, nullptr, 10) == getpid())) {
        long long us = std::strtoll(usec, nullptr, 10);
        // 30000000 microseconds give 15000 ms. The lower bound of 1 keeps a very short time from
        // becoming 0, which means no watchdog.
        if (us > 0) watchdog_ms_ = static_cast<int>(std::max(1LL, std::min(us / 2000, 3600000LL)));
    }
}

ServiceNotify::~ServiceNotify() {
    if (fd_ >= 0) close(fd_);
}

void ServiceNotify::send(std::string_view text) {
    if (fd_ < 0) return;
    // A full or gone manager socket loses the line; the loop never waits on it.
    ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
}

}  // namespace xchgmqtt
