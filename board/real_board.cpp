// Real board backend: the kernel drivers' files and devices as they are.
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <mtd/mtd-user.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "board/board_backend.h"

static const unsigned long I2C_GPIO_READ = 0x89ABCDEE;
static const uint8_t SENSOR_BUS_ADDR = 0x98;

// The board's drivers publish /proc/smart_home.  Without it this is a
// development host, where the operations that change the machine (shell
// tools run as root, the wall clock) are refused.
static bool on_board() { return access("/proc/smart_home", F_OK) == 0; }

// One flag is shared by every caller, so only the first refusal of any kind is printed per
// process; exchange keeps concurrent threads from printing twice.
static void refuse_once(const char* what) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        printf("board: no board drivers here, %s refused\n", what);
        fflush(stdout);
    }
}

// The real backend has nothing to prepare, and the directory argument is ignored.
static int real_init(const char*) { return 0; }

// Paths are used unchanged; a path that does not fit (n >= cap) gives "", the same failure signal
// as the simulated mapping.
static const char* real_map_path(const char* path, char* buf, size_t cap) {
    size_t n = strlen(path);
    if (n >= cap) {
        buf[0] = '\0';
        return buf;
    }
    memcpy(buf, path, n + 1);
    return buf;
}

static int real_mtd_open(const char* dev, int flags) { return open(dev, flags); }

static int real_mtd_info(int fd, BoardMtdInfo* info) {
    struct mtd_info_user mi;
    memset(&mi, 0, sizeof mi);
    // The record is zeroed first; only size and erasesize are passed on.
    if (ioctl(fd, MEMGETINFO, &mi) < 0) return -1;
    info->size = mi.size;
    info->erasesize = mi.erasesize;
    return 0;
}

static int real_mtd_unlock(int fd, uint32_t start, uint32_t len) {
    // The fields initialise erase_info_user's start and length, in that order.
    struct erase_info_user ei = {start, len};
    return ioctl(fd, MEMUNLOCK, &ei) < 0 ? -1 : 0;
}

static int real_mtd_erase(int fd, uint32_t start, uint32_t len) {
    struct erase_info_user ei = {start, len};
    return ioctl(fd, MEMERASE, &ei) < 0 ? -1 : 0;
}

// Interrupted writes are retried; short writes and other errors go back to the caller as returned.
static ssize_t real_mtd_write(int fd, const void* data, size_t len) {
    ssize_t n;
    do n = write(fd, data, len);
    while (n < 0 && errno == EINTR);
    return n;
}

static int real_i2c_read(int fd, uint8_t reg, uint8_t* value) {
    // The request record is the bus address, the register, then two bytes the driver fills; the
    // value is read from the last byte.
    uint8_t rec[4] = {SENSOR_BUS_ADDR, reg, 0, 0};
    if (ioctl(fd, I2C_GPIO_READ, rec) < 0) return -1;
    *value = rec[3];
    return 0;
}

static int real_netlink_socket() {
    int fd = socket(AF_NETLINK, SOCK_RAW, BOARD_NETLINK_PROTOCOL);
    if (fd < 0) {
        printf("create socket!\n");
        fflush(stdout);
        return -1;
    }
    struct sockaddr_nl sa;
    memset(&sa, 0, sizeof sa);
    sa.nl_family = AF_NETLINK;
    // The socket binds with its own process id as port id, so the driver can address button
    // reports to this process.
    sa.nl_pid = (uint32_t)getpid();
    if (bind(fd, (struct sockaddr*)&sa, sizeof sa) < 0) {
        printf("bind failed!\n");
        fflush(stdout);
        close(fd);
        return -1;
    }
    return fd;
}

static int real_netlink_send(int fd, const void* msg, size_t len) {
    struct sockaddr_nl to;
    memset(&to, 0, sizeof to);
    to.nl_family = AF_NETLINK;   // pid 0: the kernel
    struct iovec iov = {const_cast<void*>(msg), len};
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_name = &to;
    mh.msg_namelen = sizeof to;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n;
    do n = sendmsg(fd, &mh, 0);
    while (n < 0 && errno == EINTR);
    // Returns the byte count sent, or -1.
    return (int)n;
}

static int real_system(const char* cmdline) {
    if (!on_board()) {
        refuse_once("shell command");
        return -1;
    }
    return system(cmdline);
}

static int real_gettime(struct timeval* tv) { return gettimeofday(tv, nullptr); }

static int real_settime(const struct timeval* tv) {
    if (!on_board()) {
        refuse_once("setting the clock");
        // EPERM gives callers the same errno as an unprivileged settimeofday.
        errno = EPERM;
        return -1;
    }
    return settimeofday(tv, nullptr);
}

// INADDR_ANY is 0, which is the same in host and network order.
static uint32_t real_listen_addr() { return INADDR_ANY; }

// The initialisers are positional, so their order must follow BoardBackend's members exactly.
extern const BoardBackend board_real_backend = {
    "real",          real_init,         real_map_path,       real_mtd_open,
    real_mtd_info,   real_mtd_unlock,   real_mtd_erase,      real_mtd_write,
    real_i2c_read,   real_netlink_socket, real_netlink_send, real_system,
    real_gettime,    real_settime,      real_listen_addr,
};
