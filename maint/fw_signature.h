// Firmware signature check, the system's own, on fixed-size buffers.
//
// The signing key is an RSA public key given as the base64 text of a key
// blob: bytes 0-7 a blob header (not checked), 8-11 "RSA1", 12-15 the
// modulus length in bits, 16-19 the public exponent (both 32-bit, least
// significant byte first), then the modulus, least significant byte first.
//
// An image's signature (128 bytes, least significant byte first) is valid
// when s^e mod n, written as k bytes, is the PKCS #1 v1.5 encoding with
// SHA-1 of the SHA-1 digest of the image's 16-byte MD5 digest.
#pragma once
#include <stddef.h>
#include <stdint.h>

static const int FW_SIG_LEN = 128;
static const int FW_KEY_MAX_BITS = 2048;
static const int FW_KEY_WORDS = FW_KEY_MAX_BITS / 32;
// Longest key text accepted: a 2048-bit key's blob (276 bytes) in base64.
static const int FW_KEY_TEXT_MAX = 400;

struct FwPublicKey {
    uint32_t bits;                 // as the blob declares it
    uint32_t e;                    // public exponent
    uint32_t n[FW_KEY_WORDS];      // modulus, least significant word first
    int words;                     // words in use
};

// Standard base64 with '=' padding; any other character (or a text longer
// than cap allows) fails.  Number of bytes decoded, or -1.
int fw_base64_decode(const char* text, uint8_t* out, size_t cap);

// Reads a key text.  0, or -1 when it is not a usable key.
int fw_key_parse(const char* text, FwPublicKey* key);

// The public operation: s^e mod n of the signature, written as k bytes
// (most significant first, k = bytes of n) into out.  k, or -1 when the
// signature is not a number below n or out is too small.
int fw_rsa_public(const FwPublicKey* key, const uint8_t sig[FW_SIG_LEN], uint8_t* out, int cap);

// 1 when sig is a valid signature of md5 under key, else 0.
int fw_signature_check(const FwPublicKey* key, const uint8_t sig[FW_SIG_LEN],
                       const uint8_t md5[16]);

// The built-in signing key (a build input: PLUGD_FW_SIGNING_KEY).
const char* fw_builtin_key_text();

// Verifies against the built-in key and, on a simulated board whose
// directory names a test key, against that key too.  1 valid, 0 invalid.
int fw_signature_verify(const uint8_t sig[FW_SIG_LEN], const uint8_t md5[16]);
