// The bridge's counters and link state, kept in a small text file under
// the runtime directory (xchgmqtt.N.status, mode 0644) for
// xchgmqtt --status and other readers.  It is replaced as a whole (a new
// file renamed over the old), so a reader never sees half of it.
#pragma once

#include <cstdint>
#include <string>

namespace xchgmqtt {

struct Counters {
    uint64_t published = 0;         // messages of out points handed to the broker link
    uint64_t dropped_deadband = 0;  // changes within a point's deadband, not published
    uint64_t refused_inputs = 0;    // set payloads that wrote nothing
    uint64_t written_inputs = 0;    // set payloads written
    uint64_t reconnections = 0;     // links made after the first one
    uint64_t expired = 0;           // out points published as expired
};

struct LinkState {
    bool up = false;
    int64_t since_unix_ms = 0;  // the link came up, or went down
    std::string why;            // why it is down
};

std::string status_path(const std::string &dir, int protocol);

// The file's text.
std::string status_text(int protocol, const std::string &gateway, const std::string &broker,
                        const Counters &c, const LinkState &link, size_t pending, int64_t now_unix_ms);

// Writes text as the status file of protocol in dir (made when missing),
// atomically.  False with why.
bool write_status(const std::string &dir, int protocol, const std::string &text, std::string &why);

// What xchgmqtt --status prints: the file of protocol (or every bridge's
// file in dir when protocol is -1), each followed by "running: no" when
// its bridge has gone.  Returns the exit status (0, or 1 when there is no
// file) and the text.
int show_status(const std::string &dir, int protocol, std::string &out);

}  // namespace xchgmqtt
