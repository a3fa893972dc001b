// JSON text to a tree of JsonValue nodes.
//
// The parser is recursive descent bounded by JSON_MAX_DEPTH nested
// containers, so text from the network cannot exhaust a task's stack.  It
// never reads past the terminating NUL: every look-ahead compares one byte
// at a time and stops at the first mismatch.
//
// Numbers never overflow; input that cannot be held exactly fails to parse:
//  - integers are read as an unsigned 64-bit magnitude; more than 64 bits of
//    magnitude fails.  Non-negative values up to 2147483647 are JSON_INT,
//    larger ones JSON_UINT64.  Negative values down to -2147483648 are
//    JSON_INT; anything below cannot be shown by the unsigned JSON_UINT64
//    printer and fails.
//  - a number with a point is a fixed-point decimal {mantissa, decimals}:
//    digits, '.', digits.  More than 9 decimals, or a mantissa outside the
//    signed 32-bit range, fails.  A second '.' ends the number like any
//    other character (inside a container the text then fails).
#include "local/json.h"
#include "local/json_internal.h"

using namespace json_detail;

namespace {

thread_local const char* t_error_pos = nullptr;

struct Parser {
    const unsigned char* p;
    const unsigned char* err;
};

inline bool is_ws(unsigned char c) { return (unsigned char)(c - 1) < 32; }
inline bool is_digit(unsigned char c) { return (unsigned char)(c - '0') < 10; }

inline const unsigned char* skip_ws(const unsigned char* p) {
    while (is_ws(*p)) ++p;
    return p;
}

inline JsonValue* fail(Parser& ps, const unsigned char* at) {
    ps.err = at;
    return nullptr;
}

// Bytes that end the plain run of a string: the quote, the backslash and the
// terminating NUL.
struct StopTable {
    bool stop[256];
    constexpr StopTable() : stop() {
        stop[0] = true;
        stop[(unsigned char)'"'] = true;
        stop[(unsigned char)'\\'] = true;
    }
};
constexpr StopTable k_stop;

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    unsigned char l = c | 0x20;
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
}

// Four hex digits at p; -1 when one is missing (NUL included).
int read_hex4(const unsigned char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hex_value(p[i]);
        if (d < 0) return -1;
        v = (v << 4) | d;
    }
    return v;
}

char* put_utf8(char* o, uint32_t cp) {
    if (cp < 0x80) {
        *o++ = (char)cp;
    } else if (cp < 0x800) {
        *o++ = (char)(0xC0 | (cp >> 6));
        *o++ = (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *o++ = (char)(0xE0 | (cp >> 12));
        *o++ = (char)(0x80 | ((cp >> 6) & 0x3F));
        *o++ = (char)(0x80 | (cp & 0x3F));
    } else {
        *o++ = (char)(0xF0 | (cp >> 18));
        *o++ = (char)(0x80 | ((cp >> 12) & 0x3F));
        *o++ = (char)(0x80 | ((cp >> 6) & 0x3F));
        *o++ = (char)(0x80 | (cp & 0x3F));
    }
    return o;
}

// Decodes the escaped string body [s, end) into out; returns the end of the
// written text or nullptr on a malformed \u escape (error position in ps).
char* decode_escaped(Parser& ps, const unsigned char* s, const unsigned char* end, char* o) {
    while (s < end) {
        unsigned char c = *s;
        if (c != '\\') {
            *o++ = (char)c;
            ++s;
            continue;
        }
        unsigned char e = s[1];  // s + 1 < end: the pre-scan kept pairs whole
        s += 2;
        switch (e) {
        case 'b': *o++ = '\b'; break;
        case 'f': *o++ = '\f'; break;
        case 'n': *o++ = '\n'; break;
        case 'r': *o++ = '\r'; break;
        case 't': *o++ = '\t'; break;
        case 'u': {
            int cp = read_hex4(s);
            if (cp < 0) {
                ps.err = s;
                return nullptr;
            }
            s += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // A high surrogate counts only with a following low one;
                // alone it produces nothing and the next escape stands alone.
                if (s[0] == '\\' && s[1] == 'u') {
                    int lo = read_hex4(s + 2);
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        s += 6;
                        o = put_utf8(o, 0x10000 + (((uint32_t)cp - 0xD800) << 10) + ((uint32_t)lo - 0xDC00));
                    }
                }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                // lone low surrogate: skipped
            } else if (cp != 0) {
                o = put_utf8(o, (uint32_t)cp);
            }
            break;
        }
        default: *o++ = (char)e; break;  // \" \\ \/ and any other byte
        }
    }
    return o;
}

// Parses the string whose opening quote is at ps.p into a new malloc'd text.
// A string ends at its closing quote or at the end of the text.
char* parse_string(Parser& ps) {
    const unsigned char* s = ps.p + 1;
    const unsigned char* q = s;
    while (!k_stop.stop[*q]) ++q;
    if (*q != '\\') {
        size_t n = (size_t)(q - s);
        char* out = static_cast<char*>(malloc(n + 1));
        if (!out) {
            ps.err = ps.p;
            return nullptr;
        }
        memcpy(out, s, n);
        out[n] = 0;
        ps.p = *q ? q + 1 : q;
        return out;
    }
    // Escapes present: find the end keeping escape pairs together, then
    // decode into a buffer of the escaped length (never shorter than the
    // decoded text).
    for (;;) {
        unsigned char c = *q;
        if (c == 0 || c == '"') break;
        if (c == '\\') {
            if (q[1] == 0) break;  // a trailing backslash ends the text
            q += 2;
        } else {
            ++q;
        }
    }
    char* out = static_cast<char*>(malloc((size_t)(q - s) + 1));
    if (!out) {
        ps.err = ps.p;
        return nullptr;
    }
    char* e = decode_escaped(ps, s, q, out);
    if (!e) {
        free(out);
        return nullptr;
    }
    *e = 0;
    if (*q == '"') {
        ps.p = q + 1;
    } else if (*q == '\\') {
        ps.p = q + 1;  // the lone backslash before the NUL
    } else {
        ps.p = q;
    }
    return out;
}

JsonValue* parse_number(Parser& ps) {
    const unsigned char* start = ps.p;
    const unsigned char* p = start;
    bool neg = false;
    if (*p == '-') {
        neg = true;
        ++p;
    }
    const unsigned char* digits = p;
    while (is_digit(*p)) ++p;

    if (*p != '.') {
        // Integer: one leading zero is skipped; accumulation starts only at
        // a digit 1-9, so "00" reads the first zero and leaves the second.
        const unsigned char* q = digits;
        if (*q == '0') ++q;
        uint64_t m = 0;
        if (*q >= '1' && *q <= '9') {
            while (is_digit(*q)) {
                unsigned d = *q - '0';
                if (m > (UINT64_MAX - d) / 10) return fail(ps, start);
                m = m * 10 + d;
                ++q;
            }
        }
        JsonValue* v;
        if (!neg) {
            if (m <= 2147483647u) {
                v = new_node(JSON_INT);
                if (v) v->value.i = (int32_t)m;
            } else {
                v = new_uint64_node(m);
            }
        } else {
            if (m > 2147483648u) return fail(ps, start);
            v = new_node(JSON_INT);
            if (v) v->value.i = (int32_t)(-(int64_t)m);
        }
        if (!v) return fail(ps, start);
        ps.p = q;
        return v;
    }

    // Decimal: integer part, '.', fraction digits.
    uint64_t ip = 0;
    for (const unsigned char* q = digits; q < p; ++q) {
        ip = ip * 10 + (unsigned)(*q - '0');
        if (ip > 2147483648u) return fail(ps, start);
    }
    ++p;  // the point
    const unsigned char* frac = p;
    uint32_t fv = 0;
    while (is_digit(*p)) {
        if (p - frac >= 9) return fail(ps, start);
        fv = fv * 10 + (unsigned)(*p - '0');
        ++p;
    }
    unsigned decimals = (unsigned)(p - frac);
    uint64_t m = ip;
    for (unsigned i = 0; i < decimals; ++i) m *= 10;
    m += fv;
    if (m > (neg ? 2147483648u : 2147483647u)) return fail(ps, start);
    int32_t mantissa = neg ? (int32_t)(-(int64_t)m) : (int32_t)m;
    JsonValue* v = new_decimal_node(mantissa, (uint8_t)decimals);
    if (!v) return fail(ps, start);
    ps.p = p;
    return v;
}

// Matches a literal without reading past a mismatching byte (or the NUL).
inline bool match(const unsigned char* p, const char* lit) {
    for (; *lit; ++p, ++lit)
        if (*p != (unsigned char)*lit) return false;
    return true;
}

JsonValue* parse_value(Parser& ps, int depth);

JsonValue* parse_array(Parser& ps, int depth) {
    if (depth >= JSON_MAX_DEPTH) return fail(ps, ps.p);
    JsonValue* arr = new_node(JSON_ARRAY);
    if (!arr) return fail(ps, ps.p);
    const unsigned char* p = skip_ws(ps.p + 1);
    if (*p == ']') {
        ps.p = p + 1;
        return arr;
    }
    JsonValue** tail = &arr->value.child;
    for (;;) {
        ps.p = p;
        JsonValue* c = parse_value(ps, depth + 1);
        if (!c) break;
        *tail = c;
        tail = &c->next;
        p = skip_ws(ps.p);
        if (*p == ',') {
            p = skip_ws(p + 1);
            continue;
        }
        if (*p == ']') {
            ps.p = p + 1;
            return arr;
        }
        ps.err = p;
        break;
    }
    json_delete(arr);
    return nullptr;
}

JsonValue* parse_object(Parser& ps, int depth) {
    if (depth >= JSON_MAX_DEPTH) return fail(ps, ps.p);
    JsonValue* obj = new_node(JSON_OBJECT);
    if (!obj) return fail(ps, ps.p);
    const unsigned char* p = skip_ws(ps.p + 1);
    if (*p == '}') {
        ps.p = p + 1;
        return obj;
    }
    JsonValue** tail = &obj->value.child;
    for (;;) {
        if (*p != '"') {
            ps.err = p;
            break;
        }
        ps.p = p;
        char* name = parse_string(ps);
        if (!name) break;
        p = skip_ws(ps.p);
        if (*p != ':') {
            free(name);
            ps.err = p;
            break;
        }
        ps.p = skip_ws(p + 1);
        JsonValue* c = parse_value(ps, depth + 1);
        if (!c) {
            free(name);
            break;
        }
        c->name = name;
        *tail = c;
        tail = &c->next;
        p = skip_ws(ps.p);
        if (*p == ',') {
            p = skip_ws(p + 1);
            continue;
        }
        if (*p == '}') {
            ps.p = p + 1;
            return obj;
        }
        ps.err = p;
        break;
    }
    json_delete(obj);
    return nullptr;
}

JsonValue* parse_value(Parser& ps, int depth) {
    const unsigned char* p = ps.p;
    switch (*p) {
    case '{': return parse_object(ps, depth);
    case '[': return parse_array(ps, depth);
    case '"': {
        char* s = parse_string(ps);
        if (!s) return nullptr;
        JsonValue* v = new_node(JSON_STRING);
        if (!v) {
            free(s);
            return fail(ps, p);
        }
        v->value.s = s;
        return v;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        return parse_number(ps);
    case 'n':
        if (match(p, "null")) {
            JsonValue* v = new_node(JSON_NULL);
            if (!v) return fail(ps, p);
            ps.p = p + 4;
            return v;
        }
        break;
    case 'f':
        if (match(p, "false")) {
            JsonValue* v = new_node(JSON_FALSE);
            if (!v) return fail(ps, p);
            ps.p = p + 5;
            return v;
        }
        break;
    case 't':
        if (match(p, "true")) {
            JsonValue* v = new_node(JSON_TRUE);
            if (!v) return fail(ps, p);
            v->value.i = 1;
            ps.p = p + 4;
            return v;
        }
        break;
    default: break;
    }
    return fail(ps, p);
}

}  // namespace

JsonValue* json_parse_ex(const char* text, const char** end, int require_only_whitespace_after) {
    t_error_pos = nullptr;
    if (!text) return nullptr;
    Parser ps{skip_ws(reinterpret_cast<const unsigned char*>(text)), nullptr};
    JsonValue* root = parse_value(ps, 0);
    if (root && require_only_whitespace_after) {
        ps.p = skip_ws(ps.p);
        if (*ps.p) {
            json_delete(root);
            root = nullptr;
            ps.err = ps.p;
        }
    }
    if (!root) {
        t_error_pos = reinterpret_cast<const char*>(ps.err ? ps.err : ps.p);
        if (end) *end = t_error_pos;
        return nullptr;
    }
    if (end) *end = reinterpret_cast<const char*>(ps.p);
    return root;
}

JsonValue* json_parse(const char* text) { return json_parse_ex(text, nullptr, 0); }

const char* json_parse_error_position() { return t_error_pos; }
