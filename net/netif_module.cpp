// Runtime module "netif": life-cycle hooks, the data set, the periodic cloud
// watch on the health monitor's ticker, the "wireless" diagnose provider and
// the operations other modules call.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/bus.h"
#include "app/osal.h"
#include "device/dset.h"
#include "device/outlets.h"
#include "local/json.h"
#include "maint/monitor.h"
#include "net/netif.h"

namespace {

// Connects the "netif" runtime module to the rest of the firmware. The hooks table at the end
// hands the life-cycle calls to the module: init subscribes to button events and joins the
// diagnose list, start launches the state machine and puts watch_tick on the health monitor's
// periodic ticker, and the data-set hooks pass straight through to the settings code. On each
// tick, watch_tick feeds the link and cloud state into netif_watch_step, which keeps its counters
// in g_watch and decides when a reconnect is forced.
const int WATCH_OFFLINE_LIMIT_S = 600;

BusSubscriber g_button_subscriber;
// Registered only in netif_start, after its callback has been filled in.
MonitorEntry g_watch_entry = {"netif", -1, nullptr, nullptr};
NetifWatch g_watch;

// A button held 5-10 s and released: back to onboarding.
void on_button(const BusEvent* ev) {
    // A long release posts netif_post_reset(0, 0); netif_after_reset posts the same request with
    // (1, 1).
    if (ev && ev->id == EV_BUTTON && ev->param == BUTTON_EV_RELEASED_LONG) netif_post_reset(0, 0);
}

void watch_tick(void*, MonitorEntry*) {
    // cloud_is_online is only called when it is linked in; without it, or with any result other
    // than 1, the cloud counts as offline.
    bool online = cloud_is_online && cloud_is_online() == 1;
    // Never wait on the manager's queue here: the monitor's ticker must run on.
    if (netif_watch_step(&g_watch, netif_state() == NETIF_CONNECTED, online, osal_time_sec()))
        netif_post_nowait(NETIF_EV_RECONNECT);
}

void netif_init() {
    bus_subscriber_init(&g_button_subscriber, on_button);
    bus_subscribe(&g_button_subscriber, EV_BUTTON);
    bus_register(&g_button_subscriber);
    // The diagnose list belongs to the debug methods; "wireless" joins it
    // when they are linked in.
    if (diagnose_register) diagnose_register(netif_diagnose_wireless);
}

void netif_start() {
    netif_fsm_start();
    // The callback is set before registering, so the monitor never holds the entry with a null
    // callback.
    g_watch_entry.callback = watch_tick;
    monitor_register_periodic(&g_watch_entry);
}

void netif_set_defaults(int keep_running) { netif_settings_clear(netif_settings(), keep_running); }

void netif_load(const char* text) { netif_settings_load(netif_settings(), text); }

void* netif_save(int32_t* length) {
    char* text = netif_settings_print(netif_settings());
    // The length leaves out the terminator; when printing fails the result is null and the length
    // is 0.
    if (length) *length = text ? (int32_t)strlen(text) : 0;
    return text;
}

void netif_after_reset() { netif_post_reset(1, 1); }

void add_int(JsonValue* o, const char* name, int v) {
    JsonValue* j = json_create_int(v);
    if (j) json_object_add(o, name, j);
}

void add_str(JsonValue* o, const char* name, const char* v) {
    JsonValue* j = json_create_string(v);
    if (j) json_object_add(o, name, j);
}

}  // namespace

extern const RuntimeModuleHooks netif_module_hooks = {netif_init,  netif_start,          netif_set_defaults,
                                                      netif_load,  netif_save,           netif_after_reset};

// Returns true when a reconnect should be forced. Losing the link clears offline_s but keeps
// forced_count; only a cloud connection resets it. Each connected but offline tick adds
// MONITOR_TICK_SECONDS, and only once offline_s passes 600 can a reconnect be forced.
bool netif_watch_step(NetifWatch* w, bool connected, bool cloud_online, uint64_t now_s) {
    if (!connected || cloud_online) {
        w->offline_s = 0;
        if (cloud_online) w->forced_count = 0;
        return false;
    }
    w->offline_s += MONITOR_TICK_SECONDS;
    if (w->offline_s <= WATCH_OFFLINE_LIMIT_S) return false;
    // Spacing between forced reconnects: 600 s for the first four, an hour while forced_count is 4
    // to 10, then a day; after the fifth forced reconnect (forced_count 5), the next waits an
    // hour.
    uint64_t spacing = w->forced_count < 4 ? 600 : w->forced_count <= 10 ? 3600 : 86400;
    // A last_forced of 0 means none was forced yet. While the spacing holds, offline_s is not
    // cleared, so every later tick checks again.
    if (w->last_forced && now_s - w->last_forced < spacing) return false;
    w->forced_count++;
    w->offline_s = 0;
    w->last_forced = now_s;
    return true;
}

int netif_onboarding_flag() {
    DsetLock lock;
    return netif_settings()->obd_flag;
}

void netif_set_onboarding_flag(int value) {
    DsetLock lock;
    netif_settings()->obd_flag = value;
    // Saved after the field changes, while the lock is still held.
    dset_save(0);
}

// Values for the system information reply (device/sysinfo_sources.h).
int netif_rssi() { return wlan_sta_rssi(); }
// Any flag value other than 1 counts as not done.
int netif_onboarding_done() { return netif_onboarding_flag() == 1 ? 1 : 0; }

void netif_diagnose_wireless(JsonValue* result) {
    if (!result) return;
    JsonValue* w = json_create_object();
    if (!w) return;
    wlan_sta_profile saved;
    {
        DsetLock lock;
        // The profile is copied under the lock, so the JSON is built without holding it.
        saved = netif_settings()->saved;
    }
    saved.ssid[sizeof saved.ssid - 1] = '\0';
    int reconn, max_time, total;
    netif_disconnect_stats(&reconn, &max_time, &total);
    // Twelve hex digits and the terminator.
    char bssid[13];
    snprintf(bssid, sizeof bssid, "%02X%02X%02X%02X%02X%02X", saved.bssid[0], saved.bssid[1], saved.bssid[2],
             saved.bssid[3], saved.bssid[4], saved.bssid[5]);
    add_int(w, "rssi", wlan_sta_rssi());
    add_int(w, "channel", saved.channel);
    add_str(w, "ssid", saved.ssid);
    add_str(w, "bssid", bssid);
    add_int(w, "auth_type", saved.key_type);
    add_int(w, "cipherType", saved.cipher_type);
    add_int(w, "reconn_count", reconn);
    add_int(w, "max_reconn_time", max_time);
    add_int(w, "total_disconnect_time", total);
    json_object_add(result, "wireless", w);
}
