/*
 * busxchg.h - process data exchange between the protocol processes of a gateway.
 *
 * Every protocol instance (protocol_index 0..5) owns one System V segment,
 * its protocol memory, with a 4096-byte output memory.  A system-wide
 * exchange table maps input byte ranges of one protocol onto output byte
 * ranges of another.  A writer copies its input into the mapped output
 * memories, marks the destination's registered ranges and sends their owner
 * a range event over a Unix domain socket; an owner reads its output memory
 * under per-byte time-out supervision with fallback values.
 *
 * This header is the contract in brief: what each function does, its
 * result and its errno values.  The manual pages say the rest, once:
 * busxchg(3), and busxchg_setup(3), busxchg_ranges(3), busxchg_data(3),
 * busxchg_status(3), busxchg_intercom(3), busxchg_delivery(3) and
 * busxchg_timer(3) per family (trust and file modes, the persistent
 * channel, the clock modes, the bounds on every call).
 *
 * Use the library from one thread per process.  Results are 0 for success
 * and -1 for failure unless a function says otherwise; a function that
 * returns an address returns NULL on failure.  Every -1 or NULL that is a
 * failure sets errno: EINVAL a bad argument (also a protocol_index at or
 * above the protocol count), ENXIO a memory this process has not attached
 * (protoMemInit first), ENOENT a segment that does not exist (xchgload
 * first), ENOSPC an exhausted pool, otherwise the errno of the system call
 * that failed.  Nothing raises an exception or aborts on bad arguments.
 *
 * Links inside a protocol memory are 32-bit offsets from the start of the
 * segment that holds them (0 is null): walk a range list with
 * protoNextMemRange(), take a range's buffer with protoGetRangeUserBuf().
 *
 * Frozen for compatibility, within one major version (the SONAME): the
 * exported names and their prototypes; the records below with their sizes
 * and field offsets, and the keys, sizes, paths and values defined here;
 * the texts of the fixed messages the library prints; the bytes of the
 * range event on the wire and of the persistent channel's handshake.
 * Everything else (internal functions, the work a call does, its timing)
 * may change.
 */
#ifndef BUSXCHG_H
#define BUSXCHG_H

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>

#include "busxchg_version.h"

#if defined(BUSXCHG_BUILDING)
#define BUSXCHG_API __attribute__((visibility("default")))
#else
#define BUSXCHG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- fixed values of the system ---------------------------------------- */

#define BUSXCHG_TABLE_KEY        0x999    /* exchange table segment key */
#define BUSXCHG_TABLE_SIZE       24584    /* bytes of the exchange table */
#define BUSXCHG_MEM_KEY_BASE     0x100    /* protocol memory key: base + index */
#define BUSXCHG_MEM_SIZE         307736   /* bytes of one protocol memory */
#define BUSXCHG_MAX_PROTOCOLS    6        /* protocol_index 0..5 */
#define BUSXCHG_MAX_ENTRIES      1024     /* exchange table entries */
#define BUSXCHG_OUT_MEM_SIZE     4096     /* output memory bytes per protocol */
#define BUSXCHG_STATUS_MEM_SIZE  512      /* status memory bytes per protocol */
#define BUSXCHG_MAX_RANGES       4096     /* MemRange descriptors per protocol */
#define BUSXCHG_MAX_NODES        8192     /* RangeListNode records per protocol */
#define BUSXCHG_SOCKET_PATH_FMT  "/var/tmp/ipc_socket.%d"
#define BUSXCHG_INTERCOM_SLOTS   8        /* accepted connections per server; also
                                            the backlog of its listening socket */
#define BUSXCHG_TIMER_SLOTS      128      /* timers per process */

/* Range event message: little-endian, 34 + 4*n bytes for n ids. */
#define BUSXCHG_EVENT_CMD        0x8004
#define BUSXCHG_EVENT_HDR_SIZE   34
#define BUSXCHG_EVENT_MAX_IDS    256
#define BUSXCHG_EVENT_MAX_SIZE   (BUSXCHG_EVENT_HDR_SIZE + 4 * BUSXCHG_EVENT_MAX_IDS)
#define BUSXCHG_EVENT_OFF_CMD        2    /* uint16 command */
#define BUSXCHG_EVENT_OFF_BODY_LEN   20   /* uint16 BUSXCHG_EVENT_BODY_FIXED + 4*n */
#define BUSXCHG_EVENT_OFF_BIT_OFFSET 22   /* int32 */
#define BUSXCHG_EVENT_OFF_BIT_SIZE   26   /* int32 */
#define BUSXCHG_EVENT_OFF_COUNT      30   /* int32 n */
#define BUSXCHG_EVENT_OFF_IDS        34   /* int32[n] */
/* body_len without the ids: bit_offset, bit_size and range_count. */
#define BUSXCHG_EVENT_BODY_FIXED     12

/* A connection whose range event is still incomplete this many milliseconds
 * after its first byte arrived is closed by the receiver; so is one that
 * has sent nothing for this long since it was accepted or last readable. */
#define BUSXCHG_RECV_INCOMPLETE_MS   1000

/* MemRange.state bits */
#define BUSXCHG_STATE_WRITTEN    0x01u   /* written since the last event */
#define BUSXCHG_STATE_CHANGED    0x02u   /* value changed since the last event */
#define BUSXCHG_STATE_QUEUED     0x08u   /* queued for an event */
#define BUSXCHG_STATE_HIT        0x10u   /* hit at least once since registration;
                                            cleared again when the writer could not
                                            deliver the first report */

/* notify_mode values of register_mem_out */
#define BUSXCHG_NOTIFY_CHANGED   1       /* report writes that change a value */
#define BUSXCHG_NOTIFY_ALWAYS    2       /* report every write */
#define BUSXCHG_NOTIFY_PERIODIC  4       /* per byte: changed, or BUSXCHG_REPORT_INTERVAL_MS
                                            since the last report */

/* Mode 4 reports an unchanged byte once this many milliseconds have passed
 * since the range's last report. */
#define BUSXCHG_REPORT_INTERVAL_MS  1000

/* init_dir values of register_mem_out */
#define BUSXCHG_INIT_NONE        0       /* leave the output memory and buf as they are */
#define BUSXCHG_INIT_FROM_BUF    1       /* copy buf into the output memory (zeros without buf) */
#define BUSXCHG_INIT_TO_BUF      2       /* copy the output memory into buf */

/* ---- shared records ------------------------------------------------------ */

/* One mapping: input bytes src_offset.. of src_protocol go to output bytes
 * dst_offset.. of dst_protocol, length bytes. */
typedef struct ProtoExchgEntry {
    int32_t tag;           /* identifier, shown in hexadecimal */
    int32_t src_protocol;
    int32_t src_offset;
    int32_t dst_protocol;
    int32_t dst_offset;
    int32_t length;
} ProtoExchgEntry;

/* Exchange table segment, key BUSXCHG_TABLE_KEY. */
typedef struct ProtoExchgTable {
    int32_t fieldbus_num;  /* number of protocol instances */
    int32_t max_entry;     /* entries 0..max_entry-1 are in force */
    ProtoExchgEntry entries[BUSXCHG_MAX_ENTRIES];
} ProtoExchgTable;

/* Supervision and range links of one output byte. */
typedef struct OutByteCtl {
    uint8_t  fallback;     /* value stored when supervision expires */
    uint8_t  unused[3];
    int32_t  timeout_ms;   /* 0: not supervised */
    int32_t  update_ms;    /* clock time of the last write or touch */
    uint32_t range_list;   /* offset of the first RangeListNode, newest first */
} OutByteCtl;

/* Range descriptor; element k of the pool has range_id k for ever. */
typedef struct MemRange {
    int32_t  range_id;
    int32_t  start;          /* first byte */
    int32_t  end;            /* last byte, inclusive */
    int32_t  owner_key;
    int32_t  notify_mode;
    uint32_t user_buf;       /* low 32 bits of the buffer; see protoGetRangeUserBuf */
    int32_t  private_data;
    uint32_t state;          /* BUSXCHG_STATE_* */
    int32_t  last_notify_ms; /* notify mode 4 only */
    uint32_t link;           /* offset of the next MemRange in its list */
} MemRange;

/* One link from an output byte to a range that covers it. */
typedef struct RangeListNode {
    uint32_t range;        /* offset of the MemRange */
    uint32_t next;         /* offset of the next node */
} RangeListNode;

/* Protocol memory segment, key BUSXCHG_MEM_KEY_BASE + protocol_index. */
typedef struct ProtoMem {
    uint8_t       reserved[4096];
    uint8_t       output_mem[BUSXCHG_OUT_MEM_SIZE];       /* 0x01000 */
    uint8_t       status_mem[BUSXCHG_STATUS_MEM_SIZE];    /* 0x02000 */
    int32_t       supervision_active;                     /* 0x02200 */
    OutByteCtl    out_ctl[BUSXCHG_OUT_MEM_SIZE];          /* 0x02204 */
    uint8_t       touch_state[BUSXCHG_OUT_MEM_SIZE];      /* 0x12204 */
    uint32_t      out_range_head;                         /* 0x13204 */
    uint32_t      in_range_head;                          /* 0x13208 */
    int32_t       ranges_ready;                           /* 0x1320c */
    uint32_t      free_range_head;                        /* 0x13210 */
    MemRange      range_pool[BUSXCHG_MAX_RANGES];         /* 0x13214 */
    uint32_t      free_link_head;                         /* 0x3b214 */
    RangeListNode node_pool[BUSXCHG_MAX_NODES];           /* 0x3b218 */
} ProtoMem;

/* ---- set-up -------------------------------------------------------------- */

/* Creates (or finds) the exchange table and every protocol memory, clears
 * every protocol memory and sets max_entry to 1024; for the loader.
 * -1 when a segment cannot be attached: errno of shmget or shmat (EINVAL a
 * segment of another size under the key; EACCES, ENOMEM, ENOSPC). */
BUSXCHG_API int protoDataExchgInit(void);

/* Attaches the table and every protocol memory (once per process), makes
 * protocol_index the own protocol and clears its memory; never creates a
 * segment.  -1, nothing cleared: EINVAL an index outside 0..5 or at or
 * above the protocol count, ENOENT no segments, ENXIO the own memory
 * stayed unattached after an earlier failed call, EACCES the segments are
 * limited to a group this process is not in, or errno of shmget/shmat. */
BUSXCHG_API int protoMemInit(int protocol_index);

/* Attaches like protoMemInit and writes as protocol_index, but clears
 * nothing, so the running owner keeps its state; for tools and tests.
 * -1, attachment state unchanged: EINVAL an index outside 0..5 or at or
 * above the protocol count, ENOENT no segment, EACCES not in the segments'
 * group, or errno of shmget/shmat. */
BUSXCHG_API int protoMemAttach(int protocol_index);

/* Puts mem into its initial state: all zero, both free lists built in pool
 * order.  protocol_index is not used. */
BUSXCHG_API void _proto_mem_init(int protocol_index, ProtoMem *mem);

/* Output memory (4096 bytes) of any protocol, attached when needed.
 * NULL: EINVAL an index above 5, ENOENT no segment, or errno of
 * shmget/shmat. */
BUSXCHG_API uint8_t *protoOutputMemGet(unsigned protocol_index);

/* ---- range registry (own protocol memory) -------------------------------- */

/* Records the input range start..start+len-1.
 * -1: ENOSPC no descriptor free, EINVAL a negative len or no own memory. */
BUSXCHG_API int register_mem_in(int owner_key, int start, int len);

/* Registers the output range start..start+len-1 with a notify mode
 * (BUSXCHG_NOTIFY_*) and an init_dir (BUSXCHG_INIT_*); a nonzero
 * timeout_ms supervises every byte, buf holding the fallback values
 * (copied now).  -1, nothing changed: ENOSPC too few descriptors or nodes,
 * EINVAL a range outside 0..4096, timeout_ms without buf, or no own
 * memory. */
BUSXCHG_API int register_mem_out(int owner_key, int start, int len, int notify_mode, void *buf,
                                 uint16_t init_dir, int timeout_ms, int private_data);

/* register_mem_out returning the new range's id (0..4095) instead of 0.
 * -1 and errno as register_mem_out. */
BUSXCHG_API int register_mem_out_id(int owner_key, int start, int len, int notify_mode, void *buf,
                                    uint16_t init_dir, int timeout_ms, int private_data);

/* Removes every output range registered with owner_key.  Sets no errno. */
BUSXCHG_API void unregister_mem_out(int owner_key);

/* Announces that this process has registered all its ranges. */
BUSXCHG_API void register_mem_done(void);

/* 1 once the owner of protocol_index called register_mem_done; 0 before,
 * and for a memory that is not attached. */
BUSXCHG_API int check_mem_range_ready(int protocol_index);

/* 1 when the protocol's owner is ready and the process that said so still
 * runs (it records its pid and start time in register_mem_done); 0 else:
 * ESRCH that owner has gone, EINVAL not attached. */
BUSXCHG_API int check_mem_range_live(int protocol_index);

/* First range of a protocol's input or output list, sorted by start.
 * NULL: the list is empty (errno unchanged) or EINVAL not attached. */
BUSXCHG_API MemRange *get_input_range(int protocol_index);
BUSXCHG_API MemRange *get_output_range(int protocol_index);

/* The range after range in its list.  NULL: the end (errno unchanged),
 * EINVAL an address that is no descriptor of an attached memory, ELOOP a
 * walk past the 4096 descriptors of a pool. */
BUSXCHG_API MemRange *protoNextMemRange(const MemRange *range);

/* Own descriptor range_id (0..4095), in use or not.
 * NULL: EINVAL outside 0..4095 or not attached. */
BUSXCHG_API MemRange *protoGetMemRange(int range_id);

/* private_data of own descriptor range_id; 0 outside 0..4095. */
BUSXCHG_API int protoGetRangePrivateData(int range_id);

/* The buffer this process gave when it registered own range range_id.
 * NULL: none given (errno unchanged), EINVAL outside 0..4095. */
BUSXCHG_API void *protoGetRangeUserBuf(int range_id);

/* ---- data exchange ------------------------------------------------------- */

/* Writes size input bytes at offset through every exchange entry of the own
 * protocol whose source range holds offset, each cut to its entry, and
 * sends the range events; an unreachable destination does not fail it.
 * -1: ENXIO the table is not attached, EINVAL NULL data with size > 0. */
BUSXCHG_API int inputMemWrite(int offset, int size, const void *data);

/* Writes bit_count input bits from bit_offset (the caller's bits packed
 * most significant first).  0 also when the write it makes fails, and
 * before protoMemInit (with inputMemWrite's message).  -1: EINVAL a
 * negative offset or count or NULL bits, ENOMEM no temporary buffer. */
BUSXCHG_API int inputMemWriteBit(int bit_offset, int bit_count, const void *bits);

/* Refreshes the time stamps of the mapped destination bytes and sets their
 * touch state to the low byte of touch (nonzero: exempt from supervision).
 * -1: ENXIO the table is not attached. */
BUSXCHG_API int inputMemTouch(int offset, int len, int touch);

/* Reads len bytes of the own output memory; supervised bytes past their
 * time-out are replaced by their fallback (in the memory too).  *age, when
 * age is not NULL and supervision is on, gets the oldest time stamp of the
 * supervised bytes read, or the current time: the data is
 * sys_clock_ms() - *age ms old.  0, or 1 when a byte expired.  -1: ENXIO not attached, EINVAL a read
 * outside the output memory or NULL data. */
BUSXCHG_API int outputMemRead(int offset, int len, void *data, int32_t *age);

/* Bit variant of outputMemRead; bits holds (bit_count-1)/8+1 bytes, packed
 * most significant first, cleared on -1 (its first byte for a negative
 * bit_count).  errno as outputMemRead. */
BUSXCHG_API int outputMemReadBit(int bit_offset, int bit_count, void *bits, int32_t *age);

/* ---- clock readings of the data operations -------------------------------- */

#define BUSXCHG_CLOCK_PER_BYTE   0   /* default: a fresh reading for every byte */
#define BUSXCHG_CLOCK_PER_CALL   1   /* one reading per call */

/* Sets how often this process's data operations read sys_clock_ms
 * (BUSXCHG_CLOCK_*); BUSXCHG_CLOCK in the environment is applied at each
 * attach.  -1: EINVAL another mode (the mode is left as it was). */
BUSXCHG_API int busxchg_set_clock_mode(int mode);

/* ---- status memory and byte order ---------------------------------------- */

/* Own status memory (512 bytes): copy in, fill with the low byte of value,
 * set or clear one bit (0..4095).  -1: EINVAL outside the status memory or
 * NULL data with len > 0, ENXIO the own memory is not attached. */
BUSXCHG_API int statusMemWrite(int offset, int len, const void *data);
BUSXCHG_API int statusMemSet(int offset, int len, int value);
BUSXCHG_API int statusMemUpdateBit(int bit, int on);

/* Copies len status bytes of any attached protocol.  -1: EINVAL outside
 * the status memory, an index outside 0..5 or NULL data, ENXIO not
 * attached. */
BUSXCHG_API int statusMemRead(int protocol_index, int offset, int len, void *data);

/* type values of _do_swap */
#define BUSXCHG_SWAP_16          1   /* AB -> BA: the bytes of 16-bit values */
#define BUSXCHG_SWAP_HALVES_32   2   /* ABCD -> CDAB: the 16-bit halves of 32-bit values */
#define BUSXCHG_SWAP_32          3   /* ABCD -> DCBA: the bytes of 32-bit values */

/* Reorders count bytes in place, whole groups of type BUSXCHG_SWAP_*;
 * another type changes nothing.  Always 0. */
BUSXCHG_API int _do_swap(int type, void *bytes, int count);

/* ---- local socket channel ------------------------------------------------ */

typedef void (*intercom_readable_fn)(int *client_fd);

typedef struct IntercomPool {
    int listen_fd;                          /* <= 0: none */
    int client_fd[BUSXCHG_INTERCOM_SLOTS];  /* <= 0: free */
    intercom_readable_fn on_readable;
} IntercomPool;

BUSXCHG_API extern IntercomPool intercom_pool;

/* Listens on the socket path of protocol_index; on_readable gets each
 * readable connection's slot, owns the connection and sets the slot to 0
 * when it closes it.  A process that opted in to another channel also
 * listens on BUSXCHG_PERSISTENT_PATH_FMT under the same rules.  -1: EINVAL
 * protocol_index outside 0..5 (nothing changed), EPERM the path belongs to
 * another user (one line on standard error; never removed) or the socket
 * file cannot get the table's group, EADDRINUSE the path cannot be removed,
 * EMFILE a socket at or above FD_SETSIZE (one line on standard error), or
 * errno of socket, bind, chown, chmod or listen. */
BUSXCHG_API int intercom_svr_init(int protocol_index, intercom_readable_fn on_readable);

/* Adds the server's sockets to set (none at or above FD_SETSIZE) and
 * raises *max_fd to the highest.  While every slot is taken no listening
 * socket is in the set; a timer descriptor of the library wakes the wait
 * when the oldest connection's idle bound ends. */
BUSXCHG_API void intercom_svr_setup_fd(fd_set *set, int *max_fd);

/* After the wait: closes connections idle or incomplete for
 * BUSXCHG_RECV_INCOMPLETE_MS, accepts at most one connection into the
 * lowest free slot and calls on_readable for each readable one (closes it
 * when there is none). */
BUSXCHG_API void intercom_svr_chk_fd(fd_set *set);

/* Connects to the server of protocol_index within the connection budget
 * (busxchg_set_connect_budget_ms).  Returns the connected socket, a plain
 * blocking one, or -1 with errno of socket (EMFILE, ...) or of the last
 * connect (ENOENT no socket file, ECONNREFUSED nobody listening, EAGAIN
 * backlog full, EACCES no write permission). */
BUSXCHG_API int intercom_cli_init(int protocol_index);

/* A decoded range event. */
typedef struct IntercomRangeEvent {
    uint16_t command;      /* BUSXCHG_EVENT_CMD */
    uint16_t body_len;     /* BUSXCHG_EVENT_BODY_FIXED + 4 * range_count */
    int32_t  bit_offset;   /* the writer's request, in bits */
    int32_t  bit_size;
    int32_t  range_count;  /* ids kept, 0..256 */
    int32_t  range_ids[BUSXCHG_EVENT_MAX_IDS];  /* 0..4095 each */
} IntercomRangeEvent;

/* Decodes one complete message of exactly len bytes, keeping the ids in
 * 0..4095 in order.  Returns the number of ids kept (0 when none was
 * valid).  -1, *event unchanged: EBADMSG a malformed message, EINVAL a
 * NULL argument. */
BUSXCHG_API int intercom_decode_range_event(const void *msg, size_t len, IntercomRangeEvent *event);

/* Reads range events from the connection in *client_fd for on_readable,
 * without waiting.  n > 0: one event with n ids, connection open.  0: the
 * peer closed after whole messages; closed, *client_fd set to 0.  -1 with
 * EAGAIN: nothing to hand on yet, connection open.  -1, closed and
 * *client_fd 0: EBADMSG malformed, ETIMEDOUT incomplete for
 * BUSXCHG_RECV_INCOMPLETE_MS, ENOBUFS too many partial messages, or errno
 * of the read.  -1 with EINVAL, nothing done: a NULL argument or
 * *client_fd <= 0.  Handing on results above 0 and ignoring the rest is
 * correct. */
BUSXCHG_API int intercom_recv_range_event(int *client_fd, IntercomRangeEvent *event);

/* ---- opt-in: the persistent and shared-memory channels ------------------ */

#define BUSXCHG_CHANNEL_PER_MESSAGE  0   /* default: a connection per message */
#define BUSXCHG_CHANNEL_PERSISTENT   1   /* also serve the persistent path */
#define BUSXCHG_CHANNEL_SHARED_MEMORY 2  /* events in a ring in the own protocol
                                          * memory; busxchg_intercom(3) */
#define BUSXCHG_PERSISTENT_PATH_FMT  "/var/tmp/ipc_socket.%d.p"
#define BUSXCHG_PERSISTENT_IDLE_MS   10000

/* Chooses the channel (BUSXCHG_CHANNEL_*) this process's server offers
 * from the next intercom_svr_init on; BUSXCHG_CHANNEL in the environment
 * wins.  -1: EINVAL another value (the setting is left as it was).  A
 * process that opts in reads its connections only with
 * intercom_recv_range_event, which reads ahead on persistent ones. */
BUSXCHG_API int busxchg_set_channel(int channel);

/* ---- timers (process-local) ---------------------------------------------- */

typedef void (*proto_timer_fn)(uintptr_t arg);

/* timer_type values of proto_create_timer; any other type runs as a
 * one-shot timer. */
#define BUSXCHG_TIMER_ONCE          0   /* once, interval_ms after creation */
#define BUSXCHG_TIMER_PERIODIC      1   /* every interval_ms, first one interval after creation */
#define BUSXCHG_TIMER_PERIODIC_NOW  2   /* every interval_ms, first due at once */

/* timer_flags bits */
#define BUSXCHG_TIMER_REPEAT   0x1u
#define BUSXCHG_TIMER_RUNNING  0x2u

typedef struct TimerSlot TimerSlot;
struct TimerSlot {
    int32_t        interval_ms;
    uint32_t       timer_flags;   /* BUSXCHG_TIMER_* */
    int32_t        timer_type;    /* BUSXCHG_TIMER_ONCE, _PERIODIC or _PERIODIC_NOW */
    proto_timer_fn handler;
    uintptr_t      handler_arg;
    int32_t        expire_ms;
    TimerSlot     *queue_next;
    TimerSlot     *pool_link;     /* next free slot; (TimerSlot *)1 while in use */
};

/* Creates and queues a timer of type BUSXCHG_TIMER_*; a one-shot timer's
 * negative interval_ms counts as 0 (due at once).
 * NULL: ENOSPC all 128 slots in use, EINVAL a periodic negative interval_ms. */
BUSXCHG_API TimerSlot *proto_create_timer(int interval_ms, int type, proto_timer_fn handler,
                                          uintptr_t handler_arg);

/* Stops and frees a timer; inside its own handler it only ends the
 * repetition.  NULL is ignored; a slot not in use prints "tm is not in
 * use". */
BUSXCHG_API void proto_delete_timer(TimerSlot *slot);

/* Runs at most one due timer.  Returns the milliseconds until the next
 * expiry (0: one is due), or -1 when none is queued (errno left alone). */
BUSXCHG_API int proto_do_timer(void);

/* Queues a slot in use that is not queued and not running, by expiry, and
 * returns it.  NULL, queue unchanged: EINVAL any other slot or NULL. */
BUSXCHG_API TimerSlot *proto_enqueue_timer(TimerSlot *slot);

/* Returns a slot in use to the free list, off the queue first; inside its
 * own handler the slot is freed when the handler returns.  A slot not in
 * use prints "tm is not in use" and changes nothing. */
BUSXCHG_API void free_timer(TimerSlot *slot);

/* ---- delivery health, connection budget, message routing (opt-in) ------- */

/* The delivery counters' segment, optional: created by xchgload, attached
 * by protoMemInit and protoMemAttach when it exists. */
#define BUSXCHG_HEALTH_KEY       0x99a
#define BUSXCHG_HEALTH_SIZE      1936

/* Sets how long a range event (and intercom_cli_init) tries to reach a
 * destination: ms > 0 a budget on the monotonic clock, 0 the default (200
 * attempts 50 ms apart within ten seconds); BUSXCHG_CONNECT_BUDGET_MS in
 * the environment is applied at each attach.  -1: EINVAL ms outside
 * 0..BUSXCHG_CONNECT_BUDGET_MAX_MS (the budget is left as it was). */
#define BUSXCHG_CONNECT_BUDGET_MAX_MS 3600000
BUSXCHG_API int busxchg_set_connect_budget_ms(int ms);

/* Routes the library's fixed messages: fn gets each line without its line
 * ending, and arg, instead of standard output (standard error for the five
 * that go there: intercom_svr_init's refusals of another user's path and
 * of a socket at or above FD_SETSIZE, and the rejected values of
 * BUSXCHG_CLOCK, BUSXCHG_CONNECT_BUDGET_MS and BUSXCHG_CHANNEL).  NULL
 * restores the printing, byte for byte.  errno is kept across fn. */
typedef void (*busxchg_message_fn)(const char *line, void *arg);
BUSXCHG_API void busxchg_set_message_handler(busxchg_message_fn fn, void *arg);

/* What this process has delivered to one destination protocol since it
 * started, as any of the protocols it writes as; kept in the process, with
 * or without the health segment. */
typedef struct BusxchgDelivery {
    uint64_t events_sent;       /* range events handed to the destination's socket */
    uint64_t ids_sent;          /* range ids in them */
    uint64_t connect_failures;  /* events whose connection or send failed */
    uint64_t ids_dropped;       /* range ids of those events */
    int32_t  last_errno;        /* errno of the last failure, 0 for none */
    int32_t  unreachable;       /* 1 while the destination is marked unreachable */
} BusxchgDelivery;

/* Fills *out for dst_protocol.  -1: EINVAL an index outside 0..5 or NULL
 * out. */
BUSXCHG_API int busxchg_get_delivery(int dst_protocol, BusxchgDelivery *out);

/* ---- attachment state ---------------------------------------------------- */

BUSXCHG_API extern ProtoExchgTable *gProtoExchgTablePtr;  /* NULL until attached */
BUSXCHG_API extern int gMyProtocolIndex;                   /* set by protoMemInit */

/* ---- supplied by the host program (device services, or libsyssvc) -------- */

int     Scf_getSupportedFieldbusNum(void);  /* number of protocol instances, 0..6 */
int32_t sys_clock_ms(void);                 /* monotonic milliseconds, wraps at 2^32 */

#ifdef __cplusplus
}
#endif

#endif /* BUSXCHG_H */
