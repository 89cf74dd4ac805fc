// The bridge's settings: the command line, and the same names in its
// configuration file (/etc/busxchg/xchgmqtt.conf, or --config FILE), one
// "name = value" a line, '#' comments.  The command line wins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace xchgmqtt {

constexpr const char *kDefaultConfig = "/etc/busxchg/xchgmqtt.conf";
constexpr const char *kDefaultRuntimeDir = "/run/busxchg";
constexpr size_t kMaxConfigBytes = 64 * 1024;

struct Options {
    int protocol = -1;
    std::string points;
    std::string host;
    int port = 0;  // 0: 1883, or 8883 with TLS
    std::string gateway;  // empty: the host name
    std::string prefix = "busxchg";
    int qos = 1;
    std::string tls_ca;
    std::string credentials;
    bool persistent = false;
    std::string runtime_dir;  // empty: $RUNTIME_DIRECTORY, else kDefaultRuntimeDir
    std::string config;
    bool config_given = false;
    bool status = false;
    bool help = false;
    bool version = false;

    int broker_port() const { return port != 0 ? port : tls_ca.empty() ? 1883 : 8883; }
};

// Sets one setting by its long name; false with why for a bad value or an
// unknown name.
bool apply_setting(Options &o, std::string_view name, std::string_view value, std::string &why);

// Reads a configuration file's settings into o; false with the reasons
// (each with its line number) in why.
bool apply_config_text(Options &o, std::string_view text, std::string &why);

// The whole command line: the configuration file first (when it exists, or
// always when --config names it), then the options.  False with why.
bool parse_command_line(int argc, char **argv, Options &o, std::string &why);

// What must be set before the bridge starts; false with why.
bool check_complete(Options &o, std::string &why);

// A topic level the bridge may build topics from: letters, digits, _ - .
// (and '/' where slash is true), not empty, no empty level.
bool topic_word(std::string_view s, bool slash);

extern const char kUsage[];

}  // namespace xchgmqtt
