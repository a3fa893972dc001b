// Loopback addresses of simulated boards.  Each board has its own 127.0.0.x
// address, so several plugs listen on port 9999 side by side; a reservation
// socket on SIM_RESERVE_PORT keeps an address taken while its board is used.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "board/sim_board.h"

int sim_parse_loopback(const char* text, uint32_t* addr) {
    struct in_addr a;
    if (!text || inet_pton(AF_INET, text, &a) != 1) return -1;
    uint32_t h = ntohl(a.s_addr);
    if ((h >> 24) != 127) return -1;
    *addr = h;
    return 0;
}

static int try_bind(uint32_t addr, uint16_t port, int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr);
    if (bind(fd, (struct sockaddr*)&sa, sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int sim_board_reserve_addr(uint32_t addr) {
    return try_bind(addr, SIM_RESERVE_PORT, SOCK_STREAM);
}

int sim_board_pick_addr(uint32_t* addr, int* reserve_fd) {
    uint8_t r;
    sim_random_bytes(&r, 1);
    // 127.0.0.2 .. 127.0.0.254; 127.0.0.1 is left to the host's own services.
    for (int i = 0; i < 253; i++) {
        uint32_t a = 0x7F000000u | (uint32_t)(2 + (r + i) % 253);
        int res = sim_board_reserve_addr(a);
        if (res < 0) continue;
        int u = try_bind(a, 9999, SOCK_DGRAM);
        int t = try_bind(a, 9999, SOCK_STREAM);
        bool free_ = u >= 0 && t >= 0;
        if (u >= 0) close(u);
        if (t >= 0) close(t);
        if (!free_) {
            close(res);
            continue;
        }
        *addr = a;
        if (reserve_fd) *reserve_fd = res;
        else close(res);
        return 0;
    }
    return -1;
}
