// The server's counters, and the small file under the run directory that
// xchgmodbus --status reads.
#pragma once

#include <cstdint>
#include <string>

namespace xchgmodbus {

struct Counters {
    uint64_t requests = 0;          // whole frames received
    uint64_t exceptions[12] = {};   // exception replies by code (1..11)
    uint64_t clients = 0;           // connected now
    uint64_t accepted = 0;          // connections taken since start
    uint64_t refused = 0;           // connections closed at once: every client slot was taken
    uint64_t malformed = 0;         // connections closed for a malformed frame
    uint64_t timed_out = 0;         // connections closed for a frame left incomplete
    bool operator==(const Counters &) const = default;
};

// The status file of one run directory.
class StatusFile {
public:
    // Opens dir (made, mode 0755, when missing); refuses a directory that
    // is a symbolic link, belongs to another user or that others may write.
    // Empty on success, else why not.
    std::string open(const std::string &dir);
    // Writes the counters under a temporary name and renames it into place,
    // so a reader sees one whole file.  False when that failed.
    bool write(const Counters &c, int protocol, const std::string &listen);
    // Removes the file at the end of the run.
    void remove();
    ~StatusFile();

private:
    int dir_fd_ = -1;
};

// xchgmodbus --status: prints the file of dir; the exit status of the tool.
int print_status(const std::string &dir);

}  // namespace xchgmodbus
