// Backend operations table of the board layer.  board.cpp builds every
// board operation on one of two tables: the real board (real_board.cpp) and
// the simulated board (sim_backend.cpp and its sim_*.cpp files).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#include "board/board.h"

struct BoardBackend {
    const char* name;
    // Prepares the backend; dir is the board directory (sim) or null.
    int (*init)(const char* dir);
    // Absolute board path -> path to open.  Writes "" into buf on failure.
    const char* (*map_path)(const char* path, char* buf, size_t cap);
    int (*mtd_open)(const char* dev, int flags);
    int (*mtd_info)(int fd, BoardMtdInfo* info);
    int (*mtd_unlock)(int fd, uint32_t start, uint32_t len);
    int (*mtd_erase)(int fd, uint32_t start, uint32_t len);
    ssize_t (*mtd_write)(int fd, const void* data, size_t len);
    // One sensor register through the expander's descriptor.
    int (*i2c_read)(int fd, uint8_t reg, uint8_t* value);
    // Button socket: created and bound; the message is sent to the driver.
    int (*netlink_socket)();
    int (*netlink_send)(int fd, const void* msg, size_t len);
    int (*system)(const char* cmdline);
    int (*gettime)(struct timeval* tv);
    int (*settime)(const struct timeval* tv);
    uint32_t (*listen_addr)();
};

extern const BoardBackend board_real_backend;
extern const BoardBackend board_sim_backend;

// Simulated shell: runs one command line against the board directory and
// returns a system()-style status.  Lives in sim_shell.cpp.
int sim_shell_run(const char* dir, const char* cmdline);

// Netlink protocol of the board's GPIO driver.
static const int BOARD_NETLINK_PROTOCOL = 30;
static const size_t BOARD_NLMSG_HDRLEN = 16;
