// A system of two protocol memories with protocol 1 as this process's own,
// and readers for the lists the registry keeps in it.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "shm/segment.h"

namespace bxtest {

class RegistryTest : public testing::Test {
protected:
    static constexpr int kOwn = 1;

    void SetUp() override {
        clock_set(1000);
        system_up(2);
        ASSERT_EQ(protoMemInit(kOwn), 0);
        mem = mem_of(kOwn);
        ASSERT_NE(mem, nullptr);
    }

    MemRange *range_at(uint32_t off) { return busxchg::seg::range_at(mem, off); }
    RangeListNode *node_at(uint32_t off) { return busxchg::seg::node_at(mem, off); }

    // Range ids of a list in list order, walked with the exported helper.
    static std::vector<int> ids_from(MemRange *first) {
        std::vector<int> ids;
        for (MemRange *r = first; r != nullptr && ids.size() <= BUSXCHG_MAX_RANGES; r = protoNextMemRange(r))
            ids.push_back(r->range_id);
        return ids;
    }
    std::vector<int> out_ids() { return ids_from(get_output_range(kOwn)); }
    std::vector<int> in_ids() { return ids_from(get_input_range(kOwn)); }

    // Range ids that byte n's range_list names, newest first.
    std::vector<int> byte_ids(int n) {
        std::vector<int> ids;
        for (RangeListNode *node = node_at(mem->out_ctl[n].range_list);
             node != nullptr && ids.size() <= BUSXCHG_MAX_NODES; node = node_at(node->next)) {
            MemRange *r = range_at(node->range);
            ids.push_back(r != nullptr ? r->range_id : -1);
        }
        return ids;
    }

    // Pool indexes of the free node list, first to be handed out first.
    std::vector<int> free_nodes(size_t max = BUSXCHG_MAX_NODES) {
        std::vector<int> idx;
        for (RangeListNode *node = node_at(mem->free_link_head); node != nullptr && idx.size() < max;
             node = node_at(node->next))
            idx.push_back(static_cast<int>(node - mem->node_pool));
        return idx;
    }

    // Range ids of the free descriptor list.
    std::vector<int> free_ranges(size_t max = BUSXCHG_MAX_RANGES) {
        std::vector<int> ids;
        for (MemRange *r = range_at(mem->free_range_head); r != nullptr && ids.size() < max; r = range_at(r->link))
            ids.push_back(r->range_id);
        return ids;
    }

    // Id of the descriptor the next registration gets.
    int next_free_id() {
        MemRange *r = range_at(mem->free_range_head);
        return r != nullptr ? r->range_id : -1;
    }

    ProtoMem *mem = nullptr;
};

}  // namespace bxtest
