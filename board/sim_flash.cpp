// Simulated flash: partition files of the real sizes in the board
// directory.  Erase sets whole aligned blocks to 0xFF, writes only clear
// bits, misaligned or out-of-range erases fail with EINVAL, and every erase
// and write is counted in sim/flash_stats.  An armed power cut
// (sim_power.cpp) stops an operation part-way and ends the process.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/sim_backend.h"
#include "board/sim_board.h"

// Which partition each open descriptor stands for (views share a file with
// the partition they show, so the file alone does not tell).
struct MtdFd {
    int fd;
    int idx;
    dev_t dev;
    ino_t ino;
};
static const int MTD_FD_MAX = 32;
static MtdFd g_mtd_fds[MTD_FD_MAX];
static int g_mtd_next;
static pthread_mutex_t g_mtd_lock = PTHREAD_MUTEX_INITIALIZER;
// One operation on the chip at a time, as the flash driver does; an
// operation cut by a power failure holds it until the process is gone, so
// no other thread's operation lands after the cut.
static pthread_mutex_t g_chip_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {
struct ChipLock {
    ChipLock() { pthread_mutex_lock(&g_chip_lock); }
    ~ChipLock() { pthread_mutex_unlock(&g_chip_lock); }
    ChipLock(const ChipLock&) = delete;
    ChipLock& operator=(const ChipLock&) = delete;
};
}  // namespace

static int mtd_num(const char* dev) {
    if (strncmp(dev, "/dev/mtd", 8) != 0) return -1;
    const char* p = dev + 8;
    if (*p < '0' || *p > '9') return -1;
    char* end;
    long n = strtol(p, &end, 10);
    return *end == '\0' && n < 64 ? (int)n : -1;
}

int sim_mtd_open(const char* dev, int flags) {
    int idx = sim_mtd_index(mtd_num(dev));
    if (idx < 0) {
        errno = ENOENT;
        return -1;
    }
    char path[PATH_MAX];
    sim_map_path(dev, path, sizeof path);
    int fd = path[0] ? open(path, flags & ~(O_CREAT | O_TRUNC | O_APPEND)) : -1;
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) < 0) {
        close(fd);
        return -1;
    }
    pthread_mutex_lock(&g_mtd_lock);
    int slot = -1;
    for (int i = 0; i < MTD_FD_MAX; i++)
        if (g_mtd_fds[i].fd == fd && g_mtd_fds[i].ino) slot = i;
    if (slot < 0) {
        slot = g_mtd_next;
        g_mtd_next = (g_mtd_next + 1) % MTD_FD_MAX;
    }
    g_mtd_fds[slot] = {fd, idx, st.st_dev, st.st_ino};
    pthread_mutex_unlock(&g_mtd_lock);
    return fd;
}

// Partition index of a descriptor, or -1 (not a flash partition).
static int mtd_lookup(int fd) {
    struct stat st;
    if (fstat(fd, &st) < 0) return -1;
    int idx = -1;
    pthread_mutex_lock(&g_mtd_lock);
    for (int i = 0; i < MTD_FD_MAX; i++) {
        const MtdFd& e = g_mtd_fds[i];
        if (e.fd == fd && e.ino == st.st_ino && e.dev == st.st_dev) idx = e.idx;
    }
    pthread_mutex_unlock(&g_mtd_lock);
    if (idx >= 0) return idx;
    // Opened some other way: recognise the whole partition by its file.
    for (int i = 0; i < SIM_MTD_COUNT; i++) {
        if (sim_mtd_parts[i].view_of >= 0) continue;
        char dev[32], path[PATH_MAX];
        snprintf(dev, sizeof dev, "/dev/mtd%d", sim_mtd_parts[i].num);
        sim_map_path(dev, path, sizeof path);
        struct stat ps;
        if (path[0] && stat(path, &ps) == 0 && ps.st_ino == st.st_ino && ps.st_dev == st.st_dev)
            return i;
    }
    return -1;
}

int sim_mtd_info(int fd, BoardMtdInfo* info) {
    int idx = mtd_lookup(fd);
    if (idx < 0) {
        errno = ENOTTY;
        return -1;
    }
    info->size = sim_mtd_parts[idx].size;
    info->erasesize = SIM_ERASE_SIZE;
    return 0;
}

static bool range_ok(int idx, uint32_t start, uint32_t len) {
    uint32_t size = sim_mtd_parts[idx].size;
    return len > 0 && start < size && len <= size - start;
}

static int physical(int idx) {
    return sim_mtd_parts[idx].view_of >= 0 ? sim_mtd_parts[idx].view_of : idx;
}

int sim_mtd_unlock(int fd, uint32_t start, uint32_t len) {
    int idx = mtd_lookup(fd);
    if (idx < 0 || !range_ok(idx, start, len)) {
        errno = idx < 0 ? ENOTTY : EINVAL;
        return -1;
    }
    return 0;
}

int sim_mtd_erase(int fd, uint32_t start, uint32_t len) {
    int idx = mtd_lookup(fd);
    if (idx < 0) {
        errno = ENOTTY;
        return -1;
    }
    if (!range_ok(idx, start, len) || start % SIM_ERASE_SIZE || len % SIM_ERASE_SIZE) {
        errno = EINVAL;
        return -1;
    }
    static const struct Blank {
        uint8_t b[SIM_ERASE_SIZE];
        Blank() { memset(b, 0xFF, sizeof b); }
    } blank;
    ChipLock chip;
    uint32_t at = 0;
    if (sim_power_cut_due(idx, SIM_FLASH_ERASE, len, &at)) {
        // Half-erased: the first `at` bytes read 0xFF, the rest is as it was.
        for (uint32_t done = 0; done < at;) {
            uint32_t n = at - done < SIM_ERASE_SIZE ? at - done : SIM_ERASE_SIZE;
            if (pwrite(fd, blank.b, n, start + done) != (ssize_t)n) break;
            done += n;
        }
        sim_power_fail(idx, SIM_FLASH_ERASE, start, len, at);
    }
    for (uint32_t off = start; off < start + len; off += SIM_ERASE_SIZE)
        if (pwrite(fd, blank.b, SIM_ERASE_SIZE, off) != (ssize_t)SIM_ERASE_SIZE) {
            errno = EIO;
            return -1;
        }
    sim_board_flash_count(sim_backend_dir(), physical(idx), len / SIM_ERASE_SIZE, len, 0, 0);
    return 0;
}

ssize_t sim_mtd_write(int fd, const void* data, size_t len) {
    int idx = mtd_lookup(fd);
    if (idx < 0) {
        errno = ENOTTY;
        return -1;
    }
    off_t off = lseek(fd, 0, SEEK_CUR);
    uint32_t size = sim_mtd_parts[idx].size;
    if (off < 0) return -1;
    if ((uint64_t)off >= size) {
        errno = ENOSPC;
        return -1;
    }
    if (len > size - (uint64_t)off) len = size - (size_t)off;
    ChipLock chip;
    // A cut part-way: only the first `at` bytes are programmed.
    uint32_t at = 0;
    bool cut = sim_power_cut_due(idx, SIM_FLASH_WRITE, (uint32_t)len, &at);
    size_t todo = cut ? at : len;
    const uint8_t* src = static_cast<const uint8_t*>(data);
    uint8_t old[4096];
    size_t done = 0;
    while (done < todo) {
        size_t chunk = todo - done < sizeof old ? todo - done : sizeof old;
        ssize_t r = pread(fd, old, chunk, off + (off_t)done);
        if (r != (ssize_t)chunk) {
            errno = EIO;
            return -1;
        }
        for (size_t i = 0; i < chunk; i++) old[i] &= src[done + i];   // bits only clear
        if (pwrite(fd, old, chunk, off + (off_t)done) != (ssize_t)chunk) {
            errno = EIO;
            return -1;
        }
        done += chunk;
    }
    if (cut) sim_power_fail(idx, SIM_FLASH_WRITE, (uint32_t)off, (uint32_t)len, at);
    lseek(fd, off + (off_t)len, SEEK_SET);
    sim_board_flash_count(sim_backend_dir(), physical(idx), 0, 0, 1, len);
    return (ssize_t)len;
}
