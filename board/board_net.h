// Board layer, network part: the shell with a clean child, the process list,
// network devices and their addresses, and the Wi-Fi driver's private
// requests.  The real board reaches the kernel; the simulated board answers
// from its radio world (sim_radio.cpp) and never touches the host's network,
// processes or files.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Runs `cmdline` as /bin/sh -c in a child with exactly the environment `env`
// (a null-terminated list; null means empty) and no descriptor above 2.
// Waits for it (retrying interrupted waits).  Returns the wait status, or -1
// when no child could be started.  Off the board (no board drivers) the real
// backend refuses with -1; the simulated board runs its own tools.
int board_shell(const char* const* env, const char* cmdline);

// Directory that lists the board's processes as /proc does (one entry per
// process id, each with a "cmdline" file): "/proc" on the real board, the
// simulated board's own list otherwise.
const char* board_proc_root(char* buf, size_t cap);
// Sends `sig` to a process of that list.  0 or -1.  Off the board the real
// backend refuses: no host process is ever signalled.
int board_proc_kill(int pid, int sig);

// 1 when the network device exists, 0 when not, -1 when the question cannot
// be asked (no socket).
int board_netdev_exists(const char* name);

// IPv4 address or netmask (network order) of an interface.  0 or -1.
enum BoardIfField { BOARD_IF_ADDR = 0, BOARD_IF_NETMASK = 1 };
int board_if_get(const char* ifname, int field, uint32_t* value);
int board_if_set(const char* ifname, int field, uint32_t value);

// The Wi-Fi driver's private requests: a datagram socket (kept open by the
// caller) and one request on it.  `data`/`len` are the request's buffer and
// announced length; on success *answered (optional) receives the length the
// driver reports back.  0 or -1.
int board_wifi_socket();
int board_wifi_request(int fd, const char* ifname, unsigned long request, void* data,
                       uint16_t len, uint16_t* answered);

// Request numbers and sub-commands of the board's Wi-Fi driver.
static const unsigned long BOARD_WIFI_STA_REQUEST = 0x89FC;    // status / key status
static const unsigned long BOARD_WIFI_SCAN_REQUEST = 0x89F9;   // scan results
static const uint32_t BOARD_WIFI_CMD_STA_STATUS = 7;
static const uint32_t BOARD_WIFI_CMD_KEY_STATUS = 8;
static const uint32_t BOARD_WIFI_STA_ASSOCIATED = 5;
static const uint32_t BOARD_WIFI_KEY_DONE = 1;
static const size_t BOARD_WIFI_STA_BUFFER = 956;

// Scan result entry of the driver (all multi-byte fields big-endian, as the
// board's processor writes them).
static const size_t BOARD_SCAN_OFF_LEN = 0;        // u16 length of the entry
static const size_t BOARD_SCAN_OFF_RSSI = 9;
static const size_t BOARD_SCAN_OFF_BSSID = 15;     // 6 bytes
static const size_t BOARD_SCAN_OFF_SSID_LEN = 58;
static const size_t BOARD_SCAN_OFF_SECURITY = 66;
static const size_t BOARD_SCAN_OFF_SSID = 68;
