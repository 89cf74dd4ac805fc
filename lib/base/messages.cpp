// The printing of the fixed messages; the texts and their sites are in
// messages.h.  Standard output, as every protocol process's own messages,
// except for the settings' lines and that of a server that could never
// serve on standard error; or, when the process has set one, its message
// handler.
#include "base/messages.h"

#include <sys/select.h>

#include <cstdio>
#include <cstdarg>
#include <cstring>

#include "base/error.h"
#include "busxchg.h"

// Every print keeps the errno of the failure that it reports.
namespace busxchg::msg {

namespace {

busxchg_message_fn handler = nullptr;
void *handler_arg = nullptr;

}  // namespace

void print(std::FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (handler == nullptr) {
        std::vfprintf(stream, format, args);
    } else {
        // One line, without its line ending; a longer one is cut.
        char line[512];
        int n = std::vsnprintf(line, sizeof line, format, args);
        size_t len = n < 0 ? 0 : static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
        line[len] = '\0';
        if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
        if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
        handler(line, handler_arg);
    }
    va_end(args);
}

void system_error(Site site, int err) {
    KeepErrno keep;
    print(stdout, "%s(%d) ERROR: %s\n", site.function, site.line, std::strerror(err));
}

void range_list_error(Site site, const void *node, const void *range, const void *next) {
    KeepErrno keep;
    print(stdout, "%s(%d) ERROR range_list=%p range=%p next=%p\n", site.function, site.line, node, range, next);
}

void error_line(ErrorLine line) {
    KeepErrno keep;
    print(stdout, "error: %s, %d%s\r\n", line.function, line.line, line.detail);
}

void error_line_fd(Site site, int fd) {
    KeepErrno keep;
    print(stdout, "error: %s, %d fd %d\r\n", site.function, site.line, fd);
}

void not_initialized(const char *function, int pid) {
    KeepErrno keep;
    print(stdout, "%s() ERROR: Internal memory not initialized! pid=%d\n", function, pid);
}

void mem_init_table_failed() {
    KeepErrno keep;
    print(stdout, "%s() FAILED gProtoExchgTable!\n", kMemInitFunction);
}

void mem_init_memory_failed(int protocol_index) {
    KeepErrno keep;
    print(stdout, "%s() FAILED! protocol_index=0x%x\n", kMemInitFunction, static_cast<unsigned>(protocol_index));
}

void timer_not_in_use() {
    KeepErrno keep;
    print(stdout, "tm is not in use\r\n");
}

void listen_fd_beyond_set(int fd) {
    KeepErrno keep;
    print(stderr, "busxchg: intercom_svr_init: socket descriptor %d is not below FD_SETSIZE (%d); not serving\n", fd,
          FD_SETSIZE);
}

void clock_mode_unknown(const char *value) {
    KeepErrno keep;
    print(stderr, "busxchg: BUSXCHG_CLOCK=%s is neither per-call nor per-byte; per-byte is used\n", value);
}

void connect_budget_unknown(const char *value) {
    KeepErrno keep;
    print(stderr, "busxchg: BUSXCHG_CONNECT_BUDGET_MS=%s is no number of milliseconds from 0 to %d; the default is used\n",
          value, BUSXCHG_CONNECT_BUDGET_MAX_MS);
}

void channel_unknown(const char *value) {
    KeepErrno keep;
    print(stderr, "busxchg: BUSXCHG_CHANNEL=%s is none of persistent, shared-memory and per-message; per-message is used\n", value);
}

void path_held_by_other_user(const char *path, unsigned uid, const char *name, unsigned my_uid) {
    KeepErrno keep;
    const bool named = name != nullptr && *name != '\0';
    print(stderr, "intercom_svr_init: %s is owned by uid %u%s%s%s, not by this process's uid %u: refusing to take it over\n",
          path, uid, named ? " (" : "", named ? name : "", named ? ")" : "", my_uid);
}

}  // namespace busxchg::msg

extern "C" BUSXCHG_API void busxchg_set_message_handler(busxchg_message_fn fn, void *arg) {
    busxchg::msg::handler = fn;
    busxchg::msg::handler_arg = fn != nullptr ? arg : nullptr;
}
