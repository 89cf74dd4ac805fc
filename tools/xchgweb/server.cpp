/*
 * Answers web requests from memory through civetweb: start registers the handlers, and civetweb's
 * worker threads then call request, which sends a document, a static file or the live stream.
 * publish replaces the documents and raises seq_, which wakes the streams waiting on changed_.
 * lock_ guards docs_, seq_, streams_ and stopping_, and is not held while a connection is written
 * to. opt_ is filled before the server starts and only read by the handlers, without the lock.
 */
#include "server.h"

#include <civetweb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace xchgweb {

namespace {

// The page loads nothing from elsewhere, and nothing may frame it.
const char kHeaders[] =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'self'; img-src 'self' data:; frame-ancestors 'none'\r\n";

constexpr auto kKeepAlive = std::chrono::seconds(15);  // a comment line on an idle stream

// For a HEAD request Content-Length still gives the size of the body, but the body itself is left
// out.
void send(mg_connection *conn, int status, const char *reason, const char *type, const std::string &body,
          bool head) {
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n%sConnection: close\r\n\r\n",
              status, reason, type, body.size(), kHeaders);
    if (!head && !body.empty()) mg_write(conn, body.data(), body.size());
}

// The nonzero return tells civetweb that the message is dealt with, so it does not log it again
// itself.
int log_message(const mg_connection *, const char *message) {
    std::fprintf(stderr, "xchgweb: %s\n", message);
    return 1;
}

}  // namespace

bool Server::start(const ServerOptions &opt, std::string &why) {
    opt_ = opt;
    mg_init_library(0);
    const char *options[] = {
        "listening_ports", opt_.listen.c_str(),
        // Worker threads: the streams, and as many again for requests.
        "num_threads", "8",
        "authentication_domain", kRealm,
        "request_timeout_ms", "10000",
        "enable_directory_listing", "no",
        nullptr,
    };
    mg_callbacks callbacks{};
    callbacks.log_message = log_message;
    mg_init_data init{};
    init.callbacks = &callbacks;
    init.user_data = this;
    init.configuration_options = options;
    mg_error_data error{};
    char text[256] = "";
    error.text = text;
    error.text_buffer_size = sizeof text;
    ctx_ = mg_start2(&init, &error);
    if (ctx_ == nullptr) {
        why = text[0] != '\0' ? text : "the server did not start";
        // Pairs with mg_init_library above; ctx_ is null here, so the destructor's stop does
        // nothing more.
        mg_exit_library();
        return false;
    }
    if (!opt_.auth_file.empty()) mg_set_auth_handler(ctx_, "/", on_auth, this);
    mg_set_request_handler(ctx_, "/", on_request, this);
    return true;
}

void Server::publish(const Documents &docs) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        docs_ = docs;
        ++seq_;
    }
    // Woken after the lock is released, so the streams do not wake only to wait for it.
    changed_.notify_all();
}

// stopping_ must be set and the streams woken before mg_stop, which waits for the worker threads:
// a stream still in its loop would hold it up. A second call finds ctx_ null and returns.
void Server::stop() {
    if (ctx_ == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    mg_stop(ctx_);
    ctx_ = nullptr;
    mg_exit_library();
}

int Server::on_auth(mg_connection *conn, void *self) {
    const auto *server = static_cast<const Server *>(self);
    // 1 lets the request go on to its handler; 0 says that the answer, here the digest challenge,
    // has been sent.
    if (mg_check_digest_access_authentication(conn, kRealm, server->opt_.auth_file.c_str()) > 0) return 1;
    mg_send_digest_access_authentication_request(conn, kRealm);
    return 0;
}

int Server::on_request(mg_connection *conn, void *self) { return static_cast<Server *>(self)->request(conn); }

int Server::request(mg_connection *conn) {
    const mg_request_info *info = mg_get_request_info(conn);
    const bool head = std::strcmp(info->request_method, "HEAD") == 0;
    if (!head && std::strcmp(info->request_method, "GET") != 0) {
        send(conn, 405, "Method Not Allowed", "text/plain", "read-only: GET and HEAD only\n", false);
        return 405;
    }
    const std::string uri = info->local_uri != nullptr ? info->local_uri : "";
    if (uri == "/events") return stream(conn);
    std::string Documents::*doc = nullptr;
    if (uri == "/api/state") doc = &Documents::state;
    else if (uri == "/api/health") doc = &Documents::health;
    else if (uri == "/api/points") doc = &Documents::points;
    else if (uri == "/api/view") doc = &Documents::message;
    if (doc != nullptr) {
        // The document is copied under the lock and sent after it, so a slow reader cannot hold up
        // publish.
        std::string body;
        {
            std::lock_guard<std::mutex> hold(lock_);
            body = docs_.*doc;
        }
        body += '\n';
        send(conn, 200, "OK", "application/json", body, head);
        return 200;
    }
    auto file = opt_.files.find(uri == "/index.html" ? std::string("/") : uri);
    if (file == opt_.files.end()) {
        send(conn, 404, "Not Found", "text/plain", "no such page\n", head);
        return 404;
    }
    send(conn, 200, "OK", file->second.type.c_str(), file->second.body, head);
    return 200;
}

// The page's messages as server-sent events: the present one at once, then
// each new one; a comment line keeps an idle stream open through proxies.
int Server::stream(mg_connection *conn) {
    std::unique_lock<std::mutex> hold(lock_);
    if (streams_ >= kMaxStreams) {
        hold.unlock();
        send(conn, 503, "Service Unavailable", "text/plain", "too many pages follow the stream\n", false);
        return 503;
    }
    ++streams_;
    hold.unlock();
    mg_printf(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n%sConnection: close\r\n\r\n", kHeaders);
    // seq_ is 0 until the first publish, so a stream opened before it waits, and one opened later
    // gets the present message at once.
    uint64_t sent = 0;
    std::string data;
    for (;;) {
        hold.lock();
        changed_.wait_for(hold, kKeepAlive, [&] { return stopping_ || seq_ != sent; });
        if (stopping_) {
            hold.unlock();
            break;
        }
        // False when the wait ran out with nothing new. Only the latest message is kept: if seq_
        // went from 5 to 8 during a slow write, the page gets message 8 and never sees 6 and 7.
        const bool fresh = seq_ != sent;
        if (fresh) {
            data = "data: " + docs_.message + "\n\n";
            sent = seq_;
        }
        hold.unlock();
        if (!fresh) data = ":\n\n";
        if (mg_write(conn, data.data(), data.size()) <= 0) break;
    }
    // Both ways out of the loop leave the lock released, so it is taken again to give the stream's
    // place back.
    hold.lock();
    --streams_;
    return 200;
}

}  // namespace xchgweb
