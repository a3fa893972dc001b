// Firmware download and verification: downloads an image over HTTP(S),
// checks its header as the first bytes arrive, streams the payload into the
// slot that does not run through the image writer (fota_flash.h), hashes
// the whole image as it passes, checks the RSA signature at the end,
// commits the image and reboots into it.  One download at a time; after
// the start everything runs on the "httpc" task in its callbacks.
#pragma once
#include <stdint.h>

// Download status ("status" of get_download_state).
enum FotaStatus {
    FOTA_IDLE = 0,             // no download since start-up
    FOTA_DOWNLOADING = 1,
    FOTA_DONE = 2,             // written, signature valid, committed; reboot pending
    FOTA_BAD_MAGIC = 3,        // "magic err" (also a header length out of range)
    FOTA_BAD_HWID = 4,         // "hwid err"
    FOTA_BAD_SIGNATURE = 5,    // "checksum fail"
    FOTA_TRANSFER_ERROR = 6,   // "ota err %d\n"
    FOTA_FLASH_ERROR = 9,      // start, write, read-back or commit
    FOTA_TOO_BIG = 10,         // "image too big"
};

// Image header (offsets from the first byte of the download; big-endian).
static const uint8_t FOTA_MAGIC[20] = {0x55, 0xAA, 0x4C, 0x5E, 0x83, 0x1F, 0x53, 0x4B, 0xA1, 0xF8,
                                       0xF7, 0xC9, 0x18, 0xDF, 0x8F, 0xBF, 0x7D, 0xA1, 0xAA, 0x55};
static const int FOTA_MAGIC_OFF = 4;
static const int FOTA_HEADER_LEN_OFF = 24;
static const int FOTA_TYPE_OFF = 30;
static const int FOTA_SIG_OFF = 32;
static const int FOTA_HWID_COUNT_OFF = 160;
static const int FOTA_HWID_OFF = 176;
static const int FOTA_HWID_LEN = 16;
static const int FOTA_HEADER_MAX = 224;
static const int FOTA_URL_MAX = 256;
static const int FOTA_TIMEOUT_S = 20;
static const int FOTA_REBOOT_WAIT_S = 6;

// Result of the header check (fota_check_header).
enum FotaHeaderCheck {
    FOTA_HEADER_OK = 0,
    FOTA_HEADER_MORE = 1,      // fewer bytes than the header needs
    FOTA_HEADER_BAD_MAGIC = -3,
    FOTA_HEADER_BAD_HWID = -4,
};
// Checks the first `len` bytes of an image (at most 224 are looked at)
// against the device's 16-byte hardware id.  Never reads past `len` or the
// 224-byte header.  *header_len gets H when known.
int fota_check_header(const uint8_t* head, int len, const uint8_t hwid[16], int* header_len);

typedef void (*FotaDone)(int ok);

// Starts a download.  0, or -1 when one runs, the URL is empty or longer
// than 256 characters, or the buffers could not be had.
int fota_start(const char* url, FotaDone completion);
// Status and ratio (percent).
int fota_status(int* ratio);
// Set by get_download_state when the image is complete: ends the wait
// before the reboot.
void fota_proceed();
// Shows the slot that booted on the board (called once at start).
void fota_note_boot();
