// JsonValue trees to text: compact, formatted, into a growing buffer or one
// window of the output at a time.
//
// The walk is iterative with an explicit stack of open containers, so the
// printer's stack use is fixed; a tree nested deeper than
// JSON_PRINT_MAX_DEPTH containers fails to print instead of recursing on.
// One engine serves every mode: it is instantiated for the growing buffer and
// the window sink, and for compact and formatted layout.
#include <limits.h>

#include "local/json.h"
#include "local/json_internal.h"

namespace {

// The print buffer in growing mode: the caller's buffer first (never freed
// here), then a malloc'd one whose size is a power of two.
struct GrowOut {
    char* buf;
    size_t cap;
    size_t len;
    bool owned;

    // Room for n more bytes and the terminator.
    bool room(size_t n) {
        if (len + n < cap) return true;
        return grow(n);
    }
    bool grow(size_t n) {
        size_t need = len + n + 1;
        if (need > (size_t)1 << 30) return fail();
        size_t c = 64;
        while (c < need) c <<= 1;
        char* nb;
        if (owned) {
            nb = static_cast<char*>(realloc(buf, c));
            if (!nb) return fail();
        } else {
            nb = static_cast<char*>(malloc(c));
            if (!nb) return fail();
            if (len) memcpy(nb, buf, len);
            owned = true;
        }
        buf = nb;
        cap = c;
        return true;
    }
    bool fail() {
        if (owned) free(buf);
        buf = nullptr;
        cap = 0;
        owned = false;
        return false;
    }
    void raw(const char* s, size_t n) {
        memcpy(buf + len, s, n);
        len += n;
    }
    void ch(char c) { buf[len++] = c; }
};

// The print buffer in window mode: counts every byte and copies those whose
// output position falls in [off, off + cap).
struct WindowOut {
    char* buf;
    size_t cap;
    size_t len;
    size_t off;

    bool room(size_t) { return true; }
    void raw(const char* s, size_t n) {
        size_t start = len;
        len += n;
        size_t lo = start > off ? start : off;
        size_t hi = len < off + cap ? len : off + cap;
        if (lo < hi) memcpy(buf + (lo - off), s + (lo - start), hi - lo);
    }
    void ch(char c) {
        if (len - off < cap && len >= off) buf[len - off] = c;
        ++len;
    }
};

// Extra output bytes needed to escape each byte: 0 plain, 1 for a two-byte
// escape, 5 for \u00xx.  The NUL is marked 0xFF as the end of the text.
struct EscapeTable {
    unsigned char extra[256];
    constexpr EscapeTable() : extra() {
        for (int c = 1; c < 0x20; ++c) extra[c] = 5;
        extra[0] = 0xFF;
        extra[(unsigned char)'"'] = 1;
        extra[(unsigned char)'\\'] = 1;
        extra[0x08] = 1;
        extra[0x0C] = 1;
        extra[0x0A] = 1;
        extra[0x0D] = 1;
        extra[0x09] = 1;
    }
};
constexpr EscapeTable k_esc;

const char k_digits2[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of u ending just before `end`; returns the start.
// Used with uint32_t wherever the value fits: 32-bit division is cheaper.
template <class U>
char* utoa_back(char* end, U u) {
    while (u >= 100) {
        unsigned r = (unsigned)(u % 100);
        u /= 100;
        end -= 2;
        memcpy(end, k_digits2 + 2 * r, 2);
    }
    if (u >= 10) {
        end -= 2;
        memcpy(end, k_digits2 + 2 * u, 2);
    } else {
        *--end = (char)('0' + u);
    }
    return end;
}

template <class Out>
bool put_int(Out& out, int32_t i) {
    char tmp[12];
    char* end = tmp + sizeof tmp;
    uint32_t mag = i < 0 ? 0u - (uint32_t)i : (uint32_t)i;
    char* s = utoa_back<uint32_t>(end, mag);
    if (i < 0) *--s = '-';
    size_t n = (size_t)(end - s);
    if (!out.room(n)) return false;
    out.raw(s, n);
    return true;
}

template <class Out>
bool put_uint64(Out& out, const uint64_t* u) {
    char tmp[20];
    char* end = tmp + sizeof tmp;
    char* s = utoa_back<uint64_t>(end, u ? *u : 0);
    size_t n = (size_t)(end - s);
    if (!out.room(n)) return false;
    out.raw(s, n);
    return true;
}

// Fixed-point text of {mantissa, decimals}: 0 prints "0"; otherwise the
// digits are padded with zeros up to `decimals`, the point goes before the
// last `decimals` digits and a lone point gets a leading zero.
template <class Out>
bool put_decimal(Out& out, const JsonDecimal* d) {
    if (!d || d->mantissa == 0) {
        if (!out.room(1)) return false;
        out.ch('0');
        return true;
    }
    char tmp[12];
    char* end = tmp + sizeof tmp;
    bool neg = d->mantissa < 0;
    uint32_t mag = neg ? 0u - (uint32_t)d->mantissa : (uint32_t)d->mantissa;
    char* s = utoa_back<uint32_t>(end, mag);
    size_t nd = (size_t)(end - s);
    size_t dec = d->decimals;
    size_t pad = dec > nd ? dec - nd : 0;
    size_t intlen = nd + pad - dec;  // digits before the point
    // sign, "0" before a lone point, digits, padding, point
    if (!out.room(2 + nd + pad + 1)) return false;
    if (neg) out.ch('-');
    if (dec == 0) {
        out.raw(s, nd);
        return true;
    }
    if (intlen == 0) {
        out.ch('0');
        out.ch('.');
        for (size_t i = 0; i < pad; ++i) out.ch('0');
        out.raw(s, nd);
    } else {
        out.raw(s, intlen);
        out.ch('.');
        out.raw(s + intlen, nd - intlen);
    }
    return true;
}

// Quoted and escaped text; `tail` is appended after the closing quote (the
// ':' of a member name, or nothing).
template <class Out>
bool put_string(Out& out, const char* text, const char* tail, size_t tail_len) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text ? text : "");
    const unsigned char* p = s;
    size_t extra = 0;
    for (;;) {
        while (k_esc.extra[*p] == 0) ++p;
        unsigned char e = k_esc.extra[*p];
        if (e == 0xFF) break;
        extra += e;
        ++p;
    }
    size_t n = (size_t)(p - s);
    if (!out.room(n + extra + 2 + tail_len)) return false;
    out.ch('"');
    if (extra == 0) {
        out.raw(reinterpret_cast<const char*>(s), n);
    } else {
        const unsigned char* run = s;
        for (const unsigned char* q = s; q < p; ++q) {
            unsigned char e = k_esc.extra[*q];
            if (e == 0) continue;
            if (q > run) out.raw(reinterpret_cast<const char*>(run), (size_t)(q - run));
            run = q + 1;
            char esc[6] = {'\\', 0, 0, 0, 0, 0};
            switch (*q) {
            case '"': esc[1] = '"'; break;
            case '\\': esc[1] = '\\'; break;
            case 0x08: esc[1] = 'b'; break;
            case 0x0C: esc[1] = 'f'; break;
            case 0x0A: esc[1] = 'n'; break;
            case 0x0D: esc[1] = 'r'; break;
            case 0x09: esc[1] = 't'; break;
            default:
                esc[1] = 'u';
                esc[2] = '0';
                esc[3] = '0';
                esc[4] = "0123456789abcdef"[*q >> 4];
                esc[5] = "0123456789abcdef"[*q & 15];
                out.raw(esc, 6);
                continue;
            }
            out.raw(esc, 2);
        }
        if (p > run) out.raw(reinterpret_cast<const char*>(run), (size_t)(p - run));
    }
    out.ch('"');
    if (tail_len) out.raw(tail, tail_len);
    return true;
}

template <class Out>
bool put_tabs(Out& out, size_t n) {
    if (!out.room(n)) return false;
    for (size_t i = 0; i < n; ++i) out.ch('\t');
    return true;
}

template <class Out>
inline bool put_lit(Out& out, const char* s, size_t n) {
    if (!out.room(n)) return false;
    out.raw(s, n);
    return true;
}

// Prints v and everything below it (not its siblings).
template <class Out, bool Fmt>
bool render(const JsonValue* v, Out& out) {
    const JsonValue* stack[JSON_PRINT_MAX_DEPTH];
    int sp = 0;
    for (;;) {
        if (sp > 0 && (stack[sp - 1]->type & JSON_TYPE_MASK) == JSON_OBJECT) {
            if (!put_string(out, v->name, Fmt ? ":\t" : ":", Fmt ? 2 : 1)) return false;
        }
        switch (v->type & JSON_TYPE_MASK) {
        case JSON_FALSE:
            if (!put_lit(out, "false", 5)) return false;
            break;
        case JSON_TRUE:
            if (!put_lit(out, "true", 4)) return false;
            break;
        case JSON_NULL:
            if (!put_lit(out, "null", 4)) return false;
            break;
        case JSON_INT:
            if (!put_int(out, v->value.i)) return false;
            break;
        case JSON_STRING:
        case JSON_STRING_REF:
            if (!put_string(out, v->value.s, "", 0)) return false;
            break;
        case JSON_DECIMAL:
            if (!put_decimal(out, v->value.dec)) return false;
            break;
        case JSON_UINT64:
            if (!put_uint64(out, v->value.u64)) return false;
            break;
        case JSON_RAW:
            if (!v->value.s) return false;
            if (!put_lit(out, v->value.s, strlen(v->value.s))) return false;
            break;
        case JSON_ARRAY:
            if (v->value.child) {
                if (sp == JSON_PRINT_MAX_DEPTH) return false;
                stack[sp++] = v;
                if (!out.room(1)) return false;
                out.ch('[');
                v = v->value.child;
                continue;
            }
            if (!put_lit(out, "[]", 2)) return false;
            break;
        case JSON_OBJECT:
            if (v->value.child) {
                if (sp == JSON_PRINT_MAX_DEPTH) return false;
                stack[sp++] = v;
                if (!Fmt) {
                    if (!out.room(1)) return false;
                    out.ch('{');
                } else {
                    if (!put_lit(out, "{\n", 2) || !put_tabs(out, (size_t)sp)) return false;
                }
                v = v->value.child;
                continue;
            }
            if (!Fmt) {
                if (!put_lit(out, "{}", 2)) return false;
            } else {
                // "{", newline, one tab less than the object's depth, "}"
                if (!put_lit(out, "{\n", 2) || !put_tabs(out, sp > 0 ? (size_t)(sp - 1) : 0) ||
                    !put_lit(out, "}", 1))
                    return false;
            }
            break;
        default:
            break;  // not a valid type: prints nothing
        }
        // Move on to the next sibling, closing finished containers.
        for (;;) {
            if (sp == 0) return true;
            bool obj = (stack[sp - 1]->type & JSON_TYPE_MASK) == JSON_OBJECT;
            if (v->next) {
                v = v->next;
                if (!Fmt) {
                    if (!out.room(1)) return false;
                    out.ch(',');
                } else if (obj) {
                    if (!put_lit(out, ",\n", 2) || !put_tabs(out, (size_t)sp)) return false;
                } else {
                    if (!put_lit(out, ", ", 2)) return false;
                }
                break;
            }
            v = stack[--sp];
            if (Fmt && obj) {
                if (!put_lit(out, "\n", 1) || !put_tabs(out, (size_t)sp)) return false;
            }
            if (!out.room(1)) return false;
            out.ch(obj ? '}' : ']');
        }
    }
}

// Prints v into `out` and terminates the text: the buffer holding it (the
// caller's or a malloc'd one), or nullptr with any malloc'd buffer freed.
template <bool Fmt>
char* render_grow(const JsonValue* v, GrowOut& out) {
    if (!render<GrowOut, Fmt>(v, out) || !out.room(0)) {
        if (out.owned) free(out.buf);
        return nullptr;
    }
    out.buf[out.len] = 0;
    return out.buf;
}

template <bool Fmt>
char* print_grow(const JsonValue* v, char* buf, size_t cap) {
    if (!v) return nullptr;
    GrowOut out{buf, cap, 0, false};
    if (!buf || cap == 0) {
        out.buf = nullptr;
        out.cap = 0;
    }
    return render_grow<Fmt>(v, out);
}

}  // namespace

char* json_print(const JsonValue* v) {
    if (!v) return nullptr;
    char* b = static_cast<char*>(malloc(256));
    if (!b) return nullptr;
    GrowOut out{b, 256, 0, true};
    return render_grow<false>(v, out);
}

char* json_print_formatted(const JsonValue* v) { return print_grow<true>(v, nullptr, 0); }

char* json_print_into(const JsonValue* v, char* buf, int cap) {
    return print_grow<false>(v, buf, cap > 0 ? (size_t)cap : 0);
}

int json_print_window(const JsonValue* v, int offset, char* buf, int size) {
    if (!v || offset < 0) return -1;
    WindowOut out{buf, (buf && size > 0) ? (size_t)size : 0, 0, (size_t)offset};
    if (!render<WindowOut, false>(v, out)) return -1;
    if (out.len > (size_t)INT_MAX) return -1;
    return (int)out.len;
}
