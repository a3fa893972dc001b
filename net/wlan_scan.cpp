// Scanning: asks the driver for its scan results on the soft AP's interface
// and parses its entries (u16 length, RSSI byte 9, BSSID 15-20, SSID length
// byte 58, security byte 66, SSID from byte 68; big-endian as the board's
// processor writes them).
//
// The driver's answer lands in one static buffer with one socket: a lock
// keeps two scans (the manager's task and a request's task) from ever
// sharing them.  Every length in an answer is checked against the answer
// and the entry before anything is read.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <mutex>

#include "board/board_net.h"
#include "net/wlan.h"
#include "net/wlan_internal.h"

namespace {

std::mutex g_scan_lock;
uint8_t g_scan_buffer[WLAN_SCAN_BUFFER];
int g_scan_fd = -1;

const size_t SSID_FIELD = sizeof(wlan_scan_entry::ssid);   // 33 with the NUL

uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

}  // namespace

int wlan_parse_scan(const uint8_t* answer, size_t len, wlan_scan_entry* entries, int capacity) {
    if (!answer || !entries || capacity <= 0) return 0;
    int n = 0;
    size_t pos = 0;
    while (len - pos >= BOARD_SCAN_OFF_SSID && n < capacity) {
        const uint8_t* e = answer + pos;
        size_t entry_len = be16(e + BOARD_SCAN_OFF_LEN);
        // An entry shorter than its fixed part cannot be stepped over
        // safely (a zero length would never end); the rest is dropped.
        if (entry_len < BOARD_SCAN_OFF_SSID) break;
        size_t room = std::min(entry_len, len - pos) - BOARD_SCAN_OFF_SSID;
        size_t ssid_len = std::min<size_t>(e[BOARD_SCAN_OFF_SSID_LEN], room);
        wlan_scan_entry& out = entries[n++];
        memset(&out, 0, sizeof out);
        if (ssid_len < SSID_FIELD) {
            memcpy(out.ssid, e + BOARD_SCAN_OFF_SSID, ssid_len);
        } else {
            // Too long for the field: 29 characters and "...", NUL-ended.
            memcpy(out.ssid, e + BOARD_SCAN_OFF_SSID, SSID_FIELD - 4);
            memcpy(out.ssid + SSID_FIELD - 4, "...", 3);
        }
        memcpy(out.bssid, e + BOARD_SCAN_OFF_BSSID, 6);
        out.key_type = e[BOARD_SCAN_OFF_SECURITY];
        out.rssi = e[BOARD_SCAN_OFF_RSSI];
        if (entry_len >= len - pos) break;
        pos += entry_len;
    }
    std::stable_sort(entries, entries + n, [](const wlan_scan_entry& a, const wlan_scan_entry& b) {
        return strcasecmp(a.ssid, b.ssid) < 0;
    });
    return n;
}

void wlan_scan_ap(wlan_scan_entry* entries, int* count) {
    if (!entries || !count) return;
    int capacity = *count;
    memset(entries, 0, 4);
    std::lock_guard<std::mutex> hold(g_scan_lock);
    osal_system("ifconfig %s up", "ath3");
    osal_system("iwlist %s scanning", "ath3");
    if (g_scan_fd < 0) g_scan_fd = board_wifi_socket();
    uint16_t answered = 0;
    if (g_scan_fd < 0 || board_wifi_request(g_scan_fd, "ath3", BOARD_WIFI_SCAN_REQUEST, g_scan_buffer,
                                            (uint16_t)WLAN_SCAN_BUFFER, &answered) < 0) {
        printf("unable to get station information\n");
        *count = 0;
    } else if (answered < BOARD_SCAN_OFF_SSID) {
        printf("wlan_scan_ap: too short size\n");
        *count = 0;
    } else {
        *count = wlan_parse_scan(g_scan_buffer, std::min<size_t>(answered, sizeof g_scan_buffer), entries, capacity);
    }
    fflush(stdout);
    if (wlan_ap_bounce_take()) {
        osal_system("ifconfig %s down", "ath3");
        osal_system("ifconfig %s up", "ath3");
    }
}
