// Board layer, network part: the real board's kernel interfaces, or the
// simulated board's radio world (board/sim_radio.h) when PLUGD_BOARD is set.
#include "board/board_net.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board/board.h"
#include "board/board_backend.h"
#include "board/sim_radio.h"

namespace {

// The board's drivers publish /proc/smart_home; without it this is a
// development host whose processes and interfaces are never changed.
bool on_board() { return access("/proc/smart_home", F_OK) == 0; }

// Wireless extensions request record: interface name, then a pointer, a
// length and flags.
struct WifiRequest {
    char name[IFNAMSIZ];
    void* pointer;
    uint16_t length;
    uint16_t flags;
    uint8_t pad[16];
};

// Refuses with -1 off the board, before anything is forked. A null env becomes an empty
// environment, so the child inherits none of the daemon's variables.
int real_shell(const char* const* env, const char* cmdline) {
    if (!on_board()) return -1;
    static const char* const empty_env[] = {nullptr};
    const char* const* envp = env ? env : empty_env;
    struct rlimit rl;
    long limit = 1024;
    // The child closes descriptors from 3 up to the soft limit; when the limit is unlimited or
    // cannot be read, it closes up to 1024.
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = (long)rl.rlim_cur;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // These closes run only in the child after fork, so the daemon keeps its sockets and files
        // while the tool sees only stdin, stdout and stderr.
        for (long fd = 3; fd < limit; fd++) close((int)fd);
        const char* argv[] = {"sh", "-c", cmdline, nullptr};
        execve("/bin/sh", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        // _exit skips the parent's atexit handlers and stdio buffers copied into the child; the
        // caller sees status 127 when /bin/sh cannot be executed.
        _exit(127);
    }
    int status = 0;
    // Interrupted waits are retried; any other waitpid error returns -1 even though the child was
    // started.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // This is the raw wait status, so callers decode it with WIFEXITED/WEXITSTATUS.
    return status;
}

// Unlike the setter, this has no on_board check, so reading an address also works on a development
// host.
int real_if_get(const char* ifname, int field, uint32_t* value) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    ifr.ifr_addr.sa_family = AF_INET;
    // Any field other than BOARD_IF_ADDR reads the netmask; the setter below makes the same
    // choice.
    int rc = ioctl(fd, field == BOARD_IF_ADDR ? SIOCGIFADDR : SIOCGIFNETMASK, &ifr);
    close(fd);
    if (rc < 0) return -1;
    struct sockaddr_in sa;
    // The value is copied out of the generic sockaddr into sockaddr_in, and the address stays in
    // network order.
    memcpy(&sa, &ifr.ifr_addr, sizeof sa);
    *value = sa.sin_addr.s_addr;
    return 0;
}

int real_if_set(const char* ifname, int field, uint32_t value) {
    // Changing an interface is refused off the board, so a host's addresses are never changed.
    if (!on_board()) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = value;
    memcpy(&ifr.ifr_addr, &sa, sizeof sa);
    int rc = ioctl(fd, field == BOARD_IF_ADDR ? SIOCSIFADDR : SIOCSIFNETMASK, &ifr);
    close(fd);
    return rc < 0 ? -1 : 0;
}

// Raw packet socket of the EAPOL protocol, then the interface index.
int real_netdev_exists(const char* name) {
    // Opening a raw packet socket needs network privileges; if it cannot be opened, the answer is
    // -1 (cannot ask).
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x888E));
    if (fd < 0) return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    int rc = ioctl(fd, SIOCGIFINDEX, &ifr);
    close(fd);
    // Any failure of the index lookup counts as "no such device" (0), not as an error.
    return rc < 0 ? 0 : 1;
}

int real_wifi_request(int fd, const char* ifname, unsigned long request, void* data, uint16_t len,
                      uint16_t* answered) {
    if (!on_board()) return -1;
    WifiRequest wr;
    memset(&wr, 0, sizeof wr);
    snprintf(wr.name, sizeof wr.name, "%s", ifname);
    // The driver reads and fills the caller's buffer through this pointer, so data must stay valid
    // for the whole ioctl.
    wr.pointer = data;
    wr.length = len;
    if (ioctl(fd, request, &wr) < 0) return -1;
    // The driver rewrites length with the size of its answer, which is reported only when the
    // caller asked for it.
    if (answered) *answered = wr.length;
    return 0;
}

}  // namespace

int board_shell(const char* const* env, const char* cmdline) {
    if (!cmdline) return -1;
    if (board_is_simulated()) return sim_radio_shell(board_dir(), env, cmdline);
    return real_shell(env, cmdline);
}

const char* board_proc_root(char* buf, size_t cap) {
    // An unusable buffer yields a static "", never buf.
    if (!buf || cap == 0) return "";
    if (board_is_simulated()) return sim_radio_proc_root(board_dir(), buf, cap);
    snprintf(buf, cap, "/proc");
    return buf;
}

int board_proc_kill(int pid, int sig) {
    // Process ids of zero or less are rejected up front, because kill() with them would signal
    // whole process groups.
    if (pid <= 0) return -1;
    // The simulated check comes before on_board, so simulated processes can be signalled on a
    // development host.
    if (board_is_simulated()) return sim_radio_kill(board_dir(), pid, sig);
    if (!on_board()) return -1;
    return kill(pid, sig) == 0 ? 0 : -1;
}

int board_netdev_exists(const char* name) {
    if (!name) return 0;
    if (board_is_simulated()) return sim_radio_iface_exists(board_dir(), name);
    return real_netdev_exists(name);
}

int board_if_get(const char* ifname, int field, uint32_t* value) {
    if (!ifname || !value) return -1;
    if (board_is_simulated()) return sim_radio_if_get(board_dir(), ifname, field, value);
    return real_if_get(ifname, field, value);
}

int board_if_set(const char* ifname, int field, uint32_t value) {
    if (!ifname) return -1;
    if (board_is_simulated()) return sim_radio_if_set(board_dir(), ifname, field, value);
    return real_if_set(ifname, field, value);
}

// Both backends use the same host socket; the simulated path checks only that fd is not negative.
int board_wifi_socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

int board_wifi_request(int fd, const char* ifname, unsigned long request, void* data, uint16_t len,
                       uint16_t* answered) {
    // A null buffer is accepted only together with a zero length.
    if (fd < 0 || !ifname || (!data && len)) return -1;
    if (board_is_simulated()) {
        int n = sim_radio_driver_request(board_dir(), ifname, request, data, len);
        if (n < 0) return -1;
        // The simulated driver returns the answered length as its result, which is narrowed to the
        // 16-bit field.
        if (answered) *answered = (uint16_t)n;
        return 0;
    }
    return real_wifi_request(fd, ifname, request, data, len, answered);
}
