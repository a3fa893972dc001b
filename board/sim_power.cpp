// Simulated power cuts inside flash operations.
//
// A cut is armed by writing sim/power_cut_plan (sim_board_arm_power_cut,
// `plugsim cut`): one line "mtd=N|any op=erase|write|any skip=K at=X|random".
// Every erase and write of the simulated flash asks sim_power_cut_due first.
// Operations that match the plan count down its skip; the operation that
// finds skip at 0 is the one the power goes in.  It does only its first X
// bytes (erase: those bytes read 0xFF, the rest keeps the old content; write:
// those bytes are written, the rest untouched), the plan is removed, the
// report sim/power_cut is written, and plugd is killed with SIGKILL at once,
// as if the supply had vanished: no handler, no flush, no other thread runs
// on.  Whoever powers the board (plugsim, the tests) takes the report and
// powers it on again.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include "board/sim_backend.h"
#include "board/sim_board.h"

static const char* const PLAN_FILE = "sim/power_cut_plan";
static const char* const REPORT_FILE = "sim/power_cut";

static const char* op_name(int op) {
    return op == SIM_FLASH_ERASE ? "erase" : op == SIM_FLASH_WRITE ? "write" : "any";
}

static int format_plan(const SimPowerCut& cut, char* out, size_t cap) {
    char mtd[16], at[24];
    if (cut.mtd < 0) snprintf(mtd, sizeof mtd, "any");
    else snprintf(mtd, sizeof mtd, "%d", cut.mtd);
    if (cut.at < 0) snprintf(at, sizeof at, "random");
    else snprintf(at, sizeof at, "%ld", cut.at);
    int n = snprintf(out, cap, "mtd=%s op=%s skip=%ld at=%s\n", mtd, op_name(cut.op), cut.skip, at);
    return n < 0 || (size_t)n >= cap ? -1 : n;
}

int sim_parse_power_cut(const char* text, SimPowerCut* cut) {
    if (!text || !cut) return -1;
    SimPowerCut c;
    char word[64];
    int used = 0;
    const char* p = text;
    while (sscanf(p, "%63s%n", word, &used) == 1) {
        p += used;
        char* eq = strchr(word, '=');
        if (!eq) return -1;
        *eq = '\0';
        const char* v = eq + 1;
        char* end = nullptr;
        if (!strcmp(word, "mtd")) {
            if (!strcmp(v, "any")) c.mtd = -1;
            else {
                long n = strtol(v, &end, 10);
                if (*end || end == v || sim_mtd_index((int)n) < 0) return -1;
                c.mtd = (int)n;
            }
        } else if (!strcmp(word, "op")) {
            if (!strcmp(v, "erase")) c.op = SIM_FLASH_ERASE;
            else if (!strcmp(v, "write")) c.op = SIM_FLASH_WRITE;
            else if (!strcmp(v, "any")) c.op = SIM_FLASH_ANY;
            else return -1;
        } else if (!strcmp(word, "skip")) {
            long n = strtol(v, &end, 10);
            if (*end || end == v || n < 0) return -1;
            c.skip = n;
        } else if (!strcmp(word, "at")) {
            if (!strcmp(v, "random")) c.at = -1;
            else {
                long n = strtol(v, &end, 10);
                if (*end || end == v || n < 0) return -1;
                c.at = n;
            }
        } else {
            return -1;
        }
    }
    *cut = c;
    return 0;
}

int sim_board_arm_power_cut(const char* dir, const SimPowerCut& cut) {
    char line[128], path[PATH_MAX];
    if (format_plan(cut, line, sizeof line) < 0) return -1;
    sim_board_file(dir, PLAN_FILE, path, sizeof path);
    if (!path[0]) return -1;
    char report[PATH_MAX];
    sim_board_file(dir, REPORT_FILE, report, sizeof report);
    if (report[0]) unlink(report);   // a new plan, a new report
    return sim_board_replace_file(path, line, true);
}

int sim_board_disarm_power_cut(const char* dir) {
    char path[PATH_MAX];
    sim_board_file(dir, PLAN_FILE, path, sizeof path);
    if (!path[0]) return -1;
    return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

int sim_board_power_cut_armed(const char* dir, SimPowerCut* cut) {
    char path[PATH_MAX], text[256];
    sim_board_file(dir, PLAN_FILE, path, sizeof path);
    int fd = path[0] ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return 0;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    SimPowerCut c;
    if (sim_parse_power_cut(text, &c) < 0) return 0;
    if (cut) *cut = c;
    return 1;
}

int sim_board_take_power_cut(const char* dir, char* text, size_t cap) {
    char path[PATH_MAX];
    sim_board_file(dir, REPORT_FILE, path, sizeof path);
    int fd = path[0] ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return 0;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    unlink(path);
    if (n < 0) n = 0;
    buf[n] = '\0';
    buf[strcspn(buf, "\n")] = '\0';
    if (text && cap) snprintf(text, cap, "%s", buf);
    return 1;
}

// ---- inside plugd ------------------------------------------------------------

int sim_power_cut_due(int idx, int op, uint32_t len, uint32_t* at) {
    char path[PATH_MAX];
    sim_board_file(sim_backend_dir(), PLAN_FILE, path, sizeof path);
    int fd = path[0] ? open(path, O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) return 0;   // no plan: the usual case
    flock(fd, LOCK_EX);
    char text[256];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    int due = 0;
    SimPowerCut c;
    if (n > 0) {
        text[n] = '\0';
        // A slot view (mtd1, mtd3) is part of its slot's partition.
        int whole = sim_mtd_parts[idx].view_of >= 0 ? sim_mtd_parts[idx].view_of : idx;
        bool parsed = sim_parse_power_cut(text, &c) == 0;
        bool part = c.mtd < 0 || c.mtd == sim_mtd_parts[idx].num || c.mtd == sim_mtd_parts[whole].num;
        if (parsed && part && (c.op == SIM_FLASH_ANY || c.op == op)) {
            if (c.skip > 0) {
                c.skip--;
                char line[128];
                int m = format_plan(c, line, sizeof line);
                if (m > 0 && pwrite(fd, line, (size_t)m, 0) == m) {
                    if (ftruncate(fd, m) < 0) {
                    }
                }
            } else {
                due = 1;
                if (c.at < 0) {
                    uint32_t r = 0;
                    sim_random_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
                    *at = len ? r % len : 0;
                } else {
                    *at = (uint64_t)c.at < len ? (uint32_t)c.at : len;
                }
                // Consumed: a writer waiting for the lock finds it empty.
                unlink(path);
                if (ftruncate(fd, 0) < 0) {
                }
            }
        }
    }
    flock(fd, LOCK_UN);
    close(fd);
    return due;
}

[[noreturn]] void sim_power_fail(int idx, int op, uint32_t offset, uint32_t len, uint32_t at) {
    char path[PATH_MAX], line[256];
    sim_board_file(sim_backend_dir(), REPORT_FILE, path, sizeof path);
    int n = snprintf(line, sizeof line, "op=%s mtd=%d offset=%u length=%u at=%u\n", op_name(op),
                     sim_mtd_parts[idx].num, offset, len, at);
    int fd = path[0] ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    if (fd >= 0) {
        if (n > 0 && write(fd, line, (size_t)n) < 0) {
        }
        close(fd);
    }
    // The supply is gone: nothing of this process runs on.
    kill(getpid(), SIGKILL);
    for (;;) pause();
}
