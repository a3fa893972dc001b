// Interface and link queries: network devices, received bytes, the
// station's address and gateway, the driver's station and key status, the
// association rule and the signal level.  The /proc texts are parsed by
// small functions that take the text, so that damaged files only ever read
// as "not found".
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "board/board.h"
#include "board/board_net.h"
#include "net/wlan.h"

namespace {

// Longer /proc files are cut at 8191 bytes, and lines past the cut read as not found.
const size_t PROC_TEXT_MAX = 8192;

// Reads a board /proc file into buf (NUL-terminated); false when absent.
bool read_proc(const char* path, char* buf, size_t cap) {
    int fd = board_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t used = 0;
    // Reads until end of file, an error or cap-1 bytes, retrying on EINTR. A read failure partway
    // still returns true with the bytes already read.
    while (used < cap - 1) {
        ssize_t n = read(fd, buf + used, cap - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += (size_t)n;
    }
    close(fd);
    buf[used] = '\0';
    return true;
}

// The line of `text` whose first word (after leading blanks) is `name`
// followed by ':'; returns the text after the colon, or null.
const char* find_iface_line(const char* text, const char* name) {
    size_t n = strlen(name);
    // The name must be followed directly by ':', so ath0 does not match a line ath01:. An empty
    // name never matches.
    for (const char* line = text; line && *line;) {
        const char* p = line;
        while (*p == ' ' || *p == '\t') p++;
        if (n && !strncmp(p, name, n) && p[n] == ':') return p + n + 1;
        line = strchr(line, '\n');
        if (line) line++;
    }
    return nullptr;
}

// One lazily created socket per driver request kind, kept for the run.
std::atomic<int> g_status_fd{-1}, g_key_fd{-1};

// When two threads create sockets at once, compare_exchange keeps the first one stored. The loser
// closes its own socket and returns the stored one, so each slot holds one descriptor for the run.
int request_socket(std::atomic<int>* slot) {
    int fd = slot->load();
    if (fd >= 0) return fd;
    fd = board_wifi_socket();
    if (fd < 0) return -1;
    int expected = -1;
    if (!slot->compare_exchange_strong(expected, fd)) {
        close(fd);
        return expected;
    }
    return fd;
}

// The command goes in word 0 of a zeroed buffer, and the driver's answer is read from word 2. A
// socket or request failure returns 0, which reads the same as a status of 0.
int driver_status(const char* ifname, uint32_t command, std::atomic<int>* slot, const char* failure) {
    int fd = request_socket(slot);
    if (fd < 0) {
        printf("socket(SOCK_DRAGM)\n");
        fflush(stdout);
        return 0;
    }
    uint32_t words[BOARD_WIFI_STA_BUFFER / 4];
    memset(words, 0, sizeof words);
    words[0] = command;
    if (board_wifi_request(fd, ifname, BOARD_WIFI_STA_REQUEST, words, (uint16_t)sizeof words, nullptr) < 0) {
        printf("%s\n", failure);
        fflush(stdout);
        return 0;
    }
    return (int)words[2];
}

}  // namespace

// When the check itself fails (r < 0), the device is reported as present, so wlan_create_vap goes
// on.
int swWlanCheckNetDev(const char* name) {
    if (!name) return 0;
    int r = board_netdev_exists(name);
    if (r < 0) {
        printf("swWlanCheckNetDev: Create socket fail !\n\r");
        fflush(stdout);
        return 1;
    }
    return r;
}

int wlan_parse_rx_bytes(const char* text, const char* name, uint64_t* out) {
    const char* p = text && name ? find_iface_line(text, name) : nullptr;
    if (!p) return 0;
    while (*p == ' ' || *p == '\t') p++;
    // The field must start with a digit, so a signed value is rejected. A value too large for
    // strtoull sets errno and also gives 0.
    if (*p < '0' || *p > '9') return 0;
    char* end;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 10);
    if (errno) return 0;
    if (out) *out = v;
    return 1;
}

int wlan_netdev_rx_bytes(const char* name, uint64_t* out) {
    char* buf = static_cast<char*>(malloc(PROC_TEXT_MAX));
    if (!buf) return 0;
    int r = read_proc("/proc/net/dev", buf, PROC_TEXT_MAX) ? wlan_parse_rx_bytes(buf, name, out) : 0;
    free(buf);
    return r;
}

int wlan_eth_has_traffic() {
    uint64_t rx = 0;
    // True once eth0 has received any bytes; a missing eth0 line gives 0.
    return wlan_netdev_rx_bytes("eth0", &rx) && rx > 0 ? 1 : 0;
}

int wlan_parse_default_gateway(const char* text, uint32_t* gateway) {
    // Each row is interface, destination and gateway in hex. The first row with destination 0 is
    // the default route, and its gateway is stored as parsed, without byte swapping. dest starts
    // at 1 so that a row that fails to parse never matches.
    const char* line = text ? strchr(text, '\n') : nullptr;   // header skipped
    while (line && *line) {
        line++;
        char iface[32];
        unsigned long dest = 1, gw = 0;
        if (sscanf(line, "%31s\t%lX\t%lX", iface, &dest, &gw) == 3 && dest == 0) {
            *gateway = (uint32_t)gw;
            return 1;
        }
        line = strchr(line, '\n');
    }
    return 0;
}

void wlan_get_ip_info(wlan_ip_info* out) {
    if (!out) return;
    memset(out, 0, sizeof *out);
    // Without an address on ath0 the whole result stays zero and the route table is not read.
    if (board_if_get("ath0", BOARD_IF_ADDR, &out->addr) < 0) {
        out->addr = 0;
        return;
    }
    if (board_if_get("ath0", BOARD_IF_NETMASK, &out->netmask) < 0) out->netmask = 0;
    char* buf = static_cast<char*>(malloc(PROC_TEXT_MAX));
    if (!buf) return;
    // The default route of any interface is taken, not only that of ath0.
    if (read_proc("/proc/net/route", buf, PROC_TEXT_MAX)) wlan_parse_default_gateway(buf, &out->gateway);
    free(buf);
}

int wlan_sta_status(const char* ifname) {
    return driver_status(ifname, BOARD_WIFI_CMD_STA_STATUS, &g_status_fd, "unable to get sta status");
}

int wlan_sta_key_status(const char* ifname) {
    return driver_status(ifname, BOARD_WIFI_CMD_KEY_STATUS, &g_key_fd, "unable to get station's key status");
}

int wlan_sta_link_up() {
    uint8_t key = wlan_current_key_type();
    if (wlan_sta_status("ath0") != (int)BOARD_WIFI_STA_ASSOCIATED) return 0;
    // For WPA or WPA2 PSK the key handshake must be done as well; other key types are up on
    // association alone.
    if (key == WLAN_KEY_WPA_PSK || key == WLAN_KEY_WPA2_PSK)
        return wlan_sta_key_status("ath0") == (int)BOARD_WIFI_KEY_DONE ? 1 : 0;
    return 1;
}

int wlan_parse_rssi(const char* text) {
    const char* p = text ? find_iface_line(text, "ath0") : nullptr;
    if (!p) return 0;
    char token[32];
    // The third token after ath0: is taken. Example: in 0000 45. -60. -95. it is -60., and sscanf
    // reads -60. Tokens are cut to 31 characters.
    for (int i = 0; i < 3; i++) {
        while (*p == ' ' || *p == '\t') p++;
        size_t n = strcspn(p, " \t\n");
        if (n == 0) return 0;
        snprintf(token, sizeof token, "%.*s", (int)(n < sizeof token ? n : sizeof token - 1), p);
        p += n;
    }
    int level;
    if (sscanf(token, "%d", &level) != 1) return 0;
    // Levels from -9 to 0 and from -256 to -221 are reported as -10. For example, 0 and -230 give
    // -10, while -60 stays -60.
    if ((level >= -9 && level <= 0) || (level >= -256 && level <= -221)) return -10;
    return level;
}

int wlan_sta_rssi() {
    char* buf = static_cast<char*>(malloc(PROC_TEXT_MAX));
    if (!buf) return 0;
    int r = read_proc("/proc/net/wireless", buf, PROC_TEXT_MAX) ? wlan_parse_rssi(buf) : 0;
    free(buf);
    return r;
}
