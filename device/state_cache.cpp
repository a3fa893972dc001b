// Relay-state cache in region 3: a 20-byte header ("CACH", offsets and sizes
// of two areas) and two areas of fixed-size records.  Erased flash (0xFF)
// marks the end of an area; write positions are kept in memory only.
#include "device/state_cache.h"

#include <stdio.h>
#include <string.h>

#include "device/nvram.h"

namespace {

const int kAreas = 2;
const uint32_t kAreaOffset[kAreas] = {STATE_CACHE_AREA0, STATE_CACHE_AREA1};

// -1: not known yet (found by scanning before the first append).
int64_t g_pos[kAreas] = {-1, -1};

bool args_ok(int area, const void* p, int n) {
    return area >= 0 && area < kAreas && p && n > 0 && (uint32_t)n <= STATE_CACHE_AREA_SIZE;
}

bool read_magic(uint32_t* magic) {
    uint8_t w[4];
    if (osal_nvram_read(NVRAM_CACHE, 0, w, sizeof w) != (int)sizeof w) return false;
    *magic = get_be32(w);
    return true;
}

bool all_ff(const uint8_t* p, int n) {
    for (int i = 0; i < n; i++)
        if (p[i] != 0xFF) return false;
    return true;
}

// Scans the area for its end.  Returns 1 with the last record that `valid`
// accepts (any record when it is null) in `out` (when given), 0 when there
// is none, -1 when the area cannot be read.  *pos gets the write position,
// which is after the last record written whether accepted or not.
int scan(int area, uint8_t* out, int n, int64_t* pos, StateRecordCheck valid) {
    uint8_t data[STATE_CACHE_AREA_SIZE];
    if (osal_nvram_read(NVRAM_CACHE, kAreaOffset[area], data, sizeof data) != (int)sizeof data) return -1;
    uint32_t p = 0;
    for (;;) {
        if (p + (uint32_t)n > STATE_CACHE_AREA_SIZE || all_ff(data + p, n)) break;
        p += (uint32_t)n;
    }
    *pos = p;
    // A record cut short by a power failure is only partly programmed; the
    // caller's check passes over it to the one written before.
    for (uint32_t r = p; r >= (uint32_t)n; r -= (uint32_t)n) {
        const uint8_t* rec = data + r - n;
        if (valid && !valid(rec, n)) continue;
        if (out) memcpy(out, rec, (size_t)n);
        return 1;
    }
    return 0;
}

// True when the whole cache region reads as erased flash.
bool region_blank() {
    uint8_t data[NVRAM_CACHE_SIZE];
    if (osal_nvram_read(NVRAM_CACHE, 0, data, sizeof data) != (int)sizeof data) return false;
    return all_ff(data, (int)sizeof data);
}

// Writes a fresh header; both areas start empty.
bool write_header() {
    uint8_t h[STATE_CACHE_HEADER];
    put_be32(h, STATE_CACHE_MAGIC);
    put_be32(h + 4, STATE_CACHE_AREA0);
    put_be32(h + 8, STATE_CACHE_AREA1);
    put_be32(h + 12, STATE_CACHE_AREA_SIZE);
    put_be32(h + 16, STATE_CACHE_AREA_SIZE);
    if (osal_nvram_write(NVRAM_CACHE, 0, h, sizeof h) != (int)sizeof h) return false;
    g_pos[0] = g_pos[1] = 0;
    return true;
}

}  // namespace

int state_cache_read_last(int area, void* buffer, int record_length) {
    return state_cache_read_last_valid(area, buffer, record_length, nullptr);
}

int state_cache_read_last_valid(int area, void* buffer, int record_length, StateRecordCheck valid) {
    if (!args_ok(area, buffer, record_length)) return 0;
    g_pos[area] = 0;
    uint32_t magic = 0;
    if (!read_magic(&magic) || magic != STATE_CACHE_MAGIC) {
        printf("Read cache fail\n");
        fflush(stdout);
        return 0;
    }
    int64_t pos = 0;
    int rc = scan(area, (uint8_t*)buffer, record_length, &pos, valid);
    if (rc < 0) {
        g_pos[area] = -1;
        return 0;
    }
    g_pos[area] = pos;
    return rc;
}

int state_cache_append(int area, const void* record, int record_length) {
    if (!args_ok(area, record, record_length)) return 0;
    uint32_t magic = 0;
    if (!read_magic(&magic) || magic != STATE_CACHE_MAGIC) {
        osal_nvram_erase(NVRAM_CACHE);
        if (!read_magic(&magic) || magic != 0xFFFFFFFFu) return 0;
        // A fresh header declares both areas empty: only true of erased
        // flash.  Records left behind (an erase cut short by a power
        // failure) would be programmed over; the caller's full save erases
        // the partition instead.
        if (!region_blank()) return 0;
        if (!write_header()) return 0;
    }
    if (g_pos[area] < 0) {
        // No read since start-up: find the end rather than overwrite records.
        int64_t pos = 0;
        if (scan(area, nullptr, record_length, &pos, nullptr) < 0) return 0;
        g_pos[area] = pos;
    }
    if ((int64_t)STATE_CACHE_AREA_SIZE < g_pos[area] + record_length) {
        printf("cache full\n");
        fflush(stdout);
        return 0;
    }
    if (osal_nvram_write(NVRAM_CACHE, kAreaOffset[area] + (uint32_t)g_pos[area], record, (uint32_t)record_length) !=
        record_length)
        return 0;
    g_pos[area] += record_length;
    return 1;
}

void state_cache_forget_positions() { g_pos[0] = g_pos[1] = -1; }
