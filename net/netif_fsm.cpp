// "tNetif": the connection state machine of the network manager.
//
//   INIT (0)        bridge set up; START picks CONNECTING (stored SSID) or SOFT_AP
//   SOFT_AP (1)     open soft AP, its DHCP server and the scan list; the app's
//                   CREDENTIALS leave it one second later (LEAVE_AP)
//   CONNECTING (2)  supplicant with the pending settings; 61 ticks to associate,
//                   then the stored settings again, or SOFT_AP without any
//   GETTING_IP (3)  DHCP (restarted every 20 s) or the static address; 61 ticks
//   CONNECTED (4)   watches link and address; RECONNECT starts over
// RESET (any state) clears the stored settings and goes to SOFT_AP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "app/bus.h"
#include "app/fsm.h"
#include "app/osal.h"
#include "board/board.h"
#include "board/board_net.h"
#include "device/dset.h"
#include "device/profile.h"
#include "net/netif.h"

namespace {

// Declared ahead so the STATES table can refer to the handlers defined below it.
void init_entry(void* user);
int init_handler(void* user, const void* msg, int len);
void ap_entry(void* user);
void ap_exit(void* user);
int ap_handler(void* user, const void* msg, int len);
void connecting_entry(void* user);
void connecting_exit(void* user);
int connecting_handler(void* user, const void* msg, int len);
void getting_ip_entry(void* user);
void getting_ip_exit(void* user);
int getting_ip_handler(void* user, const void* msg, int len);
void connected_entry(void* user);
void connected_exit(void* user);
int connected_handler(void* user, const void* msg, int len);

// One row per NetifState: the id, its entry and exit actions (INIT has no exit) and its message
// handler; netif_fsm_start hands all five rows to fsm_create.
const FsmState STATES[] = {
    {NETIF_INIT, init_entry, nullptr, init_handler},
    {NETIF_SOFT_AP, ap_entry, ap_exit, ap_handler},
    {NETIF_CONNECTING, connecting_entry, connecting_exit, connecting_handler},
    {NETIF_GETTING_IP, getting_ip_entry, getting_ip_exit, getting_ip_handler},
    {NETIF_CONNECTED, connected_entry, connected_exit, connected_handler},
};

const int TICK_MS = 1000;
// Counted down by TICK_MS per tick and tested for less than 0, so 60000 ms allows 61 ticks: after
// the 61st the counter is -1000.
const int CONNECT_MS = 60000;
const int ADDRESS_MS = 60000;
// GETTING_IP restarts the DHCP client when its counter reaches this, that is on every 20th tick
// with DHCP addressing.
const int DHCP_RESTART_MS = 20000;

// Event word followed by the CREDENTIALS profile or the RESET flag; the post functions copy it
// into a zeroed 128-byte buffer, so every message has the same length.
struct Message {
    int32_t type;
    union {
        wlan_sta_profile profile;
        int32_t flag;
    };
};
static_assert(sizeof(Message) <= NETIF_MESSAGE_SIZE, "netif messages are 128 bytes");

struct Context {
    Fsm fsm;
    wlan_ap_profile ap;
    wlan_sta_profile pending;
    bool save_pending;
    // Whether the station was started; exits stop it unless moving on to the next connection step,
    // and connecting_entry starts it only while this is false.
    bool sta_running;
    int connect_left_ms;
    int ip_left_ms;
    int dhcp_renew_ms;
    bool retrying;
    int reconn_count;
    // Set when leaving the soft AP or CONNECTED; connected_entry turns the time since then into
    // the gap added to the disconnect statistics.
    uint64_t disconnect_since;   // monotonic seconds
    int max_reconn_time;
    int total_disconnect_time;
    FsmTimeout tick;
    // Holds the timer's message; it lives in the context because the armed timeout keeps a pointer
    // to it until it fires.
    uint8_t tick_message[NETIF_MESSAGE_SIZE];
};

Context g_ctx;
NetifSettings g_settings;   // the data set; changed under the configuration lock

// Copies the event word without alignment assumptions; null or shorter than 4 bytes gives -1,
// which matches no event, so handlers return 0.
int32_t type_of(const void* msg, int len) {
    int32_t t = -1;
    if (msg && len >= 4) memcpy(&t, msg, 4);
    return t;
}

void notify(int code) {
    BusEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.id = EV_NETWORK;
    ev.param = code;
    bus_publish_sync(&ev);
}

// The one timer slot: delivers `type` after `ms`, replacing what was armed.
void arm(Context* c, int32_t type, int ms) {
    // Removing first keeps at most one pending timer, so a new arm drops an earlier TICK or
    // LEAVE_AP; the rest of the 128 bytes is zeroed.
    fsm_timeout_remove(&c->fsm, &c->tick);
    memset(c->tick_message, 0, sizeof c->tick_message);
    memcpy(c->tick_message, &type, 4);
    c->tick.remaining = ms;
    c->tick.message = c->tick_message;
    c->tick.length = NETIF_MESSAGE_SIZE;
    fsm_timeout_add(&c->fsm, &c->tick);
}

void cancel(Context* c) { fsm_timeout_remove(&c->fsm, &c->tick); }

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    memcpy(&v, bytes, 4);
    return v;
}

void show(const char* format, const char* value) {
    char text[96];
    snprintf(text, sizeof text, format, value);
    board_show_state("network", text);
}

// Copies under the lock and returns the copy, so the caller works without holding it.
wlan_sta_profile saved_copy() {
    DsetLock lock;
    return g_settings.saved;
}

// RESET: forget the stored network and offer the soft AP again.
bool common(Context* c, const void* msg, int len) {
    // Every handler calls this first, which makes RESET work in any state.
    if (type_of(msg, len) != NETIF_EV_RESET) return false;
    const Message* m = static_cast<const Message*>(msg);
    {
        DsetLock lock;
        // The onboarding flag survives the clear; everything else, including the pending
        // credentials, is dropped before the data set is saved, with save flag 1 only on the reset
        // path.
        int obd_flag = g_settings.obd_flag;
        netif_settings_clear(&g_settings, 0);
        g_settings.obd_flag = obd_flag;
        memset(&c->pending, 0, sizeof c->pending);
        c->save_pending = false;
        dset_save(m->flag == 1 ? 1 : 0);
    }
    if (c->fsm.current != NETIF_SOFT_AP) fsm_transition(&c->fsm, NETIF_SOFT_AP);
    else arm(c, NETIF_EV_TICK, TICK_MS);   // drops a LEAVE_AP of settings now gone
    return true;
}

// Fills info as a side effect; complete means address, netmask and gateway are all non-zero.
bool address_complete(wlan_ip_info* info) {
    wlan_get_ip_info(info);
    return info->addr && info->netmask && info->gateway;
}

// ---- INIT ----------------------------------------------------------------------

void init_entry(void* user) {
    Context* c = static_cast<Context*>(user);
    // Statistics and flags start from zero each time INIT is entered.
    c->reconn_count = c->max_reconn_time = c->total_disconnect_time = 0;
    c->save_pending = c->retrying = false;
    wlan_bridge_init();
}

int init_handler(void* user, const void* msg, int len) {
    Context* c = static_cast<Context*>(user);
    if (common(c, msg, len)) return 1;
    if (type_of(msg, len) != NETIF_EV_START) return 0;
    c->pending = saved_copy();
    // A stored SSID goes straight to joining; an empty one opens the soft AP.
    fsm_transition(&c->fsm, c->pending.ssid[0] ? NETIF_CONNECTING : NETIF_SOFT_AP);
    return 1;
}

// ---- SOFT_AP ------------------------------------------------------------------

void ap_entry(void* user) {
    Context* c = static_cast<Context*>(user);
    c->retrying = false;
    uint8_t mac[6];
    device_mac(mac);
    memset(&c->ap, 0, sizeof c->ap);
    // The SSID is the alias prefix plus the last two MAC bytes in hex: bytes 0xA1 and 0xB2 give
    // the prefix followed by _A1B2.
    snprintf(c->ap.ssid, sizeof c->ap.ssid, "%s_%02X%02X", profile_alias_prefix(), mac[4], mac[5]);
    c->ap.hw_mode = 0;
    c->ap.security = 0;
    snprintf(c->ap.country, sizeof c->ap.country, "%s", profile_region());
    wlan_ap_start(&c->ap);
    netif_scanlist_open();
    wlan_ip_info info = {ip(192, 168, 0, 1), 0, ip(255, 255, 255, 0)};
    wlan_set_bridge_addr(&info);
    wlan_dhcp_pool pool = {ip(192, 168, 0, 100), ip(192, 168, 0, 254), 7200};
    wlan_dhcpd_start(&pool);
    show("soft AP %s", c->ap.ssid);
    notify(NETIF_NOTE_AP_STARTED);
    // The one-second tick re-arms itself while in the soft AP; CREDENTIALS and RESET replace it
    // through arm.
    arm(c, NETIF_EV_TICK, TICK_MS);
}

void ap_exit(void* user) {
    Context* c = static_cast<Context*>(user);
    cancel(c);
    netif_scanlist_close();
    notify(NETIF_NOTE_AP_STOPPED);
    wlan_dhcpd_stop();
    wlan_ap_stop();
    // Leaving the soft AP starts the disconnect interval that connected_entry later measures.
    c->disconnect_since = osal_time_sec();
}

int ap_handler(void* user, const void* msg, int len) {
    Context* c = static_cast<Context*>(user);
    if (common(c, msg, len)) return 1;
    switch (type_of(msg, len)) {
    case NETIF_EV_CREDENTIALS:
        c->pending = static_cast<const Message*>(msg)->profile;
        // The profile came from a message, so both strings are cut to their fields; save_pending
        // defers storing until the network accepts them, and a second CREDENTIALS within the
        // second replaces them and restarts the delay.
        c->pending.ssid[sizeof c->pending.ssid - 1] = '\0';
        c->pending.password[sizeof c->pending.password - 1] = '\0';
        c->save_pending = true;
        // The reply to the app leaves before the soft AP goes down.
        arm(c, NETIF_EV_LEAVE_AP, TICK_MS);
        return 1;
    case NETIF_EV_LEAVE_AP:
        fsm_transition(&c->fsm, NETIF_CONNECTING);
        return 1;
    case NETIF_EV_TICK:
        arm(c, NETIF_EV_TICK, TICK_MS);
        return 1;
    default:
        return 0;
    }
}

// ---- CONNECTING ---------------------------------------------------------------

void connecting_entry(void* user) {
    Context* c = static_cast<Context*>(user);
    // From GETTING_IP or CONNECTED the station was stopped by their exit unless it moved forward,
    // so it is restarted here with the pending profile and the region's country code.
    if (!c->sta_running) {
        snprintf(c->pending.country, sizeof c->pending.country, "%s", profile_region());
        wlan_sta_start(&c->pending);
        c->sta_running = true;
    }
    show(c->retrying ? "joining %s again with the stored settings" : "joining %s", c->pending.ssid);
    notify(c->retrying ? NETIF_NOTE_RETRYING : NETIF_NOTE_CONNECTING);
    c->connect_left_ms = CONNECT_MS;
    arm(c, NETIF_EV_TICK, TICK_MS);
}

void connecting_exit(void* user) {
    Context* c = static_cast<Context*>(user);
    cancel(c);
    // The station stays up only for GETTING_IP; any other target, including a retry of CONNECTING,
    // stops it.
    if (fsm_target_state(&c->fsm) != NETIF_GETTING_IP) {
        wlan_sta_stop();
        c->sta_running = false;
    }
    // Cleared on every exit, so new credentials are stored only by the CONNECTING visit that
    // follows their arrival.
    c->save_pending = false;
}

int connecting_handler(void* user, const void* msg, int len) {
    Context* c = static_cast<Context*>(user);
    if (common(c, msg, len)) return 1;
    if (type_of(msg, len) != NETIF_EV_TICK) return 0;
    c->connect_left_ms -= TICK_MS;
    if (wlan_sta_link_up()) {
        printf("conn %s\n", c->pending.ssid);
        fflush(stdout);
        if (c->save_pending) {
            // Stored only now that the network has taken the settings.
            DsetLock lock;
            g_settings.saved = c->pending;
            dset_save(0);
        }
        fsm_transition(&c->fsm, NETIF_GETTING_IP);
    } else if (c->connect_left_ms < 0) {
        // On timeout the stored settings replace the pending ones, so credentials that never
        // linked are dropped; with nothing stored the soft AP opens again.
        c->pending = saved_copy();
        if (c->pending.ssid[0]) {
            c->retrying = true;
            fsm_transition(&c->fsm, NETIF_CONNECTING);
        } else {
            fsm_transition(&c->fsm, NETIF_SOFT_AP);
        }
    } else {
        arm(c, NETIF_EV_TICK, TICK_MS);
    }
    return 1;
}

// ---- GETTING_IP ---------------------------------------------------------------

// Static addressing: the stored address and mask go to the station's
// interface (where the address is checked), the default route through the
// stored gateway, the stored name server to the resolver's file.
void static_address() {
    NetifSettings s;
    {
        DsetLock lock;
        s = g_settings;
    }
    // The DHCP client is stopped so it cannot overwrite the static address.
    wlan_dhcpc_stop();
    // The netmask is set only when the address was accepted.
    if (board_if_set("ath0", BOARD_IF_ADDR, s.lan_ip) == 0) board_if_set("ath0", BOARD_IF_NETMASK, s.lan_mask);
    struct in_addr gw, dns;
    gw.s_addr = s.lan_gw;
    dns.s_addr = s.lan_dns;
    char gw_text[INET_ADDRSTRLEN], dns_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &gw, gw_text, sizeof gw_text);
    inet_ntop(AF_INET, &dns, dns_text, sizeof dns_text);
    // The old default route is always removed; a new one is added only for a non-zero gateway, and
    // resolv.conf is written only for a non-zero name server.
    osal_system("route del default");
    if (s.lan_gw) osal_system("route add default gw %s", gw_text);
    if (s.lan_dns) {
        char line[64];
        int n = snprintf(line, sizeof line, "nameserver %s\n", dns_text);
        wlan_write_file("/tmp/resolv.conf", line, n, false);
    }
}

void getting_ip_entry(void* user) {
    Context* c = static_cast<Context*>(user);
    wlan_ip_info none = {0, 0, 0};
    // Clears the bridge address, which the soft AP set to 192.168.0.1.
    wlan_set_bridge_addr(&none);
    int lan_type;
    {
        DsetLock lock;
        lan_type = g_settings.lan_type;
    }
    // Any lan_type other than 0 or 1 is only logged.
    if (lan_type == 0) wlan_dhcpc_start(profile_short_model());
    else if (lan_type == 1) static_address();
    else {
        printf("netif: error lan type %d\n", lan_type);
        fflush(stdout);
    }
    show("getting an address on %s", c->pending.ssid);
    c->ip_left_ms = ADDRESS_MS;
    c->dhcp_renew_ms = 0;
    arm(c, NETIF_EV_TICK, TICK_MS);
}

void getting_ip_exit(void* user) {
    Context* c = static_cast<Context*>(user);
    cancel(c);
    // Only the step to CONNECTED keeps the station running.
    if (fsm_target_state(&c->fsm) != NETIF_CONNECTED) {
        wlan_sta_stop();
        c->sta_running = false;
    }
}

int getting_ip_handler(void* user, const void* msg, int len) {
    Context* c = static_cast<Context*>(user);
    if (common(c, msg, len)) return 1;
    if (type_of(msg, len) != NETIF_EV_TICK) return 0;
    c->ip_left_ms -= TICK_MS;
    c->dhcp_renew_ms += TICK_MS;
    bool link = wlan_sta_link_up() != 0;
    wlan_ip_info info;
    // Link plus a complete address finishes; link without an address waits until ip_left_ms goes
    // negative; a lost link returns to CONNECTING at once, where the station is restarted.
    if (link && address_complete(&info)) {
        fsm_transition(&c->fsm, NETIF_CONNECTED);
    } else if (link && c->ip_left_ms >= 0) {
        // With ip_left_ms starting at 60000 the DHCP client is restarted after ticks 20, 40 and
        // 60; static addressing is not redone here.
        if (c->dhcp_renew_ms >= DHCP_RESTART_MS) {
            c->dhcp_renew_ms = 0;
            int lan_type;
            {
                DsetLock lock;
                lan_type = g_settings.lan_type;
            }
            if (lan_type == 0) wlan_dhcpc_start(profile_short_model());
        }
        arm(c, NETIF_EV_TICK, TICK_MS);
    } else {
        fsm_transition(&c->fsm, NETIF_CONNECTING);
    }
    return 1;
}

// ---- CONNECTED ----------------------------------------------------------------

void connected_entry(void* user) {
    Context* c = static_cast<Context*>(user);
    wlan_ip_info info;
    wlan_get_ip_info(&info);
    struct in_addr a;
    a.s_addr = info.addr;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    show("connected %s", text);
    notify(NETIF_NOTE_CONNECTED);
    c->retrying = false;
    arm(c, NETIF_EV_TICK, TICK_MS);
    uint64_t now = osal_time_sec();
    // Gap in whole seconds since disconnect_since, 0 if the clock has not passed it; a drop at 100
    // s and reconnection at 130 s adds 30 and raises the maximum to at least 30.
    int gap = now > c->disconnect_since ? (int)(now - c->disconnect_since) : 0;
    c->total_disconnect_time += gap;
    if (gap > c->max_reconn_time) c->max_reconn_time = gap;
    // The lock is held to the end of the function; the stored channel is zeroed in memory without
    // a save.
    DsetLock lock;
    g_settings.saved.channel = 0;
}

void connected_exit(void* user) {
    Context* c = static_cast<Context*>(user);
    board_show_state("network", "link lost");
    notify(NETIF_NOTE_LEFT_CONNECTED);
    // Only a fall back to GETTING_IP keeps the station; reconn_count counts every exit, including
    // RECONNECT and RESET.
    if (fsm_target_state(&c->fsm) != NETIF_GETTING_IP) {
        wlan_sta_stop();
        c->sta_running = false;
    }
    c->reconn_count++;
    c->disconnect_since = osal_time_sec();
    cancel(c);
}

int connected_handler(void* user, const void* msg, int len) {
    Context* c = static_cast<Context*>(user);
    if (common(c, msg, len)) return 1;
    switch (type_of(msg, len)) {
    case NETIF_EV_TICK: {
        bool link = wlan_sta_link_up() != 0;
        wlan_ip_info info;
        // Both link and address kept means stay; address lost means GETTING_IP with the station
        // up; link lost means CONNECTING.
        if (link && address_complete(&info)) arm(c, NETIF_EV_TICK, TICK_MS);
        else if (link) fsm_transition(&c->fsm, NETIF_GETTING_IP);
        else fsm_transition(&c->fsm, NETIF_CONNECTING);
        return 1;
    }
    case NETIF_EV_RECONNECT:
        // Forces a fresh join; the exit stops the station because the target is not GETTING_IP.
        fsm_transition(&c->fsm, NETIF_CONNECTING);
        return 1;
    default:
        return 0;
    }
}

}  // namespace

void netif_fsm_start() {
    // Five states and 128-byte messages; on failure nothing is posted and START never arrives.
    if (fsm_create(&g_ctx.fsm, "tNetif", NETIF_INIT, &g_ctx, STATES, 5, NETIF_MESSAGE_SIZE, 1) != 0) {
        printf("netif: create state machine failed\n");
        fflush(stdout);
        return;
    }
    // START makes INIT choose between the stored network and the soft AP.
    netif_post(NETIF_EV_START);
}

NetifSettings* netif_settings() { return &g_settings; }

int netif_state() { return fsm_current_state(&g_ctx.fsm); }

int netif_post(int event) {
    Message m;
    memset(&m, 0, sizeof m);
    m.type = event;
    uint8_t raw[NETIF_MESSAGE_SIZE] = {0};
    memcpy(raw, &m, sizeof m);
    // Waits for the post (wait 1); netif_post_reset lets its caller choose.
    return fsm_post(&g_ctx.fsm, raw, NETIF_MESSAGE_SIZE, 1);
}

int netif_post_credentials(const wlan_sta_profile* p) {
    Message m;
    memset(&m, 0, sizeof m);
    m.type = NETIF_EV_CREDENTIALS;
    m.profile = *p;
    uint8_t raw[NETIF_MESSAGE_SIZE] = {0};
    memcpy(raw, &m, sizeof m);
    return fsm_post(&g_ctx.fsm, raw, NETIF_MESSAGE_SIZE, 1);
}

int netif_post_reset(int flag, int wait) {
    Message m;
    memset(&m, 0, sizeof m);
    m.type = NETIF_EV_RESET;
    m.flag = flag;
    uint8_t raw[NETIF_MESSAGE_SIZE] = {0};
    memcpy(raw, &m, sizeof m);
    return fsm_post(&g_ctx.fsm, raw, NETIF_MESSAGE_SIZE, wait);
}

// Only the event word is set; the remaining bytes are zero.
int netif_post_nowait(int event) {
    uint8_t raw[NETIF_MESSAGE_SIZE] = {0};
    int32_t t = event;
    memcpy(raw, &t, 4);
    return fsm_post(&g_ctx.fsm, raw, NETIF_MESSAGE_SIZE, 0);
}

// Copies the counters kept by connected_entry and connected_exit.
void netif_disconnect_stats(int* reconn_count, int* max_reconn_time, int* total_disconnect_time) {
    *reconn_count = g_ctx.reconn_count;
    *max_reconn_time = g_ctx.max_reconn_time;
    *total_disconnect_time = g_ctx.total_disconnect_time;
}
