// The broker's user name and password, from a file that only its owner may
// read: owned by the bridge's user (or root), no access for group or
// others, a regular file.  Two lines, "username=NAME" and "password=SECRET";
// '#' comments.  The secret is never printed: a refusal names the file and
// what is wrong with it, never its content.
#pragma once

#include <string>

namespace xchgmqtt {

struct Credentials {
    std::string username;
    std::string password;
    Credentials() = default;
    Credentials(const Credentials &) = delete;
    Credentials &operator=(const Credentials &) = delete;
    ~Credentials();  // wipes the password
    void wipe();
};

constexpr size_t kMaxCredentialsBytes = 4096;

// False with why when the file is missing, unsafe or malformed.
bool read_credentials(const std::string &path, Credentials &c, std::string &why);

}  // namespace xchgmqtt
