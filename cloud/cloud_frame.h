// Frames of the cloud link: 0xA1 0xB2, a 16-bit big-endian payload length,
// then the payload (JSON text without a terminator).  Receive reassembly into
// the one 1,025-byte transfer buffer, and the escaping count used to stream a
// passthrough reply.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct JsonValue;

static const uint16_t CLOUD_FRAME_MAGIC = 0xA1B2;
static const int CLOUD_FRAME_HEADER = 4;
static const int CLOUD_FRAME_MAX = 1024;   // data bytes of the transfer buffer

// Reassembly state and the shared transfer buffer (guarded by the cloud's
// "trx_buf_lock").
struct CloudRx {
    char buf[CLOUD_FRAME_MAX + 1];
    int gathered;   // bytes gathered in the current phase
    int expected;   // payload length; 0 while reading a header
};

// Called for each complete payload that parsed as JSON; takes the document.
typedef void (*CloudRxMessage)(JsonValue* doc, void* user);

void cloud_rx_reset(CloudRx* rx);
// True while a frame is half gathered (a sender must not use the buffer).
bool cloud_rx_half(const CloudRx* rx);
// Consumes the bytes; returns len.  Logs "Cld err,len=%d\n" for a payload
// over 1,024 bytes and "CRX %d\n" for each complete one; payloads of 1,024
// bytes or more are dropped.
int cloud_rx_feed(CloudRx* rx, const uint8_t* bytes, int len, CloudRxMessage on_message, void* user);

// Writes the 4-byte header for a payload of `len` bytes.
void cloud_frame_header(uint8_t* out, uint16_t len);

// Length of `text` once escaped as a JSON string body ('"', '\\', 8, 9, 10,
// 12, 13 take 2; other bytes below 32 take 6; the rest 1).
long cloud_escaped_length(const char* text, size_t len);
// Escapes `len` bytes of text into out (capacity cap); returns the bytes
// written, or -1 when out is too small.
int cloud_escape(const char* text, size_t len, char* out, size_t cap);
