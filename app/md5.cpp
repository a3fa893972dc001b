// MD5 message digest (RFC 1321).
#include "app/osal.h"

#include <string.h>
#include <new>

// Holds the chaining state plus a partial 64-byte block. length counts bytes, so the bit count is
// derived only at finish.
struct Md5Context {
    uint32_t state[4];
    uint64_t length;       // bytes hashed so far
    uint8_t block[64];     // pending input
    size_t used;           // bytes in block
};

namespace {

// Per-step additive constants, indexed by step i in transform.
const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation amounts for each step: four values per round, repeated four times. All lie between 4
// and 23, so rotl never shifts by 32.
const uint8_t SHIFT[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++) {
        // Words are loaded little-endian, byte 0 lowest, as MD5 requires.
        w[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8 |
               static_cast<uint32_t>(block[i * 4 + 2]) << 16 | static_cast<uint32_t>(block[i * 4 + 3]) << 24;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // The message word order differs per round. For example, i=16 gives g=1, i=32 gives
            // (96+5)%16=5, and i=48 gives 336%16=0.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t tmp = d;
        d = c;
        c = b;
        b = b + rotl(a + f + K[i] + w[g], SHIFT[i]);
        a = tmp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void md5_reset(Md5Context* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->length = 0;
    ctx->used = 0;
}

void md5_final(Md5Context* ctx, uint8_t digest[16]) {
    // The bit count is taken before padding, because md5_update adds the pad and length bytes to
    // length as well.
    uint64_t bits = ctx->length * 8;
    static const uint8_t pad[64] = {0x80};
    // The padding brings used to 56 so that the 8 length bytes end a block. Example: used 10 needs
    // 46 bytes; used 60 needs 60 bytes, then 8 more, for 128 in all. Only pad's first byte is
    // 0x80; the rest are zero.
    size_t pad_len = ctx->used < 56 ? 56 - ctx->used : 120 - ctx->used;
    md5_update(ctx, pad, pad_len);
    uint8_t len_le[8];
    for (int i = 0; i < 8; i++) len_le[i] = static_cast<uint8_t>(bits >> (8 * i));
    md5_update(ctx, len_le, 8);
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) digest[i * 4 + j] = static_cast<uint8_t>(ctx->state[i] >> (8 * j));
    }
}

}  // namespace

Md5Context* md5_create() {
    // The context is value-initialised and then given the initial chaining values; it is null when
    // allocation fails.
    Md5Context* ctx = new (std::nothrow) Md5Context();
    if (ctx) md5_reset(ctx);
    return ctx;
}

void md5_update(Md5Context* ctx, const void* data, size_t len) {
    if (!ctx || (!data && len)) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    ctx->length += len;
    // A partial block is filled first. If the input still does not complete it, the function
    // returns early with used grown by len.
    if (ctx->used) {
        size_t take = 64 - ctx->used < len ? 64 - ctx->used : len;
        memcpy(ctx->block + ctx->used, p, take);
        ctx->used += take;
        p += take;
        len -= take;
        if (ctx->used < 64) return;
        transform(ctx->state, ctx->block);
        ctx->used = 0;
    }
    // Whole blocks are hashed straight from the caller's data without copying, and any remainder
    // is kept in block.
    while (len >= 64) {
        transform(ctx->state, p);
        p += 64;
        len -= 64;
    }
    if (len) {
        memcpy(ctx->block, p, len);
        ctx->used = len;
    }
}

void md5_finish(Md5Context* ctx, uint8_t digest[16]) {
    if (!ctx) return;
    // The context is freed here, so it must not be used after this call.
    md5_final(ctx, digest);
    delete ctx;
}

void md5_digest(const void* data, size_t len, uint8_t digest[16]) {
    // The context lives on the stack, so nothing is allocated or freed.
    Md5Context ctx;
    md5_reset(&ctx);
    md5_update(&ctx, data, len);
    md5_final(&ctx, digest);
}
