// Test fixture: a small HTTP/1.1 server on loopback that serves what a test
// tells it, including what real servers rarely send.
//
//   HttpTestServer srv;                       // 127.0.0.1, a free port
//   HttpTestRoute r;
//   r.path = "/fw.bin";
//   r.body = image;
//   r.mode = HttpTestRoute::CHUNKED;
//   r.piece = 7;                              // chunks of 7 bytes
//   srv.add(r);
//   std::string url = srv.url("/fw.bin");
//
// Each connection has its own thread; keep-alive is honoured unless the
// route says otherwise.  The server counts connections and requests and
// keeps every request head.  It stops with its destructor, and by itself
// after `lifetime_s` seconds (default 300) so that nothing outlives a test.
#pragma once
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct HttpTestRoute {
    enum Mode {
        LENGTH,      // Content-Length and the body
        CHUNKED,     // chunked transfer coding, `piece` bytes per chunk
        NO_LENGTH,   // no length; the body ends with the connection
        TRUNCATED,   // full Content-Length, closes after `cut_at` body bytes
        STALL,       // full Content-Length, sends `cut_at` bytes, then nothing
        RAW,         // `raw` sent as it is, then the connection closes
    };
    std::string path;
    std::string body;
    Mode mode = LENGTH;
    int status = 200;
    int piece = 0;              // bytes per write (LENGTH) or per chunk (CHUNKED); 0: all
    int delay_ms = 0;           // real pause between pieces
    size_t cut_at = 0;          // TRUNCATED, STALL
    long long claimed_length = -1;   // a Content-Length other than the body's
    bool lower_case = false;    // header names in lower case
    bool close_after = false;   // "Connection: close" and close after the response
    std::string raw;            // RAW
};

class HttpTestServer {
public:
    explicit HttpTestServer(const std::string& addr = "127.0.0.1", int lifetime_s = 300);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    uint16_t port() const { return port_; }
    const std::string& addr() const { return addr_; }
    // "http://<host or addr>:<port><path>"
    std::string url(const std::string& path, const std::string& host = "") const;
    void add(const HttpTestRoute& route);   // replaces a route of the same path

    int connections() const { return connections_; }
    int requests() const { return requests_; }
    std::vector<std::string> heads() const;   // every request head, in order

    // Closes the listener and every open connection.
    void stop();

private:
    void accept_loop();
    void serve(int fd);
    bool respond(int fd, const std::string& path, bool* keep);
    std::string addr_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int lifetime_s_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
    mutable std::mutex lock_;
    std::vector<HttpTestRoute> routes_;
    std::vector<std::string> heads_;
    std::vector<int> open_fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};
