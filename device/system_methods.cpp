// The "system" request module: system information, reboot, factory reset,
// aliases, relay switching, LED-off, location, firmware download control and
// the onboarding flag.  Each handler checks its parameters, applies the
// change through the outlet items (or the subsystem that owns it) and
// returns 0 or an error code; on an error nothing is changed.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "app/bus.h"
#include "app/osal.h"
#include "app/registry.h"
#include "board/board.h"
#include "cloud/iot_api.h"
#include "device/dset.h"
#include "device/outlets.h"
#include "device/profile.h"
#include "device/trait_internal.h"
#include "local/dispatcher.h"
#include "local/errors.h"
#include "local/json.h"
#include "maint/fota.h"
#include "maint/temp_protect.h"
#include "net/netif.h"

namespace {

const int MAX_CHILDREN = 2;
const int ALIAS_WAIT_STEP_MS = 100;
// The step counter is not reset between children, so all of them share one 200 × 100 ms budget.
const int ALIAS_WAIT_STEPS = 200;   // 20 s over the whole request

// Alias update waiting for the cloud: one in the whole process.
enum { ALIAS_IDLE = 0, ALIAS_WAITING = 1, ALIAS_DONE = 2, ALIAS_FAILED = 3 };
// One slot shared by set_child_aliases and alias_done. The request moves it from IDLE to WAITING,
// the callback moves it from WAITING to DONE or FAILED, and the request returns it to IDLE. A
// concurrent alias request finds it not IDLE and fails.
std::atomic<int> g_alias_mark{ALIAS_IDLE};

const JsonValue* member(const JsonValue* params, const char* name) {
    return json_is_object(params) ? json_object_get(params, name) : nullptr;
}

// An integer member: 1 present and read, 0 absent, -1 present but no integer.
int int_member(const JsonValue* params, const char* name, int32_t* out) {
    const JsonValue* v = member(params, name);
    if (!v) return 0;
    if (!json_is_int(v)) return -1;
    *out = v->value.i;
    return 1;
}

// A flag member ("state", "off"): an integer, true or false; any non-zero
// number means on.  1 read, -1 absent or of another type.
int flag_member(const JsonValue* params, const char* name, int32_t* out) {
    const JsonValue* v = member(params, name);
    switch (json_type(v)) {
    case JSON_INT: *out = v->value.i != 0; return 1;
    case JSON_TRUE: *out = 1; return 1;
    case JSON_FALSE: *out = 0; return 1;
    // A decimal counts as on when its mantissa is non-zero; a null decimal counts as off.
    case JSON_DECIMAL: *out = v->value.dec && v->value.dec->mantissa != 0; return 1;
    case JSON_UINT64: *out = json_uint64_value(v) != 0; return 1;
    default: return -1;
    }
}

// An absent or non-string source gives "unknown".
const char* request_source(const JsonValue* context) {
    const char* s = json_string_value(member(context, "source"));
    return s ? s : "unknown";
}

// Copies at most ITEM_SOURCE_MAX bytes and at most cap - 1, and always adds a terminator. Example:
// a 20-character source with cap 16 keeps 15 characters.
void copy_source(char* dst, size_t cap, const char* src) {
    size_t n = strnlen(src, (size_t)ITEM_SOURCE_MAX);
    if (n >= cap) n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// A zeroed outlet-item change of item `id` carrying `flags`.
void item_change(ItemRecord* rec, uint32_t id, uint32_t flags) {
    memset(rec, 0, sizeof *rec);
    rec->id = id;
    rec->flags = flags;
}

bool add_int(JsonValue* result, const char* name, int32_t v) {
    JsonValue* n = json_create_int(v);
    if (!n) return false;
    json_object_add(result, name, n);
    return true;
}

// ---- handlers -----------------------------------------------------------------

int m_reboot(JsonValue* params, JsonValue*, JsonValue*) {
    // An absent delay and a delay of 0 both reboot after 1. A negative or non-integer delay is
    // rejected.
    int32_t delay = 0;
    if (int_member(params, "delay", &delay) < 0 || delay < 0) return ERR_INVALID_ARGUMENT;
    reboot_after(delay == 0 ? 1 : delay);
    return 0;
}

int m_reset(JsonValue* params, JsonValue* context, JsonValue*) {
    int ids[MAX_CHILDREN];
    int count = MAX_CHILDREN;
    // When the context names child ids, only those outlets are reset, through asynchronous
    // EV_RESET events. The no_reboot and delay parameters are then not read.
    int rc = resolve_child_ids(context, ids, &count);
    if (rc != 0) return rc;
    if (count > 0) {
        for (int i = 0; i < count; i++) {
            BusEvent ev;
            memset(&ev, 0, sizeof ev);
            ev.id = EV_RESET;
            ev.param = 0;
            OutletResetPayload p = {(uint32_t)ids[i]};
            memcpy(ev.payload, &p, sizeof p);
            bus_publish_async(&ev);
        }
        return 0;
    }
    int32_t no_reboot = 0, delay = 0;
    // A present no_reboot must be exactly 0 or 1.
    if (int_member(params, "no_reboot", &no_reboot) < 0 || (no_reboot != 0 && no_reboot != 1)) {
        return ERR_INVALID_ARGUMENT;
    }
    if (int_member(params, "delay", &delay) < 0 || delay < 0) return ERR_INVALID_ARGUMENT;

    // The outlets' reset announcements are published after the lock is
    // released: event handlers take it inside a dispatch.
    trait_defer_reset_announcements(true);
    {
        // Deferral starts before the lock is taken, and the flush comes after the lock leaves
        // scope. Flushing inside this block would run handlers that need the lock while it is
        // held.
        DsetLock config;
        dset_defaults_all(no_reboot);
        dset_save(1);
    }
    trait_flush_reset_announcements();
    // With no_reboot, the post-reset steps run in place; otherwise the restart cause is recorded
    // first, then the reboot follows.
    if (no_reboot == 1) {
        dset_after_reset_all();
    } else {
        board_note_restart_cause("factory reset (reset request)");
        reboot_after(delay == 0 ? 1 : delay);
    }
    return 0;
}

// Passed to iot_alias_changed as the completion callback; it can only move the mark out of
// WAITING.
void alias_done(int ok) {
    int expected = ALIAS_WAITING;
    // A late answer to an update that has already given up changes nothing.
    g_alias_mark.compare_exchange_strong(expected, ok ? ALIAS_DONE : ALIAS_FAILED);
}

// Each child is written only after the cloud confirms its alias. A timeout or failure returns
// ERR_CONNECT_SERVER and leaves that child unchanged, while earlier children keep their new alias.
// An alias equal to the stored one returns 0 at once, so later ids are not visited.
int set_child_aliases(const int* ids, int count, const char* alias, const char* source) {
    int steps = 0;
    for (int i = 0; i < count; i++) {
        ItemRecord rec;
        if (item_get((uint32_t)ids[i], &rec) != 0) return ERR_ENTRY_NOT_EXIST;
        if (strncmp(rec.alias, alias, ITEM_ALIAS_MAX) == 0) return 0;
        int expected = ALIAS_IDLE;
        if (!g_alias_mark.compare_exchange_strong(expected, ALIAS_WAITING)) return ERR_CONNECT_SERVER;
        if (iot_alias_changed((uint32_t)ids[i], alias, source, alias_done) != 0) {
            g_alias_mark.store(ALIAS_IDLE);
            return ERR_CONNECT_SERVER;
        }
        while (g_alias_mark.load() == ALIAS_WAITING) {
            if (steps >= ALIAS_WAIT_STEPS) {
                // Returning the mark to IDLE on timeout means a late alias_done finds no WAITING
                // and changes nothing.
                g_alias_mark.store(ALIAS_IDLE);
                return ERR_CONNECT_SERVER;
            }
            osal_sleep_ms(ALIAS_WAIT_STEP_MS);
            steps++;
        }
        // One exchange both reads the outcome and frees the mark for the next request.
        int outcome = g_alias_mark.exchange(ALIAS_IDLE);
        if (outcome != ALIAS_DONE) return ERR_CONNECT_SERVER;
        // item_change zeroes rec, so the write carries only the alias and the source, flagged
        // ITEM_F_ALIAS.
        item_change(&rec, (uint32_t)ids[i], ITEM_F_ALIAS);
        snprintf(rec.alias, sizeof rec.alias, "%s", alias);
        copy_source(rec.u.source, sizeof rec.u.source, source);
        item_set((uint32_t)ids[i], &rec);
    }
    return 0;
}

int m_set_dev_alias(JsonValue* params, JsonValue* context, JsonValue*) {
    const char* alias = json_string_value(member(params, "alias"));
    if (!alias) return ERR_INVALID_ARGUMENT;
    // An alias of exactly ITEM_ALIAS_MAX characters is accepted, and this is checked before any
    // child ids are resolved.
    if (strlen(alias) > (size_t)ITEM_ALIAS_MAX) return ERR_STRING_TOO_LONG;
    const char* source = request_source(context);
    int ids[MAX_CHILDREN];
    int count = MAX_CHILDREN;
    int rc = resolve_child_ids(context, ids, &count);
    if (rc != 0) return rc;
    if (count > 0) return set_child_aliases(ids, count, alias, source);

    printf("the context ids is null\r\n");
    fflush(stdout);
    // Without child ids, the device alias is written at once with ITEM_F_CLOUD set, without
    // waiting for the cloud.
    ItemRecord rec;
    item_change(&rec, ITEM_DEVICE, ITEM_F_ALIAS | ITEM_F_CLOUD);
    snprintf(rec.alias, sizeof rec.alias, "%s", alias);
    item_set(ITEM_DEVICE, &rec);
    return 0;
}

int m_set_relay_state(JsonValue* params, JsonValue* context, JsonValue*) {
    int32_t state = 0;
    if (flag_member(params, "state", &state) < 0) return ERR_INVALID_ARGUMENT;
    ItemRecord rec;
    // The record is built once, and only its id changes for each outlet.
    item_change(&rec, 0, ITEM_F_STATE);
    rec.value = state;
    copy_source(rec.u.source, sizeof rec.u.source, request_source(context));

    int ids[MAX_CHILDREN];
    int count = MAX_CHILDREN;
    int rc = resolve_child_ids(context, ids, &count);
    if (rc != 0) return rc;
    // The overheat check comes after id resolution, so a context error is reported in preference
    // to ERR_OVERHEAT. While overheated, no outlet is switched.
    if (is_overheated()) return ERR_OVERHEAT;
    // No child ids means every outlet is switched.
    if (count == 0) {
        count = OUTLET_COUNT;
        for (int i = 0; i < OUTLET_COUNT; i++) ids[i] = (int)(OUTLET_ID_BASE + (uint32_t)i);
    }
    for (int i = 0; i < count; i++) {
        rec.id = (uint32_t)ids[i];
        item_set(rec.id, &rec);
    }
    return 0;
}

int m_set_led_off(JsonValue* params, JsonValue*, JsonValue*) {
    int32_t off = 0;
    if (flag_member(params, "off", &off) < 0) return ERR_INVALID_ARGUMENT;
    ItemRecord rec;
    item_change(&rec, ITEM_DEVICE, ITEM_F_LED_OFF);
    rec.value = off;
    item_set(ITEM_DEVICE, &rec);
    return 0;
}

int m_set_dev_location(JsonValue* params, JsonValue*, JsonValue*) {
    int32_t lon = 0, lat = 0;
    // Both members are required; an absent member or a non-integer is rejected.
    if (int_member(params, "longitude_i", &lon) != 1 || int_member(params, "latitude_i", &lat) != 1) {
        return ERR_INVALID_ARGUMENT;
    }
    // Example: a longitude of 1800001 or a latitude of 900000 is rejected.
    if (lon < -1800000 || lon > 1800000 || lat < -899999 || lat > 899999) return ERR_INVALID_ARGUMENT;
    ItemRecord rec;
    item_change(&rec, ITEM_DEVICE, ITEM_F_STATE);
    rec.u.loc.longitude_i = lon;
    rec.u.loc.latitude_i = lat;
    item_set(ITEM_DEVICE, &rec);
    return 0;
}

int m_download_firmware(JsonValue* params, JsonValue*, JsonValue*) {
    const char* url = json_string_value(member(params, "url"));
    if (!url) return ERR_INVALID_ARGUMENT;
    fota_start(url, nullptr);   // the reply does not tell whether it started
    return 0;
}

int m_get_download_state(JsonValue*, JsonValue*, JsonValue* result) {
    int ratio = 0;
    int status = fota_status(&ratio);
    // reboot_time is always 10 and flash_time always 0.
    if (!add_int(result, "status", status) || !add_int(result, "ratio", ratio) ||
        !add_int(result, "reboot_time", 10) || !add_int(result, "flash_time", 0)) {
        return ERR_UNKNOWN;
    }
    // When status is 2 and ratio is 100, this poll calls fota_proceed, after the reply has been
    // filled.
    if (status == 2 && ratio == 100) fota_proceed();
    return 0;
}

int m_set_onboarding_status(JsonValue* params, JsonValue*, JsonValue*) {
    const char* value = json_string_value(member(params, "value"));
    if (!value) return ERR_INVALID_ARGUMENT;
    // Only "done" and "pending" are accepted.
    if (strcmp(value, "done") == 0) {
        netif_set_onboarding_flag(1);
    } else if (strcmp(value, "pending") == 0) {
        netif_set_onboarding_flag(0);
    } else {
        return ERR_INVALID_ARGUMENT;
    }
    return 0;
}

int m_get_onboarding_status(JsonValue*, JsonValue*, JsonValue* result) {
    // Any flag value other than 1 is reported as "pending".
    JsonValue* v = json_create_string_ref(netif_onboarding_flag() == 1 ? "done" : "pending");
    if (!v) return ERR_UNKNOWN;
    json_object_add(result, "value", v);
    return 0;
}

}  // namespace

// get_sysinfo is served by sysinfo_get; the empty entry ends the table.
extern const MethodEntry system_methods[] = {
    {"get_sysinfo", sysinfo_get},
    {"reboot", m_reboot},
    {"reset", m_reset},
    {"set_dev_alias", m_set_dev_alias},
    {"set_relay_state", m_set_relay_state},
    {"set_led_off", m_set_led_off},
    {"set_dev_location", m_set_dev_location},
    {"download_firmware", m_download_firmware},
    {"get_download_state", m_get_download_state},
    {"set_onboarding_status", m_set_onboarding_status},
    {"get_onboarding_status", m_get_onboarding_status},
    {"", nullptr},
};
