// The board layer: the only code that touches the board's drivers and the
// host's system state (relay/LED/button files, MTD flash, the button netlink
// socket, the watchdog, the GPIO expander, Wi-Fi tools run through the shell,
// /proc/net, /tmp, the wall clock and reboot).
//
// Two backends sit behind it: the real board, and a simulated board rooted in
// a directory (named by the PLUGD_BOARD environment variable).  Code above
// this layer is the same for both.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

static const char* const BOARD_ENV = "PLUGD_BOARD";

// Picks the backend: simulated when PLUGD_BOARD names a directory, else real.
// Returns 0, or -1 when the simulated board directory is unusable.
int board_init();
int board_is_simulated();
const char* board_dir();   // "" on the real board

// Maps an absolute board path (/proc/smart_home/..., /proc/net/..., /dev/...,
// /tmp/..., /etc/..., /lib/...) to the path to open on this backend.
const char* board_path(const char* path, char* buf, size_t cap);
int board_open(const char* path, int flags);   // open() of the mapped path

// /proc/smart_home output and input files (name without directory).
int board_write_value(const char* name, int value);   // 0 or -1
int board_read_value(const char* name, int* value);   // 0 or -1
int board_reboot();                                   // writes "reboot"
// Leaves why the coming restart was asked for (e.g. "factory reset") where
// the simulated board shows it (sim/restart_cause); nothing on the real board.
int board_note_restart_cause(const char* cause);

// Shows a piece of the daemon's own state where the simulated board's
// watchers (plugsim, its dashboard, tests) see it, as a board's front panel
// would: sim/state/<what> holds the one-line text, replaced atomically so a
// reader always sees the old or the new line.  <what> is a short name such as
// "network", "cloud" or "firmware" (letters, digits, '_' and '-').  Nothing
// on the real board; 0, or -1 when the text cannot be written.  Watchers
// read it with sim_board_read_state (sim_board.h); power-on clears it.
int board_show_state(const char* what, const char* text);

// Watchdog: single-byte commands ("C" once, then "R").
int board_watchdog_open();                 // descriptor, or -1
int board_watchdog_write(int fd, char cmd);

// GPIO expander (temperature sensor registers).
int board_i2c_insmod_and_open();           // insmod + open; descriptor or -1
int board_i2c_read_reg(uint8_t reg, uint8_t* value);   // 0 or -1
// Channel 1 or 2: high*16 + (low>>4), sixteenths of a degree; other channels
// leave *value unchanged.  Returns 0, or -1 on a failed read.
int board_read_temperature(int channel, int* value);

// Button reports: opens the socket and sends the registration message.
// Prints "create socket!\n" / "bind failed!\n" when the socket cannot be
// made and "netlink_send failed!" when the registration fails; -1 then.
int board_netlink_open();                  // descriptor or -1
// Receives one report; copies its payload (after the netlink header).
ssize_t board_netlink_recv(int fd, void* payload, size_t cap);

// MTD character devices.
struct BoardMtdInfo {
    uint32_t size;
    uint32_t erasesize;
};
int board_mtd_open(const char* dev, int flags);           // e.g. "/dev/mtd6"
int board_mtd_info(int fd, BoardMtdInfo* info);           // MEMGETINFO
int board_mtd_unlock(int fd, uint32_t start, uint32_t len);
int board_mtd_erase(int fd, uint32_t start, uint32_t len);
// Writes at the descriptor's offset with the flash's rules (bits only clear).
ssize_t board_mtd_write(int fd, const void* data, size_t len);
// Makes written flash data durable: fsync on the real board; nothing on the
// simulated board, whose writes are complete when they return (a power cut
// there is the end of plugd, not of the host's page cache).
int board_mtd_sync(int fd);

// Firmware signing: on a simulated board whose directory holds a test
// public key (sim/fw_test_key, the base64 key text), copies that text into
// out and returns 0; -1 otherwise.  The real board never has one: a plug
// trusts only the signing key built into it.
int board_fw_test_key(char* out, size_t cap);

// Shell tools (insmod, ifconfig, iwpriv, ...).  Returns the exit status as
// system() does; the simulated board records every command line.  Off the
// board (no /proc/smart_home) the real backend refuses with -1.
int board_system(const char* cmdline);

// Time base of the board: the monotonic clock every wait and time-out is
// measured on.  It runs at board_time_speed() times real time: 1 on the real
// board; a simulated board may run faster (time_speed in board.conf), so that
// long waits pass quickly.  Waits handed to the kernel (sleep, select, poll,
// socket time-outs) are converted with board_real_ms().
static const unsigned BOARD_TIME_SPEED_MAX = 1000;
unsigned board_time_speed();
void board_set_time_speed(unsigned speed);   // 1..BOARD_TIME_SPEED_MAX
int64_t board_monotonic_us();
uint64_t board_monotonic_ms();
uint32_t board_real_ms(uint32_t board_ms);     // at least 1 when board_ms > 0
void board_sleep_ms(uint32_t board_ms);

// Wall clock of the board.  The simulated board keeps its own clock on the
// board time base and never changes the host's.
int board_gettimeofday(struct timeval* tv);
int board_settimeofday(const struct timeval* tv);

// Address the local servers bind to (host order): any address on the real
// board, the board's own loopback address (127.0.0.x) when simulated.
uint32_t board_listen_addr();

// Free memory in KiB as the board reports it, or -1.
long board_free_memory_kb();

// Name lookup (getaddrinfo's contract; free the list with board_freeaddrinfo).
// The simulated board answers from its hosts file first and can be told to
// make lookups hang (sim_board.h).
struct addrinfo;
int board_getaddrinfo(const char* host, const char* service, const struct addrinfo* hints,
                      struct addrinfo** res);
void board_freeaddrinfo(struct addrinfo* res);

// Trust anchors the board adds to the built-in ones, as PEM text ending in
// NUL: the simulated board's test CAs; nothing (0) on the real board, which
// trusts only what the firmware was built with.  Byte count, or -1 when the
// file is unreadable or larger than cap - 1.
ssize_t board_read_extra_trust_anchors(char* buf, size_t cap);
