// Frame reassembly and string escaping of the cloud link.
#include "cloud/cloud_frame.h"

#include <stdio.h>
#include <string.h>

#include "app/byteorder.h"
#include "local/json.h"

// Only the counters are cleared and the buffer bytes stay; cloud_rx_feed clears the buffer itself
// after each complete payload.
void cloud_rx_reset(CloudRx* rx) {
    rx->gathered = 0;
    rx->expected = 0;
}

bool cloud_rx_half(const CloudRx* rx) { return rx->gathered > 0 || rx->expected > 0; }

void cloud_frame_header(uint8_t* out, uint16_t len) {
    out[0] = (uint8_t)(CLOUD_FRAME_MAGIC >> 8);
    out[1] = (uint8_t)CLOUD_FRAME_MAGIC;
    out[2] = (uint8_t)(len >> 8);
    out[3] = (uint8_t)len;
}

int cloud_rx_feed(CloudRx* rx, const uint8_t* bytes, int len, CloudRxMessage on_message, void* user) {
    int pos = 0;
    while (pos < len) {
        bool header = rx->expected == 0;
        // A header needs 4 bytes and a payload needs expected bytes, minus what is already
        // gathered: with expected 10, gathered 6 and 20 bytes left, take is 4 and the other 16
        // bytes go to the next phase.
        int want = (header ? CLOUD_FRAME_HEADER : rx->expected) - rx->gathered;
        int take = len - pos < want ? len - pos : want;
        // A piece is kept only where it ends inside the buffer; the rest of
        // an oversized payload is counted and dropped.
        if (rx->gathered + take < CLOUD_FRAME_MAX) memcpy(rx->buf + rx->gathered, bytes + pos, (size_t)take);
        rx->gathered += take;
        pos += take;
        if (header) {
            if (rx->gathered < CLOUD_FRAME_HEADER) continue;
            const uint8_t* h = (const uint8_t*)rx->buf;
            if (((h[0] << 8) | h[1]) == CLOUD_FRAME_MAGIC) {
                // The length is big-endian, so bytes 0x01 0x02 give a payload of 258.
                rx->expected = (h[2] << 8) | h[3];
                if (rx->expected > CLOUD_FRAME_MAX) printf("Cld err,len=%d\n", rx->expected);
            }
            // Any other magic leaves expected at 0: the four bytes are
            // dropped and the next four are read as a header.
            rx->gathered = 0;
            continue;
        }
        if (rx->gathered < rx->expected) continue;
        int n = rx->expected;
        printf("CRX %d\n", n);
        JsonValue* doc = nullptr;
        // A payload of 1,024 bytes or more is never parsed; its bytes were only counted, and the
        // state below is reset all the same so the next frame starts clean.
        if (n < CLOUD_FRAME_MAX) {
            rx->buf[n] = '\0';
            doc = json_parse(rx->buf);
        }
        cloud_rx_reset(rx);
        memset(rx->buf, 0, sizeof rx->buf);
        // The callback runs after the reset, so it may use the buffer and the reassembly state at
        // once.
        if (doc) on_message(doc, user);
    }
    // Every byte is consumed; a frame that is not yet complete stays in rx until the next call.
    return len;
}

// The count matches what cloud_escape writes, so a caller can size the output first: the bytes a,
// '"' and 1 give 1 + 2 + 6 = 9.
long cloud_escaped_length(const char* text, size_t len) {
    long n = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c == '"' || c == '\\' || c == 8 || c == 9 || c == 10 || c == 12 || c == 13) n += 2;
        else if (c < 32) n += 6;
        else n += 1;
    }
    return n;
}

int cloud_escape(const char* text, size_t len, char* out, size_t cap) {
    size_t o = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)text[i];
        char esc = 0;
        switch (c) {
            case '"': esc = '"'; break;
            case '\\': esc = '\\'; break;
            case 8: esc = 'b'; break;
            case 9: esc = 't'; break;
            case 10: esc = 'n'; break;
            case 12: esc = 'f'; break;
            case 13: esc = 'r'; break;
            default: break;
        }
        if (esc) {
            if (o + 2 > cap) return -1;
            out[o++] = '\\';
            out[o++] = esc;
        } else if (c < 32) {
            if (o + 6 > cap) return -1;
            snprintf(out + o, 7, "\\u%04x", c);
            o += 6;
        } else {
            if (o + 1 > cap) return -1;
            out[o++] = (char)c;
        }
    }
    // The count excludes any terminator; out is filled only up to o.
    return (int)o;
}
