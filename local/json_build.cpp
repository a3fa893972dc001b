// Constructors, lookup and editing of JsonValue trees, and json_delete.
//
// Containers are singly linked sibling chains (no parent or previous
// pointer), so indexing and appends walk the chain.  Operations that take an
// item ignore a null item, and also leave the item with the caller when the
// container is null or not an array/object, or the index is negative.
#include "local/json.h"
#include "local/json_internal.h"

using namespace json_detail;

namespace {

inline unsigned char fold(unsigned char c) { return (unsigned char)(c - 'A') < 26 ? (unsigned char)(c | 0x20) : c; }

// Names equal ignoring the case of ASCII letters A-Z only.
bool name_equal(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    for (;; ++x, ++y) {
        if (*x != *y && fold(*x) != fold(*y)) return false;
        if (!*x) return true;
    }
}

void free_name(JsonValue* v) {
    if (v->name && !(v->type & JSON_NAME_IS_CONST)) free(v->name);
    v->name = nullptr;
    v->type &= ~JSON_NAME_IS_CONST;
}

void link_last(JsonValue* container, JsonValue* item) {
    item->next = nullptr;
    JsonValue** tail = &container->value.child;
    while (*tail) tail = &(*tail)->next;
    *tail = item;
}

bool can_take(const JsonValue* container, const JsonValue* item) {
    return container && item && container != item && is_container(container);
}

// The member named `name` and, through prev_link, the link that points at it.
JsonValue* find_member(const JsonValue* object, const char* name, JsonValue** prev_out) {
    if (!object || !name || !is_container(object)) return nullptr;
    JsonValue* prev = nullptr;
    for (JsonValue* c = object->value.child; c; prev = c, c = c->next) {
        if (c->name && name_equal(c->name, name)) {
            if (prev_out) *prev_out = prev;
            return c;
        }
    }
    return nullptr;
}

JsonValue* unlink_child(JsonValue* container, JsonValue* prev, JsonValue* c) {
    if (prev)
        prev->next = c->next;
    else
        container->value.child = c->next;
    c->next = nullptr;
    return c;
}

}  // namespace

// ---- constructors ----

JsonValue* json_create_object() { return new_node(JSON_OBJECT); }
JsonValue* json_create_array() { return new_node(JSON_ARRAY); }

JsonValue* json_create_string(const char* text) {
    if (!text) return nullptr;
    JsonValue* v = new_node(JSON_STRING);
    if (!v) return nullptr;
    v->value.s = copy_text(text);
    if (!v->value.s) {
        free(v);
        return nullptr;
    }
    return v;
}

JsonValue* json_create_string_ref(const char* text) {
    if (!text) return nullptr;
    JsonValue* v = new_node(JSON_STRING_REF);
    if (v) v->value.s = const_cast<char*>(text);
    return v;
}

JsonValue* json_create_raw(const char* text) {
    if (!text) return nullptr;
    JsonValue* v = json_create_string(text);
    if (v) v->type = JSON_RAW;
    return v;
}

JsonValue* json_create_int(int32_t i) {
    JsonValue* v = new_node(JSON_INT);
    if (v) v->value.i = i;
    return v;
}

JsonValue* json_create_uint64(uint32_t high, uint32_t low) {
    return new_uint64_node(((uint64_t)high << 32) | low);
}

JsonValue* json_create_decimal(int32_t mantissa, uint8_t decimals) { return new_decimal_node(mantissa, decimals); }

namespace {

// An array of one Make(entry) per list entry; nullptr for a bad count or
// list, or when an element cannot be made.
template <class T, JsonValue* (*Make)(T)>
JsonValue* create_array(const T* list, int count) {
    if (count < 0 || (count > 0 && !list)) return nullptr;
    JsonValue* arr = new_node(JSON_ARRAY);
    if (!arr) return nullptr;
    JsonValue** tail = &arr->value.child;
    for (int i = 0; i < count; ++i) {
        JsonValue* c = Make(list[i]);
        if (!c) {
            json_delete(arr);
            return nullptr;
        }
        *tail = c;
        tail = &c->next;
    }
    return arr;
}

}  // namespace

JsonValue* json_create_int_array(const int32_t* list, int count) {
    return create_array<int32_t, json_create_int>(list, count);
}

JsonValue* json_create_string_array(const char* const* list, int count) {
    return create_array<const char*, json_create_string>(list, count);
}

JsonValue* json_create_true() { return json_create_bool(1); }
JsonValue* json_create_false() { return json_create_bool(0); }
JsonValue* json_create_null() { return new_node(JSON_NULL); }

JsonValue* json_create_bool(int flag) {
    JsonValue* v = new_node(flag ? JSON_TRUE : JSON_FALSE);
    if (v) v->value.i = flag ? 1 : 0;
    return v;
}

// ---- access ----

int json_array_size(const JsonValue* container) {
    if (!container || !is_container(container)) return 0;
    int n = 0;
    for (const JsonValue* c = container->value.child; c; c = c->next) ++n;
    return n;
}

JsonValue* json_array_get(const JsonValue* container, int index) {
    if (!container || index < 0 || !is_container(container)) return nullptr;
    JsonValue* c = container->value.child;
    while (c && index-- > 0) c = c->next;
    return c;
}

JsonValue* json_object_get(const JsonValue* object, const char* name) { return find_member(object, name, nullptr); }

const char* json_string_value(const JsonValue* v) { return json_is_string(v) ? v->value.s : nullptr; }

uint64_t json_uint64_value(const JsonValue* v) {
    if (!v) return 0;
    if (json_type(v) == JSON_UINT64) return v->value.u64 ? *v->value.u64 : 0;
    if (json_type(v) == JSON_INT && v->value.i >= 0) return (uint64_t)v->value.i;
    return 0;
}

// ---- editing ----

void json_array_append(JsonValue* array, JsonValue* item) {
    if (!can_take(array, item)) return;
    link_last(array, item);
}

void json_object_add(JsonValue* object, const char* literal_name, JsonValue* item) {
    if (!can_take(object, item) || !literal_name) return;
    if (item->name == literal_name) {
        // Re-adding under its own name: keep whatever ownership it has.
    } else {
        free_name(item);
        item->name = const_cast<char*>(literal_name);
        item->type |= JSON_NAME_IS_CONST;
    }
    link_last(object, item);
}

void json_object_add_copy(JsonValue* object, const char* name, JsonValue* item) {
    if (!can_take(object, item) || !name) return;
    // Copy before freeing: name may be the item's own old name.  If the copy
    // fails the item is still handed over, without a name, so ownership never
    // depends on memory being available.
    char* copy = copy_text(name);
    free_name(item);
    item->name = copy;
    link_last(object, item);
}

void json_array_insert(JsonValue* array, int index, JsonValue* item) {
    if (!can_take(array, item) || index < 0) return;
    JsonValue** link = &array->value.child;
    while (*link && index-- > 0) link = &(*link)->next;
    item->next = *link;
    *link = item;
}

JsonValue* json_array_detach(JsonValue* container, int index) {
    if (!container || index < 0 || !is_container(container)) return nullptr;
    JsonValue* prev = nullptr;
    JsonValue* c = container->value.child;
    while (c && index-- > 0) {
        prev = c;
        c = c->next;
    }
    return c ? unlink_child(container, prev, c) : nullptr;
}

JsonValue* json_object_detach(JsonValue* object, const char* name) {
    JsonValue* prev = nullptr;
    JsonValue* c = find_member(object, name, &prev);
    return c ? unlink_child(object, prev, c) : nullptr;
}

void json_object_remove(JsonValue* object, const char* name) { json_delete(json_object_detach(object, name)); }

// Frees v and every value after it through `next`.  Iterative: a
// container's children are spliced into the chain ahead of its siblings, so
// deletion needs no stack however deep the tree is.
void json_delete(JsonValue* v) {
    while (v) {
        uint32_t t = v->type & JSON_TYPE_MASK;
        if ((t == JSON_ARRAY || t == JSON_OBJECT) && v->value.child) {
            JsonValue* last = v->value.child;
            while (last->next) last = last->next;
            last->next = v->next;
            v->next = v->value.child;
            v->value.child = nullptr;
        } else if (t == JSON_STRING || t == JSON_RAW) {
            free(v->value.s);
        }
        if (v->name && !(v->type & JSON_NAME_IS_CONST)) free(v->name);
        JsonValue* next = v->next;
        free(v);
        v = next;
    }
}
