// Firmware download handler.  States: idle -> downloading (status 1) ->
// finished with a status -> rebooting (status 2 without a completion
// callback).
#include "maint/fota.h"

#include <atomic>
#include <mutex>
#include <stdio.h>
#include <string.h>

#include "app/byteorder.h"
#include "app/osal.h"
#include "board/board.h"
#include "cloud/httpc.h"
#include "device/profile.h"
#include "maint/fota_flash.h"
#include "maint/fw_signature.h"

namespace {

// The read-back buffer size; longer writes are compared in pieces of this many bytes.
const int READBACK_PIECE = 512;

// One download state for the whole program. Status, ratio, proceed and in_progress are atomic
// because fota_status, fota_proceed and fota_start read or set them from other tasks while the
// httpc callbacks run.
struct Download {
    std::atomic<int> status{FOTA_IDLE};
    std::atomic<int> ratio{0};
    std::atomic<int> proceed{0};
    std::atomic<int> in_progress{0};
    FotaDone completion = nullptr;
    uint8_t header[FOTA_HEADER_MAX];
    char url[FOTA_URL_MAX + 1];
    uint8_t signature[FW_SIG_LEN];
    uint8_t digest[16];
    uint8_t readback[READBACK_PIECE];
    uint32_t received = 0;       // header bytes while collecting it, then all bytes
    uint32_t write_offset = 0;   // payload bytes written
    long long total = -1;        // content length, -1 unknown
    int header_done = 0;
    int commit_pending = 0;
    Md5Context* md5 = nullptr;
    uint32_t capacity = 0;
    int readback_on = 0;
    int shown_percent = -1;
    HttpRequest request;
};
Download g_dl;
OsalMutex* g_start_lock;

void say(const char* text) {
    printf("%s\n", text);
    fflush(stdout);
}

void show(const char* text) { board_show_state("firmware", text); }

// Commits or abandons the partition write at most once; when committing a good image fails, the
// result becomes FOTA_FLASH_ERROR with ok 0. A negative status leaves the stored status unchanged.
// in_progress is cleared last, after the completion callback, so a new fota_start cannot begin
// before the callback has returned.
void finish(int status, int ok) {
    if (g_dl.commit_pending) {
        g_dl.commit_pending = 0;
        if (fota_commit(ok) < 0 && ok) {
            status = FOTA_FLASH_ERROR;   // the image would not boot: no success
            ok = 0;
        }
    }
    // A hash still open after an early failure is finished only to close it; its digest is thrown
    // away.
    if (g_dl.md5) {
        uint8_t scratch[16];
        md5_finish(g_dl.md5, scratch);
        g_dl.md5 = nullptr;
    }
    if (status >= 0) g_dl.status = status;
    if (status == FOTA_DONE) g_dl.ratio = 100;
    char text[48];
    if (status == FOTA_DONE) snprintf(text, sizeof text, "installed");
    else snprintf(text, sizeof text, "failed -%d", status);
    show(text);
    if (g_dl.completion) g_dl.completion(ok);
    g_dl.in_progress = 0;
}

// Writes payload bytes and, with read-back on, compares what the flash holds.
int write_and_verify(const uint8_t* data, uint32_t len) {
    if (len == 0) return 0;
    // write_offset advances only after the write and its read-back have passed, so it always
    // counts payload bytes known to be on the flash.
    if (fota_image_write(data, len, g_dl.write_offset) < 0) return -1;
    if (g_dl.readback_on) {
        for (uint32_t done = 0; done < len;) {
            // For example, len 1300 is compared as 512, 512 and 276 bytes.
            uint32_t piece = len - done < READBACK_PIECE ? len - done : READBACK_PIECE;
            if (fota_image_read(g_dl.readback, piece, g_dl.write_offset + done) != (int)piece ||
                memcmp(g_dl.readback, data + done, piece) != 0) {
                printf("read back chk err off %d,len %d\n", (int)(g_dl.write_offset + done),
                       (int)piece);
                fflush(stdout);
                return -1;
            }
            done += piece;
        }
    }
    g_dl.write_offset += len;
    return 0;
}

// The percentage is received bytes over the content length, capped at 100, and 0 while the length
// is unknown. The board is updated only when the 5-percent band changes: after showing 10, a value
// of 14 is in the same band and shows nothing, while 15 shows. shown_percent starts at -1, and -1
// / 5 is 0, so values 0 to 4 are not shown again after fota_start's "downloading 0%".
void update_ratio() {
    int r = 0;
    if (g_dl.total > 0) {
        long long p = (long long)g_dl.received * 100 / g_dl.total;
        r = p > 100 ? 100 : (int)p;
    }
    g_dl.ratio = r;
    if (r / 5 != g_dl.shown_percent / 5) {
        g_dl.shown_percent = r;
        char text[32];
        snprintf(text, sizeof text, "downloading %d%%", r);
        show(text);
    }
}

// A body piece while the header is collected.  0 go on, -1 finished.
int take_header_piece(const uint8_t* data, int len) {
    // For example, with 100 header bytes held and a piece of 300, take is 124; the other 176 bytes
    // of the piece are the payload handled below.
    int room = FOTA_HEADER_MAX - (int)g_dl.received;
    int take = len < room ? len : room;
    memcpy(g_dl.header + g_dl.received, data, (size_t)take);
    g_dl.received += (uint32_t)take;

    uint8_t hwid[16];
    hex_to_bytes(profile_hw_id(), hwid, 16);
    int h = 0;
    int check = fota_check_header(g_dl.header, (int)g_dl.received, hwid, &h);
    // The header is still incomplete: wait for the next piece.
    if (check == FOTA_HEADER_MORE) return 0;
    if (check == FOTA_HEADER_BAD_MAGIC) {
        say("magic err");
        finish(FOTA_BAD_MAGIC, 0);
        return -1;
    }
    if (check == FOTA_HEADER_BAD_HWID) {
        say("hwid err");
        finish(FOTA_BAD_HWID, 0);
        return -1;
    }
    int type = get_be16(g_dl.header + FOTA_TYPE_OFF);
    // The image type from the header chooses the partition and sets the capacity and whether
    // written bytes are read back.
    if (fota_partition_start(type, &g_dl.capacity, &g_dl.readback_on) < 0) {
        say("fota start err");
        finish(FOTA_FLASH_ERROR, 0);
        return -1;
    }
    // From here on, every finish goes through fota_commit, with ok 0 on failure.
    g_dl.commit_pending = 1;
    memcpy(g_dl.signature, g_dl.header + FOTA_SIG_OFF, FW_SIG_LEN);
    // The signature is kept, then zeroed in the header before hashing, so the digest covers the
    // image with its signature field zeroed.
    memset(g_dl.header + FOTA_SIG_OFF, 0, FW_SIG_LEN);
    g_dl.md5 = md5_create();
    if (!g_dl.md5) {
        finish(FOTA_TRANSFER_ERROR, 0);
        return -1;
    }
    md5_update(g_dl.md5, g_dl.header, g_dl.received);
    md5_update(g_dl.md5, data + take, (size_t)(len - take));
    // Bytes after the H-byte header that were collected with it; for example, with H 200 and 224
    // bytes held, 24 payload bytes are already in the header buffer.
    uint32_t header_payload = g_dl.received - (uint32_t)h;
    uint32_t rest = (uint32_t)(len - take);
    if ((uint64_t)header_payload + rest > g_dl.capacity) {
        say("image too big");
        finish(FOTA_TOO_BIG, 0);
        return -1;
    }
    if (write_and_verify(g_dl.header + h, header_payload) < 0 ||
        write_and_verify(data + take, rest) < 0) {
        finish(FOTA_FLASH_ERROR, 0);
        return -1;
    }
    // received switches here from header bytes to bytes of the whole download.
    g_dl.received += rest;
    g_dl.header_done = 1;
    update_ratio();
    return 0;
}

int take_body_piece(const uint8_t* data, int len) {
    // The capacity is checked against payload bytes before anything is written.
    if ((uint64_t)g_dl.write_offset + (uint32_t)len > g_dl.capacity) {
        say("image too big");
        finish(FOTA_TOO_BIG, 0);
        return -1;
    }
    if (write_and_verify(data, (uint32_t)len) < 0) {
        finish(FOTA_FLASH_ERROR, 0);
        return -1;
    }
    g_dl.received += (uint32_t)len;
    md5_update(g_dl.md5, data, (size_t)len);
    update_ratio();
    return 0;
}

void end_of_image() {
    printf("dl_len %d\n", (int)g_dl.received);
    fflush(stdout);
    bool valid = false;
    // Without a complete header there is no digest, and the image counts as invalid.
    if (g_dl.header_done) {
        md5_finish(g_dl.md5, g_dl.digest);
        g_dl.md5 = nullptr;
        show("verifying");
        valid = fw_signature_verify(g_dl.signature, g_dl.digest) == 1;
    }
    if (!valid) {
        say("checksum fail");
        finish(FOTA_BAD_SIGNATURE, 0);
        return;
    }
    say("checksum ok");
    FotaDone completion = g_dl.completion;
    finish(FOTA_DONE, 1);
    // The reboot happens only when no completion callback was given and the commit left the status
    // at FOTA_DONE; the wait of up to FOTA_REBOOT_WAIT_S seconds ends early once fota_proceed has
    // been called.
    if (completion || g_dl.status != FOTA_DONE) return;
    show("installed, rebooting");
    for (int i = 0; i < FOTA_REBOOT_WAIT_S; i++) {
        osal_sleep_ms(1000);
        if (g_dl.proceed) break;
    }
    device_reboot();
}

void on_headers(HttpRequest*, int, const HttpInfo* info) { g_dl.total = info->content_length; }

int on_data(HttpRequest*, int status, const uint8_t* data, int len) {
    // Returning -1 after finish has run stops the transfer for the rest of the body.
    if (!g_dl.in_progress) return -1;   // finished already: stop the transfer
    // Any status outside 200..299, negative ones included, ends the download as a transfer error.
    if (status < 0 || status < 200 || status > 299) {
        printf("ota err %d\n", status);
        fflush(stdout);
        finish(FOTA_TRANSFER_ERROR, 0);
        return -1;
    }
    if (len > 0 && data) {
        putchar('.');
        fflush(stdout);
        return g_dl.header_done ? take_body_piece(data, len) : take_header_piece(data, len);
    }
    // A call without data marks the end of the body and leads to the signature check.
    end_of_image();
    return 0;
}

}  // namespace

int fota_check_header(const uint8_t* head, int len, const uint8_t hwid[16], int* header_len) {
    // Nothing is judged before the first 176 bytes, where the hardware ids begin.
    if (len < FOTA_HWID_OFF) return FOTA_HEADER_MORE;
    if (memcmp(head + FOTA_MAGIC_OFF, FOTA_MAGIC, sizeof FOTA_MAGIC) != 0)
        return FOTA_HEADER_BAD_MAGIC;
    int h = get_be16(head + FOTA_HEADER_LEN_OFF);
    // The hardware ids lie inside the header, and the header inside 224 bytes.
    if (h < FOTA_HWID_OFF || h > FOTA_HEADER_MAX) return FOTA_HEADER_BAD_MAGIC;
    *header_len = h;
    if (len < h) return FOTA_HEADER_MORE;
    int n = get_be16(head + FOTA_HWID_COUNT_OFF);
    // The ids must fit inside H: with H 208 at most 2 fit, since 3 would need 176 + 48 = 224
    // bytes.
    if (n == 0 || FOTA_HWID_OFF + n * FOTA_HWID_LEN > h) return FOTA_HEADER_BAD_HWID;
    for (int i = 0; i < n; i++)
        if (memcmp(head + FOTA_HWID_OFF + i * FOTA_HWID_LEN, hwid, FOTA_HWID_LEN) == 0)
            return FOTA_HEADER_OK;
    return FOTA_HEADER_BAD_HWID;
}

int fota_start(const char* url, FotaDone completion) {
    // The URL is checked before the lock; a URL longer than 256 characters would not fit in
    // g_dl.url.
    if (!url || !url[0] || strlen(url) > FOTA_URL_MAX) return -1;
    static std::once_flag made;
    // The start lock is created once, on the first call, and serializes concurrent starts.
    std::call_once(made, [] { osal_mutex_create(&g_start_lock); });
    OsalLock l(g_start_lock);
    // A download still running, or its completion callback still running, refuses the start.
    if (g_dl.in_progress) return -1;
    g_dl.completion = completion;
    g_dl.ratio = 0;
    g_dl.proceed = 0;
    g_dl.received = 0;
    g_dl.write_offset = 0;
    g_dl.total = -1;
    g_dl.header_done = 0;
    g_dl.commit_pending = 0;
    g_dl.shown_percent = -1;
    memset(g_dl.digest, 0, sizeof g_dl.digest);
    memset(g_dl.signature, 0, sizeof g_dl.signature);
    // Every field is reset before in_progress is set and the request is submitted, so the
    // callbacks see only the new download's state.
    g_dl.in_progress = 1;
    g_dl.status = FOTA_DOWNLOADING;
    snprintf(g_dl.url, sizeof g_dl.url, "%s", url);
    // The request keeps a pointer to g_dl.url, so the URL is copied first; zeroing leaves every
    // field not set below at zero.
    memset(&g_dl.request, 0, sizeof g_dl.request);
    g_dl.request.url = g_dl.url;
    g_dl.request.method = HTTP_GET;
    g_dl.request.timeout_s = FOTA_TIMEOUT_S;
    g_dl.request.on_headers = on_headers;
    g_dl.request.on_data = on_data;
    show("downloading 0%");
    httpc_submit(&g_dl.request);
    return 0;
}

int fota_status(int* ratio) {
    if (ratio) *ratio = g_dl.ratio;
    return g_dl.status;
}

void fota_proceed() { g_dl.proceed = 1; }

// Shows which slot the boot record chose, and its sequence, once at start-up.
void fota_note_boot() {
    char slot;
    uint32_t seq;
    char text[48];
    if (fota_boot_slot(&slot, &seq) == 0) snprintf(text, sizeof text, "booted slot %c seq %u", slot, seq);
    else snprintf(text, sizeof text, "booted without a valid slot record");
    show(text);
}

// Download status for the system information ("updating").
int fw_download_status() { return g_dl.status; }
