// SHA-1 message digest (FIPS 180-4).
#include "maint/sha1.h"

#include <string.h>

namespace {

// Rotates left; the callers here use n of 1, 5 and 30, never 0 or 32.
uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void transform(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[80];
    // Input words are read big-endian, then expanded to 80 schedule words.
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 |
               (uint32_t)block[4 * i + 2] << 8 | block[4 * i + 3];
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // Four rounds of 20 steps, each round with its own function and constant; the five working
    // values shift down one place per step.
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

}  // namespace

void sha1_init(Sha1Context* ctx) {
    static const uint32_t init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    memcpy(ctx->state, init, sizeof init);
    ctx->length = 0;
    ctx->used = 0;
}

void sha1_update(Sha1Context* ctx, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // length counts every input byte, whether it has been compressed yet or still waits in block.
    ctx->length += len;
    while (len > 0) {
        size_t take = 64 - ctx->used < len ? 64 - ctx->used : len;
        memcpy(ctx->block + ctx->used, p, take);
        ctx->used += take;
        p += take;
        len -= take;
        if (ctx->used == 64) {
            transform(ctx->state, ctx->block);
            ctx->used = 0;
        }
    }
}

void sha1_finish(Sha1Context* ctx, uint8_t digest[20]) {
    // The bit count is taken before padding, because the padding goes through sha1_update and
    // raises length.
    uint64_t bits = ctx->length * 8;
    uint8_t pad = 0x80;
    sha1_update(ctx, &pad, 1);
    pad = 0;
    while (ctx->used != 56) sha1_update(ctx, &pad, 1);
    uint8_t len_be[8];
    for (int i = 0; i < 8; i++) len_be[i] = (uint8_t)(bits >> (56 - 8 * i));
    sha1_update(ctx, len_be, 8);
    // Adding the length completes the block and compresses it, so state is final here; the words
    // are written big-endian.
    for (int i = 0; i < 5; i++) {
        digest[4 * i] = (uint8_t)(ctx->state[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(ctx->state[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(ctx->state[i] >> 8);
        digest[4 * i + 3] = (uint8_t)ctx->state[i];
    }
}

void sha1_digest(const void* data, size_t len, uint8_t digest[20]) {
    Sha1Context ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data, len);
    sha1_finish(&ctx, digest);
}
