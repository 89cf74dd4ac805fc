// The web view's look at the running system: polled from the program's own
// loop, read-only, it turns the segments into the documents the page and
// the API serve.  The dump and the delivery counters are xchgdump's own
// JSON; the page's message adds the output bytes, the typed points, the
// change log and the event rates.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "busxchg.h"
#include "points.h"

namespace xchgweb {

// The documents of one look.
struct Documents {
    std::string state;    // as xchgdump --json; "null" while there is no table
    std::string health;   // as xchgdump --health --json; "null" without counters
    std::string points;   // {"points": [...]}
    std::string message;  // everything the page shows, one JSON object
};

class View {
public:
    // points may be empty; it must outlive the view.
    View(const points::File &points, int interval_ms);

    // One look at the system at wall-clock time wall_ms.  True when the
    // documents were made anew: something changed, the exchange was made
    // anew or went away, or a second has passed (ages, liveness, rates).
    bool poll(int64_t wall_ms);

    const Documents &documents() const { return docs_; }

private:
    struct Memory {
        int shmid = -1;
        const ProtoMem *mem = nullptr;
        std::vector<uint8_t> bytes;  // the output memory as last looked at
        uint64_t changes = 0;        // changes seen, for the rate without counters
    };
    struct Change {
        uint64_t id;
        int64_t time_ms;
        int protocol;
        int first, last;
        std::string hex;
    };

    void follow(int64_t wall_ms, bool &rebuild);
    void look_at_bytes(int64_t wall_ms, bool &rebuild);
    void sample_rates(int64_t wall_ms);
    void rebuild(int64_t wall_ms);
    std::string points_json(int32_t now) const;
    std::string memory_json() const;
    std::string changes_json() const;
    std::string rates_json() const;

    const points::File &points_;
    int interval_ms_;
    int table_id_ = -1;
    const ProtoExchgTable *table_ = nullptr;
    int count_ = 0;
    Memory memories_[BUSXCHG_MAX_PROTOCOLS];
    std::string notice_;       // the last thing worth a banner
    int64_t notice_ms_ = 0;
    uint64_t generation_ = 0;  // counts the times the exchange was made anew
    std::string problem_;      // why the exchange cannot be shown, or ""
    std::deque<Change> changes_;
    uint64_t next_change_ = 1;
    uint64_t seq_ = 0;
    int64_t last_full_ms_ = 0;
    // Events per second per protocol, a sample a second.
    int64_t last_sample_ms_ = 0;
    uint64_t last_count_[BUSXCHG_MAX_PROTOCOLS] = {};
    bool sampled_ = false;
    bool counters_ = false;  // the rates come from the delivery counters
    std::deque<double> rates_[BUSXCHG_MAX_PROTOCOLS];
    Documents docs_;
};

}  // namespace xchgweb
