// Simulated board directory: layout, creation, power-on reset, removal and
// the board.conf keys.
#include "board/sim_board.h"
#include "board/sim_radio.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "board/board.h"


// 8 MiB flash, 64 KiB erase blocks:
//   0x000000 mtd0  boot loader, factory MAC and device id      64 KiB
//   0x010000 mtd10 firmware slot A (mtd1 = its first 1 MiB)   3904 KiB
//   0x3E0000 mtd11 firmware slot B (mtd3 = its first 1 MiB)   3904 KiB
//   0x7B0000 (mtd8, spare, not provided)                        64 KiB
//   0x7C0000 mtd5  device profile                               64 KiB
//   0x7D0000 mtd6  configuration image and state cache          64 KiB
//   0x7E0000 mtd7  usage statistics                             64 KiB
//   0x7F0000 caldata  Wi-Fi calibration (/dev/caldata)          64 KiB
const SimMtdPart sim_mtd_parts[SIM_MTD_COUNT] = {
    {0, "boot loader and factory values", 0x000000, 0x10000, -1},
    {1, "firmware slot A, start (view of mtd10)", 0x010000, 0x100000, 6},
    {3, "firmware slot B, start (view of mtd11)", 0x3E0000, 0x100000, 7},
    {5, "device profile", 0x7C0000, 0x10000, -1},
    {6, "configuration", 0x7D0000, 0x10000, -1},
    {7, "usage statistics", 0x7E0000, 0x10000, -1},
    {10, "firmware slot A", 0x010000, 0x3D0000, -1},
    {11, "firmware slot B", 0x3E0000, 0x3D0000, -1},
};

// Power-on reset (sim_board_boot) writes "0" into each of these files under proc/smart_home.
const char* const sim_outputs[7] = {"switch_ctrl_out1", "switch_ctrl_out2", "switch_led1",
                                    "switch_led2", "tricolor_red", "tricolor_green",
                                    "tricolor_white"};
// Power-on reset writes "1" into both files, the level the board header calls released.
const char* const sim_inputs[2] = {"switch_ctrl_in1", "switch_ctrl_in2"};

// One 64 KiB erase block, the size of the dev/caldata file that write_caldata always writes whole.
static const uint32_t CALDATA_SIZE = 0x10000;
// Created at board creation as one-line text files; the directories they need come from the dirs
// list in sim_board_create.
static const char* const SIM_MODULE_FILES[] = {
    "lib/modules/2.6.31/i2c-gpio.ko",        "lib/modules/2.6.31/net/asf.ko",
    "lib/modules/2.6.31/net/adf.ko",         "lib/modules/2.6.31/net/ath_hal.ko",
    "lib/modules/2.6.31/net/ath_rate_atheros.ko", "lib/modules/2.6.31/net/ath_dev.ko",
    "lib/modules/2.6.31/net/umac.ko",        "lib/modules/2.6.31/net/art-honeybee.ko",
};

// Linear search over the table, so partitions the board does not provide give -1:
// sim_mtd_index(10) is 6, sim_mtd_index(8) is -1.
int sim_mtd_index(int num) {
    for (int i = 0; i < SIM_MTD_COUNT; i++)
        if (sim_mtd_parts[i].num == num) return i;
    return -1;
}

// A null dir or rel counts as empty. When the joined path does not fit, buf holds "", so callers
// test path[0] before using it. A null buf or zero cap returns a literal "" instead.
const char* sim_board_file(const char* dir, const char* rel, char* buf, size_t cap) {
    if (!buf || cap == 0) return "";
    int n = snprintf(buf, cap, "%s/%s", dir ? dir : "", rel ? rel : "");
    if (n < 0 || (size_t)n >= cap) buf[0] = '\0';
    return buf;
}

// Opens with the default O_TRUNC, which replaces the content; sim_board_boot passes O_APPEND to
// add to the log instead. Short writes are continued and EINTR retried; a zero-byte write counts
// as failure. The result of close is returned, so a failing close also reports -1.
static int write_whole(const char* path, const void* data, size_t len, int flags = O_TRUNC) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return -1;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t w = write(fd, p + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) { close(fd); return -1; }
        done += (size_t)w;
    }
    return close(fd);
}

// A path that does not fit in 4096 bytes fails here before anything is opened.
static int write_text(const char* dir, const char* rel, const char* text) {
    char path[4096];
    sim_board_file(dir, rel, path, sizeof path);
    if (!path[0]) return -1;
    return write_whole(path, text, strlen(text));
}

// Creates every missing component like mkdir -p by cutting the string at each '/' in turn. The
// scan starts at path+1 so that the leading '/' of an absolute dir is not cut into an empty name.
// Components that already exist are accepted.
static int make_dirs(const char* dir, const char* rel) {
    char path[4096];
    sim_board_file(dir, rel, path, sizeof path);
    if (!path[0]) return -1;
    for (char* p = path + 1; *p; p++) {
        if (*p != '/') continue;
        *p = '\0';
        if (mkdir(path, 0755) < 0 && errno != EEXIST) return -1;
        *p = '/';
    }
    if (mkdir(path, 0755) < 0 && errno != EEXIST) return -1;
    return 0;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The first character is checked before the second is read, so a string ending after one digit
// stops at its terminator; "7f" gives 127.
static int hex_byte(const char* p) {
    int hi = hex_digit(p[0]);
    if (hi < 0) return -1;
    int lo = hex_digit(p[1]);
    return lo < 0 ? -1 : hi * 16 + lo;
}

// Never fails: bytes getrandom cannot supply are filled from a xorshift generator seeded by pid
// and time, so the result is unpredictable only when getrandom succeeds.
void sim_random_bytes(uint8_t* out, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(out + got, len - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    // Without the kernel's generator fall back on a time/pid mix.
    uint32_t x = (uint32_t)getpid() * 2654435761u ^ (uint32_t)time(nullptr);
    // One xorshift step (shifts 13, 17, 5) per byte; each output byte is the low byte of the
    // state.
    for (; got < len; got++) {
        x ^= x << 13; x ^= x >> 17; x ^= x << 5;
        out[got] = (uint8_t)x;
    }
}

// The text must be exactly 2*len hex digits (a 20-byte device id needs 40). On a bad digit -1 is
// returned with out already partly written.
int sim_parse_hex(const char* text, uint8_t* out, size_t len) {
    if (!text || strlen(text) != len * 2) return -1;
    for (size_t i = 0; i < len; i++) {
        int b = hex_byte(text + 2 * i);
        if (b < 0) return -1;
        out[i] = (uint8_t)b;
    }
    return 0;
}

// Colons and dashes are skipped anywhere, so "AABBCCDDEEFF", "AA-BB-CC-DD-EE-FF" and
// "AA:BB:CC:DD:EE:FF" all parse; exactly 12 remaining characters are needed.
int sim_parse_mac(const char* text, uint8_t out[6]) {
    if (!text) return -1;
    char hex[13];
    size_t n = 0;
    for (const char* p = text; *p; p++) {
        if (*p == ':' || *p == '-') continue;
        // Stops at a thirteenth character so hex[13] always keeps room for its terminator.
        if (n >= 12) return -1;
        hex[n++] = *p;
    }
    hex[n] = '\0';
    return n == 12 ? sim_parse_hex(hex, out, 6) : -1;
}

// Boot contents of proc/net/dev, rewritten at each power-on: loopback with small fixed counters,
// eth0 and eth1 at zero.
static const char PROC_NET_DEV[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo:    1392      16    0    0    0     0          0         0     1392      16    0    0    0     0       0          0\n"
    "  eth0:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0\n"
    "  eth1:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0\n";
// Header only: the board has no routes after power-on.
static const char PROC_NET_ROUTE[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// Header only: no wireless interface lines after power-on.
static const char PROC_NET_WIRELESS[] =
    "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
    " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";

// Rewrites proc/meminfo through write_text, truncating the file in place; only MemFree changes,
// right-aligned in 8 columns, and a negative size is refused.
int sim_board_set_free_memory(const char* dir, long kb) {
    if (kb < 0) return -1;
    char text[256];
    snprintf(text, sizeof text,
             "MemTotal:          29056 kB\n"
             "MemFree:        %8ld kB\n"
             "Buffers:            1312 kB\n"
             "Cached:             6480 kB\n",
             kb);
    return write_text(dir, "proc/meminfo", text);
}

// Fills the file with 0xFF in 64 KiB steps, the content of erased flash; each size in
// sim_mtd_parts is a whole number of blocks. For mtd0 (0x10000 bytes) the MAC goes at 0xFC00 and
// the 20-byte device id at 0xFC14.
static int write_flash_file(const char* path, uint32_t size, const uint8_t* mac,
                            const uint8_t* id) {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // Static so the 64 KiB buffer is not on the stack; it is refilled on each call.
    static uint8_t blank[SIM_ERASE_SIZE];
    memset(blank, 0xFF, sizeof blank);
    int rc = 0;
    for (uint32_t off = 0; off < size && rc == 0; off += SIM_ERASE_SIZE)
        if (pwrite(fd, blank, SIM_ERASE_SIZE, off) != (ssize_t)SIM_ERASE_SIZE) rc = -1;
    if (rc == 0 && mac && pwrite(fd, mac, 6, size - 1024) != 6) rc = -1;
    if (rc == 0 && id && pwrite(fd, id, 20, size - 1004) != 20) rc = -1;
    if (close(fd) < 0) rc = -1;
    return rc;
}

// The file is written whether or not calibration is present; absent data is a fully erased block.
// When present, bytes 0x1000..0x1FFF get a fixed pattern, e.g. data[0x1000] = (4096*37+11) % 251 =
// 210.
static int write_caldata(const char* dir, bool present) {
    static uint8_t data[CALDATA_SIZE];
    memset(data, 0xFF, sizeof data);
    if (present)
        for (uint32_t i = 0x1000; i < 0x2000; i++) data[i] = (uint8_t)((i * 37u + 11u) % 251u);
    char path[4096];
    sim_board_file(dir, "dev/caldata", path, sizeof path);
    return path[0] ? write_whole(path, data, sizeof data) : -1;
}

// Reports errno as it is at the call, so it must come straight after the failing operation.
static void fail(const char* what, const char* dir) {
    fprintf(stderr, "sim board %s: %s: %s\n", dir, what, strerror(errno));
}

// Tests only for a readable board.conf; since creation writes it last, a half-created directory
// does not count as a board.
int sim_board_exists(const char* dir) {
    char path[4096];
    sim_board_file(dir, "board.conf", path, sizeof path);
    return path[0] && access(path, R_OK) == 0 ? 1 : 0;
}

// Checks the options and takes an address before touching the disk, then builds directories,
// flash, device and sim files, writes board.conf, installs the factory image and finally runs a
// power-on reset. On failure only the reservation is closed; files already written stay.
int sim_board_create(const char* dir, const SimBoardOptions& opt, int* reserve_fd) {
    // Set first so the caller sees -1 on every failure path.
    if (reserve_fd) *reserve_fd = -1;
    if (!dir || !dir[0]) return -1;
    if (sim_board_exists(dir)) {
        fprintf(stderr, "sim board %s: already holds a board\n", dir);
        return -1;
    }
    uint8_t mac[6], id[20];
    if (opt.mac) {
        if (sim_parse_mac(opt.mac, mac) < 0) {
            fprintf(stderr, "sim board %s: bad MAC address %s\n", dir, opt.mac);
            return -1;
        }
    } else {
        sim_random_bytes(mac, 6);
        mac[0] = (uint8_t)((mac[0] & 0xFE) | 0x02);   // unicast, locally administered
    }
    if (opt.device_id) {
        if (sim_parse_hex(opt.device_id, id, 20) < 0) {
            fprintf(stderr, "sim board %s: device id must be 40 hex digits\n", dir);
            return -1;
        }
    } else {
        sim_random_bytes(id, 20);
    }
    uint32_t addr = 0;
    int res = -1;
    if (opt.addr) {
        if (sim_parse_loopback(opt.addr, &addr) < 0) {
            fprintf(stderr, "sim board %s: address must be a 127.x.x.x address: %s\n", dir,
                    opt.addr);
            return -1;
        }
        res = sim_board_reserve_addr(addr);   // best effort: may be held by its user
    } else if (sim_board_pick_addr(&addr, &res) < 0) {
        fprintf(stderr, "sim board %s: no free loopback address\n", dir);
        return -1;
    }

    // make_dirs creates parents too, so lib/modules/2.6.31/net also creates lib and lib/modules.
    static const char* const dirs[] = {"proc/smart_home", "proc/net", "dev", "tmp", "etc",
                                       "var", "lib/modules/2.6.31/net", "sim"};
    for (const char* d : dirs)
        if (make_dirs(dir, d) < 0) { fail(d, dir); goto fail; }

    {
        char path[4096], target[32];
        for (int i = 0; i < SIM_MTD_COUNT; i++) {
            const SimMtdPart& p = sim_mtd_parts[i];
            char rel[32];
            snprintf(rel, sizeof rel, "dev/mtd%d", p.num);
            sim_board_file(dir, rel, path, sizeof path);
            // View partitions become relative symlinks to the whole slot (mtd1 -> mtd10, mtd3 ->
            // mtd11), since view_of indexes sim_mtd_parts; any old entry is unlinked because
            // symlink refuses an existing path.
            if (p.view_of >= 0) {
                snprintf(target, sizeof target, "mtd%d", sim_mtd_parts[p.view_of].num);
                unlink(path);
                if (symlink(target, path) < 0) { fail(rel, dir); goto fail; }
            } else if (write_flash_file(path, p.size, p.num == 0 ? mac : nullptr,
                                        p.num == 0 ? id : nullptr) < 0) {
                fail(rel, dir);
                goto fail;
            }
        }
        if (write_caldata(dir, opt.caldata) < 0) { fail("dev/caldata", dir); goto fail; }
        // Only created when wanted; an absent dev/watchdog means the board has no watchdog device.
        if (opt.watchdog && write_text(dir, "dev/watchdog", "") < 0) { fail("dev/watchdog", dir); goto fail; }
        for (const char* m : SIM_MODULE_FILES)
            if (write_text(dir, m, "simulated driver module\n") < 0) { fail(m, dir); goto fail; }
        // All 256 sensor registers start at zero before both temperature channels are set to 25
        // degrees (their results are not checked).
        uint8_t regs[256];
        memset(regs, 0, sizeof regs);
        sim_board_file(dir, "sim/i2c_regs", path, sizeof path);
        if (write_whole(path, regs, sizeof regs) < 0) { fail("sim/i2c_regs", dir); goto fail; }
        sim_board_set_temperature(dir, 1, 25.0);
        sim_board_set_temperature(dir, 2, 25.0);
        if (sim_board_set_free_memory(dir, opt.free_memory_kb) < 0) { fail("proc/meminfo", dir); goto fail; }
        if (write_text(dir, "sim/flash_stats", "") < 0) { fail("sim/flash_stats", dir); goto fail; }
        if (write_text(dir, "etc/hostname", "plug\n") < 0) { fail("etc/hostname", dir); goto fail; }

        char conf[512];
        struct in_addr a;
        a.s_addr = htonl(addr);
        char addr_text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, addr_text, sizeof addr_text);
        int n = snprintf(conf, sizeof conf,
                         "mac=%02X:%02X:%02X:%02X:%02X:%02X\ndevice_id=", mac[0], mac[1],
                         mac[2], mac[3], mac[4], mac[5]);
        // Each id byte becomes two uppercase hex digits, 40 in all.
        for (int i = 0; i < 20; i++) n += snprintf(conf + n, sizeof conf - n, "%02X", id[i]);
        // A non-positive watchdog timeout is stored as the default; a null clock start is stored
        // as "epoch".
        n += snprintf(conf + n, sizeof conf - n, "\naddr=%s\nwatchdog_timeout=%d\nclock_start=%s\n",
                 addr_text, opt.watchdog_timeout > 0 ? opt.watchdog_timeout : SIM_WATCHDOG_TIMEOUT_DEFAULT,
                 opt.clock_start ? opt.clock_start : "epoch");
        // Written only above 1; sim_board_read_info reads a missing key as speed 1.
        if (opt.time_speed > 1)
            snprintf(conf + n, sizeof conf - n, "time_speed=%u\n", opt.time_speed);
        // board.conf is written last and atomically: it marks a complete board.
        char tmp[4096];
        sim_board_file(dir, "board.conf.new", tmp, sizeof tmp);
        sim_board_file(dir, "board.conf", path, sizeof path);
        // rename replaces board.conf in one step, so the file is never seen half-written.
        if (write_text(dir, "board.conf.new", conf) < 0 || rename(tmp, path) < 0) {
            fail("board.conf", dir);
            goto fail;
        }
    }
    if (sim_bootloader_install_factory_image(dir) < 0) { fail("firmware slot A", dir); goto fail; }
    // Must follow board.conf: sim_board_boot refuses a directory without it.
    if (sim_board_boot(dir) < 0) goto fail;
    // Ownership of the reservation passes to the caller; otherwise it is closed and the address no
    // longer held.
    if (reserve_fd) *reserve_fd = res;
    else if (res >= 0) close(res);
    return 0;
fail:
    if (res >= 0) close(res);
    return -1;
}

// Defaults are set first, lines without '=' and unknown keys are ignored, and a later duplicate
// key overrides an earlier one. The result is -1 without a valid addr line even though other
// fields may be filled.
int sim_board_read_info(const char* dir, SimBoardInfo* info) {
    memset(info, 0, sizeof *info);
    info->watchdog_timeout = SIM_WATCHDOG_TIMEOUT_DEFAULT;
    snprintf(info->clock_start, sizeof info->clock_start, "epoch");
    info->time_speed = 1;
    char path[4096];
    sim_board_file(dir, "board.conf", path, sizeof path);
    FILE* f = path[0] ? fopen(path, "re") : nullptr;
    if (!f) return -1;
    char line[256];
    int have_addr = 0;
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = '\0';
        char* eq = strchr(line, '=');
        if (!eq) continue;
        *eq = '\0';
        const char* v = eq + 1;
        if (!strcmp(line, "mac")) snprintf(info->mac, sizeof info->mac, "%s", v);
        else if (!strcmp(line, "device_id")) snprintf(info->device_id, sizeof info->device_id, "%s", v);
        else if (!strcmp(line, "addr")) have_addr = sim_parse_loopback(v, &info->addr) == 0;
        else if (!strcmp(line, "watchdog_timeout")) {
            // A non-numeric or non-positive value leaves the default timeout.
            int t = atoi(v);
            if (t > 0) info->watchdog_timeout = t;
        } else if (!strcmp(line, "clock_start")) {
            snprintf(info->clock_start, sizeof info->clock_start, "%s", v);
        } else if (!strcmp(line, "time_speed")) {
            long s = atol(v);
            // Clamped to 1..BOARD_TIME_SPEED_MAX: time_speed=0 reads as 1, a value above the
            // maximum as the maximum.
            info->time_speed = s < 1 ? 1 : s > (long)BOARD_TIME_SPEED_MAX ? BOARD_TIME_SPEED_MAX : (unsigned)s;
        }
    }
    fclose(f);
    return have_addr ? 0 : -1;
}

// Copies every line except time_speed ones, then appends the new speed only above 1, so speed 0 or
// 1 removes the key. The result goes through board.conf.new and rename like at creation.
int sim_board_set_time_speed(const char* dir, unsigned speed) {
    char path[4096], tmp[4096];
    sim_board_file(dir, "board.conf", path, sizeof path);
    sim_board_file(dir, "board.conf.new", tmp, sizeof tmp);
    FILE* f = path[0] ? fopen(path, "re") : nullptr;
    if (!f || !tmp[0]) {
        if (f) fclose(f);
        return -1;
    }
    std::string conf;
    char line[256];
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "time_speed=", 11) != 0) conf += line;
    fclose(f);
    if (speed > 1) conf += "time_speed=" + std::to_string(speed) + "\n";
    if (write_whole(tmp, conf.data(), conf.size()) < 0 || rename(tmp, path) < 0) return -1;
    return 0;
}

// Called bottom-up (FTW_DEPTH), so files go before their directory; entries already gone are not
// errors.
static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path) < 0 && errno != ENOENT ? -1 : 0;
}

// Removes everything below path (not path itself when keep_top).
static int remove_tree(const char* path, bool keep_top) {
    // A missing path counts as already removed.
    struct stat st;
    if (lstat(path, &st) < 0) return errno == ENOENT ? 0 : -1;
    // FTW_PHYS removes symlinks such as dev/mtd1 themselves without following them into their
    // targets.
    if (!keep_top) return nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    int rc = nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    // nftw removed the top as well; put it back.
    if (mkdir(path, 0755) < 0 && errno != EEXIST) rc = -1;
    return rc;
}

// Refuses any directory without a readable board.conf.
int sim_board_remove(const char* dir) {
    if (!sim_board_exists(dir)) return -1;
    return remove_tree(dir, false);
}

// Every step runs even after an earlier one fails: results are ORed into rc and reported together
// at the end.
int sim_board_boot(const char* dir) {
    if (!sim_board_exists(dir)) return -1;
    char rel[64], path[4096];
    int rc = 0;
    for (const char* o : sim_outputs) {
        snprintf(rel, sizeof rel, "proc/smart_home/%s", o);
        rc |= write_text(dir, rel, "0");
    }
    for (const char* in : sim_inputs) {
        snprintf(rel, sizeof rel, "proc/smart_home/%s", in);
        rc |= write_text(dir, rel, "1");
    }
    // Empties the reboot file, clearing any reboot request.
    rc |= write_text(dir, "proc/smart_home/reboot", "");
    rc |= write_text(dir, "proc/net/dev", PROC_NET_DEV);
    rc |= write_text(dir, "proc/net/route", PROC_NET_ROUTE);
    rc |= write_text(dir, "proc/net/wireless", PROC_NET_WIRELESS);
    // tmp/ is emptied but kept as a directory.
    sim_board_file(dir, "tmp", path, sizeof path);
    rc |= remove_tree(path, true);
    sim_board_file(dir, "dev/watchdog", path, sizeof path);
    // Truncated only when present: write_whole would otherwise create it and give a board without
    // a watchdog one.
    if (access(path, F_OK) == 0) rc |= write_whole(path, "", 0);
    // Unlinked without checking results; each may already be absent at boot.
    static const char* const volatile_files[] = {"dev/i2c-gpio", "dev/netlink", "sim/modules",
                                                 "sim/netlink_reg", "sim/restart_cause"};
    for (const char* v : volatile_files) {
        sim_board_file(dir, v, path, sizeof path);
        if (path[0]) unlink(path);
    }
    // plugd's shown state is cleared, leaving an empty sim/state directory.
    sim_board_file(dir, "sim/state", path, sizeof path);
    if (path[0]) rc |= remove_tree(path, true);
    sim_board_file(dir, "sim/commands.log", path, sizeof path);
    // Appends a marker to the log, creating it when missing; 11 is the length of "# power-on\n".
    rc |= write_whole(path, "# power-on\n", 11, O_APPEND);
    SimBootInfo booted;
    // Its result is not added to rc, so a board with no valid slot still boots.
    sim_bootloader_boot(dir, &booted);   // no valid slot: noted as "none"
    rc |= sim_radio_power_on(dir);   // network state and processes (sim_radio.cpp)
    return rc ? -1 : 0;
}
