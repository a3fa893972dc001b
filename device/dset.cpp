// Configuration image: layout, save and load of every runtime module's data
// set, the key and initial vector of the sealed section, and the
// configuration lock.
//
// Image in region 0:
//   header (24 bytes): magic, version, plain_end, sealed_len, checksum,
//                      reset_mark, all u32 big-endian
//   sealed section:    AES-256-CBC of text entries (24-byte name, u32 length
//                      with NUL, text padded to 4), a NUL-named terminator
//   plain section:     binary entries (28-byte header, data padded to 4),
//                      ended by 28 zero bytes
// Every length read back is checked against what remains before it is used.
#include "device/dset.h"

#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "app/osal.h"
#include "app/registry.h"
#include "device/factory.h"
#include "device/nvram.h"
#include "device/profile.h"

namespace {

OsalMutex* g_lock = nullptr;
bool g_key_ready = false;
uint8_t g_key[32];
uint8_t g_iv[16];

// The plain section stays clear of the relay-state cache that shares the
// partition.
const uint32_t kPlainLimit = NVRAM_CACHE_BASE;

RuntimeModule* table(int* count) {
    int n = 0;
    RuntimeModule* t = modules_table(&n);
    if (!t || n <= 0) n = 0;
    *count = n;
    return t;
}

uint32_t entry_size(uint32_t length) { return (uint32_t)(((uint64_t)length + 31) & ~(uint64_t)3); }

void put_name(uint8_t* field, const char* name) {
    memset(field, 0, DSET_NAME_FIELD);
    if (name) strncpy((char*)field, name, DSET_NAME_FIELD - 1);
}

// First module whose name equals the stored name on 23 characters.
RuntimeModule* find_module(const uint8_t* field) {
    char name[DSET_NAME_FIELD];
    memcpy(name, field, DSET_NAME_FIELD);
    name[DSET_NAME_FIELD - 1] = '\0';
    int n = 0;
    RuntimeModule* t = table(&n);
    for (int i = 0; i < n; i++) {
        if (t[i].name && strncmp(t[i].name, name, DSET_NAME_FIELD - 1) == 0) return &t[i];
    }
    return nullptr;
}

uint32_t byte_sum(const uint8_t* p, uint32_t n) {
    uint32_t s = 0;
    for (uint32_t i = 0; i < n; i++) s += p[i];
    return s;
}

bool cbc_with(const uint8_t key[32], const uint8_t iv_in[16], int mode, uint8_t* buf, uint32_t len) {
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rc = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&aes, key, 256)
                                         : mbedtls_aes_setkey_dec(&aes, key, 256);
    uint8_t iv[16];
    memcpy(iv, iv_in, sizeof iv);
    if (rc == 0 && len > 0) rc = mbedtls_aes_crypt_cbc(&aes, mode, len, iv, buf, buf);
    mbedtls_aes_free(&aes);
    return rc == 0;
}

bool cbc(int mode, uint8_t* buf, uint32_t len) {
    if (!g_key_ready) dset_derive_key();
    return cbc_with(g_key, g_iv, mode, buf, len);
}

void derive(const char* id, const uint8_t mac[6], uint8_t key[32], uint8_t iv[16]) {
    mbedtls_sha256_ret((const unsigned char*)id, strlen(id), key, 0);
    memset(iv, 0, 16);
    memcpy(iv, mac, 6);
}

// True when a decrypted sealed section reads as entries of printable names
// with NUL-terminated texts, ended by an all-zero name or by the end of the
// section.  Text decrypted with the wrong key fails this.
bool sealed_well_formed(const uint8_t* sealed, uint32_t sealed_len) {
    int64_t remaining = sealed_len;
    uint32_t pos = 0;
    while (remaining >= (int64_t)DSET_ENTRY_HEADER) {
        const uint8_t* name = sealed + pos;
        if (name[0] == '\0') {
            for (uint32_t i = 0; i < DSET_NAME_FIELD; i++)
                if (name[i] != 0) return false;
            return true;
        }
        uint32_t i = 0;
        while (i < DSET_NAME_FIELD && name[i] >= 0x20 && name[i] < 0x7F) i++;
        if (i == DSET_NAME_FIELD || name[i] != '\0') return false;
        uint32_t length = get_be32(sealed + pos + DSET_NAME_FIELD);
        if (length == 0 || (int64_t)length + DSET_ENTRY_HEADER > remaining) return false;
        if (sealed[pos + DSET_ENTRY_HEADER + length - 1] != '\0') return false;
        uint32_t size = entry_size(length);
        remaining -= size;
        pos += size;
    }
    return true;
}

// Decrypts the sealed section in place.  It is sealed with the factory
// identity; an image written while a debug identity override was in effect
// by earlier firmware is sealed with that identity instead, so when the
// factory key does not give a well-formed section the identity in effect is
// tried too.
bool unseal(uint8_t* sealed, uint32_t sealed_len) {
    if (!g_key_ready) dset_derive_key();
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[sealed_len + 1]);
    if (copy) memcpy(copy.get(), sealed, sealed_len);
    if (!cbc_with(g_key, g_iv, MBEDTLS_AES_DECRYPT, sealed, sealed_len)) return false;
    if (!copy || sealed_well_formed(sealed, sealed_len)) return true;

    char id[41] = {0};
    uint8_t mac[6] = {0};
    device_id(id, 40);
    device_mac(mac);
    uint8_t key[32], iv[16];
    derive(id, mac, key, iv);
    if (memcmp(key, g_key, sizeof key) == 0 && memcmp(iv, g_iv, sizeof iv) == 0) return true;
    if (cbc_with(key, iv, MBEDTLS_AES_DECRYPT, copy.get(), sealed_len) &&
        sealed_well_formed(copy.get(), sealed_len))
        memcpy(sealed, copy.get(), sealed_len);
    return true;
}

// Builds the sealed plaintext of the text data sets; returns its length
// before padding.
uint32_t build_sealed(uint8_t* area) {
    uint32_t used = 0;
    bool complete = true;
    int n = 0;
    RuntimeModule* t = table(&n);
    for (int i = 0; i < n; i++) {
        RuntimeModule* m = &t[i];
        if (m->config_kind != CONFIG_TEXT || !m->hooks || !m->hooks->save) continue;
        if (DSET_SEALED_AREA - used < DSET_ENTRY_HEADER) {
            complete = false;
            break;
        }
        int32_t reported = 0;
        char* text = (char*)m->hooks->save(&reported);
        if (!text) continue;
        uint64_t length = (uint64_t)strlen(text) + 1;
        uint64_t size = ((length + 31) & ~(uint64_t)3);
        if (size > DSET_SEALED_AREA - used) {
            printf("dset: %s does not fit\n", m->name);
            fflush(stdout);
            free(text);
            complete = false;
            break;
        }
        put_name(area + used, m->name);
        put_be32(area + used + DSET_NAME_FIELD, (uint32_t)length);
        memcpy(area + used + DSET_ENTRY_HEADER, text, (size_t)length);
        free(text);
        used += (uint32_t)size;
    }
    if (complete && DSET_SEALED_AREA - used >= DSET_ENTRY_HEADER) {
        area[used] = '\0';   // terminator: empty name
        used += DSET_ENTRY_HEADER;
    }
    return used;
}

// Writes the binary data sets after the sealed section; returns plain_end.
uint32_t write_plain(uint32_t start) {
    uint8_t hdr[DSET_ENTRY_HEADER];
    uint32_t pos = start;
    int n = 0;
    RuntimeModule* t = table(&n);
    for (int i = 0; i < n; i++) {
        RuntimeModule* m = &t[i];
        if (m->config_kind != CONFIG_BINARY || !m->hooks || !m->hooks->save) continue;
        int32_t size = 0;
        const void* data = m->hooks->save(&size);
        if (!data || size < 0) continue;
        uint64_t end = (uint64_t)pos + entry_size((uint32_t)size);
        if (end + DSET_ENTRY_HEADER > kPlainLimit) {
            printf("dset: %s does not fit\n", m->name);
            fflush(stdout);
            break;
        }
        put_name(hdr, m->name);
        put_be32(hdr + DSET_NAME_FIELD, (uint32_t)size);
        osal_nvram_write(NVRAM_CONFIG, pos, hdr, sizeof hdr);
        if (size > 0) osal_nvram_write(NVRAM_CONFIG, pos + DSET_ENTRY_HEADER, data, (uint32_t)size);
        pos = (uint32_t)end;
    }
    memset(hdr, 0, sizeof hdr);
    osal_nvram_write(NVRAM_CONFIG, pos, hdr, sizeof hdr);
    return pos + 4;
}

// Hands the decrypted text entries to their modules.
void load_sealed(uint8_t* sealed, uint32_t sealed_len) {
    int64_t remaining = sealed_len;
    uint32_t pos = 0;
    while (remaining >= (int64_t)DSET_ENTRY_HEADER && sealed[pos] != '\0') {
        uint32_t length = get_be32(sealed + pos + DSET_NAME_FIELD);
        if ((int64_t)length > remaining) {
            printf("ill len:%d\n", (int)length);
            fflush(stdout);
            return;
        }
        RuntimeModule* m = find_module(sealed + pos);
        if (m && m->config_kind == CONFIG_TEXT) {
            if (remaining < (int64_t)length + DSET_ENTRY_HEADER) return;
            if (length > 0 && m->hooks && m->hooks->load) {
                char* text = (char*)sealed + pos + DSET_ENTRY_HEADER;
                text[length - 1] = '\0';
                m->hooks->load(text);
                m->loaded = 1;
            }
        }
        uint32_t size = entry_size(length);
        remaining -= size;
        pos += size;
    }
}

// Reads the binary entries straight into their modules' buffers.
void load_plain(uint32_t sealed_len, uint32_t plain_end) {
    uint32_t pos = DSET_HEADER_SIZE + sealed_len;
    int64_t remaining = (int64_t)plain_end - sealed_len;
    int64_t room = (int64_t)kPlainLimit - pos;   // never walk into the cache
    if (remaining > room) remaining = room;
    uint8_t hdr[DSET_ENTRY_HEADER];
    while (remaining >= (int64_t)DSET_ENTRY_HEADER) {
        if (osal_nvram_read(NVRAM_CONFIG, pos, hdr, sizeof hdr) != (int)sizeof hdr) return;
        if (hdr[0] == '\0') return;
        uint32_t length = get_be32(hdr + DSET_NAME_FIELD);
        if ((int64_t)length > remaining) {
            printf("ill len:%d\n", (int)length);
            fflush(stdout);
            return;
        }
        RuntimeModule* m = find_module(hdr);
        if (m && m->config_kind == CONFIG_BINARY) {
            if (remaining < (int64_t)length + DSET_ENTRY_HEADER) return;
            int32_t size = -1;
            void* buf = (m->hooks && m->hooks->save) ? m->hooks->save(&size) : nullptr;
            if (buf && size >= 0 && (uint32_t)size == length) {
                int got = length ? osal_nvram_read(NVRAM_CONFIG, pos + DSET_ENTRY_HEADER, buf, length) : 0;
                if (got == (int)length) m->loaded = 1;
            }
        }
        uint32_t size = entry_size(length);
        remaining -= size;
        pos += size;
    }
}

}  // namespace

void dset_lock_create() {
    if (g_lock) return;
    if (osal_mutex_create(&g_lock) != 0) {
        g_lock = nullptr;
        printf("mod_dset_lock create fail\n");
        fflush(stdout);
    }
}

void dset_lock() {
    if (g_lock) osal_mutex_lock(g_lock);
}

void dset_unlock() {
    if (g_lock) osal_mutex_unlock(g_lock);
}

// The key comes from the factory identity, which no debug override changes:
// a device id or MAC set later must not make the stored settings unreadable.
// Without overrides this is the identity in effect.
void dset_derive_key() {
    char id[41] = {0};
    uint8_t mac[6] = {0};
    factory_device_id(id, 40);
    factory_mac(mac);
    derive(id, mac, g_key, g_iv);
    g_key_ready = true;
}

void dset_key(uint8_t key[32], uint8_t iv[16]) {
    if (!g_key_ready) dset_derive_key();
    memcpy(key, g_key, 32);
    memcpy(iv, g_iv, 16);
}

int dset_save(int reset_mark) {
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[DSET_HEADER_SIZE + DSET_SEALED_AREA]());
    if (!image) return -1;
    uint8_t* sealed = image.get() + DSET_HEADER_SIZE;

    uint32_t used = build_sealed(sealed);
    uint32_t sealed_len = (used + 15) & ~15u;   // padding stays zero
    if (!cbc(MBEDTLS_AES_ENCRYPT, sealed, sealed_len)) return -1;

    if (osal_nvram_erase(NVRAM_CONFIG) < 0) return -1;
    uint32_t plain_end = write_plain(DSET_HEADER_SIZE + sealed_len);

    uint8_t* h = image.get();
    put_be32(h + DSET_OFF_MAGIC, DSET_MAGIC);
    put_be32(h + DSET_OFF_VERSION, DSET_VERSION);
    put_be32(h + DSET_OFF_PLAIN_END, plain_end);
    put_be32(h + DSET_OFF_SEALED_LEN, sealed_len);
    put_be32(h + DSET_OFF_CHECKSUM, byte_sum(sealed, sealed_len));
    put_be32(h + DSET_OFF_RESET_MARK, reset_mark ? 1 : 0);
    int n = osal_nvram_write(NVRAM_CONFIG, 0, h, DSET_HEADER_SIZE + sealed_len);
    return n == (int)(DSET_HEADER_SIZE + sealed_len) ? 0 : -1;
}

void dset_load_all() {
    int n = 0;
    RuntimeModule* t = table(&n);
    for (int i = 0; i < n; i++) t[i].loaded = 0;

    // One spare byte keeps a text at the very end of the area terminated.
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[DSET_IMAGE_READ + 1]());
    if (image) {
        uint8_t* h = image.get();
        int got = osal_nvram_read(NVRAM_CONFIG, 0, h, DSET_IMAGE_READ);
        if (got >= (int)DSET_HEADER_SIZE) {
            uint32_t sealed_len = get_be32(h + DSET_OFF_SEALED_LEN);
            bool valid = get_be32(h + DSET_OFF_MAGIC) == DSET_MAGIC &&
                         get_be32(h + DSET_OFF_VERSION) >= DSET_VERSION &&
                         sealed_len <= DSET_SEALED_MAX && sealed_len % 16 == 0 &&
                         (uint32_t)got >= DSET_HEADER_SIZE + sealed_len &&
                         byte_sum(h + DSET_HEADER_SIZE, sealed_len) == get_be32(h + DSET_OFF_CHECKSUM);
            if (valid && unseal(h + DSET_HEADER_SIZE, sealed_len)) {
                load_sealed(h + DSET_HEADER_SIZE, sealed_len);
                load_plain(sealed_len, get_be32(h + DSET_OFF_PLAIN_END));
            }
        }
    }

    for (int i = 0; i < n; i++) {
        RuntimeModule* m = &t[i];
        if (m->config_kind != CONFIG_TEXT && m->config_kind != CONFIG_BINARY) continue;
        if (!m->loaded && m->hooks && m->hooks->set_defaults) m->hooks->set_defaults(0);
    }
}

void dset_defaults_all(int reason) {
    int n = 0;
    RuntimeModule* t = table(&n);
    for (int i = 0; i < n; i++)
        if (t[i].hooks && t[i].hooks->set_defaults) t[i].hooks->set_defaults(reason);
}

void dset_after_reset_all() {
    int n = 0;
    RuntimeModule* t = table(&n);
    for (int i = 0; i < n; i++)
        if (t[i].hooks && t[i].hooks->after_reset) t[i].hooks->after_reset();
}
