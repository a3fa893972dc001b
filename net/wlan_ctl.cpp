// Addresses, bridge, DHCP client and server, virtual interfaces, station
// (supplicant) and soft AP (authenticator): the command lines and generated
// files of each operation, in their fixed order.
#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "board/board.h"
#include "board/board_net.h"
#include "device/profile.h"
#include "net/wlan.h"
#include "net/wlan_internal.h"

namespace {

// Counts station configuration files written successfully; wlan_sta_start passes the count before
// the write to the text generator and raises it only when the write succeeds.
std::atomic<unsigned> g_generation{0};     // station configuration files written
// Stored by wlan_sta_start; wlan_sta_link_up reads it to decide whether an association alone means
// link up or the key handshake must also be done.
std::atomic<uint8_t> g_key_type{0};        // key type of the running station
std::atomic<bool> g_ap_bounce{false};
std::atomic<bool> g_driver_loaded{false};

const size_t TEXT_MAX = 2048;

// Only the caller that turns the flag from false to true loads the driver. The flag is set before
// loading starts, so loading is never attempted a second time.
void load_driver_once() {
    if (!g_driver_loaded.exchange(true)) wlan_driver_load();
}

}  // namespace

void wlan_ap_bounce_set() { g_ap_bounce.store(true); }
// Reading and clearing happen in one step, so one set is seen by exactly one taker.
bool wlan_ap_bounce_take() { return g_ap_bounce.exchange(false); }
uint8_t wlan_current_key_type() { return g_key_type.load(); }
unsigned wlan_sta_generation() { return g_generation.load(); }

// A negative len (a failed text generator) fails without opening the file; a short write or a
// failed close also fails. It returns 0 or -1, and either message form ends in one newline.
int wlan_write_file(const char* board_file, const char* text, int len, bool newline_in_message) {
    int fd = len >= 0 ? board_open(board_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC) : -1;
    bool ok = fd >= 0 && write(fd, text, (size_t)len) == (ssize_t)len;
    if (fd >= 0 && close(fd) < 0) ok = false;
    if (!ok) {
        printf(newline_in_message ? "Can't open file %s\n" : "Can't open file %s", board_file);
        if (!newline_in_message) printf("\n");
        fflush(stdout);
        return -1;
    }
    return 0;
}

void wlan_set_bridge_addr(const wlan_ip_info* info) {
    if (!info) return;
    // The netmask is set only after the address was accepted.
    if (board_if_set("br0", BOARD_IF_ADDR, info->addr) == 0) board_if_set("br0", BOARD_IF_NETMASK, info->netmask);
}

// eth0 and br0 both take the device MAC, so the bridge keeps one stable address. The forwarding
// delay is 0, and eth0 is brought up after it joins the bridge.
void wlan_bridge_init() {
    uint8_t m[6];
    device_mac(m);
    char mac[18];
    snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    osal_system("ifconfig %s hw ether %s", "eth0", mac);
    osal_system("ifconfig lo 127.0.0.1 up");
    osal_system("brctl addbr br0");
    osal_system("ifconfig %s hw ether %s", "br0", mac);
    osal_system("brctl setfd %s 0", "br0");
    osal_system("brctl addif %s %s", "br0", "eth0");
    osal_system("ifconfig %s up", "eth0");
    osal_system("ifconfig %s up", "br0");
}

void wlan_dhcpc_start(const char* hostname) {
    // Any running udhcpc is ended first, so only one client runs.
    wlan_dhcpc_stop();
    char text[TEXT_MAX];
    wlan_write_file(WLAN_DHCPC_SCRIPT, text, wlan_dhcpc_script_text(text, sizeof text), true);
    // The script is made executable before udhcpc runs it through -s.
    osal_system("chmod 0755 %s", WLAN_DHCPC_SCRIPT);
    // The host name goes between quotes on a shell line: only characters
    // that cannot end the quotes or expand are kept.
    char host[64];
    // Example: My "Cam"; x becomes My Cam x, because quotes and the semicolon are dropped. At most
    // 63 characters are kept.
    size_t n = 0;
    for (const char* p = hostname ? hostname : ""; *p && n < sizeof host - 1; p++)
        if (isalnum((unsigned char)*p) || *p == '-' || *p == '_' || *p == '.' || *p == ' ') host[n++] = *p;
    host[n] = '\0';
    osal_system("/sbin/udhcpc -b -H \"%s\" -i %s -s %s", host, "ath0", WLAN_DHCPC_SCRIPT);
}

void wlan_dhcpd_start(const wlan_dhcp_pool* pool) {
    if (!pool) return;
    // The leases file is emptied. A failure is only logged, and the server is still started.
    int fd = board_open(WLAN_DHCPD_LEASES, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        printf("Can't open file %s\n", WLAN_DHCPD_LEASES);
        fflush(stdout);
    } else {
        close(fd);
    }
    char text[TEXT_MAX];
    wlan_write_file(WLAN_DHCPD_CONFIG, text, wlan_dhcpd_cfg_text(pool, text, sizeof text), false);
    osal_system("/usr/sbin/udhcpd %s", WLAN_DHCPD_CONFIG);
}

// Returns 1 once a create command is issued, whatever its outcome; 0 when the radio device is
// absent or the mode is neither 0 (station) nor 1 (AP).
int wlan_create_vap(const char* vap, const char* radio, int mode) {
    if (!swWlanCheckNetDev(radio)) {
        printf("wlan_create_vap: wireless driver didn't load yet !\n");
        fflush(stdout);
        return 0;
    }
    if (mode == 0) osal_system("wlanconfig %s create wlandev %s wlanmode sta nosbeacon", vap, radio);
    else if (mode == 1) osal_system("wlanconfig %s create wlandev %s wlanmode ap", vap, radio);
    else return 0;
    return 1;
}

void wlan_sta_start(const wlan_sta_profile* profile) {
    if (!profile) return;
    load_driver_once();
    // The result is not checked: the later steps run even if the VAP was not created.
    wlan_create_vap("ath0", "wifi0", 0);
    osal_system("ifconfig %s up", "ath0");
    osal_system("iwpriv %s scanband 1", "ath0");
    char text[TEXT_MAX];
    int len = wlan_sta_cfg_text(profile, g_generation.load(), text, sizeof text);
    if (wlan_write_file(WLAN_STA_CONFIG, text, len, false) == 0) g_generation.fetch_add(1);
    // Stored even when the configuration write failed.
    g_key_type.store(profile->key_type);
    // The wired interfaces and the bridge go down before the supplicant starts on ath0.
    osal_system("ifconfig eth0 down");
    osal_system("ifconfig eth1 down");
    osal_system("ifconfig br0 down");
    osal_system("wpa_supplicant -c %s -i %s -dd -B", WLAN_STA_CONFIG, "ath0");
}

void wlan_sta_stop() {
    // findSystemProc sends SIGKILL for any signal other than 15, so 1 kills outright.
    findSystemProc("wpa_supplicant", 1);
    osal_system("ifconfig %s down", "ath0");
    osal_system("wlanconfig %s destroy", "ath0");
}

void wlan_ap_start(const wlan_ap_profile* ap) {
    if (!ap) return;
    load_driver_once();
    wlan_create_vap("ath3", "wifi0", 1);
    osal_system("ifconfig br0 up");
    osal_system("ifconfig %s up", "ath3");
    // ath3 joins br0, so soft AP clients share the bridge with eth0.
    osal_system("brctl addif br0 %s", "ath3");
    osal_system("iwpriv %s scanband 1", "ath3");
    char text[TEXT_MAX];
    wlan_write_file(WLAN_AP_CONFIG, text, wlan_ap_cfg_text(ap, text, sizeof text), false);
    osal_system("hostapd %s -dd -B", WLAN_AP_CONFIG);
    // Set after hostapd starts; the next wlan_scan_ap takes ath3 down and up again and clears the
    // flag.
    wlan_ap_bounce_set();
}

void wlan_ap_stop() {
    osal_system("ifconfig %s down", "ath3");
    osal_system("wlanconfig %s destroy", "ath3");
    findSystemProc("hostapd", 1);
}
