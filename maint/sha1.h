// SHA-1 message digest (FIPS 180-4), the system's own: the firmware
// signature check hashes the image digest with it.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct Sha1Context {
    uint32_t state[5];
    uint64_t length;     // bytes hashed so far
    uint8_t block[64];   // pending input
    size_t used;         // bytes in block
};

void sha1_init(Sha1Context* ctx);
void sha1_update(Sha1Context* ctx, const void* data, size_t len);
void sha1_finish(Sha1Context* ctx, uint8_t digest[20]);
void sha1_digest(const void* data, size_t len, uint8_t digest[20]);
