// The server loop: accepts clients up to the limit, gathers each client's
// frames without blocking, checks every request against the map before any
// of it reaches the exchange, and answers through libmodbus.
#include "server.h"

#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <signal.h>
#include <sys/select.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "busxchg.h"
#include "frame.h"
#include "status.h"

namespace xchgmodbus {

namespace {

// How often the loop looks for frames left incomplete and refreshes the
// status file.
constexpr int kSweepMs = 100;
// Bytes kept per client: a whole frame and the start of the next.
constexpr size_t kClientBuffer = 2 * kMaxAduSize;

int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
    const int saved = errno;
    if (::write(g_stop_pipe[1], "x", 1) < 0) { /* the loop ends either way */ }
    errno = saved;
}

int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// Range events for the server's own ranges: it reads the memory when a
// client asks, so it only takes them off the connection.
void drop_range_events(int *client_fd) {
    IntercomRangeEvent ev;
    while (*client_fd > 0 && intercom_recv_range_event(client_fd, &ev) > 0) {
    }
}

struct Client {
    int fd = -1;
    std::array<uint8_t, kClientBuffer> buf{};
    size_t have = 0;
    int64_t partial_since = 0;  // when the first byte of the incomplete frame came
};

class Server {
public:
    Server(const Settings &s, const std::vector<Block> &blocks) : s_(s), blocks_(blocks), index_(blocks) {}
    ~Server();
    int run();

private:
    bool start();
    void accept_clients();
    void read_client(Client &c);
    // False when the client must go (malformed frame, failed reply).
    bool answer(Client &c, const uint8_t *frame, size_t size);
    int serve_reads(const Request &r);
    int apply_writes(const Request &r);
    bool reply_exception(Client &c, const uint8_t *frame, int code);
    void close_client(Client &c);
    void sweep();
    static void on_timer(uintptr_t self) { reinterpret_cast<Server *>(self)->sweep(); }

    const Settings &s_;
    const std::vector<Block> &blocks_;
    MapIndex index_;
    modbus_t *listen_ctx_ = nullptr;
    modbus_t *reply_ctx_ = nullptr;
    modbus_mapping_t *mapping_ = nullptr;
    int listen_fd_ = -1;
    std::vector<Client> clients_;
    std::array<uint8_t, BUSXCHG_OUT_MEM_SIZE> coil_image_{};  // the coil bits written into the input memory
    Counters counters_;
    Counters written_;  // what the status file says
    bool status_current_ = false;
    StatusFile status_;
    std::string listen_text_;
};

Server::~Server() {
    for (Client &c : clients_)
        if (c.fd >= 0) ::close(c.fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (modbus_t *ctx : {listen_ctx_, reply_ctx_})
        if (ctx != nullptr) {
            modbus_set_socket(ctx, -1);
            modbus_free(ctx);
        }
    if (mapping_ != nullptr) modbus_mapping_free(mapping_);
}

bool Server::start() {
    listen_text_ = s_.listen_host + ":" + std::to_string(s_.listen_port);
    if (!s_.run_dir.empty()) {
        std::string why = status_.open(s_.run_dir);
        if (!why.empty()) {
            std::fprintf(stderr, "xchgmodbus: run directory %s: %s\n", s_.run_dir.c_str(), why.c_str());
            return false;
        }
    }
    mapping_ = modbus_mapping_new(65536, 65536, 65536, 65536);
    reply_ctx_ = modbus_new_tcp(s_.listen_host.c_str(), s_.listen_port);
    listen_ctx_ = modbus_new_tcp(s_.listen_host.c_str(), s_.listen_port);
    if (mapping_ == nullptr || reply_ctx_ == nullptr || listen_ctx_ == nullptr) {
        std::fprintf(stderr, "xchgmodbus: cannot set up libmodbus: %s\n", modbus_strerror(errno));
        return false;
    }
    if (protoMemInit(s_.protocol) != 0) {
        std::fprintf(stderr, "xchgmodbus: cannot attach the exchange as protocol %d: %s (is the table loaded?)\n",
                     s_.protocol, std::strerror(errno));
        return false;
    }
    // The blocks a client reads are the protocol's output ranges: supervised
    // ones start as their fallback.
    for (size_t i = 0; i < blocks_.size(); ++i) {
        const Block &b = blocks_[i];
        if (b.kind != Kind::kInput && b.kind != Kind::kDiscrete) continue;
        void *fallback = const_cast<uint8_t *>(b.fallback.data());
        if (register_mem_out(b.line, static_cast<int>(b.first_byte()), static_cast<int>(b.byte_count()), 0, fallback,
                             b.timeout_ms != 0 ? BUSXCHG_INIT_FROM_BUF : BUSXCHG_INIT_NONE, b.timeout_ms,
                             static_cast<int>(i)) != 0) {
            std::fprintf(stderr, "xchgmodbus: cannot register the block of map line %d: %s\n", b.line,
                         std::strerror(errno));
            return false;
        }
    }
    register_mem_done();
    if (intercom_svr_init(s_.protocol, drop_range_events) != 0) {
        std::fprintf(stderr, "xchgmodbus: cannot listen for range events: %s\n", std::strerror(errno));
        return false;
    }
    listen_fd_ = modbus_tcp_listen(listen_ctx_, s_.max_clients + 1);
    if (listen_fd_ < 0) {
        std::fprintf(stderr, "xchgmodbus: cannot listen on %s: %s\n", listen_text_.c_str(), modbus_strerror(errno));
        return false;
    }
    if (listen_fd_ >= FD_SETSIZE || fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "xchgmodbus: cannot use the listening socket\n");
        return false;
    }
    clients_.resize(static_cast<size_t>(s_.max_clients));
    if (proto_create_timer(kSweepMs, BUSXCHG_TIMER_PERIODIC, on_timer, reinterpret_cast<uintptr_t>(this)) == nullptr) {
        std::fprintf(stderr, "xchgmodbus: no timer\n");
        return false;
    }
    sweep();
    if (!s_.quiet)
        std::printf("xchgmodbus: protocol %d serving %zu blocks on %s\n", s_.protocol, blocks_.size(),
                    listen_text_.c_str());
    std::fflush(stdout);
    return true;
}

void Server::accept_clients() {
    for (;;) {
        // accept4 rather than modbus_tcp_accept: a failed accept (a client
        // gone before it was taken) must leave the listening socket alone.
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN: none left; EMFILE and the like: the next turn tries again
        }
        Client *slot = nullptr;
        for (Client &c : clients_)
            if (c.fd < 0) {
                slot = &c;
                break;
            }
        if (slot == nullptr || fd >= FD_SETSIZE) {
            ::close(fd);
            ++counters_.refused;
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a reply goes out at once
        slot->fd = fd;
        slot->have = 0;
        ++counters_.accepted;
        ++counters_.clients;
    }
}

void Server::close_client(Client &c) {
    ::close(c.fd);
    c.fd = -1;
    c.have = 0;
    --counters_.clients;
}

void Server::read_client(Client &c) {
    ssize_t n;
    do n = ::recv(c.fd, c.buf.data() + c.have, c.buf.size() - c.have, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        close_client(c);
        return;
    }
    if (c.have == 0) c.partial_since = monotonic_ms();
    c.have += static_cast<size_t>(n);
    size_t used = 0;
    for (;;) {
        const long size = frame_size(c.buf.data() + used, c.have - used);
        if (size < 0) {
            ++counters_.malformed;
            close_client(c);
            return;
        }
        if (size == 0 || c.have - used < static_cast<size_t>(size)) break;
        if (!answer(c, c.buf.data() + used, static_cast<size_t>(size))) {
            close_client(c);
            return;
        }
        used += static_cast<size_t>(size);
    }
    if (used > 0) {
        std::memmove(c.buf.data(), c.buf.data() + used, c.have - used);
        c.have -= used;
        if (c.have > 0) c.partial_since = monotonic_ms();
    }
}

bool Server::reply_exception(Client &c, const uint8_t *frame, int code) {
    ++counters_.exceptions[code];
    modbus_set_socket(reply_ctx_, c.fd);
    return modbus_reply_exception(reply_ctx_, frame, static_cast<unsigned>(code)) > 0;
}

// The values of the input and discrete blocks a request reads, into the
// tables libmodbus answers from.  0, or an exception code.
int Server::serve_reads(const Request &r) {
    for (const Piece &p : r.read) {
        const Block &b = *p.block;
        int rc = 0;
        if (b.kind == Kind::kInput) {
            uint8_t bytes[2 * 125];
            rc = outputMemRead(static_cast<int>(b.offset + 2 * p.first), static_cast<int>(2 * p.count), bytes, nullptr);
            uint16_t *table = r.function == 4 ? mapping_->tab_input_registers : mapping_->tab_registers;
            for (uint32_t i = 0; rc >= 0 && i < p.count; ++i)
                table[p.address + i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
        } else if (b.kind == Kind::kDiscrete) {
            uint8_t bits[2000 / 8 + 1];
            rc = outputMemReadBit(static_cast<int>(b.first_bit() + p.first), static_cast<int>(p.count), bits, nullptr);
            for (uint32_t i = 0; rc >= 0 && i < p.count; ++i)
                mapping_->tab_input_bits[p.address + i] = (bits[i / 8] >> (7 - i % 8)) & 1;
        }
        if (rc < 0) return kServerFailure;
        if (rc == 1 && b.expired == Expired::kException) return kTargetFailed;
    }
    return 0;
}

// The written values into the protocol's input, routed by the table.
int Server::apply_writes(const Request &r) {
    uint32_t done = 0;  // values of the request used so far
    for (const Piece &p : r.write) {
        const Block &b = *p.block;
        if (b.kind == Kind::kHolding) {
            // Registers high byte first, as on the wire: the bytes are copied.
            if (inputMemWrite(static_cast<int>(b.offset + 2 * p.first), static_cast<int>(2 * p.count),
                              r.values + 2 * done) != 0)
                return kServerFailure;
        } else {
            // Coils: the request's bits (first coil in the low bit of the
            // first byte; function 5 carries FF00 or 0000) into the image,
            // then the whole bytes they touch, so the other coils of those
            // bytes keep their values.
            const uint32_t first = b.first_bit() + p.first;
            for (uint32_t i = 0; i < p.count; ++i) {
                const uint32_t k = done + i;
                const bool on = r.function == 5 ? r.values[0] == 0xFF : (r.values[k / 8] >> (k % 8)) & 1;
                uint8_t &byte = coil_image_[(first + i) / 8];
                const uint8_t mask = static_cast<uint8_t>(1u << ((first + i) % 8));
                byte = static_cast<uint8_t>(on ? byte | mask : byte & ~mask);
            }
            const uint32_t byte0 = first / 8, bytes = (first + p.count - 1) / 8 - byte0 + 1;
            uint8_t packed[BUSXCHG_OUT_MEM_SIZE / 8 + 2] = {};
            for (uint32_t i = 0; i < bytes * 8; ++i)
                if ((coil_image_[byte0 + i / 8] >> (i % 8)) & 1) packed[i / 8] = static_cast<uint8_t>(packed[i / 8] | 0x80u >> (i % 8));
            if (inputMemWriteBit(static_cast<int>(byte0 * 8), static_cast<int>(bytes * 8), packed) != 0)
                return kServerFailure;
        }
        done += p.count;
    }
    return 0;
}

bool Server::answer(Client &c, const uint8_t *frame, size_t size) {
    ++counters_.requests;
    Request r;
    const int rc = check_request(frame, size, index_, r);
    if (rc < 0) {
        ++counters_.malformed;
        return false;
    }
    if (s_.unit >= 0 && frame[6] != s_.unit) return reply_exception(c, frame, kTargetFailed);
    if (rc > 0) return reply_exception(c, frame, rc);
    // Reads first: an expired block refuses a read-and-write request whole.
    if (int code = serve_reads(r)) return reply_exception(c, frame, code);
    if (int code = apply_writes(r)) return reply_exception(c, frame, code);
    modbus_set_socket(reply_ctx_, c.fd);
    return modbus_reply(reply_ctx_, frame, static_cast<int>(size), mapping_) > 0;
}

void Server::sweep() {
    const int64_t now = monotonic_ms();
    for (Client &c : clients_)
        if (c.fd >= 0 && c.have > 0 && now - c.partial_since >= s_.frame_timeout_ms) {
            ++counters_.timed_out;
            close_client(c);
        }
    if (!s_.run_dir.empty() && !(status_current_ && counters_ == written_)) {
        status_current_ = status_.write(counters_, s_.protocol, listen_text_);
        written_ = counters_;
    }
}

int Server::run() {
    if (!start()) return 2;
    for (;;) {
        // The timers first: a sweep may close clients, whose descriptors must
        // then stay out of the set.
        const int wait_ms = proto_do_timer();
        fd_set set;
        FD_ZERO(&set);
        FD_SET(g_stop_pipe[0], &set);
        FD_SET(listen_fd_, &set);
        int max_fd = std::max(g_stop_pipe[0], listen_fd_);
        for (const Client &c : clients_)
            if (c.fd >= 0) {
                FD_SET(c.fd, &set);
                max_fd = std::max(max_fd, c.fd);
            }
        intercom_svr_setup_fd(&set, &max_fd);
        struct timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
        const int ready = select(max_fd + 1, &set, nullptr, nullptr, wait_ms < 0 ? nullptr : &tv);
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "xchgmodbus: select: %s\n", std::strerror(errno));
            return 2;
        }
        if (ready <= 0) continue;
        if (FD_ISSET(g_stop_pipe[0], &set)) break;
        for (Client &c : clients_)
            if (c.fd >= 0 && FD_ISSET(c.fd, &set)) read_client(c);
        if (FD_ISSET(listen_fd_, &set)) accept_clients();
        intercom_svr_chk_fd(&set);
    }
    status_.remove();
    if (!s_.quiet) std::printf("xchgmodbus: stopped\n");
    return 0;
}

}  // namespace

int serve(const Settings &settings, const std::vector<Block> &blocks) {
    if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) return 2;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    Server server(settings, blocks);
    return server.run();
}

}  // namespace xchgmodbus
