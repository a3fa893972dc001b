// Simulated board backend: the board directory stands for the drivers.
// This file holds the backend's table, its start and the mapping of board
// paths into the directory, the sensor registers and the button socket; the
// flash, clock and shell live in sim_flash.cpp, sim_clock.cpp and
// sim_shell.cpp.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "board/board_backend.h"
#include "board/sim_backend.h"
#include "board/sim_board.h"

static char g_dir[PATH_MAX];
static uint32_t g_addr = 0x7F000001u;

const char* sim_backend_dir() { return g_dir; }

// ---- paths -----------------------------------------------------------------

// Board paths that live in the board directory; everything else (for
// example /proc/self) is the host's.
static const char* const MAPPED[] = {"/proc/smart_home/", "/proc/net/", "/proc/meminfo",
                                     "/dev/", "/tmp/", "/etc/", "/lib/", "/var/"};

static bool has_dotdot(const char* path) {
    for (const char* p = path; (p = strstr(p, "..")) != nullptr; p += 2) {
        bool start = p == path || p[-1] == '/';
        bool end = p[2] == '\0' || p[2] == '/';
        if (start && end) return true;
    }
    return false;
}

static bool is_mapped(const char* path) {
    if (!strcmp(path, "/tmp")) return true;
    for (const char* m : MAPPED) {
        size_t n = strlen(m);
        if (m[n - 1] == '/' ? !strncmp(path, m, n) : !strcmp(path, m)) return true;
    }
    return false;
}

const char* sim_map_path(const char* path, char* buf, size_t cap) {
    int n;
    if (path[0] == '/' && is_mapped(path)) {
        if (has_dotdot(path)) {
            buf[0] = '\0';   // never leave the board directory
            return buf;
        }
        n = snprintf(buf, cap, "%s%s", g_dir, path);
    } else {
        n = snprintf(buf, cap, "%s", path);
    }
    if (n < 0 || (size_t)n >= cap) buf[0] = '\0';
    return buf;
}

// ---- init ------------------------------------------------------------------

static int sim_init(const char* dir) {
    snprintf(g_dir, sizeof g_dir, "%s", dir ? dir : "");
    SimBoardInfo info;
    int rc = sim_board_read_info(g_dir, &info);
    if (rc == 0) g_addr = info.addr;
    sim_clock_start(info.clock_start, rc == 0 ? info.time_speed : 1);
    return rc;
}

// ---- sensor registers --------------------------------------------------------

static int sim_i2c_read(int fd, uint8_t reg, uint8_t* value) {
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
    int out = path[0] ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    if (out < 0) return -1;
    ssize_t n = write(out, msg, len);
    close(out);
    return (int)n;
}

static int sim_system(const char* cmdline) { return sim_shell_run(g_dir, cmdline); }

static uint32_t sim_listen_addr() { return g_addr; }

extern const BoardBackend board_sim_backend = {
    "sim",          sim_init,         sim_map_path,       sim_mtd_open,
    sim_mtd_info,   sim_mtd_unlock,   sim_mtd_erase,      sim_mtd_write,
    sim_i2c_read,   sim_netlink_socket, sim_netlink_send, sim_system,
    sim_gettime,    sim_settime,      sim_listen_addr,
};
