// The "trait" items: the device, the slot array and the two outlets, their
// values in memory, the "trait" data set of the configuration image, the
// relay-state cache and the (2, x) announcements of every change.
//
// Locks: every change of a value is made under the configuration lock
// (dset_lock) and saved before it is released.  The item values themselves
// are also guarded by a short private mutex, so that readers on any task
// (get_sysinfo, statistics, the LED logic) never see a half-copied alias and
// never wait for a save.  Order: configuration lock, then the private mutex;
// no event is published while the private mutex is held.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "app/bus.h"
#include "app/registry.h"
#include "cloud/cloud.h"
#include "board/board.h"
#include "device/dset.h"
#include "device/nvram.h"
#include "device/outlets.h"
#include "device/profile.h"
#include "device/state_cache.h"
#include "device/sysinfo_sources.h"
#include "device/trait_internal.h"
#include "local/json.h"

namespace {

// Values of the device item. The alias always holds a terminated string because every write goes
// through copy_text, memcpy from another 36-byte alias, or snprintf.
struct DeviceValues {
    char alias[36];
    int32_t longitude_i;
    int32_t latitude_i;
    int32_t led_off;
};

struct OutletValues {
    char alias[36];
    int32_t state;
};

// All item values, guarded by g_values. registered[0..count) decides which items exist, and its
// order drives the loops in defaults, load and save.
struct Items {
    DeviceValues device;
    int32_t slots[OUTLET_COUNT];
    OutletValues outlet[OUTLET_COUNT];
    uint32_t registered[ITEM_MAX];   // ids in registration order
    int count;
};

Items g_items;
std::mutex g_values;   // guards g_items

// Set while the stored image holds no "trait" data set (blank or invalid
// flash): the relay-state cache is only read together with a valid image,
// so the first change saves the whole image instead of appending.
bool g_need_full_save = false;

// Set by a task that resets the defaults while it holds the configuration
// lock outside any event dispatch: the (2, 1) announcements then wait until
// it has released the lock (see trait_flush_reset_announcements).
thread_local bool t_defer_announce = false;
// Bit n stands for outlet index n, so pending resets of outlets 0 and 1 give 0b11.
thread_local uint32_t t_pending_announce = 0;   // bit per outlet index

const char* const SOURCE_UNKNOWN = "unknown";

// Copies at most max_chars characters and at most cap-1, and always terminates the result. A null
// src yields an empty string. With cap 36 and a 40-character src under a larger max_chars, 35
// characters are copied.
void copy_text(char* dst, size_t cap, const char* src, size_t max_chars) {
    size_t n = src ? strnlen(src, max_chars) : 0;
    if (n >= cap) n = cap - 1;
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}

// Linear scan of the registration list. It is read without g_values, so it relies on
// trait_register_items having run before any caller.
bool registered(uint32_t id) {
    for (int i = 0; i < g_items.count; i++) {
        if (g_items.registered[i] == id) return true;
    }
    return false;
}

// The profile's prefix plus the last two MAC bytes in upper-case hex. MAC bytes ending 0x1A, 0x2B
// give "<prefix>_1A2B".
void default_device_alias(char* out, size_t cap) {
    uint8_t mac[6] = {0};
    device_mac(mac);
    snprintf(out, cap, "%s_%02X%02X", profile_alias_prefix(), mac[4], mac[5]);
}

// The fixed text plus the last two MAC bytes and the outlet index, so index 1 on a MAC ending 1A2B
// ends in "_1A2B_1".
void default_outlet_alias(int index, char* out, size_t cap) {
    uint8_t mac[6] = {0};
    device_mac(mac);
    snprintf(out, cap, "Lumo_Smart Plug_%02X%02X_%d", mac[4], mac[5], index);
}

// param selects the kind of announcement (reset, changed, announce). The raw record travels in the
// payload. Callers pass sync for outlet events and async for device events. Callers never hold
// g_values here, as the lock order requires.
void publish_record(int param, const ItemRecord& rec, bool sync) {
    // Every alias change is announced here: a simulated board shows the
    // aliases to its watchers (nothing on the real board).
    if (rec.id == ITEM_DEVICE) board_show_state("alias", rec.alias);
    else if (rec.id == OUTLET_ID_BASE || rec.id == OUTLET_ID_BASE + 1)
        board_show_state(rec.id == OUTLET_ID_BASE ? "alias_outlet1" : "alias_outlet2", rec.alias);
    // Zeroing first leaves payload bytes past the record at 0.
    BusEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.id = EV_OUTLET;
    ev.param = param;
    memcpy(ev.payload, &rec, sizeof rec);
    if (sync) {
        bus_publish_sync(&ev);
    } else {
        bus_publish_async(&ev);
    }
}

// Snapshot of the device item under g_values. The zeroed record leaves flags and changed at 0 for
// the caller to set. value carries led_off and u.loc the coordinates.
void fill_device(ItemRecord* rec) {
    std::lock_guard<std::mutex> hold(g_values);
    memset(rec, 0, sizeof *rec);
    rec->id = ITEM_DEVICE;
    memcpy(rec->alias, g_items.device.alias, sizeof rec->alias);
    rec->value = g_items.device.led_off;
    rec->u.loc.longitude_i = g_items.device.longitude_i;
    rec->u.loc.latitude_i = g_items.device.latitude_i;
}

// Snapshot of one outlet under g_values. value carries the relay state and u.source names who
// caused the event. A null or empty source becomes "unknown".
void fill_outlet(int index, ItemRecord* rec, const char* source) {
    std::lock_guard<std::mutex> hold(g_values);
    memset(rec, 0, sizeof *rec);
    rec->id = OUTLET_ID_BASE + (uint32_t)index;
    memcpy(rec->alias, g_items.outlet[index].alias, sizeof rec->alias);
    rec->value = g_items.outlet[index].state;
    copy_text(rec->u.source, sizeof rec->u.source, source && *source ? source : SOURCE_UNKNOWN,
              ITEM_SOURCE_MAX);
}

// ---- defaults -------------------------------------------------------------

void device_defaults(int reason) {
    {
        // Values are written inside their own scope, so the mutex is released before fill_device
        // takes it again and before anything is published.
        std::lock_guard<std::mutex> hold(g_values);
        default_device_alias(g_items.device.alias, sizeof g_items.device.alias);
        g_items.device.longitude_i = 0;
        g_items.device.latitude_i = 0;
        g_items.device.led_off = 0;
    }
    // Reason 1 is a reset while running and is announced. Other reasons, such as start-up or load,
    // stay silent. The device announcement is asynchronous, so it is never deferred like the
    // outlets' ones.
    if (reason == 1) {
        ItemRecord rec;
        fill_device(&rec);
        publish_record(OUTLET_EV_RESET, rec, false);
    }
}

// Identity mapping: outlet i drives slot i, giving [0, 1].
void slots_defaults() {
    std::lock_guard<std::mutex> hold(g_values);
    for (int i = 0; i < OUTLET_COUNT; i++) g_items.slots[i] = i;
}

// A reset announcement reports both the alias and the state as changed, with source "unknown". It
// is published synchronously.
void announce_outlet_reset(int index) {
    ItemRecord rec;
    fill_outlet(index, &rec, SOURCE_UNKNOWN);
    rec.flags = ITEM_F_ALIAS | ITEM_F_STATE;
    publish_record(OUTLET_EV_RESET, rec, true);
}

void outlet_defaults(int index, int reason) {
    {
        std::lock_guard<std::mutex> hold(g_values);
        default_outlet_alias(index, g_items.outlet[index].alias, sizeof g_items.outlet[index].alias);
        g_items.outlet[index].state = 0;
    }
    // Only reason 1 announces. When this task has deferred announcements, the index is remembered
    // and published by trait_flush_reset_announcements after the configuration lock is released.
    if (reason != 1) return;
    if (t_defer_announce) {
        t_pending_announce |= 1u << index;
    } else {
        announce_outlet_reset(index);
    }
}

// ---- data set ---------------------------------------------------------------

void trait_set_defaults(int reason) {
    // Walks the registration order. Unregistered items keep whatever values they had.
    for (int i = 0; i < g_items.count; i++) {
        uint32_t id = g_items.registered[i];
        if (id == ITEM_DEVICE) {
            device_defaults(reason);
        } else if (id == ITEM_SLOTS) {
            slots_defaults();
        } else if (outlet_index(id) >= 0) {
            outlet_defaults(outlet_index(id), reason);
        }
    }
}

// Inclusive ranges. A value outside them is rejected by set_device and ignored by load_device.
bool valid_longitude(int32_t v) { return v >= -1800000 && v <= 1800000; }
bool valid_latitude(int32_t v) { return v >= -899999 && v <= 899999; }

// Each key is applied on its own. A missing key, a wrongly typed key or an out-of-range coordinate
// keeps the default set by trait_load. For example, {"la": 900000, "lo": 5} changes only the
// longitude.
void load_device(const JsonValue* obj) {
    if (!json_is_object(obj)) return;
    std::lock_guard<std::mutex> hold(g_values);
    const char* name = json_string_value(json_object_get(obj, "name"));
    if (name) copy_text(g_items.device.alias, sizeof g_items.device.alias, name, ITEM_ALIAS_MAX);
    const JsonValue* la = json_object_get(obj, "la");
    if (json_is_int(la) && valid_latitude(la->value.i)) g_items.device.latitude_i = la->value.i;
    const JsonValue* lo = json_object_get(obj, "lo");
    if (json_is_int(lo) && valid_longitude(lo->value.i)) g_items.device.longitude_i = lo->value.i;
    const JsonValue* off = json_object_get(obj, "led_off");
    // Any non-zero stored value reads back as 1.
    if (json_is_int(off)) g_items.device.led_off = off->value.i ? 1 : 0;
}

// Accepts only an array of exactly OUTLET_COUNT integers. Anything else keeps the identity
// default.
void load_slots(const JsonValue* arr) {
    if (!json_is_array(arr) || json_array_size(arr) != OUTLET_COUNT) return;
    const JsonValue* a = json_array_get(arr, 0);
    const JsonValue* b = json_array_get(arr, 1);
    if (!json_is_int(a) || !json_is_int(b)) return;
    int32_t s0 = a->value.i, s1 = b->value.i;
    // Only a permutation of the two slots maps both outlets to hardware.
    if (s0 < 0 || s0 >= OUTLET_COUNT || s1 < 0 || s1 >= OUTLET_COUNT || s0 == s1) return;
    std::lock_guard<std::mutex> hold(g_values);
    g_items.slots[0] = s0;
    g_items.slots[1] = s1;
}

// A relay-state record holds 0 or 1; anything else was cut short while it
// was written.
bool relay_record_ok(const uint8_t* rec, int n) { return n == 4 && get_be32(rec) <= 1; }

// The last valid relay record in the cache wins over the image's on_off, because relay switches
// may have been appended after the image was written. on_off is used only when the cache has no
// valid record.
void load_outlet(int index, const JsonValue* obj) {
    // The cache is read even without a stored object: the read also sets the
    // area's write position for the appends that follow.
    uint8_t rec[4];
    // -1 means no state was found, so the default state 0 stays.
    int32_t state = -1;
    if (state_cache_read_last_valid(index, rec, sizeof rec, relay_record_ok) == 1) state = (int32_t)get_be32(rec);
    std::lock_guard<std::mutex> hold(g_values);
    if (json_is_object(obj)) {
        const char* name = json_string_value(json_object_get(obj, "name"));
        if (name) copy_text(g_items.outlet[index].alias, sizeof g_items.outlet[index].alias, name, ITEM_ALIAS_MAX);
        const JsonValue* on = json_object_get(obj, "on_off");
        if (state < 0 && json_is_int(on)) state = on->value.i ? 1 : 0;
    }
    if (state >= 0) g_items.outlet[index].state = state;
}

// Parses the stored text and applies every registered item's object. A null or unparseable text
// leaves the defaults in place.
void trait_load(const char* text) {
    // Start from the defaults so that keys missing from the text keep them.
    trait_set_defaults(0);
    // A non-object root covers both a null text and a parse failure. It is released and handled
    // like a missing data set.
    JsonValue* root = text ? json_parse(text) : nullptr;
    if (!json_is_object(root)) {
        json_delete(root);
        // Still position the cache areas for the appends that follow.
        for (int i = 0; i < OUTLET_COUNT; i++) load_outlet(i, nullptr);
        // g_need_full_save is left as it was, so a start on a blank image still writes the whole
        // image on the first relay change.
        return;
    }
    char key[16];
    for (int i = 0; i < g_items.count; i++) {
        uint32_t id = g_items.registered[i];
        if (id == ITEM_DEVICE) {
            // The key is "device_" plus the item index, the same key trait_save writes.
            snprintf(key, sizeof key, "device_%d", (int)item_index(id));
            load_device(json_object_get(root, key));
        } else if (id == ITEM_SLOTS) {
            load_slots(json_object_get(root, "slot_array"));
        } else if (outlet_index(id) >= 0) {
            snprintf(key, sizeof key, "plug_%d", outlet_index(id));
            load_outlet(outlet_index(id), json_object_get(root, key));
        }
    }
    json_delete(root);
    // A valid data set was read, so relay changes can again be appended to the cache.
    g_need_full_save = false;
}

// A null value, from a failed create, fails the member without adding anything.
bool add_member(JsonValue* obj, const char* name, JsonValue* v) {
    if (!v) return false;
    json_object_add_copy(obj, name, v);
    return true;
}

// Serialises every registered item into one JSON object, reading the values under g_values so the
// text is one consistent snapshot. It returns the printed text with its length, excluding the
// terminator, or null on any failure.
void* trait_save(int32_t* length) {
    JsonValue* root = json_create_object();
    if (!root) return nullptr;
    bool ok = true;
    char key[16];
    {
        std::lock_guard<std::mutex> hold(g_values);
        // ok stops the loop at the first failed create, and the null text then reports the
        // failure.
        for (int i = 0; ok && i < g_items.count; i++) {
            uint32_t id = g_items.registered[i];
            if (id == ITEM_DEVICE) {
                JsonValue* d = json_create_object();
                ok = d != nullptr;
                if (ok) {
                    ok = add_member(d, "name", json_create_string(g_items.device.alias)) &&
                         add_member(d, "la", json_create_int(g_items.device.latitude_i)) &&
                         add_member(d, "lo", json_create_int(g_items.device.longitude_i)) &&
                         add_member(d, "led_off", json_create_int(g_items.device.led_off));
                    snprintf(key, sizeof key, "device_%d", (int)item_index(id));
                    json_object_add_copy(root, key, d);
                }
            } else if (id == ITEM_SLOTS) {
                ok = add_member(root, "slot_array", json_create_int_array(g_items.slots, OUTLET_COUNT));
            } else if (outlet_index(id) >= 0) {
                int n = outlet_index(id);
                JsonValue* p = json_create_object();
                ok = p != nullptr;
                if (ok) {
                    // The image stores the current relay state too, so a full save also covers any
                    // earlier cache-only switches.
                    ok = add_member(p, "on_off", json_create_int(g_items.outlet[n].state)) &&
                         add_member(p, "name", json_create_string(g_items.outlet[n].alias));
                    snprintf(key, sizeof key, "plug_%d", n);
                    json_object_add_copy(root, key, p);
                }
            }
        }
    }
    // Nothing is printed when any member failed, so a partial data set is never returned.
    char* text = ok ? json_print(root) : nullptr;
    json_delete(root);
    if (!text) return nullptr;
    if (length) *length = (int32_t)strlen(text);
    // What is saved now is what the next start finds.
    g_need_full_save = false;
    return text;
}

// ---- item_set -------------------------------------------------------------

// Saves after a relay switch: one record in the cache when possible, the
// whole image when the cache is full, unusable, or the image itself has to
// be written first.
void save_relay_state(int index, int32_t state) {
    // Once a full save is pending, appends are skipped, because the cache is only read together
    // with a valid image.
    if (!g_need_full_save) {
        uint8_t rec[4];
        put_be32(rec, (uint32_t)state);
        // Cache record: the state as 4 big-endian bytes, checked by relay_record_ok when read
        // back.
        if (state_cache_append(index, rec, sizeof rec) == 1) return;
    }
    // A failed full save keeps g_need_full_save set, so the next relay change tries the whole
    // image again.
    if (dset_save(0) < 0) g_need_full_save = true;
}

// Applies the alias and/or state selected by in->flags. It returns 2 when nothing differs (no
// save, no event) and 0 after saving and announcing.
int set_outlet(int index, const ItemRecord* in) {
    uint32_t changed = 0;
    char alias[36];
    // Any non-zero value switches the relay on.
    int32_t state = in->value ? 1 : 0;
    // The alias is cut to ITEM_ALIAS_MAX before comparing, so a longer request equal in its first
    // characters counts as unchanged.
    copy_text(alias, sizeof alias, in->alias, ITEM_ALIAS_MAX);
    {
        // Configuration lock first, then g_values, as the lock order requires. The save runs after
        // g_values is released but before the configuration lock is.
        DsetLock config;
        {
            std::lock_guard<std::mutex> hold(g_values);
            OutletValues& o = g_items.outlet[index];
            if ((in->flags & ITEM_F_ALIAS) && strcmp(o.alias, alias) != 0) {
                memcpy(o.alias, alias, sizeof o.alias);
                changed |= ITEM_F_ALIAS;
            }
            if ((in->flags & ITEM_F_STATE) && o.state != state) {
                o.state = state;
                changed |= ITEM_F_STATE;
            }
        }
        // An alias change needs the full image. When the state changed too, that save already
        // holds the new on_off, so no cache record is appended.
        if (changed & ITEM_F_ALIAS) {
            if (dset_save(0) < 0) g_need_full_save = true;
        } else if (changed & ITEM_F_STATE) {
            save_relay_state(index, state);
        }
    }
    // Published after both locks are released, since handlers may take the configuration lock.
    if (!changed) return 2;
    ItemRecord rec;
    fill_outlet(index, &rec, in->u.source);
    rec.flags = changed;
    // Marks a relay switch for subscribers. An alias-only change leaves it 0.
    rec.changed = (changed & ITEM_F_STATE) ? ITEM_CHANGED_RELAY : 0;
    publish_record(OUTLET_EV_CHANGED, rec, true);
    return 0;
}

// Location is applied when ITEM_F_STATE is set and led_off when ITEM_F_LED_OFF is set. It returns
// -1 for an out-of-range location before anything changes, 2 when nothing differs, and 0 after
// saving and announcing.
int set_device(const ItemRecord* in) {
    uint32_t changed = 0;
    char alias[36];
    copy_text(alias, sizeof alias, in->alias, ITEM_ALIAS_MAX);
    if ((in->flags & ITEM_F_STATE) &&
        (!valid_longitude(in->u.loc.longitude_i) || !valid_latitude(in->u.loc.latitude_i))) {
        return -1;
    }
    {
        DsetLock config;
        {
            std::lock_guard<std::mutex> hold(g_values);
            DeviceValues& d = g_items.device;
            if ((in->flags & ITEM_F_ALIAS) && strcmp(d.alias, alias) != 0) {
                memcpy(d.alias, alias, sizeof d.alias);
                changed |= ITEM_F_ALIAS;
            }
            if ((in->flags & ITEM_F_STATE) &&
                (d.longitude_i != in->u.loc.longitude_i || d.latitude_i != in->u.loc.latitude_i)) {
                d.longitude_i = in->u.loc.longitude_i;
                d.latitude_i = in->u.loc.latitude_i;
                changed |= ITEM_F_STATE;
            }
            int32_t off = in->value ? 1 : 0;
            if ((in->flags & ITEM_F_LED_OFF) && d.led_off != off) {
                d.led_off = off;
                changed |= ITEM_F_LED_OFF;
            }
        }
        // Every device change saves the whole image; the relay cache is only for outlet states.
        if (changed && dset_save(0) < 0) g_need_full_save = true;
    }
    if (!changed) return 2;
    // The cloud hears of the new alias only when the request asks for it with ITEM_F_CLOUD.
    if ((changed & ITEM_F_ALIAS) && (in->flags & ITEM_F_CLOUD)) cloud_update_alias(alias);
    ItemRecord rec;
    fill_device(&rec);
    rec.flags = changed;
    publish_record(OUTLET_EV_CHANGED, rec, false);
    return 0;
}

// Accepts only a permutation of the slots. The image is saved even when the mapping is unchanged.
int set_slots(const ItemRecord* in) {
    int32_t s0 = in->u.slots[0], s1 = in->u.slots[1];
    if (s0 < 0 || s0 >= OUTLET_COUNT || s1 < 0 || s1 >= OUTLET_COUNT || s0 == s1) return -1;
    bool moved[OUTLET_COUNT] = {false, false};
    {
        DsetLock config;
        {
            std::lock_guard<std::mutex> hold(g_values);
            // Swapping [0, 1] to [1, 0] marks both outlets as moved.
            moved[0] = g_items.slots[0] != s0;
            moved[1] = g_items.slots[1] != s1;
            g_items.slots[0] = s0;
            g_items.slots[1] = s1;
        }
        if (dset_save(0) < 0) g_need_full_save = true;
    }
    // Each moved outlet re-drives its relay and LED in its new slot.
    for (int i = 0; i < OUTLET_COUNT; i++) {
        // Outlets that are unregistered or unmoved get no event.
        if (!moved[i] || !registered(OUTLET_ID_BASE + (uint32_t)i)) continue;
        ItemRecord rec;
        fill_outlet(i, &rec, SOURCE_UNKNOWN);
        rec.flags = ITEM_F_REDRIVE;
        publish_record(OUTLET_EV_CHANGED, rec, true);
    }
    // 0 when any outlet moved, 2 when the mapping was already the requested one.
    return (moved[0] || moved[1]) ? 0 : 2;
}

// ---- life cycle -----------------------------------------------------------

void trait_init() {
    // Subscribes before announcing, so the handler is in place by the time subscribers react to
    // the announcements.
    trait_events_subscribe();
    ItemRecord rec;
    if (registered(ITEM_DEVICE)) {
        fill_device(&rec);
        publish_record(OUTLET_EV_ANNOUNCE, rec, true);
    }
    for (int i = 0; i < OUTLET_COUNT; i++) {
        if (!registered(OUTLET_ID_BASE + (uint32_t)i)) continue;
        fill_outlet(i, &rec, SOURCE_UNKNOWN);
        publish_record(OUTLET_EV_ANNOUNCE, rec, true);
    }
}

// Called with reason 0 when the image holds nothing valid, which forces the next relay change into
// a full save.
void trait_set_defaults_hook(int reason) {
    trait_set_defaults(reason);
    // Defaults at start-up mean nothing valid was stored.
    if (reason == 0) g_need_full_save = true;
}

}  // namespace

// The module's entry points for start-up, defaults, load and save; the two null entries are left
// unset.
extern const RuntimeModuleHooks trait_module_hooks = {
    trait_init, nullptr, trait_set_defaults_hook, trait_load, trait_save, nullptr,
};

// Registers the four items in the fixed order that defaults, load and save follow. Resetting count
// first keeps a repeated call from adding duplicates.
void trait_register_items() {
    static const uint32_t ORDER[] = {ITEM_DEVICE, ITEM_SLOTS, OUTLET_ID_BASE, OUTLET_ID_BASE + 1};
    std::lock_guard<std::mutex> hold(g_values);
    g_items.count = 0;
    for (uint32_t id : ORDER) g_items.registered[g_items.count++] = id;
}

// Fills rec for a registered item and returns 0, or returns -1 for a null rec or an unknown or
// unregistered id.
int item_get(uint32_t id, ItemRecord* rec) {
    if (!rec || !registered(id)) return -1;
    if (id == ITEM_DEVICE) {
        fill_device(rec);
    } else if (id == ITEM_SLOTS) {
        std::lock_guard<std::mutex> hold(g_values);
        memset(rec, 0, sizeof *rec);
        rec->id = ITEM_SLOTS;
        rec->u.slots[0] = g_items.slots[0];
        rec->u.slots[1] = g_items.slots[1];
    } else if (outlet_index(id) >= 0) {
        fill_outlet(outlet_index(id), rec, SOURCE_UNKNOWN);
    } else {
        return -1;
    }
    return 0;
}

// Returns the setter's result: 0 changed, 2 unchanged, -1 invalid request or unknown id.
int item_set(uint32_t id, const ItemRecord* rec) {
    if (!rec || !registered(id)) return -1;
    if (id == ITEM_DEVICE) return set_device(rec);
    if (id == ITEM_SLOTS) return set_slots(rec);
    if (outlet_index(id) >= 0) return set_outlet(outlet_index(id), rec);
    return -1;
}

// Takes the configuration lock for the reset. Saving is left to the caller.
int item_reset(uint32_t id) {
    if (!registered(id)) return -1;
    DsetLock config;
    return item_reset_locked(id);
}

int item_reset_locked(uint32_t id) {
    // Checked again because callers that hold the lock call this directly.
    if (!registered(id)) return -1;
    if (id == ITEM_DEVICE) {
        device_defaults(1);
    } else if (id == ITEM_SLOTS) {
        slots_defaults();
    } else if (outlet_index(id) >= 0) {
        outlet_defaults(outlet_index(id), 1);
    } else {
        return -1;
    }
    return 0;
}

// Thread-local, so only resets on the calling task are held back. Enabling clears bits left from
// an earlier round.
void trait_defer_reset_announcements(bool defer) {
    t_defer_announce = defer;
    if (defer) t_pending_announce = 0;
}

void trait_flush_reset_announcements() {
    // The state is cleared before publishing, so a reset caused by a handler during these
    // announcements is announced at once rather than collected.
    uint32_t pending = t_pending_announce;
    t_pending_announce = 0;
    t_defer_announce = false;
    for (int i = 0; i < OUTLET_COUNT; i++) {
        if (pending & (1u << i)) announce_outlet_reset(i);
    }
}

// -1 for a non-outlet or unregistered id, otherwise the stored relay state 0 or 1.
int outlet_state(uint32_t id) {
    int n = outlet_index(id);
    if (n < 0 || !registered(id)) return -1;
    std::lock_guard<std::mutex> hold(g_values);
    return g_items.outlet[n].state;
}

// 1 when any registered outlet is on. Unregistered outlets return -1 and never count.
int any_outlet_on() {
    for (int i = 0; i < OUTLET_COUNT; i++) {
        if (outlet_state(OUTLET_ID_BASE + (uint32_t)i) == 1) return 1;
    }
    return 0;
}

// -1 also when the slot array itself is unregistered, since no mapping then exists.
int outlet_slot(uint32_t id) {
    int n = outlet_index(id);
    if (n < 0 || !registered(id) || !registered(ITEM_SLOTS)) return -1;
    std::lock_guard<std::mutex> hold(g_values);
    return g_items.slots[n];
}

// Returns 1 and, when id is non-null, the id of the first registered outlet mapped to slot. It
// returns 0 when none is mapped or the slot array is missing.
int outlet_for_slot(int slot, uint32_t* id) {
    if (!registered(ITEM_SLOTS)) {
        printf("Error: can not find the slot array config\r\n");
        fflush(stdout);
        return 0;
    }
    std::lock_guard<std::mutex> hold(g_values);
    for (int i = 0; i < OUTLET_COUNT; i++) {
        if (g_items.slots[i] == slot && registered(OUTLET_ID_BASE + (uint32_t)i)) {
            if (id) *id = OUTLET_ID_BASE + (uint32_t)i;
            return 1;
        }
    }
    return 0;
}

int outlet_child_id(uint32_t id, char* out, size_t cap) {
    int n = outlet_index(id);
    // The caller's buffer must hold at least 43 bytes. The id is built in a larger buffer and cut
    // to cap-1 characters.
    if (n < 0 || !out || cap < 43) return -1;
    char buf[64] = {0};
    make_child_id(buf, n);
    copy_text(out, cap, buf, cap - 1);
    return 0;
}

// Compares text with each registered outlet's child id and returns 1 with its id on the first
// exact match, 0 otherwise.
int outlet_by_child_id(const char* text, uint32_t* id) {
    if (!text) return 0;
    char child[64];
    for (int i = 0; i < OUTLET_COUNT; i++) {
        uint32_t oid = OUTLET_ID_BASE + (uint32_t)i;
        if (!registered(oid) || outlet_child_id(oid, child, sizeof child) != 0) continue;
        if (strcmp(child, text) == 0) {
            if (id) *id = oid;
            return 1;
        }
    }
    return 0;
}

// Child-id lookup of the request dispatcher: 0 when found.
int outlet_lookup_child_id(const char* child_id, int* outlet_id) {
    uint32_t id = 0;
    if (!outlet_by_child_id(child_id, &id)) return -1;
    if (outlet_id) *outlet_id = (int)id;
    return 0;
}

// ---- values for the system information reply ---------------------------------

int trait_device_alias(char* out, int cap) {
    // Copied under g_values, so a concurrent set_device never yields a half-written alias.
    if (!out || cap <= 0 || !registered(ITEM_DEVICE)) return -1;
    std::lock_guard<std::mutex> hold(g_values);
    copy_text(out, (size_t)cap, g_items.device.alias, ITEM_ALIAS_MAX);
    return 0;
}

int trait_device_location(int32_t* longitude_i, int32_t* latitude_i) {
    if (!registered(ITEM_DEVICE)) return -1;
    std::lock_guard<std::mutex> hold(g_values);
    if (longitude_i) *longitude_i = g_items.device.longitude_i;
    if (latitude_i) *latitude_i = g_items.device.latitude_i;
    return 0;
}

// No registration check: the stored led_off is returned even without the device item.
int trait_led_off() {
    std::lock_guard<std::mutex> hold(g_values);
    return g_items.device.led_off;
}

// The id of the outlet driving slot, or -1 when none does.
int trait_slot_outlet(int slot) {
    uint32_t id = 0;
    return outlet_for_slot(slot, &id) ? (int)id : -1;
}

int trait_outlet_state(int outlet_id) { return outlet_state((uint32_t)outlet_id); }

int trait_outlet_alias(int outlet_id, char* out, int cap) {
    int n = outlet_index((uint32_t)outlet_id);
    if (n < 0 || !out || cap <= 0 || !registered((uint32_t)outlet_id)) return -1;
    std::lock_guard<std::mutex> hold(g_values);
    copy_text(out, (size_t)cap, g_items.outlet[n].alias, ITEM_ALIAS_MAX);
    return 0;
}
