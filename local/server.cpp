// Local app server "tApp".  One task owns every socket, slot and buffer and
// serves one request at a time:
//   UDP: one datagram in, one datagram back to the sender.
//   TCP: 4-byte big-endian length L, then L scrambled bytes; the reply is
//        framed the same way.  A connection may carry any number of pairs.
// Idle client connections are closed after 60 s (one or no client) down to
// 20 s (five clients), counted from accept or from the last reply sent.
//
// Each slot collects its own request: a pass reads once from every readable
// connection and serves a request as soon as it is whole, and a request whose
// next bytes do not come within 2 s is dropped (the connection stays).  So a
// client that sends slowly, a byte at a time, never holds up the others.
#include "app/byteorder.h"
#include "local/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "app/osal.h"
#include "board/board.h"
#include "local/dispatcher.h"

namespace {

const int CLIENT_SLOTS = 5;
const int UDP_BUF = 1600;
const int TCP_BUF = 1024;              // prefix + at most 1020 request bytes
const int TCP_PREFIX = 4;
const int TCP_REPLY_CAP = 16380;
const int TCP_REPLY_BUF = 16384;
const int SEND_PIECE = 1024;
const int READ_WAIT_MS = 2000;
const int SELECT_WAIT_MS = 1000;
const int INVALID_SOCKET_WAIT_MS = 1000;
const int LISTEN_BACKLOG = 4;

struct ClientSlot {
    int fd;
    uint64_t last_activity;   // monotonic ms of accept or of the last reply sent
    int have;                 // bytes of the request being collected
    uint64_t last_read;       // monotonic ms of the last read that added bytes
};

// Written once by server_create_sockets on the publisher's task, polled by
// "tApp".
std::atomic<int> g_udp_socket{-1};
std::atomic<int> g_listen_socket{-1};
std::atomic<int> g_sockets_created{0};
std::atomic<int> g_creation_claimed{0};   // makes server_create_sockets run once

ClientSlot g_slots[CLIENT_SLOTS] = {{-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0}, {-1, 0, 0, 0},
                                    {-1, 0, 0, 0}};
OsalTask* g_task = nullptr;

// Each receive buffer has one spare byte for the dispatcher's terminator.
char g_udp_in[UDP_BUF + 1];
char g_udp_out[UDP_BUF];
char g_tcp_in[CLIENT_SLOTS][TCP_BUF + 1];   // one per slot
char g_tcp_out[TCP_PREFIX + TCP_REPLY_BUF];

void say(const char* text) {
    printf("%s\n", text);
    fflush(stdout);
}

void free_slots() {
    for (ClientSlot& s : g_slots) {
        s.fd = -1;
        s.last_activity = 0;
        s.have = 0;
    }
}

void close_slot(ClientSlot& s) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    s.have = 0;
}

sockaddr_in listen_address() {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(APP_PORT);
    a.sin_addr.s_addr = htonl(board_listen_addr());
    return a;
}

int create_udp_socket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        say("app: create UDP socket failed!");
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    sockaddr_in a = listen_address();
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
        say("app: bind UDP socekt error!");
        close(fd);
        return -1;
    }
    printf("UDP sock fd: %d\n", fd);
    fflush(stdout);
    return fd;
}

int create_listen_socket() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        say("app: create listen socket failed!");
        return -1;
    }
    if (board_is_simulated()) {
        // A restarted simulated plug must get its port back while connections
        // of the previous run linger in TIME_WAIT; the real board reboots.
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    sockaddr_in a = listen_address();
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) < 0) {
        say("app: listen socekt bind error!");
        close(fd);
        return -1;
    }
    if (listen(fd, LISTEN_BACKLOG) < 0) {
        say("app: listen to socket fail!");
        close(fd);
        return -1;
    }
    return fd;
}

timeval ms_to_timeval(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

void serve_udp() {
    int fd = g_udp_socket.load();
    sockaddr_in from;
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(fd, g_udp_in, UDP_BUF, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
        printf("Receive from UDP socket error!\r");
        fflush(stdout);
        return;
    }
    int out_len = UDP_BUF;
    if (handle_request_scrambled(g_udp_in, (int)n, g_udp_out, &out_len, 1, 1) != 0) return;
    if (out_len == 0) return;
    if (sendto(fd, g_udp_out, out_len, 0, reinterpret_cast<sockaddr*>(&from), from_len) < 0) {
        printf("Fatal error!\r");
        fflush(stdout);
    }
}

void accept_client(int* accepted_slot) {
    int fd = accept(g_listen_socket.load(), nullptr, nullptr);
    if (fd < 0) {
        say("accept failed");
        return;
    }
    if (fd >= FD_SETSIZE) {   // cannot be watched with select
        say("accept failed");
        close(fd);
        return;
    }
    for (int i = 0; i < CLIENT_SLOTS; i++) {
        if (g_slots[i].fd == -1) {
            // A client that stops reading must not hold "tApp" in send().
            timeval tv = ms_to_timeval(osal_real_ms(READ_WAIT_MS));
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            // A reply goes out in 1,024-byte pieces; with Nagle's algorithm
            // each piece after the first would wait for the client to
            // acknowledge the one before, which a client may delay by 40 ms.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            g_slots[i].fd = fd;
            g_slots[i].last_activity = osal_time_ms();
            g_slots[i].have = 0;
            *accepted_slot = i;
            return;
        }
    }
    say("not enough resource available, close socket");
    close(fd);
}

// Sends prefix and reply in pieces of at most 1024 bytes; false after a send
// error (logged, slot closed).
bool send_reply(ClientSlot& s, int reply_len) {
    put_be32((uint8_t*)g_tcp_out, (uint32_t)reply_len);
    int total = TCP_PREFIX + reply_len;
    int sent = 0;
    while (sent < total) {
        int piece = total - sent < SEND_PIECE ? total - sent : SEND_PIECE;
        ssize_t n = send(s.fd, g_tcp_out + sent, piece, MSG_NOSIGNAL);
        if (n < 1) {
            if (n == -1) {
                printf("socket %d send error -1\n", s.fd);
            } else {
                printf("socket %d send error %d\n", s.fd, (int)n);
            }
            fflush(stdout);
            close_slot(s);
            return false;
        }
        sent += (int)n;
    }
    return true;
}

// One read from a readable connection into its slot's buffer; serves the
// request once the prefix and the L bytes it declares are in.
void serve_tcp_request(int index) {
    ClientSlot& s = g_slots[index];
    char* in = g_tcp_in[index];
    int room = TCP_BUF - s.have;
    // A declared length above 1020 fills the buffer; asking for nothing more
    // ends in the same way as a close by the peer.
    ssize_t n = room > 0 ? recv(s.fd, in + s.have, room, MSG_DONTWAIT) : 0;
    if (n == 0) {
        close_slot(s);
        return;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        printf("socket %d recv error: %d\n", s.fd, (int)n);
        fflush(stdout);
        s.have = 0;   // request abandoned, connection stays
        return;
    }
    s.have += (int)n;
    s.last_read = osal_time_ms();
    if (s.have < TCP_PREFIX) return;
    uint64_t need = (uint64_t)get_be32((const uint8_t*)in) + TCP_PREFIX;
    if ((uint64_t)s.have < need) return;
    s.have = 0;   // bytes beyond L + 4 from the same reads are dropped

    int len = (int)(need - TCP_PREFIX);
    int reply_len = TCP_REPLY_CAP;
    char* reply = g_tcp_out + TCP_PREFIX;
    if (handle_request_scrambled(in + TCP_PREFIX, len, reply, &reply_len, 1, 0) != 0) return;
    if (!send_reply(s, reply_len)) return;
    s.last_activity = osal_time_ms();
}

// Milliseconds until the oldest partial request has waited READ_WAIT_MS for
// its next bytes, capped at `cap`.
int partial_wait_ms(uint64_t now, int cap) {
    int wait = cap;
    for (const ClientSlot& s : g_slots) {
        if (s.fd == -1 || s.have == 0) continue;
        uint64_t due = s.last_read + READ_WAIT_MS;
        int left = due > now ? (int)(due - now) + 1 : 0;
        if (left < wait) wait = left;
    }
    return wait;
}

int occupied_slots() {
    int n = 0;
    for (const ClientSlot& s : g_slots) n += s.fd != -1;
    return n;
}

uint64_t idle_timeout_ms(int n) {
    if (n < 2) return 60000;
    if (n < 5) return 70000 - 10000 * (uint64_t)n;
    return 20000;
}

void server_pass() {
    int udp = g_udp_socket.load();
    int listener = g_listen_socket.load();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(udp, &readable);
    FD_SET(listener, &readable);
    int maxfd = udp > listener ? udp : listener;
    for (const ClientSlot& s : g_slots) {
        if (s.fd == -1) continue;
        FD_SET(s.fd, &readable);
        if (s.fd > maxfd) maxfd = s.fd;
    }
    timeval tv = ms_to_timeval(osal_real_ms(partial_wait_ms(osal_time_ms(), SELECT_WAIT_MS)));
    int ret = select(maxfd + 1, &readable, nullptr, nullptr, &tv);
    int accepted = -1;
    if (ret < 0) {
        printf("select failure, ret value: %d\n", ret);
        fflush(stdout);
        FD_ZERO(&readable);   // the set is undefined after a failure
    }
    if (ret != 0) {
        if (FD_ISSET(udp, &readable)) serve_udp();
        if (FD_ISSET(listener, &readable)) accept_client(&accepted);
    }

    uint64_t timeout = idle_timeout_ms(occupied_slots());
    for (int i = 0; i < CLIENT_SLOTS; i++) {
        ClientSlot& s = g_slots[i];
        if (s.fd == -1 || i == accepted) continue;
        if (ret > 0 && FD_ISSET(s.fd, &readable)) {
            serve_tcp_request(i);
        } else if (s.have > 0) {
            // A request in progress is given up after a 2 s gap; the idle
            // time-out applies once nothing is pending.
            if (osal_time_ms() - s.last_read > (uint64_t)READ_WAIT_MS) s.have = 0;
        } else if (osal_time_ms() - s.last_activity > timeout) {
            close_slot(s);
        }
    }
}

void server_task(void*) {
    for (;;) {
        if (g_udp_socket.load() == -1 || g_listen_socket.load() == -1) {
            if (g_sockets_created.load()) {
                say(g_udp_socket.load() == -1 ? "UDP socket invalid" : "TCP socket invalid");
            }
            osal_sleep_ms(INVALID_SOCKET_WAIT_MS);
            continue;
        }
        server_pass();
    }
}

}  // namespace

void server_start() {
    free_slots();
    if (osal_task_create(&g_task, "tApp", server_task, nullptr) != 0) say("app_thread create failed");
}

void server_network_event(const BusEvent* ev) {
    if (!ev || ev->id != EV_NETWORK) return;
    if (ev->param == 0 || ev->param == 2) server_create_sockets();
}

void server_create_sockets() {
    if (g_creation_claimed.exchange(1)) return;
    g_udp_socket.store(create_udp_socket());
    for (ClientSlot& s : g_slots) close_slot(s);
    g_listen_socket.store(create_listen_socket());
    g_sockets_created.store(1);
}
