// The web view's command line and the checks made before it serves: the
// listening address, and the digest password file an address beyond
// loopback needs.
#pragma once

#include <string>

namespace xchgweb {

constexpr const char *kDefaultListen = "127.0.0.1:8080";
constexpr int kDefaultIntervalMs = 100;
constexpr int kMinIntervalMs = 10;
constexpr int kMaxIntervalMs = 10000;

struct Listen {
    std::string address;  // dotted IPv4
    int port = 0;
    bool loopback = false;  // 127.0.0.0/8
};

// ADDR:PORT with an IPv4 address and a port from 1 to 65535; false with
// why otherwise.
bool parse_listen(const std::string &text, Listen &out, std::string &why);

// A digest password file as civetweb reads it: lines USER:REALM:HA1 (HA1
// 32 hexadecimal digits).  True when it can be read, is writable by its
// owner alone and holds at least one user of realm; false with why.
bool check_password_file(const std::string &path, const char *realm, std::string &why);

}  // namespace xchgweb
