// Keys: making a signing key, reading keys, and the plug's key text (the
// base64 key blob: 8-byte blob header, "RSA1", bit length and exponent as
// 32-bit little-endian numbers, then the modulus least significant byte
// first).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <mbedtls/base64.h>
#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>

#include "tools/fwimage/fwimage.h"

// This has the shape of an mbed TLS random callback, and its context is unused.
int fwimage_random(void*, unsigned char* out, size_t len) {
    size_t got = 0;
    while (got < len) {
        // getrandom may return fewer bytes than asked, so the loop keeps going. An error or a zero
        // return gives -1, which mbed TLS treats as a failed random source.
        ssize_t n = getrandom(out + got, len - got, 0);
        if (n <= 0) return -1;
        got += (size_t)n;
    }
    return 0;
}

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        perror(path.c_str());
        return false;
    }
    // out is cleared only after the open succeeds. A read error returns false with partial
    // contents and prints no message.
    out->clear();
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data, int mode) {
    // path is written in place, with no temporary file. The mode applies only when the file is
    // created.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        perror(path.c_str());
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            perror(path.c_str());
            close(fd);
            return false;
        }
        done += (size_t)n;
    }
    return close(fd) == 0;
}

int load_key(const std::string& path, bool need_private, mbedtls_pk_context* pk) {
    // pk is initialized before anything can fail, so callers may free it whatever the result. The
    // private parse is tried first. The public fallback runs only when need_private is false, and
    // the printed code is that of the last attempt.
    mbedtls_pk_init(pk);
    int rc = mbedtls_pk_parse_keyfile(pk, path.c_str(), nullptr);
    if (rc != 0 && !need_private) rc = mbedtls_pk_parse_public_keyfile(pk, path.c_str());
    if (rc != 0) {
        fprintf(stderr, "%s: not a%s key (-0x%04x)\n", path.c_str(), need_private ? " private" : "",
                (unsigned)-rc);
        return -1;
    }
    // Only RSA keys pass; an EC key parses but is refused here.
    if (mbedtls_pk_get_type(pk) != MBEDTLS_PK_RSA) {
        fprintf(stderr, "%s: not an RSA key\n", path.c_str());
        return -1;
    }
    return 0;
}

int key_blob_text(mbedtls_pk_context* pk, std::string* text) {
    mbedtls_rsa_context* rsa = mbedtls_pk_rsa(*pk);
    mbedtls_mpi n, e;
    mbedtls_mpi_init(&n);
    mbedtls_mpi_init(&e);
    int rc = mbedtls_rsa_export(rsa, &n, nullptr, nullptr, nullptr, &e);
    // The bit length comes from the byte count: a 1024-bit modulus takes 128 bytes and gives 1024.
    // A 1020-bit modulus would also report 1024.
    size_t bytes = mbedtls_mpi_size(&n);
    uint32_t bits = (uint32_t)bytes * 8;
    uint64_t exp = 0;
    // Only an exponent that fits in 4 bytes is used. 65537 reads as 00 01 00 01 and is stored as
    // 01 00 01 00 at blob[16..19]. Otherwise exp stays 0 and the key is refused below.
    if (rc == 0 && mbedtls_mpi_size(&e) <= 4) {
        uint8_t eb[4] = {};
        mbedtls_mpi_write_binary(&e, eb, 4);
        exp = (uint32_t)eb[0] << 24 | (uint32_t)eb[1] << 16 | (uint32_t)eb[2] << 8 | eb[3];
    }
    std::vector<uint8_t> blob(20 + bytes);
    const uint8_t header[8] = {0x06, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00};
    memcpy(blob.data(), header, 8);
    memcpy(blob.data() + 8, "RSA1", 4);
    for (int i = 0; i < 4; i++) {
        blob[12 + i] = (uint8_t)(bits >> (8 * i));
        blob[16 + i] = (uint8_t)(exp >> (8 * i));
    }
    std::vector<uint8_t> be(bytes);
    if (rc == 0) rc = mbedtls_mpi_write_binary(&n, be.data(), bytes);
    // The modulus goes in least significant byte first, after the 20-byte prefix.
    for (size_t i = 0; i < bytes; i++) blob[20 + i] = be[bytes - 1 - i];
    mbedtls_mpi_free(&n);
    mbedtls_mpi_free(&e);
    if (rc != 0 || exp == 0) {
        fprintf(stderr, "key cannot be written as a key blob\n");
        return -1;
    }
    // Base64 of L bytes takes 4*ceil(L/3) characters, and L*4/3+8 covers that plus a NUL. For a
    // 1024-bit key the blob is 148 bytes and the text 200 characters.
    std::vector<unsigned char> out(blob.size() * 4 / 3 + 8);
    size_t olen = 0;
    if (mbedtls_base64_encode(out.data(), out.size(), &olen, blob.data(), blob.size()) != 0)
        return -1;
    text->assign((const char*)out.data(), olen);
    return 0;
}

int cmd_keygen(int argc, char** argv) {
    const char* out = nullptr;
    // The default of 1024 bits is the largest size whose signature fits the image's 128-byte
    // field.
    int bits = 1024;
    for (int i = 0; i < argc; i++) {
        if (!strcmp(argv[i], "--bits") && i + 1 < argc) bits = atoi(argv[++i]);
        else if (!out) out = argv[i];
        else return -2;
    }
    if (!out) return -2;
    if (bits < 512 || bits > 1024 || bits % 8) {
        // The image holds a 128-byte signature: keys of up to 1024 bits.
        fprintf(stderr, "--bits must be a multiple of 8 from 512 to 1024\n");
        return -1;
    }
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    int rc = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    // The exponent is 65537, which key_blob_text can store in its four bytes.
    if (rc == 0) rc = mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), fwimage_random, nullptr, (unsigned)bits, 65537);
    unsigned char pem[16000];
    if (rc == 0) rc = mbedtls_pk_write_key_pem(&pk, pem, sizeof pem);
    mbedtls_pk_free(&pk);
    if (rc != 0) {
        fprintf(stderr, "key generation failed (-0x%04x)\n", (unsigned)-rc);
        return -1;
    }
    // The PEM writer NUL-terminates its output, so strlen gives the PEM length. The private key
    // file gets mode 0600.
    std::vector<uint8_t> data(pem, pem + strlen((const char*)pem));
    return write_file(out, data, 0600) ? 0 : -1;
}

int cmd_pubkey(int argc, char** argv) {
    // Takes exactly one key file and prints its key text. Any other argument count gives -2.
    if (argc != 1) return -2;
    mbedtls_pk_context pk;
    int rc = load_key(argv[0], false, &pk);
    std::string text;
    if (rc == 0) rc = key_blob_text(&pk, &text);
    mbedtls_pk_free(&pk);
    if (rc == 0) printf("%s\n", text.c_str());
    return rc;
}
