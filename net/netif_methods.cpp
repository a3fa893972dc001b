// Request module "netif": get_scaninfo, set_stainfo, get_stainfo and
// notify_event.  Handlers run on the request's task: they post events to
// "tNetif", read the stored settings under the configuration lock, or
// rescan into the scan list through its lock.
#include <stdio.h>
#include <string.h>

#include "app/bus.h"
#include "device/dset.h"
#include "local/errors.h"
#include "local/json.h"
#include "net/netif.h"

namespace {

// False when the member is missing or not an integer, leaving out untouched, so the caller's
// default stands.
bool int_member(JsonValue* params, const char* name, int* out) {
    JsonValue* v = json_object_get(params, name);
    if (!json_is_int(v)) return false;
    *out = v->value.i;
    return true;
}

struct ListBuild {
    JsonValue* array;
    bool ok;
};

// Called under the scan list's lock for each entry; on an allocation failure it frees what it made
// and marks the build failed, while later entries are still appended.
void add_entry(const wlan_scan_entry* e, void* user) {
    ListBuild* b = static_cast<ListBuild*>(user);
    JsonValue* o = json_create_object();
    JsonValue* ssid = json_create_string(e->ssid);
    JsonValue* type = json_create_int(e->key_type);
    if (!o || !ssid || !type) {
        json_delete(o);
        json_delete(ssid);
        json_delete(type);
        b->ok = false;
        return;
    }
    json_object_add(o, "ssid", ssid);
    json_object_add(o, "key_type", type);
    json_array_append(b->array, o);
}

struct CipherFind {
    const char* ssid;
    int cipher;
};

void find_cipher(const wlan_scan_entry* e, void* user) {
    CipherFind* f = static_cast<CipherFind*>(user);
    // The first entry with a matching SSID wins; later duplicates are ignored.
    if (f->cipher < 0 && !strcmp(e->ssid, f->ssid)) f->cipher = e->cipher_type;
}

int get_scaninfo(JsonValue* params, JsonValue*, JsonValue* result) {
    int refresh = 0;
    // Any non-zero refresh rescans first; outside the soft AP there is no list, so the rescan's -1
    // is ignored and the answer is an empty ap_list.
    if (int_member(params, "refresh", &refresh) && refresh != 0) netif_scanlist_rescan();
    ListBuild b = {json_create_array(), true};
    if (!b.array) return ERR_NO_MEMORY;
    netif_scanlist_each(add_entry, &b);
    // One failed entry discards the whole array.
    if (!b.ok) {
        json_delete(b.array);
        return ERR_NO_MEMORY;
    }
    json_object_add(result, "ap_list", b.array);
    return 0;
}

int set_stainfo(JsonValue* params, JsonValue*, JsonValue*) {
    const char* ssid = json_string_value(json_object_get(params, "ssid"));
    int key_type;
    // key_type must fit the profile's byte field.
    if (!ssid || !int_member(params, "key_type", &key_type) || key_type < 0 || key_type > 255)
        return ERR_INVALID_ARGUMENT;
    const char* password = json_string_value(json_object_get(params, "password"));
    // Only open networks may omit the password.
    if (key_type != WLAN_KEY_OPEN && !password) return ERR_INVALID_ARGUMENT;

    wlan_sta_profile p;
    memset(&p, 0, sizeof p);
    // SSID and password are cut to their fields.
    snprintf(p.ssid, sizeof p.ssid, "%s", ssid);
    snprintf(p.password, sizeof p.password, "%s", password ? password : "");
    p.key_type = (uint8_t)key_type;
    int v;
    if (int_member(params, "cipher_type", &v)) {
        p.cipher_type = (uint8_t)v;
    } else {
        // The scan does not learn the cipher; an entry's value is 0.
        CipherFind f = {p.ssid, -1};
        netif_scanlist_each(find_cipher, &f);
        // No matching entry, or a scan value of 0, leaves cipher_type 0.
        p.cipher_type = f.cipher > 0 ? (uint8_t)f.cipher : 0;
    }
    // Defaults are key index 1 and WEP mode 2 when the members are absent.
    p.key_index = int_member(params, "key_index", &v) ? (uint8_t)v : 1;
    p.wep_mode = int_member(params, "wep_mode", &v) ? (uint32_t)v : 2;
    // Only the soft AP state acts on CREDENTIALS, leaving it one second later to join with them.
    netif_post_credentials(&p);
    return 0;
}

int get_stainfo(JsonValue*, JsonValue*, JsonValue* result) {
    wlan_sta_profile saved;
    {
        DsetLock lock;
        saved = netif_settings()->saved;
    }
    // Terminated in case the stored SSID fills its field.
    saved.ssid[sizeof saved.ssid - 1] = '\0';
    JsonValue* ssid = json_create_string(saved.ssid);
    JsonValue* key = json_create_int(saved.key_type);
    JsonValue* rssi = json_create_int(wlan_sta_rssi());
    if (!ssid || !key || !rssi) {
        json_delete(ssid);
        json_delete(key);
        json_delete(rssi);
        return ERR_NO_MEMORY;
    }
    json_object_add(result, "ssid", ssid);
    json_object_add(result, "key_type", key);
    json_object_add(result, "rssi", rssi);
    return 0;
}

int notify_event(JsonValue* params, JsonValue*, JsonValue*) {
    const char* event = json_string_value(json_object_get(params, "event"));
    if (!event) return ERR_INVALID_ARGUMENT;
    // App connection notes are accepted only while the soft AP is up.
    if (netif_state() != NETIF_SOFT_AP) return ERR_UNKNOWN;
    int code;
    // A bound longer than both names makes each test an exact match, so the order of the two tests
    // does not matter.
    if (!strncmp(event, "LUMO_DISCONNECT", 20)) code = NETIF_NOTE_APP_DISCONNECT;
    else if (!strncmp(event, "LUMO_CONNECT", 20)) code = NETIF_NOTE_APP_CONNECT;
    else return ERR_INVALID_ARGUMENT;
    BusEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.id = EV_NETWORK;
    ev.param = code;
    bus_publish_sync(&ev);
    return 0;
}

}  // namespace

// Ends with an empty name and a null handler.
extern const MethodEntry netif_methods[] = {
    {"get_scaninfo", get_scaninfo},
    {"set_stainfo", set_stainfo},
    {"get_stainfo", get_stainfo},
    {"notify_event", notify_event},
    {"", nullptr},
};
