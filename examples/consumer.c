/*
 * consumer: a protocol process that receives data from other protocols.
 *
 * It serves protocol 1: it registers the output ranges it forwards to its
 * own bus, waits in one select() for range events, its own descriptors and
 * its timers, and prints what arrived.  A periodic timer reads the
 * supervised range, so stale bytes are replaced by their fallback values
 * even when no event comes.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <busxchg.h>

#define MY_PROTOCOL 1

/* The ranges this protocol forwards; private_data is the index here. */
struct forwarded {
    const char *name;
    int start, len, mode, timeout_ms;
    uint8_t fallback[4];
};

static const struct forwarded ranges[] = {
    {"counter", 0, 4, BUSXCHG_NOTIFY_ALWAYS, 0, {0}},
    {"pattern", 4, 1, BUSXCHG_NOTIFY_CHANGED, 0, {0}},
    {"value", 8, 2, BUSXCHG_NOTIFY_PERIODIC, 1000, {0xff, 0xff}},
};
#define RANGE_COUNT ((int)(sizeof ranges / sizeof ranges[0]))

static int32_t started_ms;
static int stop_pipe[2] = {-1, -1};
static int was_stale[RANGE_COUNT];

static void on_signal(int sig)
{
    (void)sig;
    int saved = errno;
    if (write(stop_pipe[1], "x", 1) < 0) { /* the loop ends either way */ }
    errno = saved;
}

static double uptime(void)
{
    return (double)(int32_t)((uint32_t)sys_clock_ms() - (uint32_t)started_ms) / 1000.0;
}

static void print_bytes(const uint8_t *bytes, int len)
{
    for (int i = 0; i < len; i++)
        printf(" %02x", bytes[i]);
}

/* Reads one range under supervision; says so when its bytes went stale. */
static void read_range(int index, const char *why)
{
    const struct forwarded *f = &ranges[index];
    uint8_t bytes[4];
    int32_t age = 0;
    int rc = outputMemRead(f->start, f->len, bytes, &age);
    if (rc < 0) {
        printf("[%7.3f] %s: read failed\n", uptime(), f->name);
        return;
    }
    if (rc == 1 && !was_stale[index]) {
        printf("[%7.3f] fallback: %s (bytes %d..%d) not updated for %d ms, replaced by",
               uptime(), f->name, f->start, f->start + f->len - 1,
               (int)(int32_t)((uint32_t)sys_clock_ms() - (uint32_t)age));
        print_bytes(bytes, f->len);
        printf("\n");
    }
    was_stale[index] = rc == 1;
    if (why != NULL) {
        if (f->len == 1)
            printf("[%7.3f] %s: %s (byte %d) =", uptime(), why, f->name, f->start);
        else
            printf("[%7.3f] %s: %s (bytes %d..%d) =", uptime(), why, f->name, f->start,
                   f->start + f->len - 1);
        print_bytes(bytes, f->len);
        printf("%s\n", rc == 1 ? "  (fallback)" : "");
    }
}

/* Called by the server for each readable connection. */
static void on_readable(int *client_fd)
{
    IntercomRangeEvent ev;
    int n = intercom_recv_range_event(client_fd, &ev);
    if (n <= 0)
        return; /* nothing to hand on: the rest of a message is still to come (the
                   slot stays), or the connection has ended (the helper closed it and
                   freed the slot) */
    int seen[RANGE_COUNT] = {0};
    for (int i = 0; i < n; i++) {
        MemRange *r = protoGetMemRange(ev.range_ids[i]);
        int index = r != NULL ? r->private_data : -1;
        if (index < 0 || index >= RANGE_COUNT || seen[index]++)
            continue; /* a periodic range may be listed once per changed byte */
        char why[48];
        snprintf(why, sizeof why, "event bits %d+%d", ev.bit_offset, ev.bit_size);
        read_range(index, why);
    }
    fflush(stdout);
}

/* Periodic supervision of the ranges with a time-out. */
static void supervise(uintptr_t arg)
{
    (void)arg;
    for (int i = 0; i < RANGE_COUNT; i++)
        if (ranges[i].timeout_ms != 0)
            read_range(i, NULL);
    fflush(stdout);
}

int main(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    started_ms = sys_clock_ms();
    if (pipe(stop_pipe) != 0)
        return 1;
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);

    if (protoMemInit(MY_PROTOCOL) != 0) {
        fprintf(stderr, "consumer: no shared memory; run xchgload first\n");
        return 1;
    }
    if (intercom_svr_init(MY_PROTOCOL, on_readable) != 0) {
        fprintf(stderr, "consumer: cannot listen for range events\n");
        return 1;
    }
    for (int i = 0; i < RANGE_COUNT; i++) {
        const struct forwarded *f = &ranges[i];
        uint8_t initial[4];
        memcpy(initial, f->fallback, sizeof initial);
        /* the output bytes start as the fallback values */
        if (register_mem_out(100 + i, f->start, f->len, f->mode, initial, BUSXCHG_INIT_FROM_BUF, f->timeout_ms,
                             i) != 0) {
            fprintf(stderr, "consumer: cannot register %s\n", f->name);
            return 1;
        }
    }
    register_mem_done();
    proto_create_timer(250, BUSXCHG_TIMER_PERIODIC, supervise, 0);
    printf("[%7.3f] consumer: protocol %d ready, %d ranges registered\n", uptime(), MY_PROTOCOL,
           RANGE_COUNT);

    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(stop_pipe[0], &set);
        int max_fd = stop_pipe[0];
        intercom_svr_setup_fd(&set, &max_fd);

        int wait_ms = proto_do_timer();
        struct timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
        int ready = select(max_fd + 1, &set, NULL, NULL, wait_ms < 0 ? NULL : &tv);
        if (ready < 0 && errno != EINTR)
            return 1;
        if (ready > 0) {
            if (FD_ISSET(stop_pipe[0], &set))
                break;
            intercom_svr_chk_fd(&set);
        }
    }
    printf("[%7.3f] consumer: stopped\n", uptime());
    return 0;
}
