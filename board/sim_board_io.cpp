// Simulated board: the driver side of inputs, outputs, sensor registers,
// watchdog, button reports and flash counters.
#include "board/sim_board.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "board/board_backend.h"

// Reads at most cap-1 bytes in one read call, retrying only on EINTR, then NUL-terminates and
// returns the byte count or -1. A longer file is cut short without error, and cap must be at least
// 1.
static int read_small(const char* path, char* buf, size_t cap) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n;
    do n = read(fd, buf, cap - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0) return -1;
    buf[n] = '\0';
    return (int)n;
}

// Output files hold decimal text, and strtol stops at the first non-digit, so "1\n" gives 1. A
// missing path, an empty file or text with no leading number gives -1 and leaves *value unchanged.
int sim_board_read_output(const char* dir, const char* name, int* value) {
    char rel[96], path[4096], text[32];
    snprintf(rel, sizeof rel, "proc/smart_home/%s", name);
    sim_board_file(dir, rel, path, sizeof path);
    if (!path[0] || read_small(path, text, sizeof text) <= 0) return -1;
    char* end;
    long v = strtol(text, &end, 10);
    if (end == text) return -1;
    *value = (int)v;
    return 0;
}

// Unless create is set, the target must already exist and be writable. The text goes to a hidden
// sibling named ".name.pid.tid" in the same directory and is then renamed over path, so a reader
// sees the old or the new text whole. The process and thread ids keep concurrent writers from
// sharing a temporary.
int sim_board_replace_file(const char* path, const char* text, bool create) {
    if (!path || !text || (!create && access(path, W_OK) != 0)) return -1;
    char tmp[PATH_MAX];
    const char* slash = strrchr(path, '/');
    // For "a/b/c", dir_len is 3 and dir is path, so "%.*s" yields "a/b". With no slash, dir is "."
    // with length 1.
    int dir_len = slash ? (int)(slash - path) : 1;
    const char* dir = slash ? path : ".";
    int n = snprintf(tmp, sizeof tmp, "%.*s/.%s.%ld.%ld", dir_len, dir, slash ? slash + 1 : path,
                     (long)getpid(), (long)syscall(SYS_gettid));
    if (n < 0 || (size_t)n >= sizeof tmp) return -1;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    size_t len = strlen(text), done = 0;
    int rc = 0;
    // A partial write continues from done and EINTR retries. A zero or failed write stops the loop
    // with rc -1.
    while (rc == 0 && done < len) {
        ssize_t w = write(fd, text + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) rc = -1;
        else done += (size_t)w;
    }
    if (close(fd) < 0) rc = -1;
    if (rc == 0 && rename(tmp, path) < 0) rc = -1;
    // On any failure the temporary is removed and the target keeps its old contents.
    if (rc < 0) unlink(tmp);
    return rc;
}

int sim_board_set_input(const char* dir, int button, int level) {
    // Only buttons 1 and 2 exist, and sim_inputs[button - 1] names the file for each.
    if (button < 1 || button > 2) return -1;
    char rel[96], path[4096], text[16];
    snprintf(rel, sizeof rel, "proc/smart_home/%s", sim_inputs[button - 1]);
    sim_board_file(dir, rel, path, sizeof path);
    snprintf(text, sizeof text, "%d", level);
    return path[0] ? sim_board_replace_file(path, text) : -1;
}

// When the dev/netlink path fits in sun_path with its NUL, that path is the address and len counts
// the NUL.
int sim_board_netlink_addr(const char* dir, struct sockaddr_un* sa, unsigned* len) {
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    char path[4096];
    sim_board_file(dir, "dev/netlink", path, sizeof path);
    size_t n = strlen(path);
    if (n > 0 && n < sizeof sa->sun_path) {
        memcpy(sa->sun_path, path, n + 1);
        *len = (unsigned)(offsetof(struct sockaddr_un, sun_path) + n + 1);
        return 0;
    }
    // Long directory: an abstract name made from the directory's identity.
    struct stat st;
    if (stat(dir, &st) < 0) return -1;
    // sun_path[0] stays 0 from the memset, which makes the name abstract. The name is built from
    // the device and inode of dir, so every process given the same directory derives the same
    // address. len covers the leading NUL and the m characters, with no terminator.
    int m = snprintf(sa->sun_path + 1, sizeof sa->sun_path - 1, "plugsim-netlink-%lx-%lx",
                     (unsigned long)st.st_dev, (unsigned long)st.st_ino);
    *len = (unsigned)(offsetof(struct sockaddr_un, sun_path) + 1 + m);
    return 0;
}

int sim_board_send_button(const char* dir, int button) {
    if (button < 1 || button > 2) return -1;
    char path[4096];
    sim_board_file(dir, "sim/netlink_reg", path, sizeof path);
    if (!path[0] || access(path, F_OK) != 0) return -1;   // nobody registered
    struct sockaddr_un sa;
    unsigned salen;
    if (sim_board_netlink_addr(dir, &sa, &salen) < 0) return -1;
    // Netlink header, two 32-bit words, "buttonNpress" with its NUL.
    uint8_t msg[48];
    // Zeroing the buffer means the unset header fields and the alignment padding go out as zero
    // bytes.
    memset(msg, 0, sizeof msg);
    char text[16];
    // tl counts the NUL: "button1press" is 12 characters, so tl is 13.
    int tl = snprintf(text, sizeof text, "button%dpress", button) + 1;
    uint32_t payload = 8 + (uint32_t)tl;
    uint32_t declared = (uint32_t)BOARD_NLMSG_HDRLEN + payload;
    // For example, a declared length of 37 is sent as 40 bytes, and the three extra bytes are
    // zero.
    uint32_t total = (declared + 3) & ~3u;   // padded to 4 bytes on the wire
    uint32_t words[2] = {2, (uint32_t)tl};
    memcpy(msg, &declared, 4);   // nlmsg_len; type, flags, seq and pid stay 0
    memcpy(msg + BOARD_NLMSG_HDRLEN, words, sizeof words);
    memcpy(msg + BOARD_NLMSG_HDRLEN + 8, text, (size_t)tl);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // With MSG_DONTWAIT, a full or absent receiver makes the send fail at once instead of
    // blocking. Only a datagram sent whole counts as success.
    ssize_t n = sendto(fd, msg, total, MSG_DONTWAIT, (struct sockaddr*)&sa, salen);
    close(fd);
    return n == (ssize_t)total ? 0 : -1;
}

// The row is channel - 1. Column 0 is the offset of the high byte and column 1 the offset of the
// low byte in sim/i2c_regs.
static const uint8_t TEMP_REGS[2][2] = {{0x01, 0x10}, {0x23, 0x24}};

int sim_board_set_temperature(const char* dir, int channel, double celsius) {
    if (channel < 1 || channel > 2 || !(celsius == celsius)) return -1;
    // The value is stored in sixteenths of a degree and clamped to 12 bits. For 25.3 °C,
    // lround(404.8) is 405, so high is 25 and low is 0x50. Readings below zero are stored as 0,
    // and a NaN was already rejected by the self-comparison above.
    long v = lround(celsius * 16.0);
    if (v < 0) v = 0;
    if (v > 4095) v = 4095;
    uint8_t high = (uint8_t)(v >> 4), low = (uint8_t)((v & 0xF) << 4);
    char path[4096];
    sim_board_file(dir, "sim/i2c_regs", path, sizeof path);
    int fd = path[0] ? open(path, O_WRONLY | O_CLOEXEC) : -1;
    if (fd < 0) return -1;
    int rc = 0;
    // The low byte is written before the high byte, and both writes are tried even if the first
    // fails.
    if (pwrite(fd, &low, 1, TEMP_REGS[channel - 1][1]) != 1) rc = -1;
    if (pwrite(fd, &high, 1, TEMP_REGS[channel - 1][0]) != 1) rc = -1;
    close(fd);
    return rc;
}

int sim_board_read_temperature(const char* dir, int channel, double* celsius) {
    if (channel < 1 || channel > 2) return -1;
    char path[4096];
    sim_board_file(dir, "sim/i2c_regs", path, sizeof path);
    int fd = path[0] ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return -1;
    uint8_t high = 0, low = 0;
    int rc = pread(fd, &high, 1, TEMP_REGS[channel - 1][0]) == 1 &&
                     pread(fd, &low, 1, TEMP_REGS[channel - 1][1]) == 1
                 ? 0
                 : -1;
    close(fd);
    // This inverts the setter: high 25 with low 0x50 gives (400 + 5) / 16 = 25.3125.
    if (rc == 0) *celsius = (high * 16 + (low >> 4)) / 16.0;
    return rc;
}

// A missing file is not an error: the call returns 0 with present left at 0. armed means anything
// has been written to the file. unfed_seconds is the wall-clock time since the last modification,
// so it keeps growing until the next write.
int sim_board_watchdog_state(const char* dir, SimWatchdogState* st) {
    memset(st, 0, sizeof *st);
    char path[4096];
    sim_board_file(dir, "dev/watchdog", path, sizeof path);
    struct stat s;
    if (!path[0] || stat(path, &s) < 0) return 0;
    st->present = 1;
    st->bytes = (long)s.st_size;
    st->armed = s.st_size > 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    st->unfed_seconds = (double)(now.tv_sec - s.st_mtim.tv_sec) +
                        (double)(now.tv_nsec - s.st_mtim.tv_nsec) / 1e9;
    return 0;
}

// sim/flash_stats: one line per partition that has been touched,
// "mtdN erases=E erased_bytes=B writes=W written_bytes=Y".
static void parse_stats(const char* text, SimFlashStats* st) {
    memset(st, 0, sizeof *st);
    const char* p = text;
    while (*p) {
        int num;
        unsigned long long e, eb, w, wb;
        // A line without all five fields is skipped, and so is a partition number that
        // sim_mtd_index rejects. Partitions with no line stay zero from the memset.
        if (sscanf(p, "mtd%d erases=%llu erased_bytes=%llu writes=%llu written_bytes=%llu", &num,
                   &e, &eb, &w, &wb) == 5) {
            int i = sim_mtd_index(num);
            if (i >= 0) {
                st->erases[i] = e;
                st->erased_bytes[i] = eb;
                st->writes[i] = w;
                st->written_bytes[i] = wb;
            }
        }
        const char* nl = strchr(p, '\n');
        if (!nl) break;
        p = nl + 1;
    }
}

int sim_board_flash_stats(const char* dir, SimFlashStats* st) {
    char path[4096];
    sim_board_file(dir, "sim/flash_stats", path, sizeof path);
    int fd = path[0] ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return -1;
    // The shared lock pairs with the exclusive lock in sim_board_flash_count, so this single read
    // of up to 2047 bytes never sees a half-rewritten file.
    flock(fd, LOCK_SH);
    char buf[2048];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    flock(fd, LOCK_UN);
    close(fd);
    if (n < 0) return -1;
    buf[n] = '\0';
    parse_stats(buf, st);
    return 0;
}

int sim_board_flash_count(const char* dir, int idx, uint64_t erases, uint64_t erased,
                          uint64_t writes, uint64_t written) {
    // This is a read-modify-write under an exclusive lock: it parses the current counters, adds
    // the deltas to partition idx, rewrites the file and truncates it to the new length so no old
    // tail remains.
    if (idx < 0 || idx >= SIM_MTD_COUNT) return -1;
    char path[4096];
    sim_board_file(dir, "sim/flash_stats", path, sizeof path);
    int fd = path[0] ? open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (fd < 0) return -1;
    flock(fd, LOCK_EX);
    char buf[2048];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    // A failed read is treated as an empty file, so the counters start from zero.
    if (n < 0) n = 0;
    buf[n] = '\0';
    SimFlashStats st;
    parse_stats(buf, &st);
    st.erases[idx] += erases;
    st.erased_bytes[idx] += erased;
    st.writes[idx] += writes;
    st.written_bytes[idx] += written;
    int len = 0;
    for (int i = 0; i < SIM_MTD_COUNT; i++) {
        // A partition with neither erases nor writes gets no line, which keeps one line per
        // touched partition.
        if (!st.erases[i] && !st.writes[i]) continue;
        len += snprintf(buf + len, sizeof buf - (size_t)len,
                        "mtd%d erases=%llu erased_bytes=%llu writes=%llu written_bytes=%llu\n",
                        sim_mtd_parts[i].num, (unsigned long long)st.erases[i],
                        (unsigned long long)st.erased_bytes[i], (unsigned long long)st.writes[i],
                        (unsigned long long)st.written_bytes[i]);
    }
    int rc = pwrite(fd, buf, (size_t)len, 0) == len && ftruncate(fd, len) == 0 ? 0 : -1;
    flock(fd, LOCK_UN);
    close(fd);
    return rc;
}

// Each row holds red, green and white flags, indexed by colour code to match the names in
// sim_led_colour_name.
static const uint8_t LED_ROWS[7][3] = {
    {0, 0, 0}, {1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {0, 0, 0},
};

int sim_board_read_state(const char* dir, const char* what, char* text, size_t cap) {
    // what must pass sim_state_name_ok before it goes into the path. text is emptied first, so any
    // later failure leaves it as "".
    if (!sim_state_name_ok(what) || !text || cap == 0) return -1;
    text[0] = '\0';
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/sim/state/%s", dir, what);
    if (n < 0 || (size_t)n >= sizeof path) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t r = read(fd, text, cap - 1);
    close(fd);
    if (r < 0) return -1;
    text[r] = '\0';
    // Only the first line of the state file is kept.
    text[strcspn(text, "\n")] = '\0';
    return 0;
}

// Any nonzero level counts as on. Row 0 is never matched, so all three off returns 6 ("off"). A
// combination with no row, such as red with white, returns 0 ("mixed").
int sim_led_colour(int red, int green, int white) {
    for (int c = 1; c <= 6; c++)
        if (LED_ROWS[c][0] == (red != 0) && LED_ROWS[c][1] == (green != 0) &&
            LED_ROWS[c][2] == (white != 0))
            return c;
    return 0;
}

const char* sim_led_colour_name(int code) {
    static const char* const names[7] = {"mixed", "red+green+white", "red", "green",
                                         "amber", "white", "off"};
    // A code out of range is named "mixed", the same as code 0.
    return code >= 0 && code <= 6 ? names[code] : "mixed";
}
