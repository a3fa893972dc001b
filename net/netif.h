// Network interface manager: the stored station settings, the five-state
// connection machine on "tNetif", the soft AP for onboarding, the scan list,
// the periodic cloud watch and the request module "netif".
#pragma once
#include <stdint.h>

#include "app/registry.h"
#include "net/wlan.h"

struct JsonValue;

enum NetifState {
    NETIF_INIT = 0,
    NETIF_SOFT_AP = 1,
    NETIF_CONNECTING = 2,
    NETIF_GETTING_IP = 3,
    NETIF_CONNECTED = 4,
};

// Events of the machine (first word of its 128-byte messages).
enum NetifEvent {
    NETIF_EV_START = 0,
    NETIF_EV_RECONNECT = 1,     // the periodic cloud watch; the HTTP client
    NETIF_EV_CREDENTIALS = 2,   // payload: wlan_sta_profile
    NETIF_EV_LEAVE_AP = 3,
    NETIF_EV_RESET = 4,         // payload: 32-bit flag (1: reset path)
    NETIF_EV_TICK = 5,
};

// Parameters of the network-state event (bus event 1).
enum NetifNote {
    NETIF_NOTE_CONNECTED = 0,
    NETIF_NOTE_LEFT_CONNECTED = 1,
    NETIF_NOTE_AP_STARTED = 2,
    NETIF_NOTE_AP_STOPPED = 3,
    NETIF_NOTE_APP_CONNECT = 4,
    NETIF_NOTE_APP_DISCONNECT = 5,
    NETIF_NOTE_CONNECTING = 6,
    NETIF_NOTE_RETRYING = 7,
};

static const int NETIF_MESSAGE_SIZE = 128;

// Operations for other modules.
int netif_state();
int netif_onboarding_flag();
void netif_set_onboarding_flag(int value);
int netif_post(int event);   // blocking post; 0 or -1

// Hooks into subsystems that may be absent (each is defined by its owner):
// the cloud connection tells whether its session is up (1) or not (0); the
// diagnose list (debug methods) takes providers that each add their own
// object to the diagnose result.  Without the cloud the watch counts the
// cloud as offline; without the diagnose list "wireless" is not registered.
int cloud_is_online() PLUGD_WEAK;
typedef void (*DiagnoseProvider)(JsonValue* result);
int diagnose_register(DiagnoseProvider provider) PLUGD_WEAK;
// The "wireless" diagnose provider.
void netif_diagnose_wireless(JsonValue* result);

// ---- stored settings (netif_settings.cpp) -----------------------------------
struct NetifSettings {
    wlan_sta_profile saved;
    int32_t lan_type;   // 0 DHCP, 1 static address
    uint32_t lan_ip, lan_gw, lan_mask, lan_dns;   // network order
    int32_t obd_src;
    int32_t obd_flag;
};
void netif_settings_clear(NetifSettings* s, int keep_running);
// Reads the data set's JSON text; members of a wrong type or range are left
// cleared, over-long strings are cut.
void netif_settings_load(NetifSettings* s, const char* text);
// The data set's JSON text (malloc'd), or null.
char* netif_settings_print(const NetifSettings* s);
const char* netif_obd_src_name(int32_t src);

// ---- periodic cloud watch (netif_module.cpp) --------------------------------
struct NetifWatch {
    int offline_s = 0;
    int forced_count = 0;
    uint64_t last_forced = 0;   // monotonic seconds
};
// One 2-second step.  True when RECONNECT is to be posted.
bool netif_watch_step(NetifWatch* w, bool connected, bool cloud_online, uint64_t now_s);

// ---- inside the module ------------------------------------------------------
// The state machine (netif_fsm.cpp).
void netif_fsm_start();
NetifSettings* netif_settings();          // guarded by the configuration lock
void netif_disconnect_stats(int* reconn_count, int* max_reconn_time, int* total_disconnect_time);
// The scan list (netif_scanlist.cpp): allocated on entering the soft AP,
// freed on leaving it; every access holds its lock.
void netif_scanlist_open();
void netif_scanlist_close();
int netif_scanlist_rescan();   // -1 when there is no list
// Calls fn for each entry under the lock; -1 when there is no list.
int netif_scanlist_each(void (*fn)(const wlan_scan_entry* e, void* user), void* user);
int netif_post_credentials(const wlan_sta_profile* p);
int netif_post_reset(int flag, int wait);
int netif_post_nowait(int event);
