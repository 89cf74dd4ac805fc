/* Prints the sizes and offsets of the records and the constants that the
 * Python package mirrors with ctypes, one "NAME VALUE" a line, so that its
 * test can hold its copies against this build's header. */
#include <stddef.h>
#include <stdio.h>

#include "busxchg.h"

/* The # turns the argument into text that joins the format string, so SIZE(MemRange) prints
   MemRange, a space and the size. Both sizeof and offsetof yield size_t, hence %zu. */
#define SIZE(T) printf(#T " %zu\n", sizeof(T))
/* The offset includes any padding the compiler put before the field, so a copy with the right
   field order but another field width or alignment still shows up. */
#define FIELD(T, f) printf(#T "." #f " %zu\n", offsetof(T, f))
/* An operand of # is not macro-expanded, so the name is printed as written while the cast one
   expands to its value. The cast gives %ld its type whatever integer type the constant has. */
#define CONST(c) printf(#c " %ld\n", (long)(c))

int main(void)
{
    /* The size is needed beside the offsets: a field or padding added after the last one listed
       moves no offset and changes only the size. */
    SIZE(ProtoExchgEntry);
    FIELD(ProtoExchgEntry, tag);
    FIELD(ProtoExchgEntry, src_protocol);
    FIELD(ProtoExchgEntry, src_offset);
    FIELD(ProtoExchgEntry, dst_protocol);
    FIELD(ProtoExchgEntry, dst_offset);
    FIELD(ProtoExchgEntry, length);
    SIZE(ProtoExchgTable);
    FIELD(ProtoExchgTable, fieldbus_num);
    FIELD(ProtoExchgTable, max_entry);
    FIELD(ProtoExchgTable, entries);
    SIZE(MemRange);
    FIELD(MemRange, range_id);
    FIELD(MemRange, start);
    FIELD(MemRange, end);
    FIELD(MemRange, owner_key);
    FIELD(MemRange, notify_mode);
    FIELD(MemRange, user_buf);
    FIELD(MemRange, private_data);
    FIELD(MemRange, state);
    FIELD(MemRange, last_notify_ms);
    FIELD(MemRange, link);
    SIZE(IntercomRangeEvent);
    FIELD(IntercomRangeEvent, command);
    FIELD(IntercomRangeEvent, body_len);
    FIELD(IntercomRangeEvent, bit_offset);
    FIELD(IntercomRangeEvent, bit_size);
    FIELD(IntercomRangeEvent, range_count);
    FIELD(IntercomRangeEvent, range_ids);
    SIZE(BusxchgDelivery);
    FIELD(BusxchgDelivery, events_sent);
    FIELD(BusxchgDelivery, ids_sent);
    FIELD(BusxchgDelivery, connect_failures);
    FIELD(BusxchgDelivery, ids_dropped);
    FIELD(BusxchgDelivery, last_errno);
    FIELD(BusxchgDelivery, unreachable);
    SIZE(IntercomPool);
    FIELD(IntercomPool, listen_fd);
    FIELD(IntercomPool, client_fd);
    FIELD(IntercomPool, on_readable);
    CONST(BUSXCHG_MAX_PROTOCOLS);
    CONST(BUSXCHG_MAX_ENTRIES);
    CONST(BUSXCHG_OUT_MEM_SIZE);
    CONST(BUSXCHG_STATUS_MEM_SIZE);
    CONST(BUSXCHG_MAX_RANGES);
    CONST(BUSXCHG_INTERCOM_SLOTS);
    CONST(BUSXCHG_EVENT_MAX_IDS);
    CONST(BUSXCHG_TABLE_KEY);
    CONST(BUSXCHG_TABLE_SIZE);
    CONST(BUSXCHG_CHANNEL_PER_MESSAGE);
    CONST(BUSXCHG_CHANNEL_PERSISTENT);
    CONST(BUSXCHG_CHANNEL_SHARED_MEMORY);
    return 0;
}
