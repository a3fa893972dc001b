// Internals shared by the JSON parser, printer and tree builder.
#pragma once
#include <stdlib.h>
#include <string.h>

#include "local/json.h"

namespace json_detail {

// Decimals and 64-bit integers keep their 8-byte payload in the same
// allocation as the node: value.dec / value.u64 point just past the node, so
// a number costs one malloc like every other node and json_delete frees both
// at once.
struct NumberNode {
    JsonValue node;
    union {
        JsonDecimal dec;
        uint64_t u64;
    } payload;
};

static inline JsonValue* new_node(uint32_t type) {
    JsonValue* v = static_cast<JsonValue*>(malloc(sizeof(JsonValue)));
    if (v) {
        v->next = nullptr;
        v->type = type;
        v->name = nullptr;
        v->value.p = nullptr;
    }
    return v;
}

static inline JsonValue* new_uint64_node(uint64_t u) {
    NumberNode* n = static_cast<NumberNode*>(malloc(sizeof(NumberNode)));
    if (!n) return nullptr;
    n->node.next = nullptr;
    n->node.type = JSON_UINT64;
    n->node.name = nullptr;
    n->payload.u64 = u;
    n->node.value.u64 = &n->payload.u64;
    return &n->node;
}

static inline JsonValue* new_decimal_node(int32_t mantissa, uint8_t decimals) {
    NumberNode* n = static_cast<NumberNode*>(malloc(sizeof(NumberNode)));
    if (!n) return nullptr;
    n->node.next = nullptr;
    n->node.type = JSON_DECIMAL;
    n->node.name = nullptr;
    n->payload.dec.mantissa = mantissa;
    n->payload.dec.decimals = decimals;
    n->node.value.dec = &n->payload.dec;
    return &n->node;
}

static inline bool is_container(const JsonValue* v) {
    uint32_t t = v->type & JSON_TYPE_MASK;
    return t == JSON_ARRAY || t == JSON_OBJECT;
}

static inline char* copy_text(const char* s) {
    size_t n = strlen(s) + 1;
    char* c = static_cast<char*>(malloc(n));
    if (c) memcpy(c, s, n);
    return c;
}

}  // namespace json_detail
