// The library's fixed messages: every text it prints, with the function
// name and line number each one carries, in one table, and one function per
// shape of message.  The texts are part of the interface: gateway scripts
// match them, so they never change.  The functions are cold and out of
// line, so a failure branch costs the hot paths nothing but a call, and
// none of them changes errno.
#pragma once

#include <cstdio>

namespace busxchg::msg {

// Where a message says it comes from: a function name and a line number.
struct Site {
    const char *function;
    int line;
};

// "error: <function>, <line><detail>\r\n".
struct ErrorLine {
    const char *function;
    int line;
    const char *detail;
};

// ---- "%s(%d) ERROR: %s\n", with the system's error text -----------------
inline constexpr Site kSegmentCreateFailed{"shareMemCreate", 98};
inline constexpr Site kSegmentLookupFailed{"shareMemGet", 155};
inline constexpr Site kSegmentAttachFailed{"shareMemGet", 164};

// ---- "%s(%d) ERROR range_list=%p range=%p next=%p\n" --------------------
inline constexpr Site kRangeListBroken{"Update_RangeList", 1407};

// ---- "error: %s, %d...\r\n" ----------------------------------------------
inline constexpr ErrorLine kRangeInfoAllocFailed{"CreateRangeInfoList", 1272, ". malloc fail."};
inline constexpr ErrorLine kRangeInfoQueueFailed{"AddToUpdataRangeInfoList", 1384, ""};
inline constexpr ErrorLine kCliSocketFailed{"intercom_cli_init", 1957, ""};
inline constexpr ErrorLine kCliConnectFailed{"intercom_cli_init", 1980, ". connect fail."};

// ---- "error: %s, %d fd %d\r\n" -------------------------------------------
inline constexpr Site kRangeEventNoConnection{"SendRangeEvent", 1337};

// ---- the function that the set-up messages name ---------------------------
inline constexpr const char *kMemInitFunction = "protoMemInit";

// Every message goes through here: printf-style to stream, or as one line
// without its line ending to the process's message handler when it has one.
[[gnu::cold, gnu::noinline, gnu::format(printf, 2, 3)]] void print(std::FILE *stream, const char *format, ...);

// "<function>(<line>) ERROR: <strerror(err)>\n"
[[gnu::cold, gnu::noinline]] void system_error(Site site, int err);

// "<function>(<line>) ERROR range_list=<node> range=<range> next=<next>\n"
[[gnu::cold, gnu::noinline]] void range_list_error(Site site, const void *node, const void *range,
                                                   const void *next);

// "error: <function>, <line><detail>\r\n"
[[gnu::cold, gnu::noinline]] void error_line(ErrorLine line);

// "error: <function>, <line> fd <fd>\r\n"
[[gnu::cold, gnu::noinline]] void error_line_fd(Site site, int fd);

// "<function>() ERROR: Internal memory not initialized! pid=<pid>\n"
// (the caller's process id, which the platform layer gives)
[[gnu::cold, gnu::noinline]] void not_initialized(const char *function, int pid);

// "protoMemInit() FAILED gProtoExchgTable!\n"
[[gnu::cold, gnu::noinline]] void mem_init_table_failed();

// "protoMemInit() FAILED! protocol_index=0x<index>\n"
[[gnu::cold, gnu::noinline]] void mem_init_memory_failed(int protocol_index);

// "tm is not in use\r\n": a timer call named a slot that is not handed out.
[[gnu::cold, gnu::noinline]] void timer_not_in_use();

// On standard error: intercom_svr_init got a listening socket that no
// descriptor set can hold, so it could never serve.
[[gnu::cold, gnu::noinline]] void listen_fd_beyond_set(int fd);

// On standard error: BUSXCHG_CLOCK holds a value that names no clock mode.
[[gnu::cold, gnu::noinline]] void clock_mode_unknown(const char *value);

// On standard error: BUSXCHG_CONNECT_BUDGET_MS holds no number of ms.
[[gnu::cold, gnu::noinline]] void connect_budget_unknown(const char *value);

// On standard error: BUSXCHG_CHANNEL holds a value that names no channel.
[[gnu::cold, gnu::noinline]] void channel_unknown(const char *value);

// On standard error: a socket path the owner would listen on is a file of
// another user (uid, and its name when it has one), so it is not taken.
[[gnu::cold, gnu::noinline]] void path_held_by_other_user(const char *path, unsigned uid, const char *name,
                                                          unsigned my_uid);

}  // namespace busxchg::msg
