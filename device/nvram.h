// Flash layer: the four regions of raw MTD flash that settings, the device
// profile, the runtime statistics and the relay-state cache live in.  Every
// flash access goes through the board layer (board/board.h).
//
// All multi-byte values the system writes to flash are big-endian; the
// helpers below read and write them.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "app/byteorder.h"

enum NvramRegion {
    NVRAM_CONFIG = 0,    // /dev/mtd6 from 0, 64 KiB: configuration image
    NVRAM_PROFILE = 1,   // /dev/mtd5 from 0, 64 KiB: device profile records
    NVRAM_STATS = 2,     // /dev/mtd7 from 0, 64 KiB: runtime statistics
    NVRAM_CACHE = 3,     // /dev/mtd6 from 0xE000, 8 KiB: relay-state cache (never erased)
};

static const uint32_t NVRAM_CACHE_BASE = 0xE000;
static const uint32_t NVRAM_CACHE_SIZE = 8192;
static const uint32_t NVRAM_PARTITION_SIZE = 0x10000;

// Reads `length` bytes at `offset` of the region.  Returns the number of
// bytes read (short at the end of the device), or -1 when the region does not
// exist, the device cannot be opened, or the range leaves the region.
int osal_nvram_read(int region, uint32_t offset, void* buffer, uint32_t length);

// Writes at `offset` of the region (no erase: callers erase first) and syncs.
// Returns the number of bytes written, or -1 (callers may ignore it).
int osal_nvram_write(int region, uint32_t offset, const void* data, uint32_t length);

// Erases the whole partition of the region, block by block.  Region 3 (the
// cache) is never erased: returns 0 without touching flash.  Otherwise
// returns the partition size, or -1 when the geometry cannot be read or an
// erase fails.
int osal_nvram_erase(int region);

// 8192 for region 3, 0x10000 for every other number.
uint32_t nvram_region_size(int region);

