// Board layer front: picks the backend (real board, or the simulated board
// named by PLUGD_BOARD) and builds the driver operations on its table.
#include "board/board.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ctype.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "board/board_backend.h"
#include "board/sim_board.h"

// The backend chosen by board_init. Readers load it without taking the lock, and a null value
// sends backend() to board_init.
static std::atomic<const BoardBackend*> g_backend{nullptr};
// board_init holds this for its whole body, so concurrent inits run one after another. backend()
// takes it only to recheck g_backend, not to cover the init.
static pthread_mutex_t g_init_lock = PTHREAD_MUTEX_INITIALIZER;
// Directory of the simulated board: the realpath of the variable, or its raw text when realpath
// fails. It is empty for the real board and is read by board_dir, board_note_restart_cause and
// board_show_state.
static char g_dir[PATH_MAX];
// Expander descriptor shared by board_init, board_i2c_insmod_and_open and board_i2c_read_reg. It
// is swapped with exchange, so whoever replaces a descriptor is the one that closes it.
static std::atomic<int> g_i2c_fd{-1};

// Names are appended directly to this prefix, which is why it ends in a slash.
static const char* const SMART_HOME = "/proc/smart_home/";
static const char* const I2C_MODULE = "/lib/modules/2.6.31/i2c-gpio.ko";

// A set PLUGD_BOARD always means the simulated board, even when the
// directory is unusable: the real backend is never chosen by accident on a
// development host.
int board_init() {
    pthread_mutex_lock(&g_init_lock);
    // A new board means a new expander descriptor.
    int old = g_i2c_fd.exchange(-1);
    if (old >= 0) close(old);
    const char* env = getenv(BOARD_ENV);
    int rc;
    // An unset or empty variable selects the real backend.
    if (env && env[0]) {
        char abs[PATH_MAX];
        // realpath fails for a directory that does not exist yet. The raw text is kept then, so
        // the simulated backend is still the one chosen.
        if (realpath(env, abs)) snprintf(g_dir, sizeof g_dir, "%s", abs);
        else snprintf(g_dir, sizeof g_dir, "%s", env);
        rc = board_sim_backend.init(g_dir);
        // Stored even when init returned an error, so later calls keep using this backend instead
        // of picking again.
        g_backend.store(&board_sim_backend);
    } else {
        g_dir[0] = '\0';
        board_set_time_speed(1);   // the real board keeps real time
        rc = board_real_backend.init(nullptr);
        g_backend.store(&board_real_backend);
    }
    pthread_mutex_unlock(&g_init_lock);
    return rc;
}

static const BoardBackend* backend() {
    const BoardBackend* b = g_backend.load();
    if (b) return b;
    pthread_mutex_lock(&g_init_lock);
    // Rechecked under the lock, then the lock is dropped before board_init. That call takes the
    // same default, non-recursive mutex itself.
    bool need = g_backend.load() == nullptr;
    pthread_mutex_unlock(&g_init_lock);
    if (need) board_init();
    return g_backend.load();
}

int board_is_simulated() { return backend() == &board_sim_backend; }

// Gives "" on the real board, never a leftover directory from an earlier simulated init.
const char* board_dir() { return board_is_simulated() ? g_dir : ""; }

// With no usable buffer the result is a literal "", not buf. A null path gives an empty buf.
// Callers treat an empty result as unmappable, as board_open does with ENOENT.
const char* board_path(const char* path, char* buf, size_t cap) {
    if (!buf || cap == 0) return "";
    if (!path) {
        buf[0] = '\0';
        return buf;
    }
    return backend()->map_path(path, buf, cap);
}

int board_open(const char* path, int flags) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // MTD nodes skip path mapping and go to the backend's mtd_open. Both "/dev/mtd3" and
    // "/dev/mtdblock3" match this 8-byte prefix.
    if (!strncmp(path, "/dev/mtd", 8)) return board_mtd_open(path, flags);
    char buf[PATH_MAX];
    board_path(path, buf, sizeof buf);
    if (!buf[0]) {
        errno = ENOENT;
        return -1;
    }
    return open(buf, flags, 0644);
}

// Retries short writes and EINTR. A write of zero bytes counts as failure, so the loop cannot
// spin.
static int write_all(int fd, const char* text, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, text + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += (size_t)n;
    }
    return 0;
}

// The board path of a /proc/smart_home file; -1 for a missing name, one
// with a '/' or one too long for `cap`.
static int smart_home_path(const char* name, char* board, size_t cap) {
    // Refusing '/' keeps the file inside SMART_HOME. "relay" becomes "/proc/smart_home/relay",
    // while "../x" fails.
    if (!name || strchr(name, '/')) return -1;
    int n = snprintf(board, cap, "%s%s", SMART_HOME, name);
    // snprintf returns the untruncated length, so n >= cap means the path was cut.
    return n < 0 || (size_t)n >= cap ? -1 : 0;
}

// Reads a board file with one read of at most cap - 1 bytes and ends the
// text with NUL.  The byte count, or -1 when nothing could be read.
static ssize_t read_board_text(const char* board, char* text, size_t cap) {
    char path[PATH_MAX];
    board_path(board, path, sizeof path);
    int fd = path[0] ? open(path, O_RDONLY) : -1;
    if (fd < 0) return -1;
    ssize_t got;
    // One read only: longer text is cut at cap - 1 bytes, and only what the first read returns is
    // kept.
    do got = read(fd, text, cap - 1);
    while (got < 0 && errno == EINTR);
    close(fd);
    // An empty file counts as failure, just like an open or read error.
    if (got <= 0) return -1;
    text[got] = '\0';
    return got;
}

// Writes the whole text to a /proc/smart_home file (open, write, close).
static int write_smart_home(const char* name, const char* text, bool log_failure) {
    char board[128];
    if (smart_home_path(name, board, sizeof board) < 0) return -1;
    char path[PATH_MAX];
    board_path(board, path, sizeof path);
    // The real file is opened without O_CREAT, so a missing file fails. The simulated one is
    // replaced whole.
    if (board_is_simulated()) {
        // Never read empty while it changes (see sim_board_replace_file).
        if (path[0] && sim_board_replace_file(path, text) == 0) return 0;
    } else {
        int fd = path[0] ? open(path, O_RDWR) : -1;
        if (fd >= 0) {
            int rc = write_all(fd, text, strlen(text));
            close(fd);
            return rc;
        }
    }
    // Only board_reboot passes false here.
    if (log_failure) {
        printf("write_value_to_path open failed %s\n", board);
        fflush(stdout);
    }
    return -1;
}

int board_write_value(const char* name, int value) {
    char text[16];
    // 16 bytes hold any int, since "-2147483648" needs 12 with its NUL.
    snprintf(text, sizeof text, "%d", value);
    return write_smart_home(name, text, true);
}

int board_read_value(const char* name, int* value) {
    if (!value) return -1;
    char board[128];
    if (smart_home_path(name, board, sizeof board) < 0) return -1;
    char text[32];
    if (read_board_text(board, text, sizeof text) < 0) return -1;
    char* end;
    // strtol stops at the first non-digit, so "1\n" reads as 1. Text with no digits returns -1 and
    // leaves *value unchanged.
    long v = strtol(text, &end, 10);
    if (end == text) return -1;
    *value = (int)v;
    return 0;
}

int board_reboot() { return write_smart_home("reboot", "reboot", false); }

int board_note_restart_cause(const char* cause) {
    // On the real board this does nothing and reports success.
    if (!cause || !board_is_simulated()) return 0;
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/sim/restart_cause", g_dir);
    if (n < 0 || (size_t)n >= sizeof path) return -1;
    // O_TRUNC keeps only the latest cause.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    int rc = write_all(fd, cause, strlen(cause));
    close(fd);
    return rc;
}

// Accepts 1 to 32 letters, digits, '_' or '-'. So "relay_1" passes, while "a/b" or ".x" are
// refused, which keeps each name a single plain file in sim/state.
bool sim_state_name_ok(const char* what) {
    if (!what || !what[0] || strlen(what) > 32) return false;
    for (const char* p = what; *p; p++)
        if (!isalnum((unsigned char)*p) && *p != '_' && *p != '-') return false;
    return true;
}

int board_show_state(const char* what, const char* text) {
    if (!board_is_simulated()) return 0;
    if (!sim_state_name_ok(what) || !text) return -1;
    char dir[PATH_MAX], tmp[PATH_MAX], path[PATH_MAX];
    int n = snprintf(dir, sizeof dir, "%s/sim/state", g_dir);
    if (n < 0 || (size_t)n >= sizeof dir) return -1;
    // The mkdir result is ignored. A directory that already exists is fine, and any other failure
    // shows up at the open below.
    mkdir(dir, 0755);
    // A private temporary per writer thread, then rename over the old line.
    n = snprintf(tmp, sizeof tmp, "%s/.%s.%ld", dir, what, (long)syscall(SYS_gettid));
    int m = snprintf(path, sizeof path, "%s/%s", dir, what);
    if (n < 0 || (size_t)n >= sizeof tmp || m < 0 || (size_t)m >= sizeof path) return -1;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // Only text up to the first newline is written, plus one newline: "on\nx" is stored as "on\n".
    size_t len = strcspn(text, "\n");
    int rc = write_all(fd, text, len);
    if (rc == 0) rc = write_all(fd, "\n", 1);
    if (close(fd) < 0) rc = -1;
    // rename replaces the file in one step, so a reader sees the old line or the new one, never a
    // partial write.
    if (rc == 0 && rename(tmp, path) < 0) rc = -1;
    // The temporary is removed after any failed step.
    if (rc < 0) unlink(tmp);
    return rc;
}

int board_watchdog_open() {
    char path[PATH_MAX];
    board_path("/dev/watchdog", path, sizeof path);
    if (!path[0]) return -1;
    // Each byte written to the simulated device is kept in order.
    return open(path, O_RDWR | (board_is_simulated() ? O_APPEND : 0));
}

// Writes one byte and retries on EINTR. It returns 0 only when that byte was written.
int board_watchdog_write(int fd, char cmd) {
    if (fd < 0) return -1;
    ssize_t n;
    do n = write(fd, &cmd, 1);
    while (n < 0 && errno == EINTR);
    return n == 1 ? 0 : -1;
}

int board_i2c_insmod_and_open() {
    char cmd[128];
    snprintf(cmd, sizeof cmd, "insmod %s", I2C_MODULE);
    // The insmod result is ignored, and the open below decides success.
    board_system(cmd);
    int fd = board_open("/dev/i2c-gpio", O_RDWR);
    // Publishes the new descriptor, or -1 when the open failed. The previous descriptor is closed
    // unless it has the same number.
    int old = g_i2c_fd.exchange(fd);
    if (old >= 0 && old != fd) close(old);
    return fd;
}

int board_i2c_read_reg(uint8_t reg, uint8_t* value) {
    int fd = g_i2c_fd.load();
    if (fd < 0 || !value) return -1;
    return backend()->i2c_read(fd, reg, value);
}

int board_read_temperature(int channel, int* value) {
    static const uint8_t regs[2][2] = {{0x01, 0x10}, {0x23, 0x24}};
    // Other channels return 0 without touching *value.
    if (channel != 1 && channel != 2) return 0;
    uint8_t high, low;
    if (board_i2c_read_reg(regs[channel - 1][0], &high) < 0) return -1;
    if (board_i2c_read_reg(regs[channel - 1][1], &low) < 0) return -1;
    // Joins the high byte with the top four bits of the low byte. High 25 and low 0x80 give 25*16
    // + 8 = 408.
    if (value) *value = high * 16 + (low >> 4);
    return 0;
}

// The registration message: netlink header, u32 1, u32 22, "msg from app!".
static size_t build_registration(uint8_t* msg, size_t cap) {
    static const char text[] = "msg from app!";
    const uint32_t payload = 8 + sizeof text;   // 22
    // Header plus payload, rounded up to a multiple of 4 by adding 3 and clearing the low two
    // bits. For a 16-byte header, 38 becomes 40.
    const uint32_t total = ((uint32_t)BOARD_NLMSG_HDRLEN + payload + 3) & ~3u;
    if (cap < total) return 0;
    memset(msg, 0, total);
    uint32_t pid = (uint32_t)getpid();
    uint32_t words[2] = {1, payload};
    memcpy(msg, &total, 4);          // nlmsg_len
    // Offset 12 is nlmsg_pid in the netlink header layout: length 4, type 2, flags 2, sequence 4.
    memcpy(msg + 12, &pid, 4);       // nlmsg_pid; type, flags, seq are 0
    memcpy(msg + BOARD_NLMSG_HDRLEN, words, sizeof words);
    memcpy(msg + BOARD_NLMSG_HDRLEN + 8, text, sizeof text);
    return total;
}

int board_netlink_open() {
    int fd = backend()->netlink_socket();
    if (fd < 0) return -1;
    uint8_t msg[64];
    size_t len = build_registration(msg, sizeof msg);
    // On a short or failed send the socket is closed, so no unregistered descriptor is returned.
    if (backend()->netlink_send(fd, msg, len) != (int)len) {
        printf("netlink_send failed!\n");
        fflush(stdout);
        close(fd);
        return -1;
    }
    return fd;
}

ssize_t board_netlink_recv(int fd, void* payload, size_t cap) {
    uint8_t buf[1032];
    ssize_t n;
    do n = recv(fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    // A datagram shorter than the header yields 0, the same as an empty payload.
    if ((size_t)n < BOARD_NLMSG_HDRLEN) return 0;
    uint32_t declared;
    memcpy(&declared, buf, 4);
    size_t end = (size_t)n;
    // The header's length field limits the payload only when it lies inside the datagram. For 100
    // bytes received, a declared 40 and a 16-byte header, 24 bytes are copied.
    if (declared >= BOARD_NLMSG_HDRLEN && declared < end) end = declared;
    size_t len = end - BOARD_NLMSG_HDRLEN;
    if (len > cap) len = cap;
    if (len && payload) memcpy(payload, buf + BOARD_NLMSG_HDRLEN, len);
    return (ssize_t)len;
}

int board_mtd_open(const char* dev, int flags) {
    if (!dev) {
        errno = EINVAL;
        return -1;
    }
    return backend()->mtd_open(dev, flags);
}

int board_mtd_info(int fd, BoardMtdInfo* info) {
    if (!info) return -1;
    return backend()->mtd_info(fd, info);
}

int board_mtd_unlock(int fd, uint32_t start, uint32_t len) {
    return backend()->mtd_unlock(fd, start, len);
}

// The simulated flash needs no sync.
int board_mtd_sync(int fd) { return board_is_simulated() ? 0 : fsync(fd); }

int board_mtd_erase(int fd, uint32_t start, uint32_t len) {
    return backend()->mtd_erase(fd, start, len);
}

ssize_t board_mtd_write(int fd, const void* data, size_t len) {
    // Null data is accepted only with a zero length.
    if (!data && len) return -1;
    return backend()->mtd_write(fd, data, len);
}

int board_system(const char* cmdline) {
    if (!cmdline) return -1;
    return backend()->system(cmdline);
}

int board_gettimeofday(struct timeval* tv) {
    if (!tv) return -1;
    return backend()->gettime(tv);
}

int board_settimeofday(const struct timeval* tv) {
    if (!tv) return -1;
    return backend()->settime(tv);
}

uint32_t board_listen_addr() { return backend()->listen_addr(); }

long board_free_memory_kb() {
    char text[2048];
    // Only the first 2047 bytes are read, so MemFree must appear within them.
    if (read_board_text("/proc/meminfo", text, sizeof text) < 0) return -1;
    const char* p = strstr(text, "MemFree:");
    if (!p) return -1;
    char* end;
    // strtol skips the spaces after the colon: "MemFree:   1234 kB" gives 1234.
    long kb = strtol(p + 8, &end, 10);
    return end == p + 8 || kb < 0 ? -1 : kb;
}
