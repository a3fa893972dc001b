// Simulated radio of the simulated board: a small Wi-Fi world (access points
// in range, a link that can be dropped, a DHCP service that can be stopped,
// traffic on the wired port) and the board's network state (interfaces,
// addresses, routes, the supplicant, the soft AP, the DHCP client and server
// as processes of the board).  The board's tools (sim shell), the driver's
// private requests and /proc/net answer from it, so nothing above the board
// layer can tell it from the real driver.
//
// Files in the board directory:
//   sim/wifi/world   access points and world flags (kept across power-ons)
//   sim/net/state    interfaces, addresses, route, name server, lease
//   sim/proc/<pid>/  cmdline (NUL-separated), environ, config (supplicant and
//                    soft-AP configuration as read at start)
//   sim/net.lock     serialises every change (plugd, plugsim, tests)
#pragma once
#include <stddef.h>
#include <stdint.h>

enum SimSecurity {
    SIM_SEC_OPEN = 0,
    SIM_SEC_WEP = 1,          // WEP, open-system authentication
    SIM_SEC_WEP_SHARED = 2,   // WEP, shared-key authentication
    SIM_SEC_WPA = 3,          // WPA pre-shared key
    SIM_SEC_WPA2 = 4,         // WPA2 pre-shared key
};
const char* sim_security_name(int security);   // "open", "wep", "wep-shared", "wpa", "wpa2"
int sim_security_parse(const char* name);      // -1 when unknown

static const int SIM_MAX_APS = 32;

struct SimAp {
    char ssid[33];       // up to 32 bytes, NUL-terminated
    uint8_t bssid[6];
    int channel = 6;
    int security = SIM_SEC_OPEN;
    char password[65];   // passphrase, WEP key (text or hex) or 64-hex PSK
    int rssi = -50;      // dBm
    SimAp();
};

struct SimWorld {
    SimAp aps[SIM_MAX_APS];
    int ap_count = 0;
    bool link_down = false;   // no access point can be associated with
    bool dhcp_down = false;   // DHCP clients get no lease
};

// Addresses the simulated DHCP service of every access point hands out
// (network order): 192.168.1.23/24, gateway and name server 192.168.1.1.
uint32_t sim_radio_lease_addr();
uint32_t sim_radio_lease_gateway();

// ---- the world (plugsim, tests) ---------------------------------------------
int sim_radio_read_world(const char* dir, SimWorld* world);
// Adds the access point, or replaces the one with the same SSID.  A zero
// BSSID is made up from the SSID.  0 or -1.
int sim_radio_set_ap(const char* dir, const SimAp& ap);
int sim_radio_remove_ap(const char* dir, const char* ssid);   // 0, -1 when absent
int sim_radio_set_link(const char* dir, bool up);
int sim_radio_set_dhcp(const char* dir, bool up);
// Takes the station's address away (a lease that was not renewed).
int sim_radio_drop_lease(const char* dir);
// Adds received bytes to the wired port eth0.
int sim_radio_eth_traffic(const char* dir, uint64_t bytes);

struct SimRadioStatus {
    bool associated;        // the station is associated with an access point
    char ssid[33];          // ... this one
    uint32_t sta_addr;      // address of ath0 (network order), 0 when none
    bool soft_ap;           // the soft AP runs (hostapd with ath3)
    char soft_ap_ssid[33];
    int processes;          // processes of the board
};
int sim_radio_status(const char* dir, SimRadioStatus* st);

// Power-on: the network state and processes are gone; the world stays.
int sim_radio_power_on(const char* dir);

// ---- the board backend (inside plugd) ---------------------------------------
int sim_radio_shell(const char* dir, const char* const* env, const char* cmdline);
const char* sim_radio_proc_root(const char* dir, char* buf, size_t cap);
int sim_radio_kill(const char* dir, int pid, int sig);
int sim_radio_iface_exists(const char* dir, const char* name);
int sim_radio_if_get(const char* dir, const char* ifname, int field, uint32_t* value);
int sim_radio_if_set(const char* dir, const char* ifname, int field, uint32_t value);
// One driver request; the answered length, or -1.
int sim_radio_driver_request(const char* dir, const char* ifname, unsigned long request,
                             void* data, uint16_t len);

// Shell tools of the radio (called by the sim shell): the exit status, or
// SIM_RADIO_NOT_MINE when `tool` is not one of them.
static const int SIM_RADIO_NOT_MINE = -1000;
int sim_radio_tool(const char* dir, const char* tool, int argc, char** argv);
