/*
 * busxchg.h - process data exchange between protocol processes of a gateway.
 *
 * Every protocol instance (protocol_index 0..5) owns one System V shared
 * segment, its protocol memory, with a 4096-byte output memory.  A system-wide
 * exchange table maps input byte ranges of one protocol onto output byte
 * ranges of another.  Writers copy bytes into the destination's output memory,
 * mark the destination's registered ranges and notify its owner with a range
 * event over a Unix domain socket; owners read their output memory under
 * per-byte time-out supervision with fallback values.
 *
 * The library keeps unprotected process-local state: use it from one thread
 * per process.  All results are 0 for success and -1 for failure unless a
 * function says otherwise; functions that return an address return NULL on
 * failure.  Nothing here raises an exception or aborts on bad arguments.
 *
 * Links inside a protocol memory are 32-bit offsets from the start of the
 * segment that holds them (0 is null), so segments may be attached at
 * different addresses in different processes.  Use protoNextMemRange() to
 * walk a range list and protoGetRangeUserBuf() for a range's buffer.
 *
 * Failure reasons: every function below that returns -1 or NULL for a
 * failure sets errno; its comment says to which values.  In general EINVAL
 * is a bad argument (also a protocol_index at or above the protocol count),
 * ENXIO a memory this process has not attached (call protoMemInit first),
 * ENOENT a segment that does not exist (run xchgload first), ENOSPC an
 * exhausted pool, and otherwise the errno of the system call that failed.
 * The library prints only its fixed messages; errno is the place to look.
 *
 * Where engineers trip:
 * - A write goes only through the exchange entries whose source range holds
 *   its start offset, and is cut to each such entry.  With entry A mapping
 *   input 0..7 to output 0..7 of protocol 1 and entry B mapping input 8..15
 *   to output 100..107, inputMemWrite(4, 8, d) stores d[0..3] at output 4..7
 *   through A and nothing through B (B does not hold offset 4): write
 *   4..7 and 8..11 as two calls to reach both.
 * - owner_key groups output ranges: unregister_mem_out(key) removes every
 *   range registered with it.  It is not checked against anything else.
 * - Fallback values are copied from buf when the range is registered; a
 *   later change to buf changes nothing.
 * - init_dir BUSXCHG_INIT_NONE (0) leaves both the output memory and buf as
 *   they are (BUSXCHG_INIT_FROM_BUF copies buf into the output memory,
 *   BUSXCHG_INIT_TO_BUF the output memory into buf).
 * - outputMemRead's age receives a time stamp, not an age: the age of the
 *   data is sys_clock_ms() - *age.
 * - A second process that calls intercom_svr_init with the same index takes
 *   the socket path over: the first one's listening socket stays open but
 *   receives nothing from then on.
 * - The protocol count is fieldbus_num of the table, set by the loader from
 *   Scf_getSupportedFieldbusNum(); the stand-in libsyssvc takes it from the
 *   environment variable SYSSVC_FIELDBUS_NUM (0..6, default 6).  The demo
 *   uses 2, so protoMemInit(2) is refused there (EINVAL).
 * - File modes and trust: the segments are created with mode 0666, so every
 *   local process may attach and write them: the table, the output and
 *   status memories and the range records.  Every process that can open
 *   them is trusted; run the gateway where only its own processes run.  A
 *   socket file gets 0777 less the server process's umask (0755 with the
 *   usual 022); a writer needs write permission on it to connect, so
 *   protocol processes of different users need a common group and umask
 *   002, or one user.  A writer that may not connect treats the destination
 *   as unreachable (see intercom_cli_init).  A local process that may
 *   connect can still delay range events, never stop them: connections
 *   that hold every slot and the backlog and reopen the moment they are
 *   closed (sending nothing, or one event each) are closed after
 *   BUSXCHG_RECV_INCOMPLETE_MS, so a genuine event waits about that long
 *   (measured with 17 such connections: 1.0 to 1.2 s on average, 2.9 s at
 *   most, the owner spending no processor time on them); an event held
 *   past the writer's connection budget is dropped as for an unreachable
 *   destination.
 * - Limited to one group: xchgload --group NAME creates every segment with
 *   mode 0660 and that group, and the servers' socket files follow the
 *   table (mode 0660, the same group).  Every protocol process must then
 *   run as a member of the group: any other gets EACCES from protoMemInit
 *   and protoMemAttach, and cannot connect to a server.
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
 * every protocol memory and sets max_entry to 1024.  For the loader.
 * Returns 0, or -1 when the table or a protocol memory cannot be attached,
 * with errno from shmget or shmat (EINVAL: a segment of another size exists
 * under the key; EACCES, ENOMEM, ENOSPC). */
BUSXCHG_API int protoDataExchgInit(void);

/* Attaches the table and every protocol memory (once per process), makes
 * protocol_index this process's own protocol and clears its memory.
 * Returns 0; -1 for an index outside 0..5 or a memory that cannot be
 * attached (then nothing is cleared). Never creates a segment.
 * errno: EINVAL for an index outside 0..5 or at or above the protocol count;
 * ENOENT when the segments do not exist (the loader has not run); ENXIO when
 * the own memory stayed unattached after an earlier failed call; otherwise
 * that of shmget or shmat (EACCES: the segments are limited to a group,
 * xchgload --group, that this process is not a member of; ...). */
BUSXCHG_API int protoMemInit(int protocol_index);

/* For tools and tests, not for a protocol process's own start-up: attaches
 * the table and every protocol memory like protoMemInit and acts as
 * protocol_index for input writes, but clears nothing, so the running
 * owner of that protocol keeps its registrations and output bytes.
 * Returns 0, or -1 with errno: EINVAL for an index outside 0..5 or at or
 * above the table's fieldbus_num, ENOENT when a segment does not exist,
 * EACCES when the segments are limited to a group this process is not a
 * member of, the system call's errno otherwise; the process's attachment
 * state is then left as it was. */
BUSXCHG_API int protoMemAttach(int protocol_index);

/* Puts one protocol memory into its initial state: all zero, both free
 * lists built in pool order.  protocol_index is not used. */
BUSXCHG_API void _proto_mem_init(int protocol_index, ProtoMem *mem);

/* Output memory (4096 bytes) of any protocol, attaching it when needed.
 * NULL for an index above 5 (errno EINVAL) or a segment that does not
 * exist (ENOENT; another errno of shmget or shmat when one failed). */
BUSXCHG_API uint8_t *protoOutputMemGet(unsigned protocol_index);

/* ---- range registry (own protocol memory) -------------------------------- */

/* Any local process can write a protocol memory, so the registry trusts no
 * word of it: every head and link is read once and followed only when it
 * names an element of its pool, and every walk is bounded by what a sound
 * memory holds.  A memory that another process damaged can make a
 * registration fail or lose ranges, never crash or hold its owner.  errno on -1 or NULL: EINVAL for a bad argument or when this
 * process has no own protocol memory (protoMemInit first), ENOSPC when the
 * descriptors or nodes are exhausted. */

/* Records an input range start..start+len-1.  -1 when no descriptor is free
 * (ENOSPC) or len is negative (EINVAL). */
BUSXCHG_API int register_mem_in(int owner_key, int start, int len);

/* Registers the output range start..start+len-1 with a notify mode
 * (BUSXCHG_NOTIFY_*).  init_dir BUSXCHG_INIT_FROM_BUF copies buf into the
 * output memory (zeros without buf), BUSXCHG_INIT_TO_BUF copies the output
 * memory into buf.  A nonzero timeout_ms
 * supervises every byte with buf as the fallback values.  Returns 0, or -1
 * and changes nothing when no descriptor or too few nodes are free (ENOSPC)
 * or the range lies outside 0..4096 or timeout_ms is nonzero without buf
 * (EINVAL). */
BUSXCHG_API int register_mem_out(int owner_key, int start, int len, int notify_mode, void *buf,
                                 uint16_t init_dir, int timeout_ms, int private_data);

/* ---- the id of a new output range ------------------------------------------ */

/* register_mem_out that returns the id (0..4095) of the range it registered
 * instead of 0, for callers that match range events (which carry ids) to
 * their registrations.  Same arguments, checks, effects and errno; -1 when
 * it refused (nothing registered). */
BUSXCHG_API int register_mem_out_id(int owner_key, int start, int len, int notify_mode, void *buf,
                                    uint16_t init_dir, int timeout_ms, int private_data);

/* ---------------------------------------------------------------------------- */

/* Removes every output range with this owner key.  On a memory that another
 * process damaged, nodes past the walks' bound stay linked.  Sets no errno. */
BUSXCHG_API void unregister_mem_out(int owner_key);

/* Announces that this process has registered all its ranges. */
BUSXCHG_API void register_mem_done(void);

/* ranges_ready of a protocol memory: 1 once its owner called
 * register_mem_done, 0 before (and for an index that is not attached). */
BUSXCHG_API int check_mem_range_ready(int protocol_index);

/* 1 when the protocol's owner is ready and the process that said so still
 * runs (it records its pid and start time in register_mem_done); else 0,
 * errno ESRCH when that owner has gone, EINVAL when not attached. */
BUSXCHG_API int check_mem_range_live(int protocol_index);

/* First range of a protocol's input or output range list, sorted by start;
 * NULL when empty (errno unchanged) or not attached (EINVAL). */
BUSXCHG_API MemRange *get_input_range(int protocol_index);
BUSXCHG_API MemRange *get_output_range(int protocol_index);

/* Next range after this one in its list, NULL at the end (errno unchanged).
 * Works for ranges of any attached protocol memory; NULL with EINVAL for an
 * address that is no descriptor of one.  A walk (calls each from the range
 * the call before returned) ends within the pool's 4096 descriptors
 * whatever another process wrote into the links: past them it gets NULL
 * with errno ELOOP, since a sound list holds each descriptor once. */
BUSXCHG_API MemRange *protoNextMemRange(const MemRange *range);

/* Own descriptor range_id (0..4095), in use or not; NULL outside or when
 * not attached (EINVAL). */
BUSXCHG_API MemRange *protoGetMemRange(int range_id);

/* private_data of own descriptor range_id; 0 outside 0..4095. */
BUSXCHG_API int protoGetRangePrivateData(int range_id);

/* The buffer given when own range range_id was registered by this process;
 * NULL when none (errno unchanged) or outside 0..4095 (EINVAL). */
BUSXCHG_API void *protoGetRangeUserBuf(int range_id);

/* ---- data exchange ------------------------------------------------------- */

/* Writes size input bytes at input offset through every exchange entry of
 * this protocol whose source range holds offset, each cut to its entry (see
 * the top of this file), and sends range events.  On a destination memory
 * that another process damaged the bytes are still written, but ranges past
 * the walks' bound are not reported for that entry.  A writer killed
 * between storing and sending never silences a range: its ranges keep bit
 * 3 (BUSXCHG_STATE_QUEUED), and the next write into such a range by any
 * writer reports it, whatever its mode and whether or not the value
 * changes (an extra event is possible, a lost one is not).
 * Returns 0, or -1 when the table is not attached (errno ENXIO) or data is
 * NULL with a positive size (EINVAL).  A destination that cannot be reached
 * does not fail the call. */
BUSXCHG_API int inputMemWrite(int offset, int size, const void *data);

/* Writes bit_count input bits from bit_offset; the caller's bits are packed
 * most significant first, memory bits least significant first.  Whole bytes
 * are written, bits outside the range as 0.  Returns 0 (also when the
 * write it makes fails), or -1 for a negative offset or count or NULL bits
 * with a positive count (errno EINVAL), or when no temporary buffer can be
 * had (ENOMEM).  Before protoMemInit it prints inputMemWrite's
 * not-initialized message and returns 0, also for a bit_count of 0. */
BUSXCHG_API int inputMemWriteBit(int bit_offset, int bit_count, const void *bits);

/* Refreshes the time stamps of the mapped destination bytes and sets their
 * touch state to the low byte of touch (nonzero exempts them from
 * supervision).  Returns 0, or -1 when the table is not attached (errno
 * ENXIO). */
BUSXCHG_API int inputMemTouch(int offset, int len, int touch);

/* Reads len bytes of the own output memory.  Supervised bytes past their
 * time-out are replaced by their fallback, in the output memory too.
 * *age (when age is not NULL and supervision is on) gets the oldest time
 * stamp of the supervised bytes read, or the current time: a time stamp,
 * so the age is sys_clock_ms() - *age.  Returns 0, 1 when any byte expired,
 * -1 when not attached (errno ENXIO) or out of range or data is NULL
 * (EINVAL).  A limit of the 32-bit clock: ages are signed differences of
 * its readings, so a supervised byte that nobody wrote for more than 24.8
 * days (2^31 ms) reads as fresh again until day 49.7, when the clock has
 * come round. */
BUSXCHG_API int outputMemRead(int offset, int len, void *data, int32_t *age);

/* Bit variant of outputMemRead; bits holds (bit_count-1)/8+1 bytes, packed
 * most significant first.  On -1 the buffer is cleared (its first byte
 * for a negative bit_count), except for a NULL buffer.  errno as for
 * outputMemRead (EINVAL, ENXIO). */
BUSXCHG_API int outputMemReadBit(int bit_offset, int bit_count, void *bits, int32_t *age);

/* ---- clock readings of the data operations -------------------------------- */

#define BUSXCHG_CLOCK_PER_BYTE   0   /* default: a fresh reading for every byte */
#define BUSXCHG_CLOCK_PER_CALL   1   /* one reading per call */

/* Sets how often this process's data operations read sys_clock_ms.
 * Per byte (the default), every byte written, touched or read under
 * supervision is stamped or tested with a fresh reading.  Per call, each
 * call reads it once, when it first needs it (the
 * first byte written or touched, the first supervised byte read, or the age
 * at the end of a read that met none), and uses that reading for every
 * byte's update_ms, the marking of its ranges (BUSXCHG_REPORT_INTERVAL_MS
 * of mode 4 included) and every deadline test.  So all bytes of one call get one time
 * stamp, and a byte whose time-out passes while a read is running is
 * substituted by the next read, not by this one.  Registration and timers
 * are the same in both modes, and processes in either mode work together:
 * only the stamps' values differ, by at most the duration of one call.
 * Use it for large process images on a gateway whose clock read is costly
 * (a system call).  May be called before or after protoMemInit.  The environment
 * variable BUSXCHG_CLOCK, when set and not empty, is applied each time the
 * process attaches (protoMemInit, protoDataExchgInit): "per-call" or
 * "per-byte"; another value gets one message on standard error and the
 * per-byte mode.  So a mode set before attaching gives way to
 * BUSXCHG_CLOCK; one set after it stands.  Returns 0, or -1 with errno
 * EINVAL for a mode other than the two above (the mode is left as it was). */
BUSXCHG_API int busxchg_set_clock_mode(int mode);

/* ---- status memory and byte order ---------------------------------------- */

/* Own status memory (512 bytes): copy in, fill with the low byte of value,
 * set or clear one bit (0..4095).  -1 outside the status memory or for
 * NULL data with a positive length (errno EINVAL), or when the own memory
 * is not attached (ENXIO). */
BUSXCHG_API int statusMemWrite(int offset, int len, const void *data);
BUSXCHG_API int statusMemSet(int offset, int len, int value);
BUSXCHG_API int statusMemUpdateBit(int bit, int on);

/* Copies len status bytes of any attached protocol.  -1 outside the status
 * memory, for an index outside 0..5 or NULL data (errno EINVAL), or for a
 * protocol that is not attached (ENXIO). */
BUSXCHG_API int statusMemRead(int protocol_index, int offset, int len, void *data);

/* type values of _do_swap */
#define BUSXCHG_SWAP_16          1   /* AB -> BA: the bytes of 16-bit values */
#define BUSXCHG_SWAP_HALVES_32   2   /* ABCD -> CDAB: the 16-bit halves of 32-bit values */
#define BUSXCHG_SWAP_32          3   /* ABCD -> DCBA: the bytes of 32-bit values */

/* Reorders whole groups in place by type (BUSXCHG_SWAP_*); another type
 * changes nothing.  Always 0. */
BUSXCHG_API int _do_swap(int type, void *bytes, int count);

/* ---- local socket channel ------------------------------------------------ */

typedef void (*intercom_readable_fn)(int *client_fd);

typedef struct IntercomPool {
    int listen_fd;                          /* <= 0: none */
    int client_fd[BUSXCHG_INTERCOM_SLOTS];  /* <= 0: free */
    intercom_readable_fn on_readable;
} IntercomPool;

BUSXCHG_API extern IntercomPool intercom_pool;

/* Listens on the socket path of protocol_index (a stale file of this
 * process's user is removed; the path of a process of the same user already
 * serving the index is taken over).  A file at the path that belongs to
 * another user is never removed, root's server included: the call prints
 * one line on standard error naming the path and its owner
 * ("intercom_svr_init: <path> is owned by uid <n> (<name>), not by this
 * process's uid <m>: refusing to take it over") and fails with EPERM.
 * When the exchange table has mode 0660 (xchgload --group), the socket
 * file gets mode 0660 and the table's group, whatever the umask; otherwise
 * the mode bind gives it (0777 less the umask).
 * on_readable gets each readable connection slot; it owns the connection
 * and sets the slot to 0 when it closes it.  Returns 0 or -1 with errno of
 * the call that failed: socket (EMFILE, ...), bind (EADDRINUSE when the
 * path could not be removed; EACCES), chown or chmod of the socket file
 * (EPERM when this process may not give it the table's group), or listen.
 * A listening socket that no descriptor set can hold (descriptor
 * FD_SETSIZE or above, in a process with that many files open) could never
 * accept anything: it is closed, listen_fd set to -1, one line printed on
 * standard error, and the call fails with EMFILE before the path is
 * touched. */
BUSXCHG_API int intercom_svr_init(int protocol_index, intercom_readable_fn on_readable);

/* Adds the server's sockets to set and raises *max_fd to the highest.
 * Descriptors at or above FD_SETSIZE are never added.  While every slot
 * is taken (and the process does not serve the persistent channel, whose
 * connections must see what waits here) the listening socket is left out, so that the connections
 * waiting in its backlog do not keep the wait from waiting; a timer
 * descriptor of the library takes its place, readable when the first
 * connection has been idle for BUSXCHG_RECV_INCOMPLETE_MS. */
BUSXCHG_API void intercom_svr_setup_fd(fd_set *set, int *max_fd);

/* After the wait (also one that ended by its time-out): accepts at most
 * one connection into the lowest free slot and hands readable connections
 * to on_readable (closes them without).  First frees the slots of
 * connections that hold the server up: those whose message
 * intercom_recv_range_event has kept incomplete for
 * BUSXCHG_RECV_INCOMPLETE_MS, and those the server accepted that have sent
 * nothing for BUSXCHG_RECV_INCOMPLETE_MS since they were accepted or last
 * readable (a writer holds its connection for one message).  It never
 * closes a connection that holds unread input, one that on_readable took
 * out of its slot (setting it to 0 without closing it), or a descriptor
 * the caller put into a slot; an accepted descriptor at or above
 * FD_SETSIZE is closed at once. */
BUSXCHG_API void intercom_svr_chk_fd(fd_set *set);

/* Connects to the server of protocol_index: up to 200 attempts 50 ms
 * apart within ten seconds on the monotonic clock (an attempt against a
 * full backlog waits at most those 50 ms; signals stretch neither).
 * Returns the connected socket, a plain blocking one with no send
 * time-out, or -1 with errno of the failing call: socket (EMFILE, ...), or
 * connect on the last attempt (ENOENT no socket file, ECONNREFUSED nobody
 * listening on it, EAGAIN backlog full, EACCES no write permission on it).
 * Range events do not always take the 200 attempts: after a full budget to
 * a destination failed, the writer process makes one attempt that does not
 * wait per range event to it (with the same messages on failure), until a
 * connection to it succeeds again; the events that cannot be sent are
 * dropped, and a dropped first report is made again by the next write. */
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

/* Decodes one complete message of exactly len bytes (no socket involved).
 * The message must carry command 0x8004, a range_count n of 1..256, a
 * body_len of 12 + 4*n and be 34 + 4*n bytes long.  Ids outside 0..4095 are
 * skipped; the others are kept in order.  Returns the number of ids kept
 * (0 when none was valid) with *event filled (range_count and body_len
 * count the kept ids, unused range_ids 0).  -1 and *event unchanged for a
 * malformed message (EBADMSG) or a NULL argument (EINVAL). */
BUSXCHG_API int intercom_decode_range_event(const void *msg, size_t len, IntercomRangeEvent *event);

/* Reads range events from the connection in *client_fd, for on_readable.
 * It never waits: it reads only what the connection holds (never past the
 * message its header announces), so a slow or stalled peer cannot hold the
 * wait loop; a message that arrives in pieces is kept for this connection
 * and completed by later calls.  Results:
 *   n > 0  one event, *event filled with the n ids kept (ids outside
 *          0..4095 are skipped); the connection stays open.
 *   0      the peer closed the connection after whole messages: it is
 *          closed and *client_fd set to 0, which frees the server's slot.
 *   -1     errno EAGAIN: nothing to hand on yet (part of a message kept, or
 *          an event with no valid id); the connection stays open, call
 *          again when it is readable.
 *   -1     the connection is closed and *client_fd set to 0: EBADMSG for a
 *          malformed or truncated message, ETIMEDOUT for one still
 *          incomplete BUSXCHG_RECV_INCOMPLETE_MS after its first byte
 *          (intercom_svr_chk_fd closes such a connection too, even when it
 *          sends nothing more), ENOBUFS when too many connections hold a
 *          partial message at once, or the errno of a failed read.
 *   -1     errno EINVAL, nothing read or closed: client_fd or event NULL,
 *          or *client_fd <= 0.
 * A caller that hands on results above 0 and ignores the others is correct.
 */
BUSXCHG_API int intercom_recv_range_event(int *client_fd, IntercomRangeEvent *event);

/* ---- opt-in: the persistent channel ---------------------------------------
 *
 * By default every range event travels on a connection of its own (connect,
 * send, close), as above.  A receiving process may instead ask its writers
 * to keep one connection open to it and send every event on that: the
 * system calls per event fall from about ten (writer and receiver) to two,
 * which is what decides whether a fast fieldbus cycle fits.  Opt in when a
 * process receives many events, e.g. a protocol with a cycle of a few
 * milliseconds; a process that does not opt in behaves exactly as above.
 *
 * How: busxchg_set_channel(BUSXCHG_CHANNEL_PERSISTENT) before
 * intercom_svr_init, or BUSXCHG_CHANNEL=persistent in the environment
 * (read by intercom_svr_init).  Its server then also listens on
 * BUSXCHG_PERSISTENT_PATH_FMT filled with its protocol_index (beside the
 * path of BUSXCHG_SOCKET_PATH_FMT, which it keeps serving) and says so in
 * the first bytes of its protocol memory's reserved area, so call
 * protoMemInit first: without its own memory attached a server listens on
 * the second path but no writer uses it.  When the second path cannot be
 * set up, intercom_svr_init returns -1 with the errno of the failing call
 * (EMFILE for a descriptor at or above FD_SETSIZE), the first path
 * listening all the same.  Writers need no setting.
 *
 * What the receiver promises by opting in: its on_readable reads with
 * intercom_recv_range_event (or one whole message per call, never more)
 * and closes only a connection that has ended.  Connections of the second
 * path are handed to on_readable in the same slots and the same way as
 * the others: one message per call of the receive helper, the connection
 * staying open between messages.  A receiver that closes one anyway loses
 * nothing: the library keeps the connection and offers it again in the
 * same slot (as a new descriptor) until it has really ended.
 *
 * Slots: persistent connections take the same BUSXCHG_INTERCOM_SLOTS
 * slots.  The backlog of the second path holds one connection; a writer
 * that finds it full, or whose connection the server closes at once
 * because every slot is taken, sends the per-message way.  A persistent
 * connection on which nothing arrived for BUSXCHG_PERSISTENT_IDLE_MS
 * (sys_clock_ms) is closed by intercom_svr_chk_fd to free its slot (so the
 * wait loop must call it now and then: a timer, or any connection
 * attempt, which wakes it); what was already sent on it is handed to
 * on_readable first.  So a peer that holds the second path
 * without sending holds a slot for that long, one that sends half a
 * message for BUSXCHG_RECV_INCOMPLETE_MS, one that sends garbage until the
 * receive helper reads it.
 *
 * What a peer sees: the messages are the same bytes as on the per-message
 * road (one message per send, never split across connections).  A writer
 * that finds a destination advertising the second path connects to it once
 * without waiting and keeps the connection (one per destination, in the
 * writer process); the server confirms a connection it took into a slot
 * with one byte, and only then does the writer send on it.  Until then, and
 * whenever a send on it fails or is short (the receiver went away,
 * restarted, closed it for idleness, or stopped reading until the
 * connection is full), the writer closes it and sends that message the
 * per-message way (intercom_cli_init's budget and messages), and connects
 * again on a later event.  The server hands on what waits on the
 * per-message path before the persistent connections (for a bounded number
 * of calls), so a receiver gets the ids the per-message road would deliver,
 * in the same order per writer.  The one exception is a receiver that
 * stopped reading until a writer's connection filled up: that writer's
 * later events may then overtake the ones still in the connection, none
 * is lost.
 * A receiver killed and restarted gets events again from the first write
 * after its restart. */
#define BUSXCHG_CHANNEL_PER_MESSAGE  0   /* default: a connection per message */
#define BUSXCHG_CHANNEL_PERSISTENT   1   /* also serve the persistent path */
#define BUSXCHG_PERSISTENT_PATH_FMT  "/var/tmp/ipc_socket.%d.p"
#define BUSXCHG_PERSISTENT_IDLE_MS   10000

/* Chooses the channel this process's server offers from the next
 * intercom_svr_init on (BUSXCHG_CHANNEL_*).  BUSXCHG_CHANNEL in the
 * environment, when set and not empty, is applied by intercom_svr_init and
 * wins: "persistent" or "per-message"; another value gets one line on
 * standard error and the per-message channel.  Returns 0, or -1 with errno
 * EINVAL for another value (the setting is left as it was). */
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
 * interval_ms below 0 counts as 0 (due at once).  NULL when all 128 slots
 * are in use (errno ENOSPC), or for a periodic one's interval_ms below 0
 * (errno EINVAL). */
BUSXCHG_API TimerSlot *proto_create_timer(int interval_ms, int type, proto_timer_fn handler,
                                          uintptr_t handler_arg);

/* Stops and frees a timer; from inside its own handler it only ends the
 * repetition (proto_do_timer frees the slot when the handler returns).
 * NULL is ignored; a slot not in use prints "tm is not in use". */
BUSXCHG_API void proto_delete_timer(TimerSlot *slot);

/* Runs at most one due timer.  Returns the milliseconds until the next
 * expiry (0 when one is due, so the next call runs it), or -1 when no timer
 * is queued (no failure: errno is left alone). */
BUSXCHG_API int proto_do_timer(void);

/* Queues a slot that is in use and not queued, sorted by expiry.  Returns
 * the slot.  Refuses, with NULL (errno EINVAL) and the queue unchanged, a
 * NULL slot, an address that is not a slot in use (never handed out, or
 * freed), a slot already queued and one whose handler is running (which
 * proto_do_timer queues again itself): no sequence of timer calls can queue
 * a slot twice or keep a free one queued. */
BUSXCHG_API TimerSlot *proto_enqueue_timer(TimerSlot *slot);

/* Returns a slot in use to the free list, taking it off the queue first
 * when it is queued.  From inside the slot's own handler it acts as
 * proto_delete_timer does there: the slot is freed when the handler
 * returns, so a timer the handler creates never gets it meanwhile.  A slot
 * not in use prints "tm is not in use" and changes nothing. */
BUSXCHG_API void free_timer(TimerSlot *slot);

/* ---- delivery health, connection budget, message routing (opt-in) ------- */

/* Delivery-health counters: an optional segment of its own beside the
 * fixed ones, created by xchgload (mode 0666, like the others) and read
 * by xchgdump --health.  A process attaches it in protoMemInit and
 * protoMemAttach when it exists; without it nothing shared is counted, and
 * nothing else changes either way.  The counters are relaxed atomic adds,
 * so several processes writing as one protocol count correctly; a damaged
 * segment can make the figures wrong, never a call fail, wait or crash.
 * Its record is BusxchgHealth in shm/health_layout.h of the sources. */
#define BUSXCHG_HEALTH_KEY       0x99a
#define BUSXCHG_HEALTH_SIZE      1936

/* How long a range event (and intercom_cli_init) tries to reach a
 * destination before the connection counts as failed: ms > 0 sets a budget
 * on the monotonic clock (attempts 50 ms apart, the last pause and wait for
 * a full backlog cut to the budget), 0 restores the default of 200 attempts
 * 50 ms apart within ten seconds.  Signals do not stretch either.  The environment variable
 * BUSXCHG_CONNECT_BUDGET_MS, when set and not empty, is applied each time
 * the process attaches (protoMemInit, protoMemAttach): a number from 0 to
 * 3600000, another value gets one message on standard error and the
 * default.  Returns 0, or -1 with errno EINVAL for ms outside 0..3600000
 * (the budget is left as it was). */
#define BUSXCHG_CONNECT_BUDGET_MAX_MS 3600000
BUSXCHG_API int busxchg_set_connect_budget_ms(int ms);

/* Routes the library's fixed messages: fn receives each message line,
 * without its line ending ("\n" or "\r\n"), instead of standard output
 * (or standard error, for the one message that goes there); arg is passed
 * on.  NULL restores the printing, byte for byte.  errno is kept across
 * the call of fn. */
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

/* Fills *out for dst_protocol.  0, or -1 with errno EINVAL for an index
 * outside 0..5 or a NULL out. */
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
