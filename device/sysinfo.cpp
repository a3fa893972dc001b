// "system" "get_sysinfo": the device's identity and state gathered from
// every subsystem.  Values whose owner is not linked in are reported as
// neutral values (0, "", "new", next action type -1).
#include <stdio.h>
#include <string.h>

#include "device/profile.h"
#include "device/sysinfo_sources.h"
#include "local/dispatcher.h"
#include "local/errors.h"
#include "local/json.h"

// The exclusive-client lock belongs to the dispatcher; without it there is
// no tid to report.
extern char* client_lock_owner() __attribute__((weak));

namespace {

// Outlet ids are kOutletBase plus the slot index, so only 0x100 and 0x101 pass the range check.
static const int kOutletBase = 0x100;
static const int kSlots = 2;

// Adds a member, remembering whether memory ran out.
struct Builder {
    JsonValue* obj;
    // Once an add fails, ok stays false, but later members are still attempted.
    bool ok = true;
    void add(const char* name, JsonValue* v) {
        if (!v) {
            ok = false;
            return;
        }
        json_object_add(obj, name, v);
    }
    // A null text is reported as "".
    void str(const char* name, const char* text) { add(name, json_create_string(text ? text : "")); }
    void num(const char* name, int32_t v) { add(name, json_create_int(v)); }
};

// Values above INT32_MAX are reported as INT32_MAX instead of turning negative.
int32_t clamp_u32(uint32_t v) { return v > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)v; }

// True only for the exact string "tcp"; an absent or non-string protocol gives false.
bool over_tcp(JsonValue* ctx) {
    const char* p = json_string_value(json_object_get(ctx, "protocol"));
    return p && strcmp(p, "tcp") == 0;
}

// Returns the entry even when a member failed, setting *ok to false; it returns null only when the
// entry object itself cannot be made. Over TCP the id comes from make_child_id; otherwise it is
// the two-digit index, so outlet 0x101 gives "01".
JsonValue* child_entry(int outlet_id, bool tcp, bool* ok) {
    JsonValue* c = json_create_object();
    if (!c) {
        *ok = false;
        return nullptr;
    }
    Builder b{c};
    int index = outlet_id - kOutletBase;
    char id[48];
    if (tcp)
        make_child_id(id, index);
    else
        snprintf(id, sizeof id, "%02d", index);
    b.str("id", id);
    int state = trait_outlet_state ? trait_outlet_state(outlet_id) : 0;
    // Only state 1 reports as on; 0 and -1 both report 0.
    b.num("state", state == 1 ? 1 : 0);
    char alias[64] = {0};
    // The alias is empty when its owner is absent or fails. The last byte is forced to a
    // terminator in case the text filled the buffer.
    if (!trait_outlet_alias || trait_outlet_alias(outlet_id, alias, sizeof alias) != 0) alias[0] = '\0';
    alias[sizeof alias - 1] = '\0';
    b.str("alias", alias);
    b.num("on_time", usage_on_time ? clamp_u32(usage_on_time(outlet_id)) : 0);

    JsonValue* next = json_create_object();
    if (next) {
        Builder nb{next};
        int type = -1, action = 0;
        uint32_t schd_sec = 0;
        // A type of -1, also used when the owner is absent or fails, means no next action, and
        // schd_sec and action are left out.
        if (!rule_next_action || rule_next_action(outlet_id, &type, &schd_sec, &action) < 0) type = -1;
        nb.num("type", type);
        if (type != -1) {
            nb.num("schd_sec", clamp_u32(schd_sec));
            nb.num("action", action);
        }
        // A failure inside next_action marks the whole entry as failed.
        if (!nb.ok) b.ok = false;
    }
    b.add("next_action", next);
    if (!b.ok) *ok = false;
    return c;
}

}  // namespace

// A failed member makes the call return ERR_NO_MEMORY, but the members already added stay in
// result.
int sysinfo_get(JsonValue* /*params*/, JsonValue* ctx, JsonValue* result) {
    if (!result) return ERR_NO_MEMORY;
    Builder b{result};
    b.str("sw_ver", fw_version());
    b.str("hw_ver", profile_hw_ver());
    b.str("model", profile_model());
    char id[41] = {0};
    device_id(id, 40);
    b.str("deviceId", id);
    b.str("oemId", profile_oem_id());
    b.str("hwId", profile_hw_id());
    b.num("rssi", netif_rssi ? netif_rssi() : 0);

    int32_t lon = 0, lat = 0;
    if (!trait_device_location || trait_device_location(&lon, &lat) != 0) lon = lat = 0;
    b.num("longitude_i", lon);
    b.num("latitude_i", lat);
    char alias[64] = {0};
    if (!trait_device_alias || trait_device_alias(alias, sizeof alias) != 0) alias[0] = '\0';
    alias[sizeof alias - 1] = '\0';
    b.str("alias", alias);
    const int onboarded = netif_onboarding_done ? netif_onboarding_done() : 0;
    b.str("status", onboarded == 1 ? "configured" : "new");
    b.str("mic_type", profile_device_type());
    b.str("feature", "TIM");
    uint8_t mac[6] = {0};
    device_mac(mac);
    char mac_text[18];
    mac_colon(mac, mac_text);
    b.str("mac", mac_text);
    b.num("updating", fw_download_status && fw_download_status() == 1 ? 1 : 0);
    b.num("led_off", trait_led_off ? (trait_led_off() ? 1 : 0) : 0);

    bool tcp = over_tcp(ctx);
    JsonValue* children = json_create_array();
    if (children) {
        for (int slot = 0; slot < kSlots; slot++) {
            // Without the slot owner, slot i shows outlet kOutletBase + i. Out-of-range ids, such
            // as -1 for none, are skipped, so children can hold fewer entries than child_num.
            int outlet = trait_slot_outlet ? trait_slot_outlet(slot) : kOutletBase + slot;
            if (outlet < kOutletBase || outlet >= kOutletBase + kSlots) continue;
            JsonValue* c = child_entry(outlet, tcp, &b.ok);
            if (c) json_array_append(children, c);
        }
    }
    b.add("children", children);
    b.num("child_num", kSlots);
    b.num("ntc_state", ntc_state ? ntc_state() : 0);
    // tid is present only with the profile flag set. It is "" when the lock owner is unavailable
    // or returns null.
    if (profile_tid_flag()) {
        const char* owner = client_lock_owner ? client_lock_owner() : nullptr;
        b.str("tid", owner ? owner : "");
    }
    return b.ok ? 0 : ERR_NO_MEMORY;
}
