// Wi-Fi and IP helpers: the platform layer of the network subsystem.  It
// drives the Wi-Fi driver, the bridge and the DHCP programs by writing
// configuration files under /tmp, running command lines and asking the
// driver, and reads link state from /proc.  No policy: the network manager
// (netif_*.cpp) decides when each runs.  Every board access goes through the
// board layer (board/board.h, board/board_net.h).
#pragma once
#include <stddef.h>
#include <stdint.h>

// Station settings (stored by the network manager and copied whole).
struct wlan_sta_profile {
    char ssid[33];       // at most 32 characters
    char password[65];   // at most 64 characters
    uint8_t key_type;    // WLAN_KEY_*
    uint8_t cipher_type;
    uint8_t key_index;
    uint32_t wep_mode;
    uint8_t channel;
    uint8_t bssid[6];
    char country[5];
};

enum {
    WLAN_KEY_OPEN = 0,
    WLAN_KEY_WEP = 1,
    WLAN_KEY_WPA_PSK = 2,
    WLAN_KEY_WPA2_PSK = 3,
};

// Soft-AP settings.
struct wlan_ap_profile {
    uint8_t hw_mode;     // 0, 2: g; 1: b; 3: a/g; other: no mode line
    char ssid[33];
    char passphrase[65];   // unused: the file carries the fixed passphrase
    uint8_t security;    // 0: wpa=0; 2: WPA; 3: WPA2; other: no WPA lines
    char country[5];
};

struct wlan_scan_entry {
    char ssid[33];
    uint8_t bssid[6];
    uint8_t key_type;      // from the driver
    uint8_t cipher_type;   // left 0 by the scan
    uint8_t rssi;          // the driver's RSSI byte
};

struct wlan_dhcp_pool {
    uint32_t first;   // network order
    uint32_t last;
    uint32_t lease_seconds;
};

struct wlan_ip_info {
    uint32_t addr;      // network order, 0 when unknown
    uint32_t gateway;
    uint32_t netmask;
};

// Generated files and programs.
static const char* const WLAN_STA_CONFIG = "/tmp/config.sta";
static const char* const WLAN_AP_CONFIG = "/tmp/config.softap";
static const char* const WLAN_DHCPC_SCRIPT = "/tmp/udhcpc.script";
static const char* const WLAN_DHCPD_CONFIG = "/tmp/udhcpd.conf";
static const char* const WLAN_DHCPD_LEASES = "/tmp/udhcpd.leases";
static const char* const WLAN_AP_PASSPHRASE = "lumen482";
static const int WLAN_SCAN_CAPACITY = 64;
static const size_t WLAN_SCAN_BUFFER = 65535;

// ---- command execution (osal_system.cpp) ------------------------------------
// Formats a command line (at most 259 characters) and runs it through the
// board's shell in a clean child.  1 when it exited with 0, else 0 (also
// when the line does not fit: a cut command line is never run).
int osal_system(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same with `env` (null-terminated) as the shell's whole environment.
int osal_system_env(const char* const* env, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- processes (wlan_proc.cpp) ---------------------------------------------
// 1 when a process whose joined arguments contain `name` (blanks removed)
// exists; with a non-zero signal each gets SIGTERM (15) or SIGKILL (other).
int findSystemProc(const char* name, int signal);
int wlan_dhcpc_stop();
int wlan_dhcpd_stop();

// ---- interface and link queries (wlan_link.cpp) -----------------------------
int swWlanCheckNetDev(const char* name);
int wlan_netdev_rx_bytes(const char* name, uint64_t* out);
int wlan_eth_has_traffic();
void wlan_get_ip_info(wlan_ip_info* out);
int wlan_sta_status(const char* ifname);
int wlan_sta_key_status(const char* ifname);
int wlan_sta_link_up();
int wlan_sta_rssi();
// Parsers of the /proc texts (also used by the fuzz targets).
int wlan_parse_rx_bytes(const char* text, const char* name, uint64_t* out);
int wlan_parse_rssi(const char* text);
int wlan_parse_default_gateway(const char* text, uint32_t* gateway);

// ---- addresses, bridge, DHCP, virtual interfaces (wlan_ctl.cpp) -------------
void wlan_set_bridge_addr(const wlan_ip_info* info);
void wlan_bridge_init();
void wlan_dhcpc_start(const char* hostname);
void wlan_dhcpd_start(const wlan_dhcp_pool* pool);
int wlan_create_vap(const char* vap, const char* radio, int mode);
void wlan_sta_start(const wlan_sta_profile* profile);
void wlan_sta_stop();
void wlan_ap_start(const wlan_ap_profile* ap);
void wlan_ap_stop();
uint8_t wlan_current_key_type();
unsigned wlan_sta_generation();

// ---- generated texts (wlan_config.cpp) --------------------------------------
// Each writes the whole text into out (NUL-terminated) and returns its
// length, or -1 when it does not fit.
int wlan_sta_cfg_text(const wlan_sta_profile* p, unsigned generation, char* out, size_t cap);
int wlan_ap_cfg_text(const wlan_ap_profile* ap, char* out, size_t cap);
int wlan_dhcpc_script_text(char* out, size_t cap);
int wlan_dhcpd_cfg_text(const wlan_dhcp_pool* pool, char* out, size_t cap);
// Writes a generated text to a board file (mode "wb+").  0 or -1 (after
// "Can't open file %s").
int wlan_write_file(const char* board_path, const char* text, int len, bool newline_in_message);

// ---- scanning (wlan_scan.cpp) -----------------------------------------------
// Rescans with ath3.  *count: capacity in, entries out.  Scans never overlap.
void wlan_scan_ap(wlan_scan_entry* entries, int* count);
// Parses a driver answer of `len` bytes into at most `capacity` entries,
// sorted by SSID without regard to case.  Returns the count.
int wlan_parse_scan(const uint8_t* answer, size_t len, wlan_scan_entry* entries, int capacity);

// ---- driver and factory test (wlan_driver.cpp) ------------------------------
int wlan_cal_data_present();
void wlan_driver_load();
void wlan_factory_test();
