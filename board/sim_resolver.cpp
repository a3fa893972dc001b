// Name lookups and extra trust anchors of the board layer.
//
// Real board: the C library's getaddrinfo; no extra trust anchors.
// Simulated board: sim/hosts in the board directory maps names to loopback
// addresses first ("127.0.0.5 entry.example device.example", one address per
// line, '#' starts a comment; lines with other addresses are ignored);
// sim/lookup_hang (a number of board seconds) makes every lookup of a name
// that is not a numeric address wait that long and then fail, as a DNS
// server that does not answer; other names go to the C library.
// sim/ports ("443 20443" lines) redirects a service port for names answered
// from sim/hosts, so a test server need not hold a privileged port.
// sim/trust_anchors.pem adds test CAs to the plug's built-in anchors.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include "board/board.h"
#include "board/sim_board.h"

namespace {

// Reads a whole small file into buf (NUL-terminated); byte count or -1.
ssize_t read_small_file(const char* path, char* buf, size_t cap) {
    if (cap == 0) return -1;
    FILE* f = fopen(path, "rb");
    if (!f) return -1;
    size_t n = fread(buf, 1, cap - 1, f);
    bool more = fgetc(f) != EOF;
    fclose(f);
    if (more) {   // too big: refuse rather than cut a certificate
        errno = EFBIG;
        return -1;
    }
    buf[n] = '\0';
    return (ssize_t)n;
}

bool is_numeric_host(const char* host) {
    struct in_addr a4;
    struct in6_addr a6;
    return inet_pton(AF_INET, host, &a4) == 1 || inet_pton(AF_INET6, host, &a6) == 1;
}

// Looks the name up in sim/hosts; 1 with the address text, 0 when absent.
int hosts_file_lookup(const char* dir, const char* host, char* addr, size_t cap) {
    char path[PATH_MAX];
    sim_board_file(dir, "sim/hosts", path, sizeof path);
    FILE* f = path[0] ? fopen(path, "r") : nullptr;
    if (!f) return 0;
    char line[512];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        char* hash = strchr(line, '#');
        if (hash) *hash = '\0';
        char* save = nullptr;
        char* ip = strtok_r(line, " \t\r\n", &save);
        uint32_t lo;
        if (!ip || sim_parse_loopback(ip, &lo) < 0) continue;
        for (char* name = strtok_r(nullptr, " \t\r\n", &save); name;
             name = strtok_r(nullptr, " \t\r\n", &save)) {
            if (!strcasecmp(name, host)) {
                snprintf(addr, cap, "%s", ip);
                found = 1;
                break;
            }
        }
    }
    fclose(f);
    return found;
}

// Board seconds that a lookup should hang on this board, 0 for none.
long lookup_hang_seconds(const char* dir) {
    char path[PATH_MAX], text[32];
    sim_board_file(dir, "sim/lookup_hang", path, sizeof path);
    if (!path[0] || read_small_file(path, text, sizeof text) <= 0) return 0;
    long s = strtol(text, nullptr, 10);
    return s > 0 ? s : 0;
}

// The port that sim/ports redirects `service` to (into out), or service.
const char* mapped_port(const char* dir, const char* service, char* out, size_t cap) {
    if (!service) return service;
    char path[PATH_MAX];
    sim_board_file(dir, "sim/ports", path, sizeof path);
    FILE* f = path[0] ? fopen(path, "r") : nullptr;
    if (!f) return service;
    long want = strtol(service, nullptr, 10);
    long from, to;
    const char* result = service;
    while (fscanf(f, "%ld %ld", &from, &to) == 2) {
        if (from == want && to > 0 && to < 65536) {
            snprintf(out, cap, "%ld", to);
            result = out;
            break;
        }
    }
    fclose(f);
    return result;
}

}  // namespace

int board_getaddrinfo(const char* host, const char* service, const struct addrinfo* hints,
                      struct addrinfo** res) {
    if (!res) return EAI_FAIL;
    *res = nullptr;
    if (!host || !board_is_simulated() || is_numeric_host(host))
        return getaddrinfo(host, service, hints, res);
    const char* dir = board_dir();
    char addr[64];
    if (hosts_file_lookup(dir, host, addr, sizeof addr)) {
        struct addrinfo h = {};
        if (hints) h = *hints;
        h.ai_flags |= AI_NUMERICHOST;
        char port[16];
        return getaddrinfo(addr, mapped_port(dir, service, port, sizeof port), &h, res);
    }
    long hang = lookup_hang_seconds(dir);
    if (hang > 0) {
        board_sleep_ms((uint32_t)(hang > 86400 ? 86400 : hang) * 1000u);
        return EAI_AGAIN;
    }
    return getaddrinfo(host, service, hints, res);
}

void board_freeaddrinfo(struct addrinfo* res) {
    if (res) freeaddrinfo(res);
}

ssize_t board_read_extra_trust_anchors(char* buf, size_t cap) {
    if (!buf || cap == 0) return -1;
    buf[0] = '\0';
    if (!board_is_simulated()) return 0;   // a real plug trusts only what it was built with
    char path[PATH_MAX];
    sim_board_file(board_dir(), "sim/trust_anchors.pem", path, sizeof path);
    if (!path[0]) return 0;
    ssize_t n = read_small_file(path, buf, cap);
    if (n < 0) {
        if (errno == ENOENT) return 0;
        buf[0] = '\0';
        return -1;
    }
    return n;
}
