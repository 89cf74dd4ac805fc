// The printing of the fixed messages; the texts and their sites are in
// messages.h.  Standard output, as every protocol process's own messages,
// except for the two lines of the library's own on standard error (the
// clock mode, a server that could never serve).
#include "base/messages.h"

#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/error.h"

// Every print keeps the errno of the failure that it reports.
namespace busxchg::msg {

void system_error(Site site, int err) {
    KeepErrno keep;
    std::printf("%s(%d) ERROR: %s\n", site.function, site.line, std::strerror(err));
}

void range_list_error(Site site, const void *node, const void *range, const void *next) {
    KeepErrno keep;
    std::printf("%s(%d) ERROR range_list=%p range=%p next=%p\n", site.function, site.line, node, range, next);
}

void error_line(ErrorLine line) {
    KeepErrno keep;
    std::printf("error: %s, %d%s\r\n", line.function, line.line, line.detail);
}

void error_line_fd(Site site, int fd) {
    KeepErrno keep;
    std::printf("error: %s, %d fd %d\r\n", site.function, site.line, fd);
}

void not_initialized(const char *function) {
    KeepErrno keep;
    std::printf("%s() ERROR: Internal memory not initialized! pid=%d\n", function, static_cast<int>(getpid()));
}

void mem_init_table_failed() {
    KeepErrno keep;
    std::printf("%s() FAILED gProtoExchgTable!\n", kMemInitFunction);
}

void mem_init_memory_failed(int protocol_index) {
    KeepErrno keep;
    std::printf("%s() FAILED! protocol_index=0x%x\n", kMemInitFunction, static_cast<unsigned>(protocol_index));
}

void timer_not_in_use() {
    KeepErrno keep;
    std::printf("tm is not in use\r\n");
}

void listen_fd_beyond_set(int fd) {
    KeepErrno keep;
    std::fprintf(stderr, "busxchg: intercom_svr_init: socket descriptor %d is not below FD_SETSIZE (%d); not serving\n",
                 fd, FD_SETSIZE);
}

void clock_mode_unknown(const char *value) {
    KeepErrno keep;
    std::fprintf(stderr, "busxchg: BUSXCHG_CLOCK=%s is neither per-call nor per-byte; per-byte is used\n", value);
}

}  // namespace busxchg::msg
