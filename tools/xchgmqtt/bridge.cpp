/*
 * Carries values between the exchange memory of one protocol and an MQTT broker. setup attaches
 * the exchange, registers the out points and prepares the client; run then serves timers, range
 * events and the broker's socket until a stop. A range event or a timer tick reaches sample, which
 * decides whether to publish, while queue and flush hold the value until the link is up and has
 * room. Messages from the broker pass through on_message to handle_set, which writes the exchange
 * or answers with an error. link_ steers these steps, and tick starts a new connection once the
 * pause set by link_down is over.
 */
#include "bridge.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "busxchg.h"
#include "mapping.h"

namespace xchgmqtt {

Bridge *g_bridge = nullptr;

namespace {

int g_stop_pipe[2] = {-1, -1};

// Wakes the select in run by putting a byte in the pipe. write may be called from a signal
// handler, and errno is restored because the interrupted code may be about to read it.
void on_stop_signal(int) {
    int saved = errno;
    char c = 's';
    ssize_t n = write(g_stop_pipe[1], &c, 1);
    (void)n;
    errno = saved;
}

int64_t unix_ms() {
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Subtracting as unsigned keeps the result right when the 32-bit clock wraps: from -100 to 50
// gives 150. A time still ahead gives a negative result, which tick uses to wait for
// next_attempt_ms_.
int32_t since(int32_t then) { return static_cast<int32_t>(static_cast<uint32_t>(sys_clock_ms()) - static_cast<uint32_t>(then)); }

void readable_trampoline(int *client_fd) {
    if (g_bridge != nullptr) g_bridge->on_readable(client_fd);
}

void library_line(const char *line, void *) { std::fprintf(stderr, "xchgmqtt: %s\n", line); }

constexpr int kOwnerKey = 0x6d71;  // the bridge's ranges

}  // namespace

// Is -1 until install_stop_signals has made the pipe, so that call has to come before Bridge::run,
// which puts this descriptor in its select set.
int stop_fd() { return g_stop_pipe[0]; }

void install_stop_signals() {
    // Non-blocking at both ends: the handler cannot hang on a full pipe, and the loop in run that
    // empties it ends when nothing is left.
    if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A write to a connection closed by the other end then returns EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
}

// Out and In keep pointers into file_.points, so that list must not change after construction. A
// point's index in outs_ is also its index in fallback_, its entry in pending_ and the private
// data of its registered range, so outs_ must keep its order too.
Bridge::Bridge(Options options, points::File file, Credentials *credentials)
    : o_(std::move(options)), file_(std::move(file)),
      credentials_(credentials) {
    topics_.base = o_.prefix + "/" + o_.gateway;
    state_.why = "not connected yet";
    for (const points::Point &p : file_.points) {
        if (p.protocol != o_.protocol) continue;
        if (p.direction == points::Direction::out) {
            Out out;
            out.p = &p;
            out.band = deadband_of(p);
            out.supervised = p.timeout_ms.has_value();
            outs_.push_back(std::move(out));
        } else {
            // emplace keeps the first point if two give the same set topic.
            ins_.emplace(topics_.set(p), In{&p, topics_.error(p)});
        }
    }
}

// The client has to be destroyed before the library is cleaned up. Clearing g_bridge makes
// readable_trampoline ignore later calls.
Bridge::~Bridge() {
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    if (library_ready_) mosquitto_lib_cleanup();
    g_bridge = nullptr;
}

std::string Bridge::broker_name() const {
    std::string host = o_.host.find(':') != std::string::npos ? "[" + o_.host + "]" : o_.host;
    return host + ":" + std::to_string(o_.broker_port());
}

// Each failure returns through a comma expression that fills why and yields false. Nothing is
// undone on the spot: the destructor releases the client and the library according to mosq_ and
// library_ready_.
bool Bridge::setup(std::string &why, int &status) {
    status = kExitSetup;
    busxchg_set_message_handler(library_line, nullptr);
    if (protoMemInit(o_.protocol) != 0)
        return why = "cannot attach the exchange as protocol " + std::to_string(o_.protocol) + ": " +
                     std::strerror(errno) + " (has xchgload run?)", false;
    if (gProtoExchgTablePtr == nullptr || o_.protocol >= gProtoExchgTablePtr->fieldbus_num)
        return why = "protocol " + std::to_string(o_.protocol) + " is not below the table's protocol count", false;
    // A write of an in point waits at most this long for a destination that
    // does not listen, so the broker link is never held for long.
    const char *budget = std::getenv("BUSXCHG_CONNECT_BUDGET_MS");
    if (budget == nullptr || budget[0] == '\0') busxchg_set_connect_budget_ms(1000);
    if (o_.persistent) busxchg_set_channel(BUSXCHG_CHANNEL_PERSISTENT);
    // Set before the server is started, since readable_trampoline drops a connection's event while
    // this is null.
    g_bridge = this;
    if (intercom_svr_init(o_.protocol, readable_trampoline) != 0)
        return why = "cannot listen for range events of protocol " + std::to_string(o_.protocol) + ": " +
                     std::strerror(errno), false;

    // Fallback bytes of every out point in one image first, so that points
    // sharing a byte (bools) register the same fallback for it.
    std::vector<uint8_t> image(BUSXCHG_OUT_MEM_SIZE, 0);
    for (const Out &out : outs_) {
        if (!out.p->fallback) continue;
        std::string ignored;
        points::encode(*out.p, *out.p->fallback, image.data() + out.p->offset, ignored);
    }
    // Unsupervised points first: a registration without a time-out switches
    // supervision off for its bytes, which a supervised point then sets again.
    fallback_.resize(outs_.size());
    for (int pass = 0; pass < 2; ++pass)
        for (size_t i = 0; i < outs_.size(); ++i) {
            const Out &out = outs_[i];
            if (out.supervised != (pass == 1)) continue;
            const points::Point &p = *out.p;
            fallback_[i].assign(image.begin() + p.offset, image.begin() + p.offset + p.size);
            // Time-out 0 stands for no supervision. A supervised point without a fallback of its
            // own registers what the image holds at its bytes, which is zero unless another
            // point's fallback covers them.
            int timeout = out.supervised ? static_cast<int>(*p.timeout_ms) : 0;
            // The last argument is the point's index, which on_readable gets back through
            // protoGetRangePrivateData.
            if (register_mem_out(kOwnerKey, static_cast<int>(p.offset), p.size, BUSXCHG_NOTIFY_ALWAYS,
                                 fallback_[i].data(), out.supervised ? BUSXCHG_INIT_FROM_BUF : BUSXCHG_INIT_NONE, timeout,
                                 static_cast<int>(i)) != 0)
                return why = "cannot register out point " + p.name + ": " + std::strerror(errno), false;
        }
    register_mem_done();

    status = kExitSetup;
    if (mosquitto_lib_init() != MOSQ_ERR_SUCCESS) return why = "cannot set up the MQTT library", false;
    library_ready_ = true;
    std::string client_id = "xchgmqtt-" + o_.gateway;
    // false asks the broker to keep the session, which it finds again by the client id, so the id
    // must be the same at each start. Two bridges running with one gateway name on one broker
    // would push each other off.
    mosq_ = mosquitto_new(client_id.c_str(), false, this);
    if (mosq_ == nullptr) return why = std::string("cannot make the MQTT client: ") + std::strerror(errno), false;
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    // As many messages in flight as the bridge hands to the link at most.
    mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, kMaxOutstanding);
    mosquitto_connect_with_flags_callback_set(mosq_, on_connect);
    mosquitto_disconnect_callback_set(mosq_, on_disconnect);
    mosquitto_publish_callback_set(mosq_, on_publish);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_message_callback_set(mosq_, on_message);
    std::string state = topics_.state();
    // The will travels in the connect request, so it must be set before the first attempt. The
    // broker publishes it, retained, when the link is lost without a proper disconnect.
    if (mosquitto_will_set(mosq_, state.c_str(), 7, "offline", 1, true) != MOSQ_ERR_SUCCESS)
        return why = "cannot set the will of " + state, false;
    if (credentials_ != nullptr) {
        // An empty password is passed as null, which sends the user name without a password.
        int rc = mosquitto_username_pw_set(mosq_, credentials_->username.c_str(),
                                           credentials_->password.empty() ? nullptr : credentials_->password.c_str());
        credentials_->wipe();  // the MQTT library holds its own copy
        if (rc != MOSQ_ERR_SUCCESS) return why = "cannot set the credentials", false;
    }
    if (!o_.tls_ca.empty()) {
        int rc = mosquitto_tls_set(mosq_, o_.tls_ca.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            status = kExitUsage;
            return why = "--tls-ca " + o_.tls_ca + ": " + mosquitto_strerror(rc), false;
        }
    }
    // Makes the first attempt due at once, so the first tick starts it.
    next_attempt_ms_ = sys_clock_ms();
    if (proto_create_timer(kTickMs, BUSXCHG_TIMER_PERIODIC, on_timer, reinterpret_cast<uintptr_t>(this)) == nullptr)
        return why = "cannot make the bridge's timer", false;
    // Readiness is reported before there is a link: a broker that is down does not hold up the
    // start, and tick goes on trying.
    notify_.send("READY=1\nSTATUS=connecting to " + broker_name());
    status = kExitOk;
    return true;
}

void Bridge::refresh_clocks() {
    now_ms_ = sys_clock_ms();
    now_unix_ms_ = unix_ms();
}

// Messages handed to the link together leave in as few TCP segments as
// they fill: the socket is corked while they are queued.
Bridge::Batch::Batch(Bridge &b, bool many)
    : b_(b), fd_(many && b.link_ == Link::up ? mosquitto_socket(b.mosq_) : -1) {
    int on = 1;
    // If corking fails, the destructor has nothing to undo and the messages leave uncorked.
    if (fd_ >= 0 && setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) fd_ = -1;
}

Bridge::Batch::~Batch() {
    int off = 0;
    // Only the socket it corked: a lost link may have closed it meanwhile.
    if (fd_ >= 0 && mosquitto_socket(b_.mosq_) == fd_) setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

// One event may name several ranges, and a point more than once; seen_ has each point sampled once
// per event. All of them share one clock reading. Private data that is no index into outs_ is
// skipped.
void Bridge::on_readable(int *client_fd) {
    IntercomRangeEvent ev;
    int n = intercom_recv_range_event(client_fd, &ev);
    if (n <= 0) return;
    refresh_clocks();
    Batch batch(*this, n > 1);
    seen_.assign(outs_.size(), false);
    for (int k = 0; k < n; ++k) {
        int i = protoGetRangePrivateData(ev.range_ids[k]);
        if (i < 0 || static_cast<size_t>(i) >= outs_.size() || seen_[static_cast<size_t>(i)]) continue;
        seen_[static_cast<size_t>(i)] = true;
        // Set before sample, which dates an unsupervised point's value by it.
        outs_[static_cast<size_t>(i)].event_ms = now_ms_;
        sample(static_cast<size_t>(i), Reason::event);
    }
}

// Reads an out point under supervision and decides whether its value is
// published: the first value written, a change past the deadband, a change
// of quality, or the point's period.  Before any write a point is published
// only once it has expired: the bytes of a cleared memory are no value.
void Bridge::sample(size_t i, Reason why) {
    bool forced = why == Reason::period;
    Out &out = outs_[i];
    const points::Point &p = *out.p;
    uint8_t raw[points::kMaxBlob] = {};
    int32_t now = now_ms_;
    int32_t age_ref = now;
    // A negative result leaves the point as it was, and 1 means that its supervision time has run
    // out. age_ref starts as now, so the age is zero if the call does not fill it in.
    int rc = outputMemRead(static_cast<int>(p.offset), p.size, raw, &age_ref);
    if (rc < 0) return;
    bool expired = rc == 1;
    points::Value value = points::decode(p, raw);
    // Unsigned subtraction again, so that a wrap of the clock between the write and now does not
    // spoil the age.
    int64_t age_ms = out.supervised ? static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(age_ref))
                                    : static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(out.event_ms));
    bool publish = false;
    if (!out.have) {
        publish = why == Reason::event || expired;
    } else if (expired != out.expired) {
        // A change of quality is published whatever the deadband says, both when a point expires
        // and when it recovers.
        publish = true;
    } else if (expired) {
        publish = forced;  // published once as expired, then only for the period
    } else if (changed_enough(out.band, out.value, value)) {
        // The comparison is with the value last published, not the last one read, so a slow drift
        // adds up: after 20.0 was published, readings of 20.1 and 20.2 are both measured against
        // 20.0.
        publish = true;
    } else if (forced) {
        publish = true;
    } else if (value != out.value) {
        ++counters_.dropped_deadband;
        status_dirty_ = true;
    }
    if (!publish) return;
    // Counts the step into expiry; the repeats published for the period do not count again.
    if (expired && !out.expired) ++counters_.expired;
    out.have = true;
    out.value = std::move(value);
    out.expired = expired;
    // Turns the age into a time of day: an age of 300 ms at 10000 gives 9700. The bytes may have
    // been written after the clock was read, so a negative age counts as zero and the value is not
    // dated ahead.
    out.value_unix_ms = now_unix_ms_ - std::max<int64_t>(age_ms, 0);
    out.published_ms = now;
    queue(i);
    flush();
}

void Bridge::queue(size_t i) {
    // A point already waiting keeps its place. send reads the value from outs_, so the newer one
    // replaces the older without a second entry.
    if (outs_[i].queued) return;
    outs_[i].queued = true;
    pending_.push_back(i);
}

// Hands pending points to the link while it is up and has room; the rest
// wait, one entry per point, holding only its latest value.
void Bridge::flush() {
    while (link_ == Link::up && !pending_.empty() && outstanding_ < kMaxOutstanding) {
        size_t i = pending_.front();
        // The entry is removed after send has succeeded. A failure leaves it at the front, still
        // marked as queued, for a later flush.
        if (!send(i)) break;
        pending_.pop_front();
        outs_[i].queued = false;
    }
}

bool Bridge::send(size_t i) {
    const Out &out = outs_[i];
    int64_t now = now_unix_ms_;
    // The payload is built at sending time, so its age includes the wait in the queue: a value
    // written at 5000 and sent at 8000 is given as 3000 ms old.
    std::string payload = out_payload(*out.p, out.value, out.expired, now - out.value_unix_ms, now);
    std::string topic = topics_.out(*out.p);
    // The last argument makes the value retained, so a later subscriber gets it at once.
    int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                               o_.qos, true);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    ++outstanding_;
    ++counters_.published;
    status_dirty_ = true;
    return true;
}

void Bridge::refuse(const In &in, const std::string &why) {
    ++counters_.refused_inputs;
    status_dirty_ = true;
    // Answers share the bound of the link's messages: a flood of bad sets
    // is counted in full but answered only as fast as the broker takes it.
    if (link_ != Link::up || outstanding_ >= kMaxOutstanding) return;
    std::string payload = error_payload(why, unix_ms());  // a set comes between the loop's clock readings
    // Not retained, unlike the values: the error answers one set and should not meet later
    // subscribers.
    if (mosquitto_publish(mosq_, nullptr, in.error_topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                          o_.qos, false) == MOSQ_ERR_SUCCESS)
        ++outstanding_;
}

bool Bridge::write_input(const points::Point &p, const uint8_t *raw, std::string &why) {
    const ProtoExchgTable *table = gProtoExchgTablePtr;
    // Asks the table where these bytes go. refusal turns that into a reason, and an empty reason
    // lets the write proceed; the bool case below relies on applied then having a first entry.
    std::vector<tools::Applied> applied = tools::applying(*table, o_.protocol, p.offset, p.size);
    why = tools::refusal(applied, o_.protocol, p.offset, p.size);
    if (!why.empty()) return false;
    if (p.type != points::Type::boolean)
        return inputMemWrite(static_cast<int>(p.offset), p.size, raw) == 0 ? true : (why = std::strerror(errno), false);
    // A bool shares its byte: the others bits are taken from where the
    // table sends the byte (the first entry that maps it), so that only this
    // bit changes.
    const tools::Applied &a = applied.front();
    uint8_t byte = 0;
    if (const uint8_t *dst = protoOutputMemGet(static_cast<unsigned>(a.e.dst_protocol))) {
        // Maps the byte from the entry's source range to its destination: with src_offset 100 and
        // dst_offset 40, a point at offset 103 is read at 43.
        int64_t at = static_cast<int64_t>(a.e.dst_offset) + (p.offset - a.e.src_offset);
        if (at >= 0 && at < BUSXCHG_OUT_MEM_SIZE) byte = dst[at];
    }
    uint8_t mask = static_cast<uint8_t>(1u << p.bit);
    // For bit 3 the mask is 0x08: a byte of 0xa5 with raw[0] at 0x08 becomes 0xad, and the other
    // seven bits stay as read.
    byte = static_cast<uint8_t>((byte & ~mask) | (raw[0] & mask));
    if (inputMemWrite(static_cast<int>(p.offset), 1, &byte) != 0) return why = std::strerror(errno), false;
    return true;
}

// Checks and writes one set. A set that fails a step is counted and answered through refuse and
// leaves written_inputs alone.
void Bridge::handle_set(const In &in, const char *payload, int len, bool retained) {
    if (retained) {
        // A retained set is replayed on every subscription: after a
        // restart it would write a value nobody sent now.
        refuse(in, "a retained set is not written");
        return;
    }
    points::Value value;
    uint8_t raw[points::kMaxBlob] = {};
    std::string why;
    // The sign is tested first, as a negative length cast to size_t would become huge.
    if (len < 0 || static_cast<size_t>(len) > kMaxPayload) {
        refuse(in, "the payload is longer than " + std::to_string(kMaxPayload) + " bytes");
        return;
    }
    // An empty message may come with a null payload, which is replaced because a string_view
    // should not be built from it here. write_input runs if set_value succeeds, and whichever of
    // them fails leaves the reason in why.
    if (!set_value(*in.p, std::string_view(payload == nullptr ? "" : payload, static_cast<size_t>(len)), value, raw,
                   why) ||
        !write_input(*in.p, raw, why)) {
        refuse(in, why);
        return;
    }
    ++counters_.written_inputs;
    status_dirty_ = true;
}

void Bridge::on_connect(mosquitto *, void *self, int rc, int flags) {
    auto *b = static_cast<Bridge *>(self);
    if (rc != 0) {
        // Kept for run, which looks at it on its next turn: 4 and 5 end the program, and other
        // codes are cleared and tried again after the pause.
        b->refused_rc_ = rc;
        b->link_down(std::string("the broker refused the connection: ") + mosquitto_connack_string(rc));
        return;
    }
    b->link_ = Link::up;
    b->pause_ms_ = kFirstPauseMs;
    b->state_ = {true, unix_ms(), {}};
    if (b->ever_up_) ++b->counters_.reconnections;
    b->ever_up_ = true;
    // The bound is counted afresh for each link, so messages handed to a lost one do not keep
    // flush closed.
    b->outstanding_ = 0;
    b->status_dirty_ = true;
    std::fprintf(stderr, "xchgmqtt: link up to %s (%s session)\n", b->broker_name().c_str(),
                 (flags & 1) ? "kept" : "new");
    std::string state = b->topics_.state();
    // Replaces the retained "offline" that the will or an earlier stop has left on this topic.
    mosquitto_publish(b->mosq_, nullptr, state.c_str(), 6, "online", 1, true);
    b->unacknowledged_subscriptions_ = 0;
    // Subscribes on a kept session too, which also brings in points added since it was made.
    // Requests that were accepted are counted, and on_subscribe counts them down to know when the
    // last is confirmed.
    for (const auto &[topic, in] : b->ins_)
        if (mosquitto_subscribe(b->mosq_, nullptr, topic.c_str(), 1) == MOSQ_ERR_SUCCESS)
            ++b->unacknowledged_subscriptions_;
    if (b->unacknowledged_subscriptions_ == 0) std::fprintf(stderr, "xchgmqtt: no set topics to subscribe\n");
    // A broker without this session has lost what it kept (a restart
    // without persistence): every point's value is sent again.
    if (!(flags & 1))
        for (size_t i = 0; i < b->outs_.size(); ++i)
            if (b->outs_[i].have) b->queue(i);
    b->notify_.send("STATUS=link up to " + b->broker_name());
    b->refresh_clocks();
    b->flush();  // inside the MQTT library's callback: it sends these at its next write
}

void Bridge::on_disconnect(mosquitto *, void *self, int rc) {
    auto *b = static_cast<Bridge *>(self);
    // The stop's own disconnect is no loss, so it must not schedule another attempt or overwrite
    // the state.
    if (b->link_ == Link::stopping) return;
    b->link_down(rc == 0 ? "disconnected" : std::string("link lost: ") + mosquitto_strerror(rc));
}

void Bridge::on_subscribe(mosquitto *, void *self, int, int, const int *) {
    auto *b = static_cast<Bridge *>(self);
    if (b->unacknowledged_subscriptions_ > 0 && --b->unacknowledged_subscriptions_ == 0)
        std::fprintf(stderr, "xchgmqtt: subscribed to %zu set topics\n", b->ins_.size());
}

void Bridge::on_publish(mosquitto *, void *self, int mid) {
    auto *b = static_cast<Bridge *>(self);
    // offline_mid_ is -1 until the stop publishes "offline", and no message has that id. The match
    // lets run finish before its time limit.
    if (mid == b->offline_mid_) b->offline_sent_ = true;
    // Acknowledgements also come for messages that were not counted, such as "online", so the
    // count is kept from going below zero.
    if (b->outstanding_ > 0) --b->outstanding_;
    // The room just gained is used at once, which drains a long queue without waiting for the next
    // event or tick.
    if (!b->pending_.empty()) {
        b->refresh_clocks();
        b->flush();
    }
}

void Bridge::on_message(mosquitto *, void *self, const mosquitto_message *msg) {
    auto *b = static_cast<Bridge *>(self);
    if (msg == nullptr || msg->topic == nullptr) return;
    auto it = b->ins_.find(msg->topic);
    if (it == b->ins_.end()) return;
    b->handle_set(it->second, static_cast<const char *>(msg->payload), msg->payloadlen, msg->retain);
}

void Bridge::link_down(const std::string &why) {
    bool was_up = link_ == Link::up;
    // One failure can be reported twice, by a callback and then by the call that ran it. The first
    // report sets idle and the second ends here, so the pause is not doubled twice.
    if (link_ == Link::idle) return;
    link_ = Link::idle;
    state_ = {false, unix_ms(), why};
    status_dirty_ = true;
    // Uses the pause before it is doubled below, so repeated failures wait 1, 2, 4, 8, 16 and then
    // 30 s. A successful connection sets it back to 1 s.
    next_attempt_ms_ = static_cast<int32_t>(static_cast<uint32_t>(sys_clock_ms()) + static_cast<uint32_t>(pause_ms_));
    std::fprintf(stderr, "xchgmqtt: %s%s; next attempt in %d s\n", was_up ? "" : "no link to broker: ",
                 why.c_str(), pause_ms_ / 1000);
    pause_ms_ = std::min(pause_ms_ * 2, kLastPauseMs);
    notify_.send("STATUS=" + why);
}

void Bridge::start_attempt() {
    link_ = Link::connecting;
    attempt_started_ms_ = sys_clock_ms();
    // The first call hands over host, port and keep-alive; later ones reuse what the client has
    // stored.
    int rc = session_checked_ ? mosquitto_reconnect_async(mosq_)
                              : mosquitto_connect_async(mosq_, o_.host.c_str(), o_.broker_port(), kKeepAliveS);
    session_checked_ = true;
    // An immediate failure goes through link_down like a later one, so it gets the same growing
    // pause.
    if (rc != MOSQ_ERR_SUCCESS) {
        std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        link_down("cannot connect to " + broker_name() + ": " + why);
    }
}

void Bridge::write_status_file() {
    std::string why;
    std::string text =
        status_text(o_.protocol, o_.gateway, broker_name(), counters_, state_, pending_.size(), unix_ms());
    if (!write_status(o_.runtime_dir, o_.protocol, text, why)) {
        // Static, so a directory that stays unwritable is reported once per process and not at
        // each write.
        static bool told = false;
        if (!told) std::fprintf(stderr, "xchgmqtt: %s\n", why.c_str());
        told = true;
    }
    // Cleared after a failure as well, so the next try waits for another change.
    status_dirty_ = false;
    status_written_ms_ = sys_clock_ms();
}

void Bridge::on_timer(uintptr_t self) { reinterpret_cast<Bridge *>(self)->tick(); }

void Bridge::tick() {
    refresh_clocks();
    {
        // The block ends the batch, and so uncorks the socket, before the connection steps below
        // can replace it.
        Batch batch(*this, true);
        for (size_t i = 0; i < outs_.size(); ++i) {
            Out &out = outs_[i];
            // The period runs from the last publication for whatever reason, so a change that was
            // just sent puts off the next periodic one. A point without a value has no period yet.
            bool period_due = out.have && out.p->period_ms && since(out.published_ms) >= *out.p->period_ms;
            // Supervised points are read at each tick because an expiry is noticed by reading;
            // others wait for an event or their period.
            if (period_due) sample(i, Reason::period);
            else if (out.supervised) sample(i, Reason::tick);
        }
    }
    if (link_ == Link::idle && since(next_attempt_ms_) >= 0) start_attempt();
    if (link_ == Link::connecting && since(attempt_started_ms_) >= kAttemptMs)
        link_down("no answer from " + broker_name() + " within " + std::to_string(kAttemptMs / 1000) + " s");
    // Counters may change many times a second, so the file is written at most once a second from
    // here.
    if (status_dirty_ && since(status_written_ms_) >= 1000) write_status_file();
    // Fed from the loop's own timer, so a loop that hangs stops feeding the watchdog.
    if (notify_.watchdog_interval_ms() > 0 && since(watchdog_fed_ms_) >= notify_.watchdog_interval_ms()) {
        notify_.send("WATCHDOG=1");
        watchdog_fed_ms_ = sys_clock_ms();
    }
}

void Bridge::pump(bool readable, bool writable) {
    // Each step below tests the link again, because a callback run by the step before may have set
    // it idle.
    if (link_ == Link::idle) return;
    int rc = MOSQ_ERR_SUCCESS;
    if (readable) rc = mosquitto_loop_read(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && writable && link_ != Link::idle) rc = mosquitto_loop_write(mosq_, 1);
    // Keep-alive and other timed work of the client, needed even when the socket is quiet.
    if (rc == MOSQ_ERR_SUCCESS && link_ != Link::idle && since(misc_ms_) >= 1000) {
        rc = mosquitto_loop_misc(mosq_);
        misc_ms_ = sys_clock_ms();
    }
    // A refusal or a loss the callbacks have reported already leaves the link idle.
    if (rc != MOSQ_ERR_SUCCESS && link_ != Link::idle && link_ != Link::stopping) {
        std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        link_down("link to " + broker_name() + ": " + why);
    }
}

int Bridge::run() {
    bool stopping = false;
    int32_t stop_started = 0;
    for (;;) {
        if (refused_rc_ == 4 || refused_rc_ == 5) {
            std::fprintf(stderr, "xchgmqtt: %s refused the credentials (%s); stopping\n", broker_name().c_str(),
                         mosquitto_connack_string(refused_rc_));
            write_status_file();
            return kExitRefused;
        }
        refused_rc_ = 0;
        int wait_ms = -1;
        for (;;) {  // every timer that is due, then the wait until the next
            wait_ms = proto_do_timer();
            if (wait_ms != 0) break;
        }
        // With a link the wait is capped at a second so that pump reaches mosquitto_loop_misc in
        // time; while stopping, 50 ms lets the end be noticed soon.
        if (link_ != Link::idle) wait_ms = wait_ms < 0 ? 1000 : std::min(wait_ms, 1000);
        if (stopping) wait_ms = std::min(wait_ms < 0 ? 50 : wait_ms, 50);
        fd_set r, w;
        FD_ZERO(&r);
        FD_ZERO(&w);
        int max_fd = stop_fd();
        FD_SET(stop_fd(), &r);
        intercom_svr_setup_fd(&r, &max_fd);
        int sock = link_ != Link::idle ? mosquitto_socket(mosq_) : -1;
        // An fd_set has no room for such a descriptor, and FD_SET would write outside it.
        if (sock >= FD_SETSIZE) sock = -1;
        if (sock >= 0) {
            FD_SET(sock, &r);
            // A connection in progress shows its completion by becoming writable, even if the
            // client has nothing to send.
            if (mosquitto_want_write(mosq_) || link_ == Link::connecting) FD_SET(sock, &w);
            max_fd = std::max(max_fd, sock);
        }
        timeval tv {wait_ms / 1000, (wait_ms % 1000) * 1000};
        int n = select(max_fd + 1, &r, &w, nullptr, wait_ms < 0 ? nullptr : &tv);
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "xchgmqtt: select: %s\n", std::strerror(errno));
            return kExitSetup;
        }
        // After a signal the sets are not valid, so the turn starts over; the byte in the pipe
        // makes the next select return.
        if (n < 0) continue;
        intercom_svr_chk_fd(&r);
        // After a time-out both flags are false, and pump still does its timed work.
        pump(sock >= 0 && FD_ISSET(sock, &r), sock >= 0 && FD_ISSET(sock, &w));
        if (FD_ISSET(stop_fd(), &r) && !stopping) {
            char buf[16];
            while (read(stop_fd(), buf, sizeof buf) > 0) {
            }
            stopping = true;
            stop_started = sys_clock_ms();
            notify_.send("STOPPING=1");
            if (link_ == Link::up) {
                std::string state = topics_.state();
                // Sent by hand because the broker drops the will on a proper disconnect.
                // offline_mid_ receives the id that on_publish waits for.
                mosquitto_publish(mosq_, &offline_mid_, state.c_str(), 7, "offline", 1, true);
            } else {
                offline_sent_ = true;
            }
        }
        // The stop ends when "offline" is acknowledged, when there is no link to send it on, or
        // after kStopWaitMs.
        if (stopping && (offline_sent_ || link_ != Link::up || since(stop_started) >= kStopWaitMs)) {
            if (link_ == Link::up) {
                // Set before the disconnect, as on_disconnect may run inside these calls and tells
                // a stop from a loss by it. The write after it pushes out the disconnect packet,
                // since the loop does not turn again.
                link_ = Link::stopping;
                mosquitto_disconnect(mosq_);
                mosquitto_loop_write(mosq_, 1);
            }
            state_ = {false, unix_ms(), "stopped"};
            write_status_file();
            std::fprintf(stderr, "xchgmqtt: stopped\n");
            return kExitOk;
        }
    }
}

}  // namespace xchgmqtt
