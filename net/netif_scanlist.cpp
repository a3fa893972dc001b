// The scan list of the soft AP: 64 entries, allocated when the soft AP
// starts and freed when it stops.  The manager's task fills and frees it, a
// request's task may rescan into it and reads it; one lock covers every
// access, and a rescan fills a private array first, so no reader ever sees
// freed or half-written entries.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "net/netif.h"

namespace {

std::mutex g_lock;
wlan_scan_entry* g_list = nullptr;
int g_count = 0;

// Scans into a private array, then copies it into the list if the list
// still exists.  -1 when there is no list (or no memory).
int rescan(bool create) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (!g_list && create) {
            g_list = static_cast<wlan_scan_entry*>(calloc(WLAN_SCAN_CAPACITY, sizeof(wlan_scan_entry)));
            if (!g_list) {
                printf("malloc scan results fail\n");
                fflush(stdout);
            }
            g_count = 0;
        }
        if (!g_list) return -1;
    }
    wlan_scan_entry* fresh = static_cast<wlan_scan_entry*>(calloc(WLAN_SCAN_CAPACITY, sizeof(wlan_scan_entry)));
    if (!fresh) return -1;
    int count = WLAN_SCAN_CAPACITY;
    wlan_scan_ap(fresh, &count);
    std::lock_guard<std::mutex> hold(g_lock);
    int rc = -1;
    if (g_list) {
        memcpy(g_list, fresh, sizeof(wlan_scan_entry) * WLAN_SCAN_CAPACITY);
        g_count = count;
        rc = count;
    }
    free(fresh);
    return rc;
}

}  // namespace

void netif_scanlist_open() { rescan(true); }

void netif_scanlist_close() {
    std::lock_guard<std::mutex> hold(g_lock);
    free(g_list);
    g_list = nullptr;
    g_count = 0;
}

int netif_scanlist_rescan() { return rescan(false); }

int netif_scanlist_each(void (*fn)(const wlan_scan_entry* e, void* user), void* user) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_list) return -1;
    for (int i = 0; i < g_count; i++) fn(&g_list[i], user);
    return g_count;
}
