// "hearth.iot.smartpowerstrip.manage": which hardware slot each outlet uses.
//   get_relationship  {"data":[{"child_id":..,"hw_slot":..}, ...]}, outlet 0 first
//   set_relationship  {"data":[two such objects]}: both outlets and both
//                     slots exactly once; an unknown child id is -14, any
//                     other fault -3, and nothing changes on an error.
#include <string.h>

#include "app/registry.h"
#include "device/outlets.h"
#include "local/errors.h"
#include "local/json.h"

namespace {

// Builds one entry per outlet in index order, with ids OUTLET_ID_BASE + i. If any piece cannot be
// made, or a child id cannot be looked up, it releases everything built so far and returns
// ERR_UNKNOWN. In that case it adds nothing to result, so the caller never sees a half-built
// reply.
int get_relationship(JsonValue*, JsonValue*, JsonValue* result) {
    JsonValue* data = json_create_array();
    if (!data) return ERR_UNKNOWN;
    char child[64];
    for (int i = 0; i < OUTLET_COUNT; i++) {
        uint32_t id = OUTLET_ID_BASE + (uint32_t)i;
        JsonValue* entry = json_create_object();
        // A failed child-id lookup leaves cid null, and that case follows the same cleanup path as
        // running out of memory.
        JsonValue* cid = outlet_child_id(id, child, sizeof child) == 0 ? json_create_string(child) : nullptr;
        JsonValue* slot = json_create_int(outlet_slot(id));
        // Here cid and slot have not yet been added to entry, so each one is released separately,
        // along with the array.
        if (!entry || !cid || !slot) {
            json_delete(entry);
            json_delete(cid);
            json_delete(slot);
            json_delete(data);
            return ERR_UNKNOWN;
        }
        json_object_add(entry, "child_id", cid);
        json_object_add(entry, "hw_slot", slot);
        json_array_append(data, entry);
    }
    json_object_add(result, "data", data);
    return 0;
}

// Both entries are checked before anything is written, so an error leaves the stored mapping as it
// was. slot_of[n] holds the slot chosen for outlet index n, with -1 meaning not yet seen, and
// slot_used marks slots already taken. Example: if child A is outlet index 0, then [{A,1},{B,0}]
// gives slot_of = {1,0}.
int set_relationship(JsonValue* params, JsonValue*, JsonValue*) {
    const JsonValue* data = json_is_object(params) ? json_object_get(params, "data") : nullptr;
    if (!json_is_array(data) || json_array_size(data) != OUTLET_COUNT) return ERR_INVALID_ARGUMENT;
    int32_t slot_of[OUTLET_COUNT] = {-1, -1};
    bool slot_used[OUTLET_COUNT] = {false, false};
    for (int i = 0; i < OUTLET_COUNT; i++) {
        const JsonValue* e = json_array_get(data, i);
        if (!json_is_object(e)) return ERR_INVALID_ARGUMENT;
        const char* child = json_string_value(json_object_get(e, "child_id"));
        const JsonValue* slot = json_object_get(e, "hw_slot");
        if (!child || !json_is_int(slot)) return ERR_INVALID_ARGUMENT;
        if (slot->value.i < 0 || slot->value.i >= OUTLET_COUNT) return ERR_INVALID_ARGUMENT;
        uint32_t id = 0;
        if (!outlet_by_child_id(child, &id)) return ERR_ENTRY_NOT_EXIST;
        int n = outlet_index(id);
        // Every entry must pass this check: a repeated outlet or a repeated slot fails it. With
        // exactly OUTLET_COUNT entries, that means each outlet and each slot is used exactly once.
        if (n < 0 || slot_of[n] >= 0 || slot_used[slot->value.i]) return ERR_INVALID_ARGUMENT;
        slot_of[n] = slot->value.i;
        slot_used[slot->value.i] = true;
    }
    ItemRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.id = ITEM_SLOTS;
    rec.u.slots[0] = slot_of[0];
    rec.u.slots[1] = slot_of[1];
    rec.flags = ITEM_F_STATE;
    // Only a negative item_set result counts as failure; zero and positive results both return 0.
    return item_set(ITEM_SLOTS, &rec) < 0 ? ERR_INVALID_ARGUMENT : 0;
}

}  // namespace

// The entry with an empty name and a null handler ends the table.
extern const MethodEntry smartpowerstrip_methods[] = {
    {"set_relationship", set_relationship},
    {"get_relationship", get_relationship},
    {"", nullptr},
};
