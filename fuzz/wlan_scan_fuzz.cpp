// libFuzzer entry point for the driver's scan answer and the /proc texts the
// Wi-Fi helpers read: parse arbitrary bytes as a scan answer (every SSID
// must come out NUL-terminated within its field, the count within the
// capacity) and as /proc/net/{wireless,dev,route} text.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "net/wlan.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "wlan_scan_fuzz: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > WLAN_SCAN_BUFFER) return 0;
    // The answer lives in its own allocation so that any read past it is seen.
    uint8_t* answer = static_cast<uint8_t*>(malloc(size ? size : 1));
    check(answer != nullptr, "malloc");
    if (size) memcpy(answer, data, size);
    int capacity = 1 + (int)(size % WLAN_SCAN_CAPACITY);
    wlan_scan_entry* entries = static_cast<wlan_scan_entry*>(malloc(sizeof(wlan_scan_entry) * (size_t)capacity));
    check(entries != nullptr, "malloc");
    int n = wlan_parse_scan(answer, size, entries, capacity);
    check(n >= 0 && n <= capacity, "count outside the capacity");
    for (int i = 0; i < n; i++) check(memchr(entries[i].ssid, '\0', sizeof entries[i].ssid) != nullptr, "SSID not ended");
    free(entries);
    free(answer);

    char* text = static_cast<char*>(malloc(size + 1));
    check(text != nullptr, "malloc");
    memcpy(text, data, size);
    text[size] = '\0';
    int rssi = wlan_parse_rssi(text);
    check(!(rssi >= -9 && rssi <= -1) && !(rssi >= -256 && rssi <= -221), "level not mapped to -10");
    uint64_t rx;
    wlan_parse_rx_bytes(text, "eth0", &rx);
    uint32_t gw;
    wlan_parse_default_gateway(text, &gw);
    free(text);
    return 0;
}
