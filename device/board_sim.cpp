// Simulated board backend: the board directory stands for the drivers.
//
// Flash: partition files of the real sizes; erase sets whole aligned blocks
// to 0xFF, writes only clear bits, misaligned or out-of-range erases fail
// with EINVAL, and every erase and write is counted in sim/flash_stats.
// Clock: the board keeps its own clock in the process (an offset over the
// host's monotonic clock) and never touches the host's.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "device/board_backend.h"
#include "device/sim_board.h"

static char g_dir[PATH_MAX];
// Address handed out by sim_listen_addr; sim_init replaces it only when the board info reads
// successfully.
static uint32_t g_addr = 0x7F000001u;

// ---- paths -----------------------------------------------------------------

// Board paths that live in the board directory; everything else (for
// example /proc/self) is the host's.
static const char* const MAPPED[] = {"/proc/smart_home/", "/proc/net/", "/proc/meminfo",
                                     "/dev/", "/tmp/", "/etc/", "/lib/", "/var/"};

// Matches only whole ".." path components: "/tmp/a..b" passes, while "/tmp/../x" and "/tmp/.." are
// caught.
static bool has_dotdot(const char* path) {
    for (const char* p = path; (p = strstr(p, "..")) != nullptr; p += 2) {
        bool start = p == path || p[-1] == '/';
        bool end = p[2] == '\0' || p[2] == '/';
        if (start && end) return true;
    }
    return false;
}

static bool is_mapped(const char* path) {
    // "/tmp" needs its own check because the "/tmp/" entry only matches by prefix; entries without
    // a trailing slash, such as "/proc/meminfo", must match exactly.
    if (!strcmp(path, "/tmp")) return true;
    for (const char* m : MAPPED) {
        size_t n = strlen(m);
        if (m[n - 1] == '/' ? !strncmp(path, m, n) : !strcmp(path, m)) return true;
    }
    return false;
}

static const char* sim_map_path(const char* path, char* buf, size_t cap) {
    int n;
    if (path[0] == '/' && is_mapped(path)) {
        if (has_dotdot(path)) {
            // An empty result means failure; callers such as sim_mtd_open and mtd_lookup test
            // path[0] before using it.
            buf[0] = '\0';   // never leave the board directory
            return buf;
        }
        n = snprintf(buf, cap, "%s%s", g_dir, path);
    } else {
        n = snprintf(buf, cap, "%s", path);
    }
    // A truncated path is also turned into an empty string, so a cut-off name never reaches open
    // or stat.
    if (n < 0 || (size_t)n >= cap) buf[0] = '\0';
    return buf;
}

// ---- clock -----------------------------------------------------------------

static pthread_mutex_t g_clock_lock = PTHREAD_MUTEX_INITIALIZER;
// Board time is g_clock_base_us plus the monotonic time elapsed since g_clock_mono_us; clock_set
// moves both under the lock, so a reader never sees half an update.
static int64_t g_clock_base_us;   // board time at g_clock_mono_us
static int64_t g_clock_mono_us;

static int64_t now_us(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static void clock_set(int64_t board_us) {
    pthread_mutex_lock(&g_clock_lock);
    g_clock_base_us = board_us;
    g_clock_mono_us = now_us(CLOCK_MONOTONIC);
    pthread_mutex_unlock(&g_clock_lock);
}

static int sim_gettime(struct timeval* tv) {
    pthread_mutex_lock(&g_clock_lock);
    // Example: set to 100 s when the monotonic clock read 5 s; a read at monotonic 7 s gives 102
    // s, whatever happens to the host's wall clock.
    int64_t t = g_clock_base_us + (now_us(CLOCK_MONOTONIC) - g_clock_mono_us);
    pthread_mutex_unlock(&g_clock_lock);
    tv->tv_sec = (time_t)(t / 1000000);
    tv->tv_usec = (suseconds_t)(t % 1000000);
    return 0;
}

static int sim_settime(const struct timeval* tv) {
    // Negative seconds and out-of-range microseconds are refused before anything changes.
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000 || tv->tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    clock_set((int64_t)tv->tv_sec * 1000000 + tv->tv_usec);
    return 0;
}

// ---- init ------------------------------------------------------------------

static int sim_init(const char* dir) {
    snprintf(g_dir, sizeof g_dir, "%s", dir ? dir : "");
    SimBoardInfo info;
    int rc = sim_board_read_info(g_dir, &info);
    if (rc == 0) g_addr = info.addr;
    // Without a clock chip the kernel starts at the epoch.
    int64_t start = 0;
    // "host" starts at the host's wall time, "epoch" leaves 0, and any other text counts as
    // seconds, so "86400" starts one day after the epoch.
    if (!strcmp(info.clock_start, "host")) start = now_us(CLOCK_REALTIME);
    else if (strcmp(info.clock_start, "epoch") != 0) start = atoll(info.clock_start) * 1000000;
    clock_set(start);
    // The clock is set even when the board info could not be read; only the status of that read is
    // returned.
    return rc;
}

// ---- MTD -------------------------------------------------------------------

// Which partition each open descriptor stands for (views share a file with
// the partition they show, so the file alone does not tell).
struct MtdFd {
    int fd;
    int idx;
    // Device and inode tell whether a recorded descriptor number still names the same file after
    // it was closed and reused.
    dev_t dev;
    ino_t ino;
};
static const int MTD_FD_MAX = 32;
static MtdFd g_mtd_fds[MTD_FD_MAX];
// Next slot to overwrite: the 32 slots are reused round-robin, so a 33rd open replaces the oldest
// record.
static int g_mtd_next;
static pthread_mutex_t g_mtd_lock = PTHREAD_MUTEX_INITIALIZER;

// "/dev/mtd3" gives 3; "/dev/mtd3x", "/dev/mtd64" and "/dev/mtdblock3" give -1.
static int mtd_num(const char* dev) {
    if (strncmp(dev, "/dev/mtd", 8) != 0) return -1;
    const char* p = dev + 8;
    if (*p < '0' || *p > '9') return -1;
    char* end;
    long n = strtol(p, &end, 10);
    return *end == '\0' && n < 64 ? (int)n : -1;
}

static int sim_mtd_open(const char* dev, int flags) {
    int idx = sim_mtd_index(mtd_num(dev));
    if (idx < 0) {
        errno = ENOENT;
        return -1;
    }
    char path[PATH_MAX];
    sim_map_path(dev, path, sizeof path);
    // Create, truncate and append are stripped so opening a partition never makes or shortens its
    // file.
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
        // A stale entry whose descriptor number now names another file fails the inode and device
        // test and is ignored.
        if (e.fd == fd && e.ino == st.st_ino && e.dev == st.st_dev) idx = e.idx;
    }
    pthread_mutex_unlock(&g_mtd_lock);
    if (idx >= 0) return idx;
    // Opened some other way: recognise the whole partition by its file.
    for (int i = 0; i < SIM_MTD_COUNT; i++) {
        // Views share their file with the partition they show, so only whole partitions can be
        // recognised by file identity.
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

static int sim_mtd_info(int fd, BoardMtdInfo* info) {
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
    // Compares with size - start instead of start + len, so no overflow: size 0x10000, start
    // 0xF000, len 0x2000 fails.
    return len > 0 && start < size && len <= size - start;
}

static int physical(int idx) {
    // Statistics of a view are counted against the partition whose file it shares.
    return sim_mtd_parts[idx].view_of >= 0 ? sim_mtd_parts[idx].view_of : idx;
}

static int sim_mtd_unlock(int fd, uint32_t start, uint32_t len) {
    int idx = mtd_lookup(fd);
    if (idx < 0 || !range_ok(idx, start, len)) {
        errno = idx < 0 ? ENOTTY : EINVAL;
        return -1;
    }
    // Nothing is locked in the simulation; only the descriptor and the range are checked.
    return 0;
}

static int sim_mtd_erase(int fd, uint32_t start, uint32_t len) {
    int idx = mtd_lookup(fd);
    if (idx < 0) {
        errno = ENOTTY;
        return -1;
    }
    if (!range_ok(idx, start, len) || start % SIM_ERASE_SIZE || len % SIM_ERASE_SIZE) {
        errno = EINVAL;
        return -1;
    }
    // One block of 0xFF is built once, on first use, and written over each erased block.
    static const struct Blank {
        uint8_t b[SIM_ERASE_SIZE];
        Blank() { memset(b, 0xFF, sizeof b); }
    } blank;
    // range_ok has already ensured that start + len stays within the partition, so the loop end
    // cannot overflow.
    for (uint32_t off = start; off < start + len; off += SIM_ERASE_SIZE)
        if (pwrite(fd, blank.b, SIM_ERASE_SIZE, off) != (ssize_t)SIM_ERASE_SIZE) {
            errno = EIO;
            return -1;
        }
    sim_board_flash_count(g_dir, physical(idx), len / SIM_ERASE_SIZE, len, 0, 0);
    return 0;
}

static ssize_t sim_mtd_write(int fd, const void* data, size_t len) {
    int idx = mtd_lookup(fd);
    if (idx < 0) {
        errno = ENOTTY;
        return -1;
    }
    off_t off = lseek(fd, 0, SEEK_CUR);
    uint32_t size = sim_mtd_parts[idx].size;
    if (off < 0) return -1;
    // Writing at or past the end fails outright; a write that runs over the end is cut short: size
    // 0x1000, offset 0xF00, len 0x200 writes 0x100.
    if ((uint64_t)off >= size) {
        errno = ENOSPC;
        return -1;
    }
    if (len > size - (uint64_t)off) len = size - (size_t)off;
    const uint8_t* src = static_cast<const uint8_t*>(data);
    uint8_t old[4096];
    size_t done = 0;
    while (done < len) {
        size_t chunk = len - done < sizeof old ? len - done : sizeof old;
        ssize_t r = pread(fd, old, chunk, off + (off_t)done);
        if (r != (ssize_t)chunk) {
            errno = EIO;
            return -1;
        }
        // ANDing reproduces flash behaviour: old 0x0F written with 0xF3 becomes 0x03; restoring a
        // 1 needs an erase.
        for (size_t i = 0; i < chunk; i++) old[i] &= src[done + i];   // bits only clear
        if (pwrite(fd, old, chunk, off + (off_t)done) != (ssize_t)chunk) {
            errno = EIO;
            return -1;
        }
        done += chunk;
    }
    // Advances the file offset by the written length, as a plain write would.
    lseek(fd, off + (off_t)len, SEEK_SET);
    sim_board_flash_count(g_dir, physical(idx), 0, 0, 1, len);
    return (ssize_t)len;
}

// ---- sensor registers --------------------------------------------------------

static int sim_i2c_read(int fd, uint8_t reg, uint8_t* value) {
    // The register number serves as the file offset, one byte per register.
    ssize_t n = pread(fd, value, 1, reg);
    if (n != 1) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// ---- button socket -----------------------------------------------------------

static int sim_netlink_socket() {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) {
        printf("create socket!\n");
        fflush(stdout);
        return -1;
    }
    struct sockaddr_un sa;
    unsigned len;
    if (sim_board_netlink_addr(g_dir, &sa, &len) < 0) {
        close(fd);
        printf("bind failed!\n");
        fflush(stdout);
        return -1;
    }
    // A socket file left from an earlier run would make bind fail; abstract names, which begin
    // with NUL, have no file.
    if (sa.sun_path[0]) unlink(sa.sun_path);
    if (bind(fd, (struct sockaddr*)&sa, len) < 0) {
        printf("bind failed!\n");
        fflush(stdout);
        close(fd);
        return -1;
    }
    return fd;
}

// The driver learns of the application from this message; the simulated
// driver keeps it where plugsim and the tests can see it.
static int sim_netlink_send(int fd, const void* msg, size_t len) {
    (void)fd;
    char path[PATH_MAX];
    sim_board_file(g_dir, "sim/netlink_reg", path, sizeof path);
    // Each message replaces the file's contents, so only the latest registration is kept; the
    // socket argument is not used.
    int out = path[0] ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    if (out < 0) return -1;
    ssize_t n = write(out, msg, len);
    close(out);
    return (int)n;
}

static int sim_system(const char* cmdline) { return sim_shell_run(g_dir, cmdline); }

static uint32_t sim_listen_addr() { return g_addr; }

// Aggregate initialisation is positional, so the functions must follow the field order of
// BoardBackend.
extern const BoardBackend board_sim_backend = {
    "sim",          sim_init,         sim_map_path,       sim_mtd_open,
    sim_mtd_info,   sim_mtd_unlock,   sim_mtd_erase,      sim_mtd_write,
    sim_i2c_read,   sim_netlink_socket, sim_netlink_send, sim_system,
    sim_gettime,    sim_settime,      sim_listen_addr,
};
