/*
 * Checks two inputs of the web server before it starts: the text of --listen and the file of
 * --auth. Both checks return false with a reason in why, which main prints before ending with
 * status 1. The loopback flag found with the address decides in main whether a password file is
 * required.
 */
#include "options.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "parse_number.h"

namespace xchgweb {

bool parse_listen(const std::string &text, Listen &out, std::string &why) {
    const size_t colon = text.rfind(':');
    // An empty address such as ":8080" is refused, so listening on all interfaces has to be
    // spelled out as 0.0.0.0.
    if (colon == std::string::npos || colon == 0) {
        why = "ADDR:PORT, for instance 127.0.0.1:8080";
        return false;
    }
    const std::string address = text.substr(0, colon);
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) {
        why = "'" + address + "' is no IPv4 address (four numbers 0..255 with dots)";
        return false;
    }
    long long port = 0;
    if (!tools::parse_number(text.c_str() + colon + 1, 1, 65535, port)) {
        why = "the port is a number from 1 to 65535";
        return false;
    }
    out.address = address;
    out.port = static_cast<int>(port);
    out.loopback = (ntohl(a.s_addr) >> 24) == 127;
    return true;
}

bool check_password_file(const std::string &path, const char *realm, std::string &why) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = path + " is no regular file";
        return false;
    }
    // Whoever may write the file may let anybody in.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = path + " may be written by others than its owner (chmod go-w)";
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string line;
    int users = 0;
    while (std::getline(in, line)) {
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        // Skips lines with fewer than two colons or an empty user.
        if (a == 0 || b == std::string::npos) continue;
        const std::string hash = line.substr(b + 1);
        // A carriage return at the line's end makes 33 characters, so such a line does not count.
        bool hex = hash.size() == 32;
        for (char c : hash) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
        if (hex && line.compare(a + 1, b - a - 1, realm) == 0) ++users;
    }
    if (users == 0) {
        why = path + " has no line USER:" + realm + ":HA1 (HA1: 32 hexadecimal digits, the MD5 of USER:" + realm +
              ":PASSWORD)";
        return false;
    }
    return true;
}

}  // namespace xchgweb
