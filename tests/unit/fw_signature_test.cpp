// The system's own SHA-1 and RSA signature check, against mbed TLS as an
// independent computation, and the fwimage tool's signing.
#include <gtest/gtest.h>
#include <string.h>

#include <mbedtls/bignum.h>
#include <mbedtls/md5.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>

#include "maint/fota.h"
#include "maint/fw_signature.h"
#include "maint/sha1.h"
#include "tests/support/fw_images.h"

namespace {

// Lowercase hex, two digits per byte.
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// A random callback built on rand(), for mbed TLS key generation and signing in these tests.
int test_random(void*, unsigned char* out, size_t len) {
    for (size_t i = 0; i < len; i++) out[i] = (unsigned char)rand();
    return 0;
}

TEST(Sha1, KnownDigestsAndPieces) {
    struct {
        std::string in;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000, 'a'), "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
    };
    // Each input is hashed once whole and once in 7-byte pieces; both must give the same digest.
    // For 1000 bytes the last piece is 6 bytes (142*7 = 994).
    for (auto& c : cases) {
        uint8_t d[20];
        sha1_digest(c.in.data(), c.in.size(), d);
        EXPECT_EQ(hex(d, 20), c.digest) << c.in.size();
        Sha1Context ctx;   // the same in uneven pieces
        sha1_init(&ctx);
        for (size_t off = 0; off < c.in.size(); off += 7)
            sha1_update(&ctx, c.in.data() + off, c.in.size() - off < 7 ? c.in.size() - off : 7);
        sha1_finish(&ctx, d);
        EXPECT_EQ(hex(d, 20), c.digest);
    }
}

class SignatureTest : public ::testing::Test {
protected:
    // FwImages supplies the same key in two forms: text for fw_key_parse and a PEM file for mbed
    // TLS.
    void SetUp() override {
        ASSERT_TRUE(images.ok());
        ASSERT_EQ(fw_key_parse(images.key_text().c_str(), &key), 0);
        mbedtls_pk_init(&pk);
        ASSERT_EQ(mbedtls_pk_parse_keyfile(&pk, images.key_pem().c_str(), nullptr), 0);
    }
    void TearDown() override { mbedtls_pk_free(&pk); }

    // Signature of md5 as the image holds it, made by mbed TLS.
    void sign(const uint8_t md5[16], uint8_t sig[FW_SIG_LEN]) {
        uint8_t hash[20], be[FW_SIG_LEN];
        mbedtls_sha1_ret(md5, 16, hash);
        ASSERT_EQ(mbedtls_rsa_pkcs1_sign(mbedtls_pk_rsa(pk), test_random, nullptr,
                                         MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_SHA1, 20, hash, be),
                  0);
        for (int i = 0; i < FW_SIG_LEN; i++) sig[i] = be[FW_SIG_LEN - 1 - i];
    }

    FwImages images;
    FwPublicKey key;
    mbedtls_pk_context pk;
};

TEST_F(SignatureTest, AcceptsOnlyTheSignedDigest) {
    uint8_t md5[16], sig[FW_SIG_LEN];
    // md5[i] is i*17+3 truncated, so md5[0] is 3 and md5[15] is 2.
    for (int i = 0; i < 16; i++) md5[i] = (uint8_t)(i * 17 + 3);
    sign(md5, sig);
    EXPECT_EQ(fw_signature_check(&key, sig, md5), 1);
    // Flips bit 0 of bytes 0, 9, 18 and so on. Each flip is undone before the next, so exactly one
    // byte differs at a time.
    for (int i = 0; i < FW_SIG_LEN; i += 9) {   // any changed byte of the signature
        sig[i] ^= 0x01;
        EXPECT_EQ(fw_signature_check(&key, sig, md5), 0) << i;
        sig[i] ^= 0x01;
    }
    md5[15] ^= 0x80;
    EXPECT_EQ(fw_signature_check(&key, sig, md5), 0);
    md5[15] ^= 0x80;
    // Another key does not verify it.
    FwImages other;
    ASSERT_TRUE(other.ok());
    FwPublicKey other_key;
    ASSERT_EQ(fw_key_parse(other.key_text().c_str(), &other_key), 0);
    EXPECT_EQ(fw_signature_check(&other_key, sig, md5), 0);
    // An all-zero and an all-0xFF signature (>= n) are refused.
    uint8_t zero[FW_SIG_LEN] = {}, ones[FW_SIG_LEN];
    memset(ones, 0xFF, sizeof ones);
    EXPECT_EQ(fw_signature_check(&key, zero, md5), 0);
    EXPECT_EQ(fw_signature_check(&key, ones, md5), 0);
}

TEST_F(SignatureTest, PublicOperationMatchesMbedtlsUpTo2048Bits) {
    // A 2048-bit key of the blob form, checked against mbed TLS's exp_mod.
    mbedtls_pk_context big;
    mbedtls_pk_init(&big);
    ASSERT_EQ(mbedtls_pk_setup(&big, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), 0);
    ASSERT_EQ(mbedtls_rsa_gen_key(mbedtls_pk_rsa(big), test_random, nullptr, 2048, 65537), 0);
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(big);
    uint8_t n_be[256];
    mbedtls_mpi N, E, S, M;
    mbedtls_mpi_init(&N); mbedtls_mpi_init(&E); mbedtls_mpi_init(&S); mbedtls_mpi_init(&M);
    ASSERT_EQ(mbedtls_rsa_export(rsa, &N, nullptr, nullptr, nullptr, &E), 0);
    ASSERT_EQ(mbedtls_mpi_write_binary(&N, n_be, sizeof n_be), 0);
    FwPublicKey k2048{};
    k2048.bits = 2048;
    k2048.e = 65537;
    k2048.words = 64;
    // k2048.n holds 64 little-endian 32-bit words and starts zeroed, which the |= needs. Byte i of
    // the number (n_be[255-i]) goes to word i/4 at shift 8*(i%4), so byte 5 lands in word 1, bits
    // 8-15.
    for (int i = 0; i < 256; i++) k2048.n[i / 4] |= (uint32_t)n_be[255 - i] << (8 * (i % 4));
    uint8_t sig[FW_SIG_LEN];
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < FW_SIG_LEN; i++) sig[i] = (uint8_t)rand();
        uint8_t be[FW_SIG_LEN];
        // fw_rsa_public takes the signature reversed, so mbed TLS gets the big-endian copy of the
        // same value.
        for (int i = 0; i < FW_SIG_LEN; i++) be[i] = sig[FW_SIG_LEN - 1 - i];
        ASSERT_EQ(mbedtls_mpi_read_binary(&S, be, sizeof be), 0);
        ASSERT_EQ(mbedtls_mpi_exp_mod(&M, &S, &E, &N, nullptr), 0);
        uint8_t want[256], got[256];
        ASSERT_EQ(mbedtls_mpi_write_binary(&M, want, sizeof want), 0);
        // fw_rsa_public returns the length of the result, 256 bytes for 2048 bits.
        ASSERT_EQ(fw_rsa_public(&k2048, sig, got, sizeof got), 256);
        EXPECT_EQ(memcmp(want, got, 256), 0) << round;
    }
    mbedtls_mpi_free(&N); mbedtls_mpi_free(&E); mbedtls_mpi_free(&S); mbedtls_mpi_free(&M);
    mbedtls_pk_free(&big);
}

TEST_F(SignatureTest, KeyTextsThatAreNoKeys) {
    std::string good = images.key_text();
    std::string bad_char = good;
    // '*' is not a character the key text may contain.
    bad_char[10] = '*';
    std::string no_rsa1 = good;
    no_rsa1.replace(8, 4, "AAAA");   // bytes 6-8: clobbers "RSA1"'s first byte
    const std::string cases[] = {
        "", "AAAA", bad_char, no_rsa1, good.substr(0, good.size() - 4),
        std::string(FW_KEY_TEXT_MAX + 4, 'A'), good + "=",
    };
    FwPublicKey k;
    for (const std::string& c : cases) EXPECT_EQ(fw_key_parse(c.c_str(), &k), -1) << c;
    EXPECT_EQ(fw_key_parse(good.c_str(), &k), 0);
    EXPECT_EQ(k.bits, 1024u);
    EXPECT_EQ(k.e, 65537u);
    // The built-in key is a key.
    EXPECT_EQ(fw_key_parse(fw_builtin_key_text(), &k), 0);
}

TEST_F(SignatureTest, ToolImageVerifiesIndependently) {
    std::vector<uint8_t> payload = FwImages::payload(3000, 7);
    // The header is 208 bytes with two 16-byte hardware ids, and the payload follows it.
    std::vector<uint8_t> img =
        images.build(payload, {"9D31E7A40C5B28F6E4A17C0D93B6F258", "00112233445566778899AABBCCDDEEFF"});
    ASSERT_EQ(img.size(), 208u + payload.size());
    EXPECT_EQ(memcmp(img.data() + FOTA_MAGIC_OFF, FOTA_MAGIC, 20), 0);
    // The header-length field is big-endian. Only the low byte of the id count is checked.
    EXPECT_EQ(img[FOTA_HEADER_LEN_OFF] << 8 | img[FOTA_HEADER_LEN_OFF + 1], 208);
    EXPECT_EQ(img[FOTA_HWID_COUNT_OFF + 1], 2);
    EXPECT_EQ(memcmp(img.data() + 208, payload.data(), payload.size()), 0);

    // mbed TLS: MD5 with the signature zeroed, SHA-1 of it, PKCS #1 v1.5.
    std::vector<uint8_t> zeroed(img);
    uint8_t sig_be[FW_SIG_LEN];
    for (int i = 0; i < FW_SIG_LEN; i++) sig_be[i] = img[FOTA_SIG_OFF + FW_SIG_LEN - 1 - i];
    memset(zeroed.data() + FOTA_SIG_OFF, 0, FW_SIG_LEN);
    uint8_t md5[16], hash[20];
    mbedtls_md5_ret(zeroed.data(), zeroed.size(), md5);
    mbedtls_sha1_ret(md5, 16, hash);
    EXPECT_EQ(mbedtls_rsa_pkcs1_verify(mbedtls_pk_rsa(pk), nullptr, nullptr, MBEDTLS_RSA_PUBLIC,
                                       MBEDTLS_MD_SHA1, 20, hash, sig_be),
              0);
    // And the plug's own check agrees.
    EXPECT_EQ(fw_signature_check(&key, img.data() + FOTA_SIG_OFF, md5), 1);

    // The tool's inspect reports the fields and the verdict.
    std::string path = images.dir() + "/inspect.bin";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(img.data(), 1, img.size(), f);
    fclose(f);
    std::string out;
    EXPECT_EQ(FwImages::run({"inspect", path, "--pubkey", images.key_pem()}, &out), 0) << out;
    EXPECT_NE(out.find("header length: 208"), std::string::npos) << out;
    EXPECT_NE(out.find("00112233445566778899AABBCCDDEEFF"), std::string::npos) << out;
    EXPECT_NE(out.find("signature: valid"), std::string::npos) << out;
    // Byte 300 lies in the payload, past the 208-byte header. The second inspect is given the key
    // text rather than the PEM file and must exit nonzero and report INVALID.
    img[300] ^= 1;
    f = fopen(path.c_str(), "wb");
    fwrite(img.data(), 1, img.size(), f);
    fclose(f);
    EXPECT_NE(FwImages::run({"inspect", path, "--pubkey", images.key_text()}, &out), 0);
    EXPECT_NE(out.find("signature: INVALID"), std::string::npos) << out;
}

TEST(FotaHeader, ChecksStayInsideTheHeader) {
    const uint8_t dev[16] = {0x9D, 0x31, 0xE7, 0xA4, 0x0C, 0x5B, 0x28, 0xF6,
                             0xE4, 0xA1, 0x7C, 0x0D, 0x93, 0xB6, 0xF2, 0x58};
    // h is the header length and n the id count; match_at puts the device's id at that position.
    // Ids 0-2 are otherwise filled with 0xA0+i wherever they fit in FOTA_HEADER_MAX.
    auto header = [&](int h, int n, int match_at) {
        std::vector<uint8_t> b(FOTA_HEADER_MAX, 0);
        memcpy(b.data() + FOTA_MAGIC_OFF, FOTA_MAGIC, 20);
        b[FOTA_HEADER_LEN_OFF] = (uint8_t)(h >> 8);
        b[FOTA_HEADER_LEN_OFF + 1] = (uint8_t)h;
        b[FOTA_HWID_COUNT_OFF] = (uint8_t)(n >> 8);
        b[FOTA_HWID_COUNT_OFF + 1] = (uint8_t)n;
        for (int i = 0; i < 3; i++)
            if (FOTA_HWID_OFF + 16 * i + 16 <= FOTA_HEADER_MAX)
                memset(b.data() + FOTA_HWID_OFF + 16 * i, 0xA0 + i, 16);
        if (match_at >= 0) memcpy(b.data() + FOTA_HWID_OFF + 16 * match_at, dev, 16);
        return b;
    };
    struct {
        int h, n, match_at, len, want;
    } cases[] = {
        {208, 2, 1, 224, FOTA_HEADER_OK},          // second id matches
        {192, 1, 0, 175, FOTA_HEADER_MORE},        // fewer than 176 bytes
        {208, 2, 1, 200, FOTA_HEADER_MORE},        // fewer than H bytes
        {192, 1, -1, 224, FOTA_HEADER_BAD_HWID},   // no match
        {192, 0, 0, 224, FOTA_HEADER_BAD_HWID},    // N = 0
        {192, 2, 1, 224, FOTA_HEADER_BAD_HWID},    // second id lies past H
        {224, 65535, 0, 224, FOTA_HEADER_BAD_HWID},// N far past the buffer
        {225, 1, 0, 224, FOTA_HEADER_BAD_MAGIC},   // H past the 224-byte buffer
        {65535, 1, 0, 224, FOTA_HEADER_BAD_MAGIC},
        {100, 1, 0, 224, FOTA_HEADER_BAD_MAGIC},   // H inside the fixed fields
    };
    for (auto& c : cases) {
        std::vector<uint8_t> b = header(c.h, c.n, c.match_at);
        // The check gets a copy of exactly len bytes, so reading past len reaches memory outside
        // the vector.
        std::vector<uint8_t> exact(b.begin(), b.begin() + c.len);   // ASan sees any over-read
        int h = 0;
        EXPECT_EQ(fota_check_header(exact.data(), c.len, dev, &h), c.want) << c.h << " " << c.n;
    }
    std::vector<uint8_t> b = header(192, 1, 0);
    // Changing only the last magic byte is enough to give BAD_MAGIC.
    b[FOTA_MAGIC_OFF + 19] ^= 1;
    int h;
    EXPECT_EQ(fota_check_header(b.data(), 224, dev, &h), FOTA_HEADER_BAD_MAGIC);
}

}  // namespace
