// Outlet ids named by a request's "child_ids".
#include "local/dispatcher.h"
#include "local/errors.h"
#include "local/json.h"

namespace {
// The no-list result below puts this id in ids[0] but returns a count of 0.
const int DEFAULT_OUTLET_ID = 256;
}

// On entry *count is the capacity of ids; on success it becomes the number of ids written, and
// list entries past the capacity are ignored. On an error return, *count is left unchanged and ids
// may be partly written.
int resolve_child_ids(JsonValue* context, int* ids, int* count) {
    if (!ids || !count) return ERR_INVALID_ARGUMENT;
    int capacity = *count;
    JsonValue* list = json_is_object(context) ? json_object_get(context, "child_ids") : nullptr;
    if (!list) {
        *count = 0;
        ids[0] = DEFAULT_OUTLET_ID;   // callers act on the whole device
        return 0;
    }
    // A "child_ids" key that exists but is not an array is an error, unlike an absent key.
    if (!json_is_array(list)) return ERR_INVALID_ARGUMENT;

    int n = 0;
    for (JsonValue* e = list->value.child; e && n < capacity; e = e->next, n++) {
        const char* child_id = json_string_value(e);
        if (!child_id) return ERR_INVALID_ARGUMENT;
        int outlet_id = -1;
        // A lookup hook that is not linked in fails the same way as an unknown child id.
        if (!outlet_lookup_child_id || outlet_lookup_child_id(child_id, &outlet_id) != 0) {
            return ERR_ENTRY_NOT_EXIST;
        }
        ids[n] = outlet_id;
    }
    *count = n;
    return 0;
}
