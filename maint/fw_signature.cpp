// Firmware signature check: base64 key text, RSA public operation with
// Montgomery multiplication on fixed arrays of 32-bit words, and the
// PKCS #1 v1.5 (SHA-1) encoding check.  No allocation.
#include "maint/fw_signature.h"

#include <string.h>

#include "board/board.h"
#include "fw_signing_key.h"   // generated from the build input
#include "maint/sha1.h"

namespace {

// Maps a standard base64 character to its 6-bit value. '=' and every other character give -1, so
// the decoder handles padding before calling here.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// ---- multi-word arithmetic (least significant word first) -------------------

typedef uint32_t Word;
// Array size for every number in this file: FW_KEY_WORDS words hold the largest accepted modulus,
// while the words actually used come from the key.
const int W = FW_KEY_WORDS;

// Compares from the most significant word down, so the first differing word decides; 0 when all n
// words match.
int compare(const Word* a, const Word* b, int n) {
    for (int i = n - 1; i >= 0; i--)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// a -= b; returns the borrow.
Word subtract(Word* a, const Word* b, int n) {
    uint64_t borrow = 0;
    for (int i = 0; i < n; i++) {
        // A negative difference is never below -2^32, so it wraps in 64 bits with bit 32 set, and
        // that bit becomes the next borrow.
        uint64_t d = (uint64_t)a[i] - b[i] - borrow;
        a[i] = (Word)d;
        borrow = (d >> 32) & 1;
    }
    return (Word)borrow;
}

// -n^-1 mod 2^32 for odd n0 (Newton iteration).
Word neg_inverse(Word n0) {
    // x starts as the inverse of n0 mod 2, which holds because n0 is odd. Each step doubles the
    // correct low bits (2, 4, 8, 16, 32), so five steps reach 32 bits.
    Word x = 1;
    for (int i = 0; i < 5; i++) x *= 2 - n0 * x;
    return (Word)(0 - x);
}

// out = a * b * R^-1 mod n (CIOS), with R = 2^(32 * words); a, b < n.
void mont_mul(Word* out, const Word* a, const Word* b, const Word* n, int words, Word ninv) {
    // t has two words beyond the modulus to hold carries. The result stays in t until the final
    // copy, so out may be the same array as a or b, as the squaring in mod_exp needs.
    Word t[W + 2];
    memset(t, 0, sizeof(Word) * (size_t)(words + 2));
    for (int i = 0; i < words; i++) {
        uint64_t carry = 0;
        for (int j = 0; j < words; j++) {
            uint64_t s = (uint64_t)t[j] + (uint64_t)a[j] * b[i] + carry;
            t[j] = (Word)s;
            carry = s >> 32;
        }
        uint64_t s = (uint64_t)t[words] + carry;
        t[words] = (Word)s;
        t[words + 1] = (Word)(s >> 32);
        // m makes t + m*n divisible by 2^32, so the low word drops out; the loop below stores each
        // word one place lower, which divides by 2^32.
        Word m = t[0] * ninv;
        s = (uint64_t)t[0] + (uint64_t)m * n[0];
        carry = s >> 32;
        for (int j = 1; j < words; j++) {
            s = (uint64_t)t[j] + (uint64_t)m * n[j] + carry;
            t[j - 1] = (Word)s;
            carry = s >> 32;
        }
        s = (uint64_t)t[words] + carry;
        t[words - 1] = (Word)s;
        t[words] = t[words + 1] + (Word)(s >> 32);
    }
    // After the last round t is below 2n, so one conditional subtraction brings it below n.
    if (t[words] || compare(t, n, words) >= 0) subtract(t, n, words);
    memcpy(out, t, sizeof(Word) * (size_t)words);
}

// out = 2^(64 * words) mod n, by doubling.
void r_squared(Word* out, const Word* n, int words) {
    memset(out, 0, sizeof(Word) * (size_t)words);
    out[0] = 1;
    // Starting from 1, 64*words doublings, each reduced mod n, give R^2 mod n, which turns numbers
    // into Montgomery form. A bit shifted out of the top word means the value passed 2^(32*words),
    // which exceeds n. In that case n is subtracted even though compare would only see the
    // truncated value.
    for (int i = 0; i < 64 * words; i++) {
        Word top = out[words - 1] >> 31;
        for (int j = words - 1; j > 0; j--) out[j] = out[j] << 1 | out[j - 1] >> 31;
        out[0] <<= 1;
        if (top || compare(out, n, words) >= 0) subtract(out, n, words);
    }
}

// out = base^e mod n; base < n, n odd.
void mod_exp(Word* out, const Word* base, Word e, const Word* n, int words) {
    Word ninv = neg_inverse(n[0]);
    Word r2[W], b[W], x[W], one[W];
    r_squared(r2, n, words);
    mont_mul(b, base, r2, n, words, ninv);           // base in Montgomery form
    memset(one, 0, sizeof one);
    one[0] = 1;
    mont_mul(x, one, r2, n, words, ninv);            // 1 in Montgomery form
    // Left-to-right square-and-multiply over all 32 bits of e. Leading zero bits only square the
    // Montgomery form of 1, which stays 1. For e = 65537 (bits 16 and 0), b is multiplied in
    // twice.
    for (int bit = 31; bit >= 0; bit--) {
        mont_mul(x, x, x, n, words, ninv);
        if (e >> bit & 1) mont_mul(x, x, b, n, words, ninv);
    }
    // Multiplying by a plain 1 divides by R once more, which removes the Montgomery factor.
    mont_mul(out, x, one, n, words, ninv);           // back to a plain number
}

// Gives the position of the highest set bit plus one, e.g. {0, 1} gives 33; an all-zero number
// gives 0.
int bit_length(const Word* a, int words) {
    for (int i = words - 1; i >= 0; i--)
        if (a[i])
            for (int b = 31; b >= 0; b--)
                if (a[i] >> b & 1) return 32 * i + b + 1;
    return 0;
}

uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// DigestInfo prefix of SHA-1, with the 00 that ends the padding in front.
const uint8_t SHA1_PREFIX[16] = {0x00, 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B,
                                 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

}  // namespace

int fw_base64_decode(const char* text, uint8_t* out, size_t cap) {
    if (!text) return -1;
    // Reading at most one character past the limit is enough to detect an over-long text without
    // reading all of it.
    size_t len = strnlen(text, FW_KEY_TEXT_MAX + 1);
    if (len > FW_KEY_TEXT_MAX || len % 4) return -1;
    size_t n = 0;
    for (size_t i = 0; i < len; i += 4) {
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; j++) {
            char c = text[i + j];
            // '=' counts as padding only in the third or fourth place of the last group; anywhere
            // else it fails through b64_value. So 'A===' fails and 'TWE=' decodes to 2 bytes.
            if (c == '=' && i + 4 == len && j >= 2) {
                v[j] = 0;
                pad++;
            } else {
                if (pad) return -1;   // data after padding
                v[j] = b64_value(c);
                if (v[j] < 0) return -1;
            }
        }
        uint32_t triple = (uint32_t)v[0] << 18 | (uint32_t)v[1] << 12 | (uint32_t)v[2] << 6 | v[3];
        // Bytes come out from the top of the 24-bit group, and each '=' drops one byte.
        for (int j = 0; j < 3 - pad; j++) {
            if (n >= cap) return -1;
            out[n++] = (uint8_t)(triple >> (16 - 8 * j));
        }
    }
    return (int)n;
}

int fw_key_parse(const char* text, FwPublicKey* key) {
    // 300 bytes, the decoded size of the longest accepted text.
    uint8_t blob[FW_KEY_TEXT_MAX / 4 * 3];
    int len = fw_base64_decode(text, blob, sizeof blob);
    if (len < 20 || memcmp(blob + 8, "RSA1", 4) != 0) return -1;
    uint32_t bits = le32(blob + 12);
    uint32_t bytes = bits / 8;
    // E.g. bits 1024 gives 128 modulus bytes, so the blob needs at least 148 bytes.
    if (bits == 0 || bits % 8 || bits > FW_KEY_MAX_BITS || (uint32_t)len < 20 + bytes) return -1;
    memset(key, 0, sizeof *key);
    key->bits = bits;
    key->e = le32(blob + 16);
    for (uint32_t i = 0; i < bytes; i++) key->n[i / 4] |= (Word)blob[20 + i] << (8 * (i % 4));
    key->words = (int)((bytes + 3) / 4);
    // An even or tiny modulus, or a zero exponent, is no RSA key.
    if (!(key->n[0] & 1) || bit_length(key->n, key->words) < 8 * 46 || key->e == 0) return -1;
    return 0;
}

int fw_rsa_public(const FwPublicKey* key, const uint8_t sig[FW_SIG_LEN], uint8_t* out, int cap) {
    if (!key || key->words <= 0 || key->words > W) return -1;
    const int words = key->words;
    Word s[W] = {};
    // Signature bytes above the key's words must be zero; with a 512-bit key, that is bytes 64 to
    // 127. With a 2048-bit key, the 128 bytes fill only the low 32 words, and the rest stay zero.
    for (int i = 0; i < FW_SIG_LEN; i++) {
        if (i / 4 >= words) {
            if (sig[i]) return -1;   // larger than any number below n
            continue;
        }
        s[i / 4] |= (Word)sig[i] << (8 * (i % 4));
    }
    // mod_exp needs a base below n.
    if (compare(s, key->n, words) >= 0) return -1;
    Word m[W];
    mod_exp(m, s, key->e, key->n, words);
    // k follows the modulus's real bit length, not the declared one: a 1024-bit n gives 128 bytes.
    const int k = (bit_length(key->n, words) + 7) / 8;
    if (k > cap) return -1;
    for (int i = 0; i < k; i++) {   // most significant byte first
        int pos = k - 1 - i;
        out[i] = (uint8_t)(m[pos / 4] >> (8 * (pos % 4)));
    }
    return k;
}

int fw_signature_check(const FwPublicKey* key, const uint8_t sig[FW_SIG_LEN],
                       const uint8_t md5[16]) {
    uint8_t em[FW_KEY_MAX_BITS / 8];
    const int k = fw_rsa_public(key, sig, em, sizeof em);
    // Also catches the -1 from fw_rsa_public, as well as moduli too short for the encoding.
    if (k < 46) return 0;
    uint8_t hash[20];
    // The signed value is the SHA-1 of the 16-byte MD5 digest, not of the image itself.
    sha1_digest(md5, 16, hash);
    // Expected layout: 00 01, then FF bytes up to k-37, then SHA1_PREFIX (its 00 and the 15-byte
    // DigestInfo) at k-36, then the 20-byte hash at k-20. At the smallest k, 46, that leaves eight
    // FF bytes. Every check runs and folds into bad instead of returning early.
    int bad = em[0] != 0x00 || em[1] != 0x01;
    for (int i = 2; i <= k - 37; i++) bad |= em[i] != 0xFF;
    bad |= memcmp(em + k - 36, SHA1_PREFIX, sizeof SHA1_PREFIX) != 0;
    bad |= memcmp(em + k - 20, hash, 20) != 0;
    return bad ? 0 : 1;
}

const char* fw_builtin_key_text() { return FW_SIGNING_KEY_TEXT; }

int fw_signature_verify(const uint8_t sig[FW_SIG_LEN], const uint8_t md5[16]) {
    FwPublicKey key;
    // The built-in key is tried first. The board's test key is tried only when the built-in key
    // did not verify and board_fw_test_key gives 0.
    if (fw_key_parse(fw_builtin_key_text(), &key) == 0 && fw_signature_check(&key, sig, md5))
        return 1;
    char text[FW_KEY_TEXT_MAX + 1];
    if (board_fw_test_key(text, sizeof text) == 0 && fw_key_parse(text, &key) == 0 &&
        fw_signature_check(&key, sig, md5))
        return 1;
    return 0;
}
