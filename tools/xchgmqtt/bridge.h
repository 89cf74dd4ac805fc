// The bridge: protocol N of the exchange on one side, an MQTT broker on the
// other, in one thread and one select loop (the library's sockets, the
// broker's socket, the timer queue, a stop pipe).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "credentials.h"
#include "message.h"
#include "options.h"
#include "points.h"
#include "publish_rule.h"
#include "service_notify.h"
#include "status_file.h"

struct mosquitto;
struct mosquitto_message;

namespace xchgmqtt {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;     // bad options, points or credentials file
constexpr int kExitSetup = 2;     // the exchange or the broker library could not be set up
constexpr int kExitRefused = 4;   // the broker refused the credentials

constexpr int kTickMs = 100;                  // supervision and period checks
constexpr int kKeepAliveS = 30;
constexpr int kFirstPauseMs = 1000;           // reconnect pauses: 1 s, doubling, up to
constexpr int kLastPauseMs = 30000;           // 30 s
constexpr int kAttemptMs = 10000;             // a connection attempt not answered by then has failed
constexpr int kMaxOutstanding = 256;          // messages handed to the link and not yet sent or acknowledged
constexpr int kStopWaitMs = 2000;             // a clean stop waits this long for "offline" to be taken

class Bridge {
public:
    Bridge(Options options, points::File file, Credentials *credentials);
    ~Bridge();
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    // Attaches and registers as protocol N and prepares the broker link;
    // false with why (the exit status in status).
    bool setup(std::string &why, int &status);
    // Runs until a stop signal (status 0) or a refusal of the broker (4).
    int run();

    // Called by the library's server for each readable connection.
    void on_readable(int *client_fd);

private:
    struct Out {
        const points::Point *p;
        std::optional<Deadband> band;
        bool supervised = false;
        bool have = false;            // a value was published (or is pending)
        points::Value value;           // the value last published (or pending)
        bool expired = false;
        int64_t value_unix_ms = 0;     // when the value's bytes were written
        int32_t published_ms = 0;      // sys_clock_ms of the last publication decision
        int32_t event_ms = 0;          // sys_clock_ms of the last range event
        bool queued = false;           // on the pending queue
    };
    struct In {
        const points::Point *p;
        std::string error_topic;
    };
    enum class Link { idle, connecting, up, stopping };

    enum class Reason { event, tick, period };
    void sample(size_t i, Reason why);
    void refresh_clocks();
    class Batch {
    public:
        Batch(Bridge &b, bool many);
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;
    private:
        Bridge &b_;
        int fd_;
    };
    void queue(size_t i);
    void flush();
    bool send(size_t i);
    void tick();
    void start_attempt();
    void link_down(const std::string &why);
    void write_status_file();
    void refuse(const In &in, const std::string &why);
    void handle_set(const In &in, const char *payload, int len, bool retained);
    bool write_input(const points::Point &p, const uint8_t *raw, std::string &why);
    void pump(bool readable, bool writable);
    std::string broker_name() const;

    static void on_connect(mosquitto *m, void *self, int rc, int flags);
    static void on_disconnect(mosquitto *m, void *self, int rc);
    static void on_publish(mosquitto *m, void *self, int mid);
    static void on_subscribe(mosquitto *m, void *self, int mid, int count, const int *granted);
    static void on_message(mosquitto *m, void *self, const mosquitto_message *msg);
    static void on_timer(uintptr_t self);

    Options o_;
    points::File file_;
    Credentials *credentials_;
    Topics topics_;
    std::vector<Out> outs_;
    std::vector<std::vector<uint8_t>> fallback_;  // fallback bytes per out point, kept for the library
    std::map<std::string, In> ins_;
    std::deque<size_t> pending_;
    std::vector<bool> seen_;       // the points an event named, kept for the next one
    int32_t now_ms_ = 0;            // sys_clock_ms, read once per turn of the loop's work
    int64_t now_unix_ms_ = 0;       // the time of day, read with it

    bool library_ready_ = false;
    mosquitto *mosq_ = nullptr;
    Link link_ = Link::idle;
    LinkState state_;
    int pause_ms_ = kFirstPauseMs;
    int32_t next_attempt_ms_ = 0;
    int32_t attempt_started_ms_ = 0;
    bool ever_up_ = false;
    bool session_checked_ = false;
    int outstanding_ = 0;
    size_t unacknowledged_subscriptions_ = 0;
    int offline_mid_ = -1;
    bool offline_sent_ = false;
    int refused_rc_ = 0;

    Counters counters_;
    bool status_dirty_ = true;
    int32_t status_written_ms_ = 0;
    int32_t watchdog_fed_ms_ = 0;
    int32_t misc_ms_ = 0;
    ServiceNotify notify_;
};

// The bridge the library's on_readable hands its connections to.
extern Bridge *g_bridge;

// Set by the stop signals; the loop ends at its next turn.
int stop_fd();
void install_stop_signals();

}  // namespace xchgmqtt
