// The "netif" data set: station settings, static addressing, onboarding
// source and flag, as JSON text in the configuration image.
//
// Addresses are stored as the board's 32-bit value of the address (the
// network-order bytes read big-endian) and written unsigned; signed values
// from older images are read as the same 32 bits.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "local/json.h"
#include "net/netif.h"

namespace {

// Reads and writes the "netif" data set as JSON text. Loading clears the settings first, then
// takes each member only when it has the expected type and range; anything else keeps the cleared
// value. Printing builds the same members from a copy of the profile and returns null if any value
// cannot be created. Addresses are stored with htonl and printed as their unsigned value after
// ntohl, so a signed value from an older image loads to the same bits.
bool int_member(const JsonValue* root, const char* name, int64_t lo, int64_t hi, int64_t* out) {
    const JsonValue* v = json_object_get(root, name);
    int64_t value;
    if (json_is_int(v)) value = v->value.i;
    else if (json_type(v) == JSON_UINT64) value = (int64_t)(json_uint64_value(v) & 0x7FFFFFFFFFFFFFFFull);
    else return false;
    // When the member is missing, has another type or is out of range, the caller's field stays as
    // it is.
    if (value < lo || value > hi) return false;
    *out = value;
    return true;
}

void string_member(const JsonValue* root, const char* name, char* out, size_t cap) {
    const char* s = json_string_value(json_object_get(root, name));
    if (!s) return;
    // A missing or non-string member leaves the field unchanged.
    snprintf(out, cap, "%s", s);   // cut to the field
}

void address_member(const JsonValue* root, const char* name, uint32_t* out) {
    int64_t v;
    // The range takes signed and unsigned forms of the same 32 bits: -1062731775 and 3232235521
    // both become 0xC0A80001, which is 192.168.0.1.
    if (int_member(root, name, INT32_MIN, UINT32_MAX, &v)) *out = htonl((uint32_t)v);
}

bool parse_bssid(const char* text, uint8_t out[6]) {
    unsigned v[6];
    int used = 0;
    // %n records how many characters were consumed; it does not count toward the 6 that sscanf
    // returns.
    if (!text || sscanf(text, "%x:%x:%x:%x:%x:%x%n", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &used) != 6)
        return false;
    // Trailing text after the sixth part rejects the whole value.
    if (text[used] != '\0') return false;
    // Each part must fit in a byte, so "100:0:0:0:0:0" is rejected.
    for (unsigned x : v)
        if (x > 0xFF) return false;
    for (int i = 0; i < 6; i++) out[i] = (uint8_t)v[i];
    return true;
}

bool add(JsonValue* root, const char* name, JsonValue* v) {
    // A null value from a failed create returns false, which stops the && chain in
    // netif_settings_print.
    if (!v) return false;
    json_object_add(root, name, v);
    return true;
}

}  // namespace

void netif_settings_clear(NetifSettings* s, int keep_running) {
    // When keep_running is non-zero, the station profile and LAN addressing survive and only the
    // onboarding source and flag are cleared.
    if (!keep_running) {
        memset(&s->saved, 0, sizeof s->saved);
        s->lan_type = 0;
        s->lan_ip = s->lan_gw = s->lan_mask = s->lan_dns = 0;
    }
    s->obd_src = 0;
    s->obd_flag = 0;
}

void netif_settings_load(NetifSettings* s, const char* text) {
    netif_settings_clear(s, 0);
    JsonValue* root = text ? json_parse(text) : nullptr;
    if (!json_is_object(root)) {
        json_delete(root);
        return;
    }
    string_member(root, "ssid", s->saved.ssid, sizeof s->saved.ssid);
    string_member(root, "password", s->saved.password, sizeof s->saved.password);
    int64_t v;
    if (int_member(root, "authType", 0, 255, &v)) s->saved.key_type = (uint8_t)v;
    if (int_member(root, "cipherType", 0, 255, &v)) s->saved.cipher_type = (uint8_t)v;
    if (int_member(root, "key_index", 0, 255, &v)) s->saved.key_index = (uint8_t)v;
    if (int_member(root, "wep_mode", INT32_MIN, UINT32_MAX, &v)) s->saved.wep_mode = (uint32_t)v;
    if (int_member(root, "chan", 0, 255, &v)) s->saved.channel = (uint8_t)v;
    uint8_t bssid[6];
    // The BSSID is replaced only when the whole text parses; otherwise it stays zero from the
    // clear.
    if (parse_bssid(json_string_value(json_object_get(root, "bssid")), bssid)) memcpy(s->saved.bssid, bssid, 6);
    if (int_member(root, "lan_type", INT32_MIN, INT32_MAX, &v)) s->lan_type = (int32_t)v;
    address_member(root, "lan_ip", &s->lan_ip);
    address_member(root, "lan_gw", &s->lan_gw);
    address_member(root, "lan_mask", &s->lan_mask);
    address_member(root, "lan_dns", &s->lan_dns);
    if (int_member(root, "obd_src", INT32_MIN, INT32_MAX, &v)) s->obd_src = (int32_t)v;
    if (int_member(root, "obd_flag", INT32_MIN, INT32_MAX, &v)) s->obd_flag = (int32_t)v;
    json_delete(root);
}

char* netif_settings_print(const NetifSettings* s) {
    JsonValue* root = json_create_object();
    if (!root) return nullptr;
    // A copy, so the terminators can be forced without touching the caller's settings.
    wlan_sta_profile p = s->saved;
    p.ssid[sizeof p.ssid - 1] = '\0';
    p.password[sizeof p.password - 1] = '\0';
    char bssid[18];
    // Parts are unpadded, so 0a prints as "a"; parse_bssid reads that back. 17 characters at most,
    // plus the terminator.
    snprintf(bssid, sizeof bssid, "%x:%x:%x:%x:%x:%x", p.bssid[0], p.bssid[1], p.bssid[2], p.bssid[3],
             p.bssid[4], p.bssid[5]);
    bool ok = add(root, "ssid", json_create_string(p.ssid)) &&
              add(root, "password", json_create_string(p.password)) &&
              add(root, "authType", json_create_int(p.key_type)) &&
              add(root, "cipherType", json_create_int(p.cipher_type)) &&
              add(root, "key_index", json_create_int(p.key_index)) &&
              add(root, "wep_mode", json_create_uint64(0, p.wep_mode)) &&
              add(root, "chan", json_create_int(p.channel)) && add(root, "bssid", json_create_string(bssid)) &&
              add(root, "lan_type", json_create_int(s->lan_type)) &&
              add(root, "lan_ip", json_create_uint64(0, ntohl(s->lan_ip))) &&
              add(root, "lan_gw", json_create_uint64(0, ntohl(s->lan_gw))) &&
              add(root, "lan_mask", json_create_uint64(0, ntohl(s->lan_mask))) &&
              add(root, "lan_dns", json_create_uint64(0, ntohl(s->lan_dns))) &&
              add(root, "obd_src", json_create_int(s->obd_src)) && add(root, "obd_flag", json_create_int(s->obd_flag));
    char* text = ok ? json_print(root) : nullptr;
    json_delete(root);
    return text;
}

const char* netif_obd_src_name(int32_t src) {
    static const char* const names[] = {"corvane", "amazon", "google", "apple"};
    // Any source outside 0-3 gives "unknown".
    return src >= 0 && src < 4 ? names[src] : "unknown";
}
