// The daemon's JSON document model: one compact node type for every request,
// reply, stored setting and cloud message.  Integers are exact 32- or 64-bit
// values, numbers with a point are fixed-point decimals, raw nodes carry
// ready-made JSON text, and the printer can emit any window of its output.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum JsonType : uint32_t {
    JSON_FALSE = 0,
    JSON_TRUE = 1,
    JSON_NULL = 2,
    JSON_INT = 3,
    JSON_STRING = 4,
    JSON_ARRAY = 5,
    JSON_OBJECT = 6,
    JSON_DECIMAL = 7,
    JSON_UINT64 = 8,
    JSON_STRING_REF = 9,
    JSON_RAW = 10,
};

// Type flag: the member name is borrowed (a literal) and never freed.
static const uint32_t JSON_NAME_IS_CONST = 0x200;
static const uint32_t JSON_TYPE_MASK = 0xFF;

// Deepest nesting accepted from text; deeper input fails to parse.
static const int JSON_MAX_DEPTH = 64;
// Deepest nesting the printer walks (room for parsed trees wrapped in
// replies); a deeper tree fails to print.
static const int JSON_PRINT_MAX_DEPTH = 128;

struct JsonDecimal {
    int32_t mantissa;
    uint8_t decimals;
};

struct JsonValue {
    JsonValue* next;   // next sibling in the parent container
    uint32_t type;     // JsonType in bits 0-7, JSON_NAME_IS_CONST
    char* name;        // member name inside an object
    union {
        int32_t i;          // JSON_INT, JSON_TRUE
        char* s;            // JSON_STRING, JSON_STRING_REF, JSON_RAW
        JsonValue* child;   // JSON_ARRAY, JSON_OBJECT
        JsonDecimal* dec;   // JSON_DECIMAL (payload shares the node's allocation)
        uint64_t* u64;      // JSON_UINT64 (payload shares the node's allocation)
        void* p;
    } value;
};

static inline int json_type(const JsonValue* v) { return v ? (int)(v->type & JSON_TYPE_MASK) : -1; }
static inline bool json_is_string(const JsonValue* v) {
    return v && (json_type(v) == JSON_STRING || json_type(v) == JSON_STRING_REF);
}
static inline bool json_is_int(const JsonValue* v) { return v && json_type(v) == JSON_INT; }
static inline bool json_is_object(const JsonValue* v) { return v && json_type(v) == JSON_OBJECT; }
static inline bool json_is_array(const JsonValue* v) { return v && json_type(v) == JSON_ARRAY; }

// Parsing and printing.  Text nested deeper than JSON_MAX_DEPTH, integers
// that do not fit 64 bits or are below -2147483648, and decimals with more
// than 9 decimals or a mantissa outside int32 fail to parse.
JsonValue* json_parse(const char* text);
// *end (optional) receives the position after the value (after trailing
// whitespace when require_only_whitespace_after is set), or the error
// position on failure.
JsonValue* json_parse_ex(const char* text, const char** end, int require_only_whitespace_after);
// Where the last parse on this thread failed; nullptr after a success.
const char* json_parse_error_position();
char* json_print(const JsonValue* v);               // malloc'd, caller frees; nullptr on failure
char* json_print_formatted(const JsonValue* v);     // malloc'd, caller frees; nullptr on failure
// Prints into buf (capacity cap).  Returns buf when the text and its NUL fit;
// otherwise a new malloc'd buffer holding the whole text (caller frees it;
// buf stays the caller's and is never freed, its contents arbitrary), or
// nullptr when memory ran out or the tree cannot be printed.
char* json_print_into(const JsonValue* v, char* buf, int cap);
// Copies output positions [offset, offset+size) to buf; returns the total length.
// Writes no terminator.  -1 when the tree cannot be printed (a JSON_RAW
// without text, nesting beyond JSON_PRINT_MAX_DEPTH) or offset < 0.
int json_print_window(const JsonValue* v, int offset, char* buf, int size);

// Constructors: a new root value, or nullptr when memory runs out.
JsonValue* json_create_object();
JsonValue* json_create_array();
JsonValue* json_create_string(const char* text);
JsonValue* json_create_string_ref(const char* text);
JsonValue* json_create_raw(const char* text);
JsonValue* json_create_int(int32_t v);
JsonValue* json_create_uint64(uint32_t high, uint32_t low);
JsonValue* json_create_decimal(int32_t mantissa, uint8_t decimals);
JsonValue* json_create_int_array(const int32_t* list, int count);
JsonValue* json_create_string_array(const char* const* list, int count);
JsonValue* json_create_true();
JsonValue* json_create_false();
JsonValue* json_create_null();
JsonValue* json_create_bool(int flag);

// Access and editing.  Adding hands the item to the container; a null item
// is ignored, and a null or non-container target leaves the item with the
// caller.  A negative insert index is ignored; an index past the end appends.
int json_array_size(const JsonValue* container);
JsonValue* json_array_get(const JsonValue* container, int index);
JsonValue* json_object_get(const JsonValue* object, const char* name);
void json_array_append(JsonValue* array, JsonValue* item);
void json_object_add(JsonValue* object, const char* literal_name, JsonValue* item);
void json_object_add_copy(JsonValue* object, const char* name, JsonValue* item);
void json_array_insert(JsonValue* array, int index, JsonValue* item);
JsonValue* json_array_detach(JsonValue* container, int index);
JsonValue* json_object_detach(JsonValue* object, const char* name);
void json_object_remove(JsonValue* object, const char* name);
void json_delete(JsonValue* v);

// Convenience readers used by handlers (nullptr-safe).
const char* json_string_value(const JsonValue* v);   // types 4 and 9, else nullptr
uint64_t json_uint64_value(const JsonValue* v);      // type 8 payload, or a type 3 value >= 0, else 0
