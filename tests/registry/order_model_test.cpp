// The registry against a plain model of the walks of a range list: sorted
// insertion from the head, removal range by range in list order, every node
// and descriptor pushed at the front of its free list.  Whatever shortcuts
// the library takes, every list ends in the model's order.
#include <algorithm>
#include <random>

#include "registry_fixture.h"

using namespace bxtest;

namespace {

struct Model {
    struct Range {
        int id, key, start, end;
    };
    std::vector<int> free_ids, free_nodes;   // last element handed out next
    std::vector<Range> out;                  // list order
    std::vector<std::vector<std::pair<int, int>>> bytes;  // (node, id), list order

    Model() { clear(); }
    void clear() {
        free_ids.clear();
        free_nodes.clear();
        for (int k = BUSXCHG_MAX_RANGES - 1; k >= 0; --k) free_ids.push_back(k);
        for (int j = BUSXCHG_MAX_NODES - 1; j >= 0; --j) free_nodes.push_back(j);
        out.clear();
        bytes.assign(BUSXCHG_OUT_MEM_SIZE, {});
    }
    bool can_register(int len) const {
        return !free_ids.empty() && free_nodes.size() >= static_cast<size_t>(len);
    }
    void register_out(int key, int start, int len) {
        Range r{free_ids.back(), key, start, start + len - 1};
        free_ids.pop_back();
        for (int n = start; n <= r.end; ++n) {
            bytes[n].insert(bytes[n].begin(), {free_nodes.back(), r.id});
            free_nodes.pop_back();
        }
        auto at = std::find_if(out.begin(), out.end(), [&](const Range &o) { return o.start >= start; });
        out.insert(at, r);
    }
    void unregister(int key) {
        std::vector<Range> kept;
        for (const Range &r : out) {
            if (r.key != key) {
                kept.push_back(r);
                continue;
            }
            for (int n = r.start; n <= r.end; ++n) {
                auto &list = bytes[n];
                for (auto it = list.begin(); it != list.end();) {
                    if (it->second == r.id) {
                        free_nodes.push_back(it->first);
                        it = list.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            free_ids.push_back(r.id);
        }
        out = kept;
    }
};

class OrderModel : public RegistryTest {
protected:
    // What set-up leaves, written as another process would write it.
    void clear_as_another_process() {
        std::memset(static_cast<void *>(mem), 0, sizeof *mem);
        for (int k = 0; k < BUSXCHG_MAX_RANGES; ++k) {
            mem->range_pool[k].range_id = k;
            mem->range_pool[k].link = k + 1 < BUSXCHG_MAX_RANGES ? busxchg::seg::range_off(k + 1) : 0;
        }
        for (int j = 0; j < BUSXCHG_MAX_NODES; ++j)
            mem->node_pool[j].next = j + 1 < BUSXCHG_MAX_NODES ? busxchg::seg::node_off(j + 1) : 0;
        mem->free_range_head = busxchg::seg::range_off(0);
        mem->free_link_head = busxchg::seg::node_off(0);
    }

    void expect_same(const Model &m, const std::string &when) {
        std::vector<int> ids;
        for (const Model::Range &r : m.out) ids.push_back(r.id);
        ASSERT_EQ(out_ids(), ids) << when;
        std::vector<int> free_ids(m.free_ids.rbegin(), m.free_ids.rend());
        ASSERT_EQ(free_ranges(), free_ids) << when;
        std::vector<int> free(m.free_nodes.rbegin(), m.free_nodes.rend());
        ASSERT_EQ(free_nodes(), free) << when;
        for (int n = 0; n < BUSXCHG_OUT_MEM_SIZE; ++n) {
            std::vector<int> want;
            for (auto [node, id] : m.bytes[n]) want.push_back(id);
            ASSERT_EQ(byte_ids(n), want) << when << ", byte " << n;
        }
    }
};

}  // namespace

TEST_F(OrderModel, RandomRegistrationsAndRemovalsEndInTheModelsOrder) {
    struct Case {
        const char *name;
        int keys, span, max_len;  // keys 0..keys-1, starts 0..span-1
        int order;                // +1 starts mostly ascending, as a process registers; -1 descending; 0 random
    };
    const Case cases[] = {
        {"few keys, overlapping", 4, 40, 6, 0},
        {"many keys, equal starts", 64, 8, 3, 0},
        {"ascending, one byte each", 2000, 4096, 1, +1},
        {"ascending, overlapping", 16, 4000, 12, +1},
        {"descending, one byte each", 2000, 4096, 1, -1},
        {"descending, overlapping", 16, 4000, 12, -1},
        {"random, one byte each", 2000, 4096, 1, 0},
        {"random, overlapping, equal starts", 16, 600, 12, 0},
    };
    for (const Case &c : cases) {
        std::mt19937 rng(1234);
        _proto_mem_init(kOwn, mem);
        Model m;
        int next_start = c.order < 0 ? c.span - 1 : 0;
        for (int step = 0; step < 3000; ++step) {
            const std::string when = std::string(c.name) + ", step " + std::to_string(step);
            const int what = static_cast<int>(rng() % 10);
            if (what < 7) {
                const int len = 1 + static_cast<int>(rng() % c.max_len);
                int start = c.order != 0 ? next_start : static_cast<int>(rng() % c.span);
                if (c.order != 0 && rng() % 8 == 0) start = static_cast<int>(rng() % c.span);  // now and then not
                if (start + len > BUSXCHG_OUT_MEM_SIZE) start = BUSXCHG_OUT_MEM_SIZE - len;
                next_start = (start + c.span + (c.order < 0 ? -1 : 1)) % c.span;
                const int key = static_cast<int>(rng() % c.keys);
                if (!m.can_register(len)) continue;
                ASSERT_EQ(register_mem_out(key, start, len, 1, nullptr, 0, 0, 0), 0) << when;
                m.register_out(key, start, len);
            } else if (what < 9) {
                const int key = static_cast<int>(rng() % (c.keys + 1));  // now and then one never used
                unregister_mem_out(key);
                m.unregister(key);
            } else if (step % 7 == 0) {
                // Cleared here, or by another process (a loader) behind
                // this process's back.
                if (step % 2 == 0)
                    _proto_mem_init(kOwn, mem);
                else
                    clear_as_another_process();
                m.clear();
            }
            if (step % 97 == 0) expect_same(m, when);
            if (HasFatalFailure()) return;
        }
        expect_same(m, c.name);
        if (HasFatalFailure()) return;
    }
}

TEST_F(OrderModel, RangesMovedBehindTheIndexAreStillRemovedByTheirKey) {
    // 10..11 and 20 of key 1, 30 of key 2.  Then another process changes the
    // list: the range at 20 gets key 2, the one at 30 key 1.
    ASSERT_EQ(register_mem_out(1, 10, 2, 1, nullptr, 0, 0, 0), 0);
    ASSERT_EQ(register_mem_out(1, 20, 1, 1, nullptr, 0, 0, 0), 0);
    ASSERT_EQ(register_mem_out(2, 30, 1, 1, nullptr, 0, 0, 0), 0);
    mem->range_pool[1].owner_key = 2;
    mem->range_pool[2].owner_key = 1;

    unregister_mem_out(1);  // the walk of the list, as the model does
    EXPECT_EQ(out_ids(), (std::vector<int>{1}));
    EXPECT_EQ(free_ranges(3), (std::vector<int>{2, 0, 3}));
    EXPECT_EQ(free_nodes(4), (std::vector<int>{3, 1, 0, 4}));
    EXPECT_EQ(byte_ids(20), (std::vector<int>{1}));
    unregister_mem_out(2);
    EXPECT_EQ(out_ids(), std::vector<int>{});
    EXPECT_EQ(free_ranges(2), (std::vector<int>{1, 2}));
}

// The index belongs to the memory it describes: a process that registered
// in one memory and then acts as another protocol (by protoMemAttach, or by
// setting gMyProtocolIndex) links its next range into that protocol's range
// list, never into its free descriptor list.
TEST_F(OrderModel, ActingAsAnotherProtocolLinksIntoThatProtocolsList) {
    struct Case {
        const char *name;
        bool attach;  // protoMemAttach, else gMyProtocolIndex set directly
    };
    for (const Case c : {Case{"protoMemAttach", true}, Case{"gMyProtocolIndex", false}}) {
        SCOPED_TRACE(c.name);
        _proto_mem_init(kOwn, mem);
        ProtoMem *other = mem_of(0);
        ASSERT_NE(other, nullptr);
        _proto_mem_init(0, other);
        auto act_as = [&](int index) {
            if (c.attach)
                ASSERT_EQ(protoMemAttach(index), 0);
            else
                gMyProtocolIndex = index;
        };
        act_as(0);
        ASSERT_EQ(register_mem_out(1, 0, 1, 1, nullptr, 0, 0, 0), 0);  // descriptor 0 of protocol 0
        act_as(kOwn);
        for (int start = 0; start < 4; ++start) ASSERT_EQ(register_mem_out(2, start, 1, 1, nullptr, 0, 0, 0), 0);
        act_as(0);
        ASSERT_EQ(register_mem_out(3, 10, 1, 1, nullptr, 0, 0, 0), 0);  // descriptor 1 of protocol 0

        std::vector<int> listed;
        for (MemRange *r = get_output_range(0); r != nullptr && listed.size() <= 4; r = protoNextMemRange(r))
            listed.push_back(r->range_id);
        EXPECT_EQ(listed, (std::vector<int>{0, 1}));
        MemRange *free_first = busxchg::seg::range_at(other, other->free_range_head);
        ASSERT_NE(free_first, nullptr);
        EXPECT_EQ(free_first->range_id, 2);
        EXPECT_EQ(out_ids(), (std::vector<int>{0, 1, 2, 3}));
        // And back: the own memory's index was dropped, not reused.
        act_as(kOwn);
        ASSERT_EQ(register_mem_out(4, 2, 1, 1, nullptr, 0, 0, 0), 0);
        EXPECT_EQ(out_ids(), (std::vector<int>{0, 1, 4, 2, 3}));
        gMyProtocolIndex = kOwn;
    }
}
