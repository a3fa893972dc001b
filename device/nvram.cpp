// Flash layer over the board's MTD devices.
#include "device/nvram.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "board/board.h"

namespace {

// A window [base, base + size) of one MTD device; the cache window shares /dev/mtd6 with the
// configuration region.
struct Region {
    const char* dev;
    uint32_t base;
    uint32_t size;
};

// Indexed directly by the NvramRegion numbers, so the order of the entries matters: entry 3 is the
// 8 KiB window at NVRAM_CACHE_BASE of the configuration device.
const Region kRegions[] = {
    {"/dev/mtd6", 0, NVRAM_PARTITION_SIZE},
    {"/dev/mtd5", 0, NVRAM_PARTITION_SIZE},
    {"/dev/mtd7", 0, NVRAM_PARTITION_SIZE},
    {"/dev/mtd6", NVRAM_CACHE_BASE, NVRAM_CACHE_SIZE},
};

const Region* region_of(int region) {
    // Negative or too-large numbers give null, which open_region reports as a logged open failure.
    if (region < 0 || region >= (int)(sizeof(kRegions) / sizeof(kRegions[0]))) return nullptr;
    return &kRegions[region];
}

const char* dev_name(const Region* r) { return r ? r->dev : "(null)"; }

// Opens the region's device, or logs "<what> <dev> open failed".
int open_region(const Region* r, const char* what) {
    // A null region yields -1 without calling the board layer.
    int fd = r ? board_mtd_open(r->dev, O_RDWR) : -1;
    if (fd < 0) {
        printf("%s %s open failed\n", what, dev_name(r));
        fflush(stdout);
    }
    return fd;
}

// Closes a descriptor on every path.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    // Copying is deleted so a descriptor can only be closed once.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool in_range(const Region* r, uint32_t offset, uint32_t length) {
    // The sum is taken in 64 bits so it cannot wrap: offset 0xFFFFFFF0 with length 0x20 is
    // 0x100000010, above any size, instead of 0x10. The check is relative to the window; base is
    // not included.
    return (uint64_t)offset + length <= r->size;
}

}  // namespace

uint32_t nvram_region_size(int region) {
    // Matches the sizes in kRegions but does not check that the region exists.
    return region == NVRAM_CACHE ? NVRAM_CACHE_SIZE : NVRAM_PARTITION_SIZE;
}

int osal_nvram_read(int region, uint32_t offset, void* buffer, uint32_t length) {
    const Region* r = region_of(region);
    Fd f(open_region(r, "osal_nvram_read"));
    if (f.fd < 0) return -1;
    if (!buffer || !in_range(r, offset, length)) return -1;
    // The device position is base + offset; cache offset 0x100 is byte 0xE100 of /dev/mtd6.
    if (lseek(f.fd, (off_t)r->base + offset, SEEK_SET) < 0) return -1;
    uint8_t* p = (uint8_t*)buffer;
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = read(f.fd, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // An error after some bytes were read still returns the partial count.
        if (n < 0) return done ? (int)done : -1;
        if (n == 0) break;
        done += (uint32_t)n;
    }
    return (int)done;
}

int osal_nvram_write(int region, uint32_t offset, const void* data, uint32_t length) {
    const Region* r = region_of(region);
    Fd f(open_region(r, "osal_nvram_write"));
    if (f.fd < 0) return -1;
    if (!data || !in_range(r, offset, length)) return -1;
    if (lseek(f.fd, (off_t)r->base + offset, SEEK_SET) < 0) return -1;
    const uint8_t* p = (const uint8_t*)data;
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = board_mtd_write(f.fd, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write or an error ends the loop, and the result becomes -1 unless every byte
        // went out.
        if (n <= 0) break;
        done += (uint32_t)n;
    }
    // Runs even after a failed write; its result is not checked.
    fsync(f.fd);
    return done == length ? (int)done : -1;
}

int osal_nvram_erase(int region) {
    // Returns before the region is even looked up, so the cache is never opened here.
    if (region == NVRAM_CACHE) return 0;
    const Region* r = region_of(region);
    Fd f(open_region(r, "osal_nvram_erase"));
    if (f.fd < 0) return -1;
    BoardMtdInfo info{};
    // A zero erase size would keep off from advancing, so it is refused.
    if (board_mtd_info(f.fd, &info) < 0 || info.erasesize == 0) return -1;
    // Walks the whole device as reported by board_mtd_info, one erase block at a time; the 64-bit
    // offset cannot wrap near 4 GiB.
    for (uint64_t off = 0; off < info.size; off += info.erasesize) {
        // The unlock result is ignored; only the erase decides success.
        board_mtd_unlock(f.fd, (uint32_t)off, info.erasesize);
        if (board_mtd_erase(f.fd, (uint32_t)off, info.erasesize) < 0) return -1;
    }
    return (int)info.size;
}
