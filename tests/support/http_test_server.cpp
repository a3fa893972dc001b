// Loopback HTTP test server (see http_test_server.h).
#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial
        // writes are continued and EINTR is retried.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool send_str(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

void pause_ms(int ms) {
    if (ms > 0) usleep((useconds_t)ms * 1000);
}

}  // namespace

HttpTestServer::HttpTestServer(const std::string& addr, int lifetime_s)
    : addr_(addr), lifetime_s_(lifetime_s) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    // Loopback only, whatever the caller asks for.
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
        (ntohl(sa.sin_addr.s_addr) >> 24) != 127 ||
        bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(fd, 16) != 0) {
        // On any failure listen_fd_ stays -1, ok() is false and no acceptor thread runs.
        close(fd);
        return;
    }
    socklen_t len = sizeof sa;
    // sin_port was zeroed by memset, so the kernel chose a free port; getsockname reads it back.
    getsockname(fd, (struct sockaddr*)&sa, &len);
    port_ = ntohs(sa.sin_port);
    listen_fd_ = fd;
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
    stop();
    // The acceptor is joined first so no thread is added later. The list is taken under the lock
    // but joined outside it, because each serve thread takes lock_ before it ends.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> l(lock_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
}

void HttpTestServer::stop() {
    stopping_ = true;
    std::lock_guard<std::mutex> l(lock_);
    // shutdown wakes the poll and recv calls of the connection threads, and each thread then
    // closes its own descriptor. The listener is left to accept_loop, which sees stopping_ within
    // one 100 ms poll.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
}

std::string HttpTestServer::url(const std::string& path, const std::string& host) const {
    return "http://" + (host.empty() ? addr_ : host) + ":" + std::to_string(port_) + path;
}

void HttpTestServer::add(const HttpTestRoute& route) {
    std::lock_guard<std::mutex> l(lock_);
    for (HttpTestRoute& r : routes_)
        if (r.path == route.path) {
            r = route;
            return;
        }
    routes_.push_back(route);
}

std::vector<std::string> HttpTestServer::heads() const {
    std::lock_guard<std::mutex> l(lock_);
    return heads_;
}

void HttpTestServer::accept_loop() {
    long long end = now_ms() + (long long)lifetime_s_ * 1000;
    while (!stopping_ && now_ms() < end) {
        struct pollfd p = {listen_fd_, POLLIN, 0};
        // The 100 ms poll lets the loop notice stop() and the end of the lifetime without blocking
        // in accept.
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connections_++;
        // The descriptor is registered and its thread started under one lock, so stop() and the
        // destructor see every connection.
        std::lock_guard<std::mutex> l(lock_);
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
    close(listen_fd_);
    stop();
}

void HttpTestServer::serve(int fd) {
    std::string in;
    bool keep = true;
    while (keep && !stopping_) {
        size_t end;
        // Reads until a blank line ends the head. Bytes past it, such as a pipelined request, stay
        // in `in` for the next round; the 200 ms poll rechecks stopping_.
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            struct pollfd p = {fd, POLLIN, 0};
            int r = poll(&p, 1, 200);
            if (stopping_) break;
            if (r <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                keep = false;
                break;
            }
            in.append(buf, (size_t)n);
        }
        if (!keep || stopping_ || end == std::string::npos) break;
        std::string head = in.substr(0, end + 4);
        in.erase(0, end + 4);
        // A request body (Content-Length) is read and dropped.
        size_t cl = 0;
        // The match needs the CR LF before the name, so only a header line counts. 17 is the
        // length of that pattern, and strtoul skips the blanks after the colon: 'Content-Length:
        // 5' gives 5.
        const char* p = strcasestr(head.c_str(), "\r\nContent-Length:");
        if (p) cl = strtoul(p + 17, nullptr, 10);
        while (in.size() < cl && !stopping_) {
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, (size_t)n);
        }
        // Drops at most cl bytes: a body cut short by the peer clears whatever arrived, and bytes
        // after the body are kept.
        in.erase(0, cl < in.size() ? cl : in.size());
        {
            std::lock_guard<std::mutex> l(lock_);
            heads_.push_back(head);
        }
        requests_++;
        size_t sp1 = head.find(' ');
        size_t sp2 = head.find(' ', sp1 + 1);
        // The path lies between the first two spaces, so 'GET /fw.bin HTTP/1.1' gives /fw.bin; a
        // line without two spaces gives an empty path.
        std::string path = sp1 == std::string::npos || sp2 == std::string::npos
                               ? std::string()
                               : head.substr(sp1 + 1, sp2 - sp1 - 1);
        if (!respond(fd, path, &keep)) break;
    }
    {
        std::lock_guard<std::mutex> l(lock_);
        // The descriptor leaves open_fds_ before it is closed, so stop() never shuts down a number
        // the system may already have handed to another socket.
        for (size_t i = 0; i < open_fds_.size(); i++)
            if (open_fds_[i] == fd) open_fds_.erase(open_fds_.begin() + (long)i);
    }
    close(fd);
}

bool HttpTestServer::respond(int fd, const std::string& path, bool* keep) {
    HttpTestRoute r;
    bool found = false;
    {
        std::lock_guard<std::mutex> l(lock_);
        // The route is copied under the lock so add() may run during a response. An unknown path
        // gets a 404 with the route defaults, in LENGTH mode.
        for (const HttpTestRoute& x : routes_)
            if (x.path == path) {
                r = x;
                found = true;
            }
    }
    if (!found) {
        r.status = 404;
        r.body = "not found\n";
    }
    if (r.mode == HttpTestRoute::RAW) {
        send_str(fd, r.raw);
        *keep = false;
        return false;
    }
    auto name = [&](const char* n) {
        std::string s(n);
        if (r.lower_case)
            for (char& c : s) c = (char)tolower((unsigned char)c);
        return s;
    };
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + (r.status == 200 ? " OK" : " Status") + "\r\n";
    head += name("Server") + ": test\r\n";
    head += name("Content-Type") + ": application/octet-stream\r\n";
    // claimed_length, when set, replaces the body size in Content-Length, so the header may
    // promise more or fewer bytes than are sent.
    long long length = r.claimed_length >= 0 ? r.claimed_length : (long long)r.body.size();
    if (r.mode == HttpTestRoute::CHUNKED) head += name("Transfer-Encoding") + ": chunked\r\n";
    else if (r.mode != HttpTestRoute::NO_LENGTH)
        head += name("Content-Length") + ": " + std::to_string(length) + "\r\n";
    // NO_LENGTH must close to mark the body's end. TRUNCATED and STALL send less than the length
    // they announce, so the connection cannot be reused.
    bool close_after = r.close_after || r.mode == HttpTestRoute::NO_LENGTH ||
                       r.mode == HttpTestRoute::TRUNCATED || r.mode == HttpTestRoute::STALL;
    if (close_after) head += name("Connection") + ": close\r\n";
    head += "\r\n";
    if (!send_str(fd, head)) return false;

    const std::string& b = r.body;
    size_t total = b.size();
    if (r.mode == HttpTestRoute::TRUNCATED || r.mode == HttpTestRoute::STALL)
        total = r.cut_at < b.size() ? r.cut_at : b.size();
    // Without piece the body goes in one write, and the 1 for an empty body only keeps the step
    // non-zero. A 20-byte body with piece 7 goes out as 7, 7 and 6 bytes.
    size_t piece = r.piece > 0 ? (size_t)r.piece : (total ? total : 1);
    for (size_t off = 0; off < total && !stopping_; off += piece) {
        size_t n = total - off < piece ? total - off : piece;
        if (r.mode == HttpTestRoute::CHUNKED) {
            char size[32];
            snprintf(size, sizeof size, "%zx\r\n", n);
            // Chunk size, data and CR LF in separate writes: a reader sees
            // them split at awkward places.
            if (!send_str(fd, size) || !send_all(fd, b.data() + off, n) || !send_str(fd, "\r\n"))
                return false;
        } else if (!send_all(fd, b.data() + off, n)) {
            return false;
        }
        pause_ms(r.delay_ms);
    }
    if (r.mode == HttpTestRoute::CHUNKED && !send_str(fd, "0\r\n\r\n")) return false;
    if (r.mode == HttpTestRoute::STALL) {
        while (!stopping_) pause_ms(50);   // holds the connection without a byte
    }
    // Returning false makes serve() leave its loop and close the socket; true waits for the next
    // request on the same connection.
    if (close_after) {
        *keep = false;
        return false;
    }
    return true;
}
