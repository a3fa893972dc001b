// Factory MAC and device id from the read-only factory partition.
#include "device/factory.h"

#include <fcntl.h>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "board/board.h"

// Used in place of a MAC that reads as all 0x00 or all 0xFF, which marks an unprogrammed area.
const uint8_t FACTORY_DEFAULT_MAC[6] = {0x02, 0x50, 0x4C, 0x55, 0x47, 0x44};

namespace {

const char* const kFactoryDev = "/dev/mtd0";
// Offsets count back from the partition's end. On a 65536-byte partition the MAC is read at 64512
// and the id at 64532.
const uint32_t kMacFromEnd = 1024;
const uint32_t kIdFromEnd = 1004;
const int kIdBytes = 20;

// Guards both cached values and their read flags. factory_forget only clears the flags, so the
// next call reads the partition again.
std::mutex g_mutex;
bool g_mac_read = false;
uint8_t g_mac[6];
bool g_id_read = false;
uint8_t g_id[kIdBytes];

// Reads `len` bytes starting `from_end` bytes before the end of /dev/mtd0.
bool read_from_end(uint32_t from_end, uint8_t* out, uint32_t len) {
    int fd = board_mtd_open(kFactoryDev, O_RDONLY);
    if (fd < 0) return false;
    BoardMtdInfo info{};
    uint64_t size = 0;
    // Falls back to seeking to the end when the driver reports no size.
    if (board_mtd_info(fd, &info) == 0 && info.size > 0) {
        size = info.size;
    } else {
        off_t end = lseek(fd, 0, SEEK_END);
        if (end > 0) size = (uint64_t)end;
    }
    bool ok = false;
    // The first test keeps the offset from going negative. The second keeps the read from running
    // past the end.
    if (size >= from_end && from_end >= len) {
        ok = pread(fd, out, len, (off_t)(size - from_end)) == (ssize_t)len;
    }
    close(fd);
    return ok;
}

bool all_bytes(const uint8_t* p, int n, uint8_t v) {
    for (int i = 0; i < n; i++)
        if (p[i] != v) return false;
    return true;
}

}  // namespace

void factory_mac(uint8_t out[6]) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (!g_mac_read) {
        uint8_t mac[6];
        // Nothing is cached on failure, so a later call tries the partition again.
        if (!read_from_end(kMacFromEnd, mac, sizeof mac)) return;
        if (all_bytes(mac, 6, 0x00) || all_bytes(mac, 6, 0xFF)) memcpy(mac, FACTORY_DEFAULT_MAC, 6);
        memcpy(g_mac, mac, 6);
        g_mac_read = true;
    }
    memcpy(out, g_mac, 6);
}

void factory_device_id(char* out, int n) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (!out || n <= 0) return;
    if (!g_id_read) {
        if (!read_from_end(kIdFromEnd, g_id, kIdBytes)) return;
        g_id_read = true;
    }
    static const char hex[] = "0123456789ABCDEF";
    // Each id byte gives two characters, high nibble first. For example, 0xA7 gives "A7". A buffer
    // shorter than 40 gets a truncated string with no NUL.
    int chars = n < 2 * kIdBytes ? n : 2 * kIdBytes;
    for (int i = 0; i < chars; i++) {
        uint8_t b = g_id[i / 2];
        out[i] = hex[(i % 2) ? (b & 0x0F) : (b >> 4)];
    }
    if (n > 2 * kIdBytes) out[2 * kIdBytes] = '\0';
}

void factory_forget() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_mac_read = false;
    g_id_read = false;
}
