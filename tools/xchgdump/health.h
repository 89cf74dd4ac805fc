// xchgdump --health: the delivery-health counters, per writer -> destination
// pair and per owner, as a table, as JSON, or watched with rates per second.
#pragma once

#include <cstdio>

namespace xchgdump {

struct HealthOptions {
    int protocol = -1;       // only pairs and owners with this protocol; -1 for every one
    bool json = false;
    int interval_ms = 1000;  // the watch's period
};

// Prints the counters once.  Returns 0, or 2 when the table or the counter
// segment cannot be read.
int run_health(const HealthOptions &opt, std::FILE *out, std::FILE *err);

// One line per pair or owner whose counters changed, every interval_ms,
// with the rates per second since the last line, until SIGINT or SIGTERM.
int run_health_watch(const HealthOptions &opt, std::FILE *out, std::FILE *err);

}  // namespace xchgdump
