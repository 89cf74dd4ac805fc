// Layout contract of the shared records: every process, 32- or 64-bit,
// must agree on these sizes and offsets byte for byte.
#pragma once

#include <cstddef>
#include <type_traits>

#include "busxchg.h"

namespace busxchg {

// Trivially copyable means the bytes in the segment are the whole object, with no constructor to
// run on attach; standard layout is what gives offsetof a defined result for the checks below.
template <class T>
constexpr bool is_shared_record = std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>;

// Six fields four bytes apart fill all 24 bytes, leaving no padding that a 32-bit and a 64-bit
// build could place differently.
static_assert(is_shared_record<ProtoExchgEntry> && sizeof(ProtoExchgEntry) == 24);
static_assert(offsetof(ProtoExchgEntry, tag) == 0);
static_assert(offsetof(ProtoExchgEntry, src_protocol) == 4);
static_assert(offsetof(ProtoExchgEntry, src_offset) == 8);
static_assert(offsetof(ProtoExchgEntry, dst_protocol) == 12);
static_assert(offsetof(ProtoExchgEntry, dst_offset) == 16);
static_assert(offsetof(ProtoExchgEntry, length) == 20);

static_assert(is_shared_record<ProtoExchgTable> && sizeof(ProtoExchgTable) == BUSXCHG_TABLE_SIZE);
// The literal pins the macro itself, which the check above only compares with the struct: 8 header
// bytes + 1024 entries * 24 = 24584 = 0x6008.
static_assert(BUSXCHG_TABLE_SIZE == 0x6008);
static_assert(offsetof(ProtoExchgTable, fieldbus_num) == 0);
static_assert(offsetof(ProtoExchgTable, max_entry) == 4);
static_assert(offsetof(ProtoExchgTable, entries) == 8);

static_assert(is_shared_record<OutByteCtl> && sizeof(OutByteCtl) == 16);
static_assert(offsetof(OutByteCtl, fallback) == 0);
static_assert(offsetof(OutByteCtl, timeout_ms) == 4);
static_assert(offsetof(OutByteCtl, update_ms) == 8);
static_assert(offsetof(OutByteCtl, range_list) == 12);

// user_buf and private_data get four bytes each on every build, so a native 64-bit pointer cannot
// be stored in them. The size matters beyond this file: range_index_at divides by exactly 8 * 5.
static_assert(is_shared_record<MemRange> && sizeof(MemRange) == 40);
static_assert(offsetof(MemRange, range_id) == 0);
static_assert(offsetof(MemRange, start) == 4);
static_assert(offsetof(MemRange, end) == 8);
static_assert(offsetof(MemRange, owner_key) == 12);
static_assert(offsetof(MemRange, notify_mode) == 16);
static_assert(offsetof(MemRange, user_buf) == 20);
static_assert(offsetof(MemRange, private_data) == 24);
static_assert(offsetof(MemRange, state) == 28);
static_assert(offsetof(MemRange, last_notify_ms) == 32);
static_assert(offsetof(MemRange, link) == 36);

static_assert(is_shared_record<RangeListNode> && sizeof(RangeListNode) == 8);
static_assert(offsetof(RangeListNode, range) == 0);
static_assert(offsetof(RangeListNode, next) == 4);

// The pools account for the large steps: 0x13214 + 4096 ranges * 40 = 0x3b214, and 0x3b218 + 8192
// nodes * 8 = 0x4b218, the end. range_pool starts on a multiple of 4 but not of 8, so a MemRange
// member needing 8-byte alignment would move it and everything after it.
static_assert(is_shared_record<ProtoMem> && sizeof(ProtoMem) == BUSXCHG_MEM_SIZE);
static_assert(BUSXCHG_MEM_SIZE == 0x4b218);
static_assert(offsetof(ProtoMem, reserved) == 0x00000);
static_assert(offsetof(ProtoMem, output_mem) == 0x01000);
static_assert(offsetof(ProtoMem, status_mem) == 0x02000);
static_assert(offsetof(ProtoMem, supervision_active) == 0x02200);
static_assert(offsetof(ProtoMem, out_ctl) == 0x02204);
static_assert(offsetof(ProtoMem, touch_state) == 0x12204);
static_assert(offsetof(ProtoMem, out_range_head) == 0x13204);
static_assert(offsetof(ProtoMem, in_range_head) == 0x13208);
static_assert(offsetof(ProtoMem, ranges_ready) == 0x1320c);
static_assert(offsetof(ProtoMem, free_range_head) == 0x13210);
static_assert(offsetof(ProtoMem, range_pool) == 0x13214);
static_assert(offsetof(ProtoMem, free_link_head) == 0x3b214);
static_assert(offsetof(ProtoMem, node_pool) == 0x3b218);

// A 34-byte header followed by at most 256 ids of four bytes each: 1058 bytes.
static_assert(BUSXCHG_EVENT_MAX_SIZE == 34 + 4 * 256);
// The body counted by body_len is the header's tail from bit_offset on.
static_assert(BUSXCHG_EVENT_HDR_SIZE == BUSXCHG_EVENT_OFF_BIT_OFFSET + BUSXCHG_EVENT_BODY_FIXED);

}  // namespace busxchg
