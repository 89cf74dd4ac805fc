// The Modbus TCP server of xchgmodbus: one thread, one select loop over its
// listening socket, its clients, the library's range-event sockets and its
// timers.
#pragma once

#include <string>
#include <vector>

#include "map_file.h"

namespace xchgmodbus {

struct Settings {
    int protocol = -1;
    std::string listen_host = "127.0.0.1";
    int listen_port = 502;
    int unit = -1;             // -1: answer every unit id
    int max_clients = 8;
    int frame_timeout_ms = 2000;
    std::string run_dir;
    bool quiet = false;
};

// Serves until SIGTERM or SIGINT; the exit status of the program.
int serve(const Settings &settings, const std::vector<Block> &blocks);

}  // namespace xchgmodbus
