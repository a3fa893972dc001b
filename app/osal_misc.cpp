// Clocks, sleeping, the allocator, pseudo-random numbers and MAC text.
#include "app/osal.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "board/board.h"

// Time runs on the board's time base, which a simulated board may run fast.
uint64_t osal_time_ms() { return board_monotonic_ms(); }

uint64_t osal_time_sec() { return static_cast<uint64_t>(board_monotonic_us() / 1000000); }

void osal_sleep_ms(uint32_t ms) { board_sleep_ms(ms); }

uint32_t osal_real_ms(uint32_t ms) { return board_real_ms(ms); }

void* osal_malloc(size_t n) { return malloc(n); }
void osal_free(void* p) { free(p); }

int osal_random() { return static_cast<int>(random()); }
void osal_srandom(unsigned seed) { srandom(seed); }

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int parse_hex_byte(const char* p) {
    int hi = hex_value(p[0]);
    if (hi < 0) return -1;
    int lo = hex_value(p[1]);
    if (lo < 0) return -1;
    return hi * 16 + lo;
}

// Six pairs of hex digits; one '-' or ':' before a pair is skipped.  Both
// digits of a pair are checked, so a short text is never read past its end.
int parse_mac_text(const char* text, uint8_t out[6]) {
    if (!text || !out) return -1;
    uint8_t mac[6];
    const char* p = text;
    for (int i = 0; i < 6; i++) {
        if (*p == '-' || *p == ':') p++;
        int b = parse_hex_byte(p);
        if (b < 0) return -1;
        mac[i] = static_cast<uint8_t>(b);
        p += 2;
    }
    for (int i = 0; i < 6; i++) out[i] = mac[i];
    return 0;
}
