#include "attach.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "segment_access.h"
#include "shm/table.h"

namespace tools {

namespace {

// The mapping made for each key, with the id of the segment it maps: a
// program that looks again and again (the web view) maps a segment once and
// drops the mapping of one that was replaced, instead of adding a mapping
// per look until the address space runs out.
struct Mapped {
    int id;
    void *addr;
};
std::map<int, Mapped> mapped;

}  // namespace

Segment attach_read_only(int key, size_t size) {
    Segment seg;
    int id = shmget(static_cast<key_t>(key), size, 0);
    if (id < 0) {
        seg.error = errno;
        return seg;
    }
    auto known = mapped.find(key);
    if (known != mapped.end() && known->second.id == id) {
        seg.addr = known->second.addr;
        return seg;
    }
    void *p = shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void *>(-1)) {
        seg.error = errno;
        return seg;
    }
    if (known != mapped.end()) {
        shmdt(known->second.addr);
        known->second = {id, p};
    } else {
        mapped.emplace(key, Mapped{id, p});
    }
    seg.addr = p;
    return seg;
}

std::string attach_error_text(int error, int key) {
    switch (error) {
    case ENOENT:
        return "no segment with this key";
    case EINVAL:
        return "the segment with this key has another size";
    case EACCES:
        return std::strerror(error) + (key >= 0 ? tools::refusal_hint(key) : std::string());
    default:
        return std::strerror(error);
    }
}

LiveTable open_live_table(const char *prog, int protocol, std::FILE *err) {
    LiveTable live;
    Segment seg = attach_read_only(BUSXCHG_TABLE_KEY, BUSXCHG_TABLE_SIZE);
    if (seg.addr == nullptr) {
        if (seg.error == ENOENT)
            std::fprintf(err, "%s: no exchange table (key 0x%x): has xchgload run?\n", prog, BUSXCHG_TABLE_KEY);
        else
            std::fprintf(err, "%s: cannot read the exchange table (key 0x%x): %s\n", prog, BUSXCHG_TABLE_KEY,
                         attach_error_text(seg.error, BUSXCHG_TABLE_KEY).c_str());
        return live;
    }
    const auto *table = static_cast<const ProtoExchgTable *>(seg.addr);
    // Read once: the loader may change it while the tool runs.
    std::memcpy(&live.fieldbus_num, &table->fieldbus_num, sizeof live.fieldbus_num);
    live.count = busxchg::protocol_count(live.fieldbus_num);
    if (protocol >= live.count) {
        std::fprintf(err, "%s: protocol %d is not in this system (fieldbus_num %d)\n", prog, protocol,
                     live.fieldbus_num);
        return live;
    }
    live.table = table;
    return live;
}

}  // namespace tools
