// NTP client thread "ntpclient_get_time".
//
// For each server of the list: a UDP socket bound to any address and port 0
// is connected to the server's IPv4 address, port 123.  The probe loop polls
// once without waiting, then sends up to three requests, each followed by a
// wait of 5 seconds (a rejected reply does not restart the wait).  The first
// acceptable reply sets the board's wall clock and is recorded; the thread
// then sleeps 30 minutes and starts again from the first server.  Nothing is
// reported to a caller: failures are only logged.
#include "app/byteorder.h"
#include "rules/ntp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "app/osal.h"
#include "board/board.h"

namespace {

std::atomic<uint32_t> g_result_unix_s{0};
std::atomic<uint32_t> g_result_mono_s{0};
std::atomic<bool> g_thread_started{false};
std::atomic<int> g_probe_timeout_ms{5000};

// Closes the descriptor when the exchange with one server ends.
class UdpSocket {
public:
    UdpSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~UdpSocket() { if (fd_ >= 0) close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int fd() const { return fd_; }
private:
    int fd_;
};


void print_errno(const char* call) {
    printf("%s: %s\n", call, strerror(errno));
    fflush(stdout);
}

void log_rejected(const uint8_t* pkt) {
    const uint32_t sec = get_be32(pkt + 40);
    const uint32_t usec = ntp_usec_of_fraction(get_be32(pkt + 44));
    printf("%d %.5d.%.3d  rejected packet\n", (int)(sec / 86400), (int)(sec % 86400),
           (int)(usec / 1000));
    fflush(stdout);
}

// Resolves `host` and connects the socket to its IPv4 address, port 123.
bool connect_to(int fd, const char* host) {
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (bind(fd, (struct sockaddr*)&any, sizeof any) != 0) return false;

    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* res = nullptr;
    if (board_getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    struct sockaddr_in server = {};
    bool found = false;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
            memcpy(&server, ai->ai_addr, sizeof server);
            found = true;
            break;
        }
    }
    board_freeaddrinfo(res);
    if (!found) return false;
    server.sin_port = htons(NTP_PORT);
    return connect(fd, (struct sockaddr*)&server, sizeof server) == 0;
}

// Sets the board clock from an accepted reply and records the result.
bool apply_reply(const uint8_t* pkt) {
    // A transmit time before 1970 gives a negative time, which the clock
    // refuses (and the reply is rejected).  The board's time_t has 32 bits:
    // a time it cannot hold is refused the same way instead of wrapping into
    // another date.
    struct timeval tv;
    const int64_t unix_s = (int64_t)get_be32(pkt + 40) - NTP_UNIX_OFFSET;
    tv.tv_sec = (time_t)unix_s;
    tv.tv_usec = (suseconds_t)ntp_usec_of_fraction(get_be32(pkt + 44));
    int rc;
    if (unix_s < 0 || (int64_t)tv.tv_sec != unix_s) {
        errno = EINVAL;
        rc = -1;
    } else {
        rc = board_settimeofday(&tv);
    }
    if (rc != 0) {
        print_errno("settimeofday");
        return false;
    }
    g_result_unix_s.store((uint32_t)unix_s);
    g_result_mono_s.store((uint32_t)osal_time_sec());
    return true;
}

void ntp_thread(void*) {
    for (;;) {
        bool probed = false;
        for (int i = 0; i < ntp_server_count(); ++i) {
            char host[NTP_SERVER_NAME_MAX];
            if (!ntp_server(i, host, sizeof host)) continue;
            const int r = ntp_query_server(host);
            if (r >= 0) probed = true;
            if (r == 1) {
                for (int k = 0; k < NTP_REFRESH_SECONDS / 6; ++k) osal_sleep_ms(6000);
                probed = false;
                i = -1;   // start again from the first server
            }
        }
        // A pass in which no server could even be reached (no network, names
        // that do not resolve) ends at once; pause so that it does not spin.
        if (!probed) osal_sleep_ms(5000);
    }
}

}  // namespace

uint32_t ntp_fraction_of_usec(uint32_t usec) {
    return usec * 4294u + (usec * 1981u >> 11);
}

uint32_t ntp_usec_of_fraction(uint32_t f) {
    return (f >> 12) - 759u * (((f >> 10) + 32768u) >> 16);
}

void ntp_build_request(uint8_t out[NTP_PACKET_SIZE], const struct timeval* now, uint32_t* sec,
                       uint32_t* frac) {
    memset(out, 0, NTP_PACKET_SIZE);
    put_be32(out, 0x1B0004FA);      // LI 0, version 3, mode 3, stratum 0, poll 4, precision -6
    put_be32(out + 4, 0x00010000);  // root delay 1.0 s
    put_be32(out + 8, 0x00010000);  // root dispersion 1.0 s
    *sec = (uint32_t)now->tv_sec + NTP_UNIX_OFFSET;
    *frac = ntp_fraction_of_usec((uint32_t)now->tv_usec);
    put_be32(out + 40, *sec);
    put_be32(out + 44, *frac);
}

bool ntp_reply_acceptable(const uint8_t* pkt, size_t len, uint32_t sec, uint32_t frac) {
    if (len < (size_t)NTP_PACKET_SIZE) return false;
    const int li = pkt[0] >> 6;
    const int version = pkt[0] >> 3 & 7;
    const int mode = pkt[0] & 7;
    const int stratum = pkt[1];
    const int32_t delay = (int32_t)get_be32(pkt + 4);
    const int32_t dispersion = (int32_t)get_be32(pkt + 8);
    return li != 3 && version >= 3 && mode == 4 && get_be32(pkt + 24) == sec &&
           get_be32(pkt + 28) == frac && (get_be32(pkt + 40) != 0 || get_be32(pkt + 44) != 0) &&
           delay >= -65536 && delay <= 65536 && dispersion >= -65536 && dispersion <= 65536 &&
           stratum != 0;
}

void ntp_set_probe_timeout_ms(int ms) { g_probe_timeout_ms.store(ms); }

int ntp_query_server(const char* host) {
    UdpSocket sock;
    const int fd = sock.fd();
    if (!host || fd < 0 || fd >= FD_SETSIZE || !connect_to(fd, host)) return -1;

    uint8_t buf[NTP_RECV_BUF];
    uint32_t orig_sec = 0, orig_frac = 0;
    int sent = 0;
    uint64_t deadline = osal_time_ms();   // first wait: time-out 0
    for (;;) {
        const uint64_t now = osal_time_ms();
        const uint64_t left = osal_real_ms(deadline > now ? (uint32_t)(deadline - now) : 0);
        struct timeval tv;
        tv.tv_sec = (time_t)(left / 1000);
        tv.tv_usec = (suseconds_t)(left % 1000 * 1000);
        fd_set rfds;
        FD_ZERO(&rfds);
        FD_SET(fd, &rfds);
        const int r = select(fd + 1, &rfds, nullptr, nullptr, &tv);
        if (r < 0) {
            if (errno == EINTR) continue;
            print_errno("select");
            return 0;
        }
        if (r == 0) {
            if (sent >= NTP_REQUESTS_PER_SERVER) return 0;
            uint8_t req[NTP_PACKET_SIZE];
            struct timeval wall;
            board_gettimeofday(&wall);
            ntp_build_request(req, &wall, &orig_sec, &orig_frac);
            if (send(fd, req, sizeof req, 0) < 0) print_errno("send");
            ++sent;
            deadline = osal_time_ms() + (uint64_t)g_probe_timeout_ms.load();
            continue;
        }
        memset(buf, 0, sizeof buf);
        struct sockaddr_in from = {};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr*)&from, &from_len);
        if (n < 0) {
            print_errno("recvfrom");
            continue;
        }
        if (n == 0 || n >= NTP_RECV_BUF) {
            printf("Ooops.  pack_len=%d\n", (int)n);
            fflush(stdout);
            continue;
        }
        if (from.sin_family != AF_INET || ntohs(from.sin_port) != NTP_PORT) continue;
        if (ntp_reply_acceptable(buf, (size_t)n, orig_sec, orig_frac) && apply_reply(buf)) return 1;
        log_rejected(buf);
    }
}

int ntp_thread_start() {
    if (g_thread_started.load()) return 0;
    OsalTask* task = nullptr;
    if (osal_task_create(&task, "ntpclient_get_time", ntp_thread, nullptr) != 0) {
        printf("create thread ntpclient_get_time failed.\n");
        fflush(stdout);
        return -1;
    }
    g_thread_started.store(true);
    return 0;
}

bool ntp_thread_started() { return g_thread_started.load(); }

void ntp_result(uint32_t* unix_s, uint32_t* mono_s) {
    *unix_s = g_result_unix_s.load();
    *mono_s = g_result_mono_s.load();
}

void ntp_result_set_for_test(uint32_t unix_s, uint32_t mono_s) {
    g_result_unix_s.store((uint32_t)unix_s);
    g_result_mono_s.store(mono_s);
}
