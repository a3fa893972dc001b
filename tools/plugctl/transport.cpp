// plugctl transport: scrambled requests over UDP (one datagram each way) or
// TCP (4-byte big-endian length prefix each way), every wait bounded by the
// time-out.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "local/dispatcher.h"
#include "tools/plugctl/plugctl.h"

namespace {

// Receive buffer size, large enough for any UDP datagram, so a reply is never cut short by the
// buffer.
const int UDP_MAX = 65536;
// Upper bound on the TCP length prefix, checked before the body buffer is allocated.
const uint32_t TCP_REPLY_MAX = 1u << 20;

// Owns one descriptor and closes it on leaving scope, so every early return in the request
// functions closes its socket; copying is deleted so no descriptor is closed twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Uses the monotonic clock, so changes to the wall clock do not stretch or shorten deadlines.
int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left until the deadline (0 when past).
int left_ms(int64_t deadline) {
    int64_t left = deadline - now_ms();
    return left > 0 ? (int)left : 0;
}

// Waits for the events until the deadline, recomputing the time left after each EINTR. True means
// poll reported something on the fd, which may also be an error or hang-up that the following send
// or recv then reports; false means time-out or a poll error.
bool wait_fd(int fd, short events, int64_t deadline) {
    for (;;) {
        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, left_ms(deadline));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Accepts only numeric IPv4 text; no name lookup is done.
bool parse_addr(const std::string& host, uint16_t port, sockaddr_in* a) {
    memset(a, 0, sizeof(*a));
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

// scramble works in place on a copy, and the wire text keeps the plain text's length.
std::string scrambled(const std::string& plain) {
    std::string s = plain;
    scramble(reinterpret_cast<uint8_t*>(&s[0]), (int)s.size());
    return s;
}

std::string unscrambled(std::string wire) {
    unscramble(reinterpret_cast<uint8_t*>(&wire[0]), (int)wire.size());
    return wire;
}

// Sets *error to "what: <system error text>"; returns the empty reply.
std::string os_failure(const char* what, int err, std::string* error) {
    *error = std::string(what) + ": " + strerror(err);
    return "";
}

std::string request_udp(const sockaddr_in& to, const std::string& json, int64_t deadline,
                        std::string* error) {
    Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    if (fd.get() < 0) return os_failure("socket", errno, error);
    // Connected, so that only the plug's answer is taken.
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
        return os_failure("connect", errno, error);
    }
    std::string wire = scrambled(json);
    if (send(fd.get(), wire.data(), wire.size(), 0) < 0) return os_failure("send", errno, error);
    std::string buf(UDP_MAX, '\0');
    for (;;) {
        // Datagrams that bring no bytes are ignored, and the wait repeats until the shared
        // deadline.
        if (!wait_fd(fd.get(), POLLIN, deadline)) {
            *error = "no reply in time";
            return "";
        }
        ssize_t n = recv(fd.get(), &buf[0], buf.size(), 0);
        if (n > 0) return unscrambled(buf.substr(0, n));
        // On a connected UDP socket an ICMP port-unreachable shows up as ECONNREFUSED on a later
        // recv, which ends the wait early.
        if (n < 0 && errno == ECONNREFUSED) {
            *error = "connection refused (nothing listens there)";
            return "";
        }
    }
}

// Loops because a non-blocking send may take only part of the data; MSG_NOSIGNAL turns a closed
// connection into an error return instead of SIGPIPE.
bool send_all(int fd, const char* data, size_t len, int64_t deadline) {
    while (len > 0) {
        if (!wait_fd(fd, POLLOUT, deadline)) return false;
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data += n;
        len -= (size_t)n;
    }
    return true;
}

// Reads exactly len bytes; false on close, error or time-out.
bool recv_exact(int fd, char* out, size_t len, int64_t deadline, std::string* error) {
    while (len > 0) {
        if (!wait_fd(fd, POLLIN, deadline)) {
            *error = "no reply in time";
            return false;
        }
        ssize_t n = recv(fd, out, len, 0);
        if (n == 0) {
            *error = "connection closed by the plug";
            return false;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            *error = std::string("recv: ") + strerror(errno);
            return false;
        }
        out += n;
        len -= (size_t)n;
    }
    return true;
}

std::string request_tcp(const sockaddr_in& to, const std::string& json, int64_t deadline,
                        std::string* error) {
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    if (fd.get() < 0) return os_failure("socket", errno, error);
    // Non-blocking, so connect and every read and write can be bounded by the deadline through
    // wait_fd.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
        // EINPROGRESS means setup is still under way; the socket turning writable marks its end,
        // and SO_ERROR then tells whether it succeeded.
        if (errno != EINPROGRESS) return os_failure("connect", errno, error);
        if (!wait_fd(fd.get(), POLLOUT, deadline)) {
            *error = "connect: no answer in time";
            return "";
        }
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return os_failure("connect", err, error);
    }
    std::string wire = scrambled(json);
    // The frame is the body length as four big-endian bytes followed by the scrambled body, so a
    // 30-byte body goes out as 00 00 00 1E and then the 30 bytes.
    uint32_t prefix = htonl((uint32_t)wire.size());
    std::string frame(reinterpret_cast<const char*>(&prefix), 4);
    frame += wire;
    if (!send_all(fd.get(), frame.data(), frame.size(), deadline)) {
        *error = "send failed";
        return "";
    }
    char head[4];
    if (!recv_exact(fd.get(), head, 4, deadline, error)) return "";
    uint32_t len;
    memcpy(&len, head, 4);
    len = ntohl(len);
    // Rejected before the allocation below, so a wrong prefix cannot ask for more than the bound.
    if (len > TCP_REPLY_MAX) {
        *error = "reply length out of range";
        return "";
    }
    std::string body(len, '\0');
    // A zero length needs no read.
    if (len > 0 && !recv_exact(fd.get(), &body[0], len, deadline, error)) return "";
    return unscrambled(body);
}

}  // namespace

std::string plugctl_request(const PlugctlOptions& opt, const std::string& json, std::string* error) {
    sockaddr_in to;
    if (!parse_addr(opt.host, opt.port, &to)) {
        *error = "not an IPv4 address: " + opt.host;
        return "";
    }
    // One deadline covers the whole exchange (connect, send and receive), so timeout_ms bounds the
    // total wait.
    int64_t deadline = now_ms() + opt.timeout_ms;
    std::string reply = opt.tcp ? request_tcp(to, json, deadline, error) : request_udp(to, json, deadline, error);
    // Every failure gets the host and protocol in front of the lower-level reason.
    if (reply.empty()) *error = "no reply from " + opt.host + (opt.tcp ? " (TCP): " : " (UDP): ") + *error;
    return reply;
}

// The loopback addresses simulated plugs take (127.0.0.1-127.0.0.254).
const uint32_t LOOPBACK_FIRST = 0x7F000001;
const uint32_t LOOPBACK_LAST = 0x7F0000FE;

// Sends get_sysinfo to each address from first to last, or with broadcast to the broadcast address
// and the loopback range, then collects every reply that arrives before the time-out. Returns -1
// only when no request could be sent.
int plugctl_probe(const PlugctlOptions& opt, uint32_t first, uint32_t last, bool broadcast,
                  std::vector<DiscoveredPlug>* found, std::string* error) {
    Fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    if (fd.get() < 0) {
        os_failure("socket", errno, error);
        return -1;
    }
    const std::string wire = scrambled(R"({"system":{"get_sysinfo":{}}})");
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(opt.port);
    int sent = 0;
    if (broadcast) {
        // Real plugs answer the broadcast on the local network; simulated
        // plugs on this machine each listen on their own 127.0.0.x address,
        // which a broadcast does not reach, so those are asked one by one.
        int one = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        if (sendto(fd.get(), wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
            os_failure("sendto", errno, error);
        } else {
            sent++;
        }
        // In broadcast mode the given range is replaced by the loopback range.
        first = LOOPBACK_FIRST;
        last = LOOPBACK_LAST;
    }
    // A 64-bit counter, so a last of 0xFFFFFFFF ends the loop instead of wrapping back to 0.
    for (uint64_t a = first; a <= last; a++) {
        to.sin_addr.s_addr = htonl((uint32_t)a);
        if (sendto(fd.get(), wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) >= 0) {
            sent++;
        } else if (sent == 0) {
            os_failure("sendto", errno, error);
        }
    }
    if (sent == 0) return -1;
    // The reply window starts only after all requests are out.
    int64_t deadline = now_ms() + opt.timeout_ms;
    std::string buf(UDP_MAX, '\0');
    // Reads until the deadline passes; each reply, from any sender, is kept with that sender's
    // address text, and several replies from one address are all kept.
    while (wait_fd(fd.get(), POLLIN, deadline)) {
        sockaddr_in from;
        socklen_t from_len = sizeof(from);
        ssize_t n = recvfrom(fd.get(), &buf[0], buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             &from_len);
        if (n <= 0) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        found->push_back({text, unscrambled(buf.substr(0, n))});
    }
    return 0;
}
