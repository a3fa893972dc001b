// Process control: finding the board's processes by their arguments and
// ending them.  The process list is the board's (board_proc_root): /proc on
// the real board, the simulated board's own list otherwise.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board/board_net.h"
#include "net/wlan.h"

namespace {

const size_t CMDLINE_MAX = 4095;

// The process's arguments joined without separator; false when unreadable.
bool joined_cmdline(const char* root, const char* pid, char* out, size_t cap) {
    char path[PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s/cmdline", root, pid);
    if (n < 0 || (size_t)n >= sizeof path) return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got;
    do got = read(fd, out, cap - 1);
    while (got < 0 && errno == EINTR);
    close(fd);
    if (got < 0) return false;
    size_t len = 0;
    for (ssize_t i = 0; i < got; i++)
        if (out[i] != '\0') out[len++] = out[i];
    out[len] = '\0';
    return true;
}

}  // namespace

int findSystemProc(const char* name, int signal) {
    char wanted[256];
    size_t w = 0;
    for (const char* p = name ? name : ""; *p && w < sizeof wanted - 1; p++)
        if (*p != ' ' && *p != '\t') wanted[w++] = *p;
    wanted[w] = '\0';
    // An empty name would match (and end) every process of the board.
    if (!wanted[0]) return 0;

    char root[PATH_MAX];
    board_proc_root(root, sizeof root);
    DIR* d = root[0] ? opendir(root) : nullptr;
    if (!d) {
        printf("findSystemProc(): Cannot open /proc\r");
        fflush(stdout);
        return 0;
    }
    char* cmdline = static_cast<char*>(malloc(CMDLINE_MAX + 1));
    if (!cmdline) {
        closedir(d);
        printf("findSystemProc(): Out of memeory!\r");
        fflush(stdout);
        return 0;
    }
    int found = 0;
    for (struct dirent* e; (e = readdir(d)) != nullptr;) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        if (!joined_cmdline(root, e->d_name, cmdline, CMDLINE_MAX + 1)) continue;
        if (!strstr(cmdline, wanted)) continue;
        found = 1;
        if (signal) board_proc_kill(atoi(e->d_name), signal == 15 ? SIGTERM : SIGKILL);
    }
    free(cmdline);
    closedir(d);
    return found;
}

int wlan_dhcpc_stop() { return findSystemProc("udhcpc", 1); }
int wlan_dhcpd_stop() { return findSystemProc("udhcpd", 1); }
