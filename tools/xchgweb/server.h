// The HTTP side of the web view, on civetweb: the page's static files, the
// JSON documents under /api/ and the live stream of the page's messages
// (server-sent events) under /events.  Nothing it serves changes the
// exchange: every request is a GET or HEAD of a document the view made.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "view.h"

struct mg_context;
struct mg_connection;

namespace xchgweb {

// The realm of the digest password file.
constexpr const char *kRealm = "xchgweb";
// At most this many pages follow the stream at once; each holds a thread.
constexpr int kMaxStreams = 4;

struct StaticFile {
    std::string type;  // Content-Type
    std::string body;
};

struct ServerOptions {
    std::string listen;     // ADDR:PORT
    std::string auth_file;  // digest password file, or "" for none
    std::map<std::string, StaticFile> files;  // by path: "/", "/app.js", ...
};

class Server {
public:
    Server() = default;
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;
    ~Server() { stop(); }

    // Listens and serves; false with why when it cannot.
    bool start(const ServerOptions &opt, std::string &why);
    // Makes docs what every request and stream gets from now on.
    void publish(const Documents &docs);
    // Ends the streams and the server.
    void stop();

private:
    static int on_request(mg_connection *conn, void *self);
    static int on_auth(mg_connection *conn, void *self);
    int request(mg_connection *conn);
    int stream(mg_connection *conn);

    ServerOptions opt_;
    mg_context *ctx_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    Documents docs_;
    uint64_t seq_ = 0;
    int streams_ = 0;
    bool stopping_ = false;
};

}  // namespace xchgweb
