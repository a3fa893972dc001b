// Images: building and signing, and inspecting.
//
// Layout (big-endian): 4 bytes free, 20-byte magic, header length H (16
// bits), 4 bytes free, type (16 bits), 128-byte signature (least
// significant byte first), hardware-id count N (16 bits), 14 bytes free,
// N hardware ids of 16 bytes, up to H; then the payload.  The signature is
// PKCS #1 v1.5 with SHA-1 over the SHA-1 of the MD5 of the whole image
// with the signature field zero.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mbedtls/md5.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>

#include "maint/fota.h"
#include "maint/fota_flash.h"
#include "maint/fw_signature.h"
#include "tools/fwimage/fwimage.h"

namespace {

bool parse_hwid(const char* text, uint8_t out[16]) {
    // Requires exactly 32 hex digits, two per byte, so "0A" gives 10. strtol would accept a
    // leading sign or blank, so the first digit is checked with isxdigit and the second through
    // *end: "-1" and " 1" are both rejected.
    if (strlen(text) != 32) return false;
    for (int i = 0; i < 16; i++) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        char* end;
        long v = strtol(pair, &end, 16);
        if (*end || !isxdigit((unsigned char)pair[0])) return false;
        out[i] = (uint8_t)v;
    }
    return true;
}

// MD5 of the image with the signature field read as zeros.
void image_md5(const std::vector<uint8_t>& img, uint8_t md5[16]) {
    // The copy leaves the caller's signature in place. Zeroing the field gives the same MD5 before
    // signing (in build) and after it (in inspect).
    std::vector<uint8_t> copy(img);
    memset(copy.data() + FOTA_SIG_OFF, 0, FW_SIG_LEN);
    mbedtls_md5_ret(copy.data(), copy.size(), md5);
}

// These are the names of the types 0 to 2 that cmd_build accepts.
const char* type_name(int t) {
    switch (t) {
    case 0: return "firmware";
    case 1: return "boot loader";
    case 2: return "boot loader and firmware";
    default: return "unknown";
    }
}

}  // namespace

int cmd_build(int argc, char** argv) {
    const char* key_path = nullptr;
    std::vector<std::vector<uint8_t>> ids;
    int type = 0;
    int header_len = -1;
    bool allow_record_bytes = false;
    std::vector<const char*> files;
    // A usage error (no key, wrong file count, no --hwid, unknown option) returns -2; other errors
    // print a message and return -1. Options that take a value match only when a value follows,
    // and a lone "-" counts as a file. files[0] is the payload and files[1] the output.
    for (int i = 0; i < argc; i++) {
        if (!strcmp(argv[i], "--key") && i + 1 < argc) key_path = argv[++i];
        else if (!strcmp(argv[i], "--hwid") && i + 1 < argc) {
            std::vector<uint8_t> id(16);
            if (!parse_hwid(argv[++i], id.data())) {
                fprintf(stderr, "--hwid takes 32 hexadecimal digits: %s\n", argv[i]);
                return -1;
            }
            ids.push_back(id);
        } else if (!strcmp(argv[i], "--type") && i + 1 < argc) type = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--header-len") && i + 1 < argc) header_len = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--allow-record-bytes")) allow_record_bytes = true;
        else if (argv[i][0] == '-' && argv[i][1]) return -2;
        else files.push_back(argv[i]);
    }
    if (!key_path || files.size() != 2 || ids.empty()) return -2;
    if (type < 0 || type > 2) {
        fprintf(stderr, "--type must be 0, 1 or 2\n");
        return -1;
    }
    // The header must hold every hardware id: with 3 ids, min_len is FOTA_HWID_OFF + 48.
    // --header-len may only lengthen it, up to FOTA_HEADER_MAX.
    int min_len = FOTA_HWID_OFF + (int)ids.size() * FOTA_HWID_LEN;
    if (header_len < 0) header_len = min_len;
    if (header_len < min_len || header_len > FOTA_HEADER_MAX) {
        fprintf(stderr, "header length must lie from %d (for %zu ids) to %d\n", min_len,
                ids.size(), FOTA_HEADER_MAX);
        return -1;
    }
    std::vector<uint8_t> payload;
    if (!read_file(files[0], &payload)) return -1;
    // The slot's record is programmed over the first 8 bytes of the firmware
    // part without an erase: they must be left erased (0xFF).
    size_t fw_start = type == 2 ? FOTA_BOOT_SIZE : 0;
    // Type 1 is only a boot loader, so no slot record goes into it and the check is skipped. For
    // type 2, the firmware part starts after FOTA_BOOT_SIZE bytes. A payload no longer than
    // fw_start has nothing to check.
    if (type != 1 && !allow_record_bytes && payload.size() > fw_start) {
        for (size_t i = fw_start; i < fw_start + 8 && i < payload.size(); i++)
            if (payload[i] != 0xFF) {
                fprintf(stderr,
                        "payload byte %zu is not 0xFF: the firmware part must begin with 8 "
                        "bytes of 0xFF, where the slot record goes (--allow-record-bytes to "
                        "build it anyway)\n",
                        i);
                return -1;
            }
    }
    // The header starts zero-filled, so the free bytes, the signature field and the space after
    // the ids are zero when the image is hashed. Each 16-bit field is stored high byte first: 300
    // becomes 0x01, 0x2C.
    std::vector<uint8_t> img((size_t)header_len, 0);
    memcpy(img.data() + FOTA_MAGIC_OFF, FOTA_MAGIC, sizeof FOTA_MAGIC);
    img[FOTA_HEADER_LEN_OFF] = (uint8_t)(header_len >> 8);
    img[FOTA_HEADER_LEN_OFF + 1] = (uint8_t)header_len;
    img[FOTA_TYPE_OFF] = (uint8_t)(type >> 8);
    img[FOTA_TYPE_OFF + 1] = (uint8_t)type;
    img[FOTA_HWID_COUNT_OFF] = (uint8_t)(ids.size() >> 8);
    img[FOTA_HWID_COUNT_OFF + 1] = (uint8_t)ids.size();
    for (size_t i = 0; i < ids.size(); i++)
        memcpy(img.data() + FOTA_HWID_OFF + i * FOTA_HWID_LEN, ids[i].data(), FOTA_HWID_LEN);
    img.insert(img.end(), payload.begin(), payload.end());

    mbedtls_pk_context pk;
    // load_key accepts only a private RSA key here, which is what mbedtls_pk_rsa below relies on.
    if (load_key(key_path, true, &pk) < 0) return -1;
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk);
    // The check lets through only keys whose signature fits the 128-byte field, which means keys
    // of up to 1024 bits.
    if (mbedtls_rsa_get_len(rsa) > (size_t)FW_SIG_LEN) {
        fprintf(stderr, "key too large: the image holds a %d-byte signature\n", FW_SIG_LEN);
        mbedtls_pk_free(&pk);
        return -1;
    }
    uint8_t md5[16], hash[20], sig[FW_SIG_LEN];
    image_md5(img, md5);
    mbedtls_sha1_ret(md5, sizeof md5, hash);
    // The 20-byte hash is signed with PKCS #1 v1.5 under the SHA-1 DigestInfo. fwimage_random
    // serves as the random source for the private-key operation.
    int rc = mbedtls_rsa_pkcs1_sign(rsa, fwimage_random, nullptr, MBEDTLS_RSA_PRIVATE,
                                    MBEDTLS_MD_SHA1, 20, hash, sig);
    // k, the signature length in bytes, is read before the key is freed.
    size_t k = mbedtls_rsa_get_len(rsa);
    mbedtls_pk_free(&pk);
    if (rc != 0) {
        fprintf(stderr, "signing failed (-0x%04x)\n", (unsigned)-rc);
        return -1;
    }
    // mbed TLS gives the most significant byte first, and reversing puts sig[k-1] at FOTA_SIG_OFF.
    // With a key shorter than 128 bytes, the field's last bytes stay zero; they are the high bytes
    // of the little-endian number.
    for (size_t i = 0; i < k; i++) img[FOTA_SIG_OFF + i] = sig[k - 1 - i];   // least significant first
    if (!write_file(files[1], img)) return -1;
    printf("%s: type %d (%s), header %d bytes, %zu hardware id(s), payload %zu bytes\n", files[1],
           type, type_name(type), header_len, ids.size(), payload.size());
    return 0;
}

// Returns 0 only when the magic matches and the signature is either valid or not checked; usage
// errors give -2.
int cmd_inspect(int argc, char** argv) {
    const char* path = nullptr;
    const char* key = nullptr;
    for (int i = 0; i < argc; i++) {
        if (!strcmp(argv[i], "--pubkey") && i + 1 < argc) key = argv[++i];
        else if (!path) path = argv[i];
        else return -2;
    }
    if (!path) return -2;
    std::vector<uint8_t> img;
    if (!read_file(path, &img)) return -1;
    // A file too short to hold the fixed fields before the hardware ids is rejected before any of
    // those fields is read.
    if (img.size() < (size_t)FOTA_HWID_OFF) {
        printf("%s: %zu bytes, shorter than an image header\n", path, img.size());
        return -1;
    }
    bool magic = memcmp(img.data() + FOTA_MAGIC_OFF, FOTA_MAGIC, sizeof FOTA_MAGIC) == 0;
    int h = img[FOTA_HEADER_LEN_OFF] << 8 | img[FOTA_HEADER_LEN_OFF + 1];
    int type = img[FOTA_TYPE_OFF] << 8 | img[FOTA_TYPE_OFF + 1];
    int n = img[FOTA_HWID_COUNT_OFF] << 8 | img[FOTA_HWID_COUNT_OFF + 1];
    printf("magic: %s\n", magic ? "ok" : "wrong");
    // A header length out of range is reported, but it is still used for the id bounds and the
    // payload size.
    printf("header length: %d%s\n", h, h < FOTA_HWID_OFF || h > FOTA_HEADER_MAX ? " (out of range)" : "");
    printf("type: %d (%s)\n", type, type_name(type));
    printf("hardware ids: %d\n", n);
    for (int i = 0; i < n; i++) {
        size_t off = FOTA_HWID_OFF + (size_t)i * FOTA_HWID_LEN;
        // Listing stops at the first id that reaches past the header length or the end of the
        // file, so a large count in a damaged header can't read beyond the data.
        if (off + FOTA_HWID_LEN > (size_t)h || off + FOTA_HWID_LEN > img.size()) {
            printf("  (id %d lies outside the header)\n", i + 1);
            break;
        }
        printf("  ");
        for (int j = 0; j < FOTA_HWID_LEN; j++) printf("%02X", img[off + j]);
        printf("\n");
    }
    // This counts the bytes after the header length; it is 0 when the file ends inside the header.
    size_t payload = img.size() > (size_t)h ? img.size() - (size_t)h : 0;
    printf("payload: %zu bytes\n", payload);
    uint8_t md5[16];
    image_md5(img, md5);
    printf("md5: ");
    for (uint8_t b : md5) printf("%02x", b);
    printf("\n");
    if (!key) {
        printf("signature: not checked (no --pubkey)\n");
        return magic ? 0 : -1;
    }
    std::string text;
    // If the --pubkey argument opens as a file, the key is loaded from it (PEM or DER, private or
    // public) and turned into key text. Otherwise the argument itself is taken as key text.
    FILE* f = fopen(key, "r");
    if (f) {
        fclose(f);
        mbedtls_pk_context pk;
        if (load_key(key, false, &pk) < 0) return -1;
        int rc = key_blob_text(&pk, &text);
        mbedtls_pk_free(&pk);
        if (rc < 0) return -1;
    } else {
        text = key;   // the key text itself
    }
    FwPublicKey pub;
    if (fw_key_parse(text.c_str(), &pub) < 0) {
        fprintf(stderr, "not a usable public key: %s\n", key);
        return -1;
    }
    // The stored field, least significant byte first, is checked against the MD5 taken with that
    // field zeroed. Only a result of 1 counts as valid.
    bool valid = fw_signature_check(&pub, img.data() + FOTA_SIG_OFF, md5) == 1;
    printf("signature: %s\n", valid ? "valid" : "INVALID");
    return magic && valid ? 0 : -1;
}
