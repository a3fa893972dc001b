// Request module "ZirevEvad_debug": factory and debug overrides of the device
// profile (device id, MAC, model, profile members), the exclusive-client lock
// time-out and the IoT API base URL.  The identity overrides are taken only
// from a device whose wired port has received data, i.e. one on the factory
// bench, never from a plug in a home.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "app/registry.h"
#include "board/board.h"
#include "cloud/iot_override.h"
#include "device/profile.h"
#include "local/dispatcher.h"
#include "local/errors.h"
#include "local/json.h"
#include "maint/debug.h"

namespace {

// Matched against the text before the colon of each /proc/net/dev line.
const char* const WIRED_PORT = "eth0";

// A non-object params yields null for every member, so every handler below treats a missing or
// wrongly shaped params like a missing member.
const JsonValue* member(const JsonValue* params, const char* name) {
    return json_is_object(params) ? json_object_get(params, name) : nullptr;
}

const char* string_member(const JsonValue* params, const char* name) {
    return json_string_value(member(params, name));
}

// A profile write that did not reach flash is reported, not hidden.
int saved(int rc) { return rc == 0 ? 0 : ERR_UNKNOWN; }

// Accepted only while the wired port shows received bytes; an empty id is handed on as null rather
// than as an empty string.
int m_set_device_id(JsonValue* params, JsonValue*, JsonValue*) {
    if (!wired_port_has_traffic()) return ERR_INVALID_ARGUMENT;
    const char* id = string_member(params, "deviceId");
    if (!id) return ERR_INVALID_ARGUMENT;
    return saved(set_profile_device_id(id[0] ? id : nullptr));
}

// A text that parse_colon_mac rejects is handed on as a null MAC instead of failing the request.
int m_set_device_mac(JsonValue* params, JsonValue*, JsonValue*) {
    if (!wired_port_has_traffic()) return ERR_INVALID_ARGUMENT;
    const char* text = string_member(params, "mac");
    if (!text) return ERR_INVALID_ARGUMENT;
    uint8_t mac[6];
    return saved(set_profile_mac(parse_colon_mac(text, mac) == 0 ? mac : nullptr));
}

// The first pass checks every element, so a bad element leaves the profile untouched; a failure in
// the second pass returns ERR_NO_MEMORY with earlier members set but not saved. An empty array
// saves nothing and returns 0.
int m_set_model_conf(JsonValue* params, JsonValue*, JsonValue*) {
    const JsonValue* list = member(params, "params");
    if (!json_is_array(list)) return ERR_INVALID_ARGUMENT;
    int n = json_array_size(list);
    // Every element is checked before the profile is touched.
    for (int i = 0; i < n; i++) {
        const JsonValue* e = json_array_get(list, i);
        if (!json_is_object(e) || !string_member(e, "key")) return ERR_INVALID_ARGUMENT;
    }
    for (int i = 0; i < n; i++) {
        const JsonValue* e = json_array_get(list, i);
        if (profile_set_member(string_member(e, "key"), member(e, "value")) < 0) return ERR_NO_MEMORY;
    }
    return n > 0 ? saved(save_profile()) : 0;
}

int m_set_tid_timeout(JsonValue* params, JsonValue*, JsonValue*) {
    const JsonValue* t = member(params, "timeout");
    if (!json_is_int(t)) return ERR_INVALID_ARGUMENT;
    // The integer is passed on without a range check here.
    set_client_lock_timeout(t->value.i);
    return 0;
}

int m_set_lumo_cloud_url(JsonValue* params, JsonValue*, JsonValue*) {
    const char* url = string_member(params, "url");
    if (!url) return ERR_INVALID_ARGUMENT;
    // Any rejection of the URL is reported as ERR_INVALID_ARGUMENT.
    return iot_set_override_url(url) == 0 ? 0 : ERR_INVALID_ARGUMENT;
}

int m_set_model_name(JsonValue* params, JsonValue*, JsonValue*) {
    const char* name = string_member(params, "name");
    if (!name) return ERR_INVALID_ARGUMENT;
    return saved(set_profile_model(name));
}

}  // namespace

int parse_colon_mac(const char* text, uint8_t out[6]) {
    if (!text) return -1;
    unsigned v[6];
    char tail = 0;
    // The trailing %c makes any character after the sixth field count as a seventh conversion, so
    // "aa:bb:cc:dd:ee:ff" gives 6 and is taken while "aa:bb:cc:dd:ee:ff " gives 7 and is refused.
    if (sscanf(text, "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) return -1;
    for (int i = 0; i < 6; i++) {
        // %x reads any size, so a field such as "100" (256) is refused here.
        if (v[i] > 0xFF) return -1;
        out[i] = (uint8_t)v[i];
    }
    return 0;
}

int wired_port_rx_bytes(uint64_t* bytes) {
    int fd = board_open("/proc/net/dev", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[4096];
    size_t used = 0;
    ssize_t got;
    while (used < sizeof text - 1 && (got = read(fd, text + used, sizeof text - 1 - used)) > 0) used += (size_t)got;
    close(fd);
    text[used] = '\0';
    size_t name_len = strlen(WIRED_PORT);
    char* line = text;
    while (line) {
        char* next = strchr(line, '\n');
        // Lines are split in place, and line moves on before the match test so that continue
        // reaches the next line.
        if (next) *next++ = '\0';
        char* p = line;
        line = next;
        while (*p == ' ' || *p == '\t') p++;
        // The colon must follow the name directly, so a line for "eth01" does not match.
        if (strncmp(p, WIRED_PORT, name_len) != 0 || p[name_len] != ':') continue;
        char* end = nullptr;
        // The first number after the colon is the port's received-byte count.
        unsigned long long v = strtoull(p + name_len + 1, &end, 10);
        // No digits after the colon counts as an unreadable line.
        if (end == p + name_len + 1) return -1;
        *bytes = v;
        return 0;
    }
    return -1;
}

int wired_port_has_traffic() {
    uint64_t bytes = 0;
    // A file or line that cannot be read counts as no traffic, so the identity overrides are
    // refused.
    return wired_port_rx_bytes(&bytes) == 0 && bytes > 0;
}

extern const MethodEntry debug_methods[] = {
    {"set_deviceId", m_set_device_id},
    {"set_deviceMac", m_set_device_mac},
    {"set_model_conf", m_set_model_conf},
    {"set_tid_timeout", m_set_tid_timeout},
    {"set_lumo_cloud_url", m_set_lumo_cloud_url},
    {"set_model_name", m_set_model_name},
    {"", nullptr},
};
