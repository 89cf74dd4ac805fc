// Creating, attaching and clearing the exchange table and protocol memories:
// a cleared memory gets its registry pools laid out.
#include <cerrno>
#include <cstring>

#include "exchange/clock_mode.h"
#include "writer/connect_budget.h"
#include "base/error.h"
#include "base/messages.h"
#include "platform/sysv_shm.h"
#include "registry/registry.h"
#include "shm/health.h"
#include "shm/segment.h"
#include "shm/table.h"
#include "wire/ring.h"

using namespace busxchg;

namespace {

ProtoMem *find_protocol_mem(int protocol_index) {
    return static_cast<ProtoMem *>(find_segment(BUSXCHG_MEM_KEY_BASE + protocol_index, BUSXCHG_MEM_SIZE));
}

}  // namespace

extern "C" BUSXCHG_API void _proto_mem_init(int /*protocol_index*/, ProtoMem *mem) {
    if (mem == nullptr) return;
    std::memset(mem, 0, sizeof *mem);
    registry::set_up_pools(mem);
}

extern "C" BUSXCHG_API int protoDataExchgInit(void) {
    clock_mode_from_env();
    create_segment(BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE);
    auto *table = static_cast<ProtoExchgTable *>(find_segment(BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE));
    if (table == nullptr) return -1;
    table->max_entry = BUSXCHG_MAX_ENTRIES;
    gProtoExchgTablePtr = table;
    table->fieldbus_num = Scf_getSupportedFieldbusNum();

    for (int i = 0; i < protocol_count(*table); ++i) {
        create_segment(BUSXCHG_MEM_KEY_BASE + i, BUSXCHG_MEM_SIZE);
        ProtoMem *mem = find_protocol_mem(i);
        if (mem == nullptr) return -1;
        proto_mem_tbl[i] = mem;
        _proto_mem_init(i, mem);
    }
    return 0;
}

extern "C" BUSXCHG_API int protoMemInit(int protocol_index) {
    if (protocol_index < 0 || protocol_index >= BUSXCHG_MAX_PROTOCOLS) return fail_with(EINVAL);
    clock_mode_from_env();
    connect_budget_from_env();
    health::attach();
    gMyProtocolIndex = protocol_index;

    if (gProtoExchgTablePtr == nullptr) {
        gProtoExchgTablePtr =
            static_cast<ProtoExchgTable *>(find_segment(BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE));
        if (gProtoExchgTablePtr == nullptr) {
            msg::mem_init_table_failed();
            return -1;
        }
        for (int a = 0; a < protocol_count(*gProtoExchgTablePtr); ++a) {
            proto_mem_tbl[a] = find_protocol_mem(a);
            if (proto_mem_tbl[a] == nullptr) {
                msg::mem_init_memory_failed(a);
                return -1;
            }
        }
    }

    ProtoMem *own = own_mem();
    if (own == nullptr) {
        // At or above the protocol count there is no memory to clear; below
        // it an earlier call failed to attach it.
        return fail_with(protocol_index >= protocol_count(*gProtoExchgTablePtr) ? EINVAL : ENXIO);
    }
    // Everything is cleared but the ring's generation, which moves on, so
    // that writers holding the wake-up of an earlier ring take a new one.
    const uint32_t generation = wire::next_generation(wire::load(&wire::ring_of(own)->generation));
    _proto_mem_init(gMyProtocolIndex, own);
    wire::store(&wire::ring_of(own)->generation, generation);
    return 0;
}

// For tools and tests that write input as a protocol of a running system:
// the same attachment as protoMemInit, but nothing is cleared, and nothing
// is stored unless every segment the system has could be attached.
extern "C" BUSXCHG_API int protoMemAttach(int protocol_index) {
    if (protocol_index < 0 || protocol_index >= BUSXCHG_MAX_PROTOCOLS) return fail_with(EINVAL);
    connect_budget_from_env();
    health::attach();
    ProtoExchgTable *table = gProtoExchgTablePtr;
    if (table == nullptr)
        table = static_cast<ProtoExchgTable *>(find_segment_quiet(BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE));
    if (table == nullptr) return -1;
    int count = protocol_count(*table);
    ProtoMem *mems[BUSXCHG_MAX_PROTOCOLS] = {};
    for (int a = 0; a < count; ++a) {
        mems[a] = proto_mem_tbl[a];
        if (mems[a] == nullptr)
            mems[a] = static_cast<ProtoMem *>(find_segment_quiet(BUSXCHG_MEM_KEY_BASE + a, BUSXCHG_MEM_SIZE));
        if (mems[a] == nullptr) return -1;
    }
    if (protocol_index >= count) return fail_with(EINVAL);
    gProtoExchgTablePtr = table;
    for (int a = 0; a < count; ++a) proto_mem_tbl[a] = mems[a];
    gMyProtocolIndex = protocol_index;
    return 0;
}

extern "C" BUSXCHG_API uint8_t *protoOutputMemGet(unsigned protocol_index) {
    if (protocol_index >= BUSXCHG_MAX_PROTOCOLS) return fail_with<uint8_t *>(EINVAL);
    if (proto_mem_tbl[protocol_index] == nullptr)
        proto_mem_tbl[protocol_index] = find_protocol_mem(static_cast<int>(protocol_index));
    ProtoMem *mem = proto_mem_tbl[protocol_index];
    return mem != nullptr ? mem->output_mem : nullptr;
}
