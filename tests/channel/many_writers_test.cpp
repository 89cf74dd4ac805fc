// More writer processes than the receiver has slots, on either road: each
// writer's events arrive whole and in the order written, none is dropped,
// and writers that keep sending do not hold the others' events back for as
// long as they send.  Also with a descriptor limit the per-message road
// just gets by with.
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <vector>

#include "channel_fixture.h"

using namespace bxchan;

namespace {

constexpr int kCycle = 4;  // each writer cycles through ranges of its own

// Writer w's k-th write: the offset of its cycle, a value that differs from
// the last one written there.
void write_as(int w, int k) {
    const uint8_t v = static_cast<uint8_t>(k / kCycle + 1);
    inputMemWrite(w * kCycle + k % kCycle, 1, &v);
}

// What the writers share with the test: how far each got, and when the
// busy ones are to stop.
struct Progress {
    int quit;
    int written[BUSXCHG_INTERCOM_SLOTS * 2];
};

// A writer process: n events (busy: until told to stop, one every 100 us),
// with a budget long enough that no event waits out on a loaded machine.
// Exits 0 when every id it sent went out.
bxtest::Child start_writer(int w, int n, bool busy, Progress *progress) {
    return bxtest::spawn([=] {
        if (busxchg_set_connect_budget_ms(30000) != 0) return 2;
        for (int k = 0; k < n; ++k) {
            if (busy && __atomic_load_n(&progress->quit, __ATOMIC_ACQUIRE)) break;
            write_as(w, k);
            __atomic_store_n(&progress->written[w], k + 1, __ATOMIC_RELEASE);
            if (busy) {
                const timespec pace{0, 100 * 1000};
                nanosleep(&pace, nullptr);
            }
        }
        BusxchgDelivery d{};
        if (busxchg_get_delivery(1, &d) != 0) return 3;
        return d.ids_dropped == 0 ? 0 : 4;
    });
}

// How many of writer w's entries the log holds; *in_order becomes false
// where one is not the next of its cycle.
int count_in_order(const Log *log, int w, bool *in_order) {
    int seen = 0;
    for (int i = 0; i < log->count && i < kMaxLog; ++i) {
        const int32_t start = log->starts[i];
        if (start / kCycle != w) continue;
        if (start != w * kCycle + seen % kCycle) *in_order = false;
        ++seen;
    }
    return seen;
}

struct Case {
    const char *name;
    bool persistent;  // the receiver opted in to the persistent channel
    bool ring;        // to the shared-memory channel
    int busy;         // writers that keep sending until the others are through
    int others;       // writers of kEvents events each
    bool few_descriptors;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

constexpr int kEvents = 300;

const Case kCases[] = {
    {"per-message road, twelve writers", false, false, 0, 12, false},
    {"per-message road, eight that keep sending and four more", false, false, 8, 4, false},
    {"per-message road, the same, the receiver short of descriptors", false, false, 8, 4, true},
    {"persistent road, twelve writers", true, false, 0, 12, false},
    {"persistent road, eight that keep sending and four more", true, false, 8, 4, false},
    {"persistent road, the same, the receiver short of descriptors", true, false, 8, 4, true},
    {"shared-memory road, twelve writers", false, true, 0, 12, false},
    {"shared-memory road, eight that keep sending and four more", false, true, 8, 4, false},
    {"shared-memory road, the same, the receiver short of descriptors", false, true, 8, 4, true},
};

class ManyWriters : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        bxtest::system_up(3);
        ASSERT_EQ(protoMemInit(kWriter), 0);
    }
};

TEST_P(ManyWriters, EveryEventOfEachInItsOrderAndNoneHeldForAsLongAsOthersSend) {
    const Case &c = GetParam();
    const int writers = c.busy + c.others;
    load_table_to({1}, writers * kCycle);
    ReceiverOptions o;
    o.persistent = c.persistent;
    o.ring = c.ring;
    o.ranges = writers * kCycle;
    o.few_descriptors = c.few_descriptors;
    Receiver r = start_receiver(o);
    ASSERT_GT(r.child.pid, 0) << "the receiver did not come up";
    auto *progress = static_cast<Progress *>(
        mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(progress, MAP_FAILED);

    std::vector<bxtest::Child> children;
    for (int w = 0; w < c.busy; ++w) children.push_back(start_writer(w, kMaxLog / (2 * writers), true, progress));
    if (c.busy > 0) {
        ASSERT_TRUE(wait_count(r, 50 * c.busy)) << "the busy writers' events do not arrive";
    }
    for (int w = c.busy; w < writers; ++w) children.push_back(start_writer(w, kEvents, false, progress));

    // The others' events all arrive while the busy ones still send.
    bool done = false;
    while (!done) {
        const int seen = __atomic_load_n(&r.log->count, __ATOMIC_ACQUIRE);
        done = true;
        for (int w = c.busy; w < writers; ++w) {
            bool in_order = true;
            done = done && count_in_order(r.log, w, &in_order) == kEvents;
        }
        if (!done && !wait_count(r, seen + 1, 10000)) break;
    }
    EXPECT_TRUE(done) << "got " << r.log->count;
    if (c.busy > 0) {
        for (int w = 0; w < c.busy; ++w)
            EXPECT_LT(__atomic_load_n(&progress->written[w], __ATOMIC_ACQUIRE), kMaxLog / (2 * writers))
                << "busy writer " << w << " had stopped before the others were through";
    }
    __atomic_store_n(&progress->quit, 1, __ATOMIC_RELEASE);
    for (auto &child : children) EXPECT_EQ(bxtest::wait_child(child), 0) << "a writer dropped ids";

    // Then every event of every writer, each writer's in its order.
    int total = 0;
    for (int w = 0; w < writers; ++w) total += progress->written[w];
    ASSERT_TRUE(wait_count(r, total)) << "got " << r.log->count << " of " << total;
    for (int w = 0; w < writers; ++w) {
        bool in_order = true;
        EXPECT_EQ(count_in_order(r.log, w, &in_order), progress->written[w]) << "writer " << w;
        EXPECT_TRUE(in_order) << "writer " << w << "'s events out of order";
    }
    EXPECT_EQ(r.log->bad, 0);
    EXPECT_EQ(stop_receiver(r), 0);
    munmap(progress, sizeof(Progress));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ManyWriters, ::testing::ValuesIn(kCases));

}  // namespace
