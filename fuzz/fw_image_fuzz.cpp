// Fuzz target: a firmware image header and signature from the network, and
// a key text.  The header check must never read past what it was given or
// the 224-byte header; the signature check must not crash on any bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "app/osal.h"
#include "maint/fota.h"
#include "maint/fw_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t hwid[16] = {0x9D, 0x31, 0xE7, 0xA4, 0x0C, 0x5B, 0x28, 0xF6,
                                     0xE4, 0xA1, 0x7C, 0x0D, 0x93, 0xB6, 0xF2, 0x58};
    // Header: exactly the bytes held so far, in a buffer of that size.
    size_t held = size < (size_t)FOTA_HEADER_MAX ? size : (size_t)FOTA_HEADER_MAX;
    uint8_t* head = static_cast<uint8_t*>(malloc(held ? held : 1));
    memcpy(head, data, held);
    int h = 0;
    int rc = fota_check_header(head, (int)held, hwid, &h);
    if (rc == FOTA_HEADER_OK && (h < FOTA_HWID_OFF || h > (int)held)) __builtin_trap();
    free(head);

    // Signature of the image under the built-in key.
    if (size >= (size_t)(FOTA_SIG_OFF + FW_SIG_LEN)) {
        uint8_t md5[16];
        md5_digest(data, size, md5);
        FwPublicKey key;
        if (fw_key_parse(fw_builtin_key_text(), &key) == 0)
            (void)fw_signature_check(&key, data + FOTA_SIG_OFF, md5);
    }

    // The same bytes as a key text, and as a signature under that key.
    char text[FW_KEY_TEXT_MAX + 2];
    size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
    memcpy(text, data, n);
    text[n] = '\0';
    FwPublicKey key;
    if (fw_key_parse(text, &key) == 0 && size >= (size_t)FW_SIG_LEN) {
        uint8_t md5[16] = {0};
        (void)fw_signature_check(&key, data + size - FW_SIG_LEN, md5);
    }
    return 0;
}
