// The cloud link: the transfer buffer shared by receive reassembly and
// sending (guarded by "trx_buf_lock"), the tls client's receive callback,
// sending a JSON document in frames, and the streamed passthrough reply.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/osal.h"
#include "cloud/cloud_internal.h"
#include "cloud/tls_client.h"
#include "local/dispatcher.h"
#include "local/json.h"

namespace {

OsalMutex* g_trx_lock = nullptr;
CloudRx g_rx;

void post_message(JsonValue* doc, void*) {
    CloudMsg m;
    memset(&m, 0, sizeof m);
    m.type = EV_MESSAGE;
    m.u.req.doc = doc;
    // The queue may be full: wait for room without holding the buffer.
    osal_mutex_unlock(g_trx_lock);
    if (!g_cloud_created || fsm_post(&g_cloud.fsm, &m, sizeof m, 1) != 0) json_delete(doc);
    osal_mutex_lock(g_trx_lock);
}

// Takes the transfer buffer once no received frame is half gathered.  A
// peer that sends part of a frame and stalls would hold every sender here
// for ever (and with them the heartbeats that notice a dead link), so the
// wait is bounded: then the half frame is given up and the send fails, which
// drops the connection.  0 with the lock held, or -1 without it.
int take_buffer(CloudContext* c) {
    osal_mutex_lock(g_trx_lock);
    uint64_t start = osal_time_ms();
    while (cloud_rx_half(&g_rx)) {
        if (osal_time_ms() - start >= CLOUD_HALF_FRAME_WAIT_MS) {
            printf("Cld half frame stalled\n");
            cloud_rx_reset(&g_rx);
            memset(g_rx.buf, 0, sizeof g_rx.buf);
            c->send_fail++;
            osal_mutex_unlock(g_trx_lock);
            return -1;
        }
        osal_mutex_unlock(g_trx_lock);
        osal_sleep_ms(100);
        osal_mutex_lock(g_trx_lock);
    }
    return 0;
}

void give_buffer() {
    memset(g_rx.buf, 0, sizeof g_rx.buf);
    osal_mutex_unlock(g_trx_lock);
}

// Writes n bytes of the buffer; 0, or a negative result (counted) when the
// session did not take all of them.
int write_chunk(CloudContext* c, const char* bytes, int n) {
    int rc = tls_session_write(c->session, (const uint8_t*)bytes, n);
    if (rc == n) return 0;
    c->send_fail++;
    return rc < 0 ? rc : -1;
}

}  // namespace

int cloud_link_init() {
    if (g_trx_lock) return 0;
    if (osal_mutex_create(&g_trx_lock) != 0) {
        printf("trx_buf_lock create fail\n");
        return -1;
    }
    cloud_rx_reset(&g_rx);
    return 0;
}

void cloud_link_reset_rx() {
    if (!g_trx_lock) return;
    OsalLock hold(g_trx_lock);
    cloud_rx_reset(&g_rx);
}

void cloud_link_receive(const uint8_t* bytes, int length, void*) {
    if (!g_trx_lock) return;
    if (length <= 0) {
        CloudMsg m;
        memset(&m, 0, sizeof m);
        m.type = EV_CLOSED;
        if (g_cloud_created) fsm_post(&g_cloud.fsm, &m, sizeof m, 1);
        cloud_link_reset_rx();
        return;
    }
    OsalLock hold(g_trx_lock);
    cloud_rx_feed(&g_rx, bytes, length, post_message, nullptr);
}

int cloud_send(CloudContext* c, JsonValue* doc, uint16_t id) {
    if (!doc || !g_trx_lock) return -1;
    if (!json_object_get(doc, "method") && !json_object_get(doc, "error_code"))
        json_object_add(doc, "error_code", json_create_int(0));
    json_object_remove(doc, "id");
    json_object_add(doc, "id", json_create_int(id));
    if (take_buffer(c) < 0) return -1;
    char* buf = g_rx.buf;
    const int first = CLOUD_FRAME_MAX - CLOUD_FRAME_HEADER;
    int total = json_print_window(doc, 0, buf + CLOUD_FRAME_HEADER, first);
    // A document the 16-bit length cannot describe would corrupt the stream.
    if (total < 0 || total > 0xFFFF) {
        give_buffer();
        return -1;
    }
    printf("CTX %d\n", total);
    cloud_frame_header((uint8_t*)buf, (uint16_t)total);
    int n = total + CLOUD_FRAME_HEADER < CLOUD_FRAME_MAX ? total + CLOUD_FRAME_HEADER : CLOUD_FRAME_MAX;
    int rc = write_chunk(c, buf, n);
    for (int off = first; rc == 0 && off < total; off += CLOUD_FRAME_MAX) {
        json_print_window(doc, off, buf, CLOUD_FRAME_MAX);
        int chunk = total - off < CLOUD_FRAME_MAX ? total - off : CLOUD_FRAME_MAX;
        rc = write_chunk(c, buf, chunk);
    }
    give_buffer();
    return rc;
}

namespace {

const char kPlaceholder[] = "++--==";

// Fills the transfer buffer and writes it each time it holds 1,024 bytes.
struct Streamer {
    CloudContext* c;
    int fill = 0;
    int rc = 0;
    void put(const char* p, int n) {
        while (rc == 0 && n > 0) {
            int room = CLOUD_FRAME_MAX - fill;
            int take = n < room ? n : room;
            memcpy(g_rx.buf + fill, p, (size_t)take);
            fill += take;
            p += take;
            n -= take;
            if (fill == CLOUD_FRAME_MAX) flush();
        }
    }
    void flush() {
        if (rc == 0 && fill > 0) rc = write_chunk(c, g_rx.buf, fill);
        fill = 0;
    }
};

// Runs the request text through the dispatcher; the reply object or null.
JsonValue* run_request(char* text, size_t len) {
    if (len < 2 || text[0] != '{' || text[len - 1] != '}') return nullptr;
    JsonValue* request = json_parse(text);
    if (!request) return nullptr;
    JsonValue* reply = json_create_object();
    if (reply && dispatch_request(request, reply, 0, 0) != 0) {
        json_delete(reply);
        reply = nullptr;
    }
    json_delete(request);
    return reply;
}

}  // namespace

int cloud_passthrough_text(CloudContext* c, const char* text, uint16_t id) {
    if (!text) return -1;
    // The request text is copied before the buffer is taken: it lives in the
    // message document.
    size_t len = strlen(text);
    char* copy = (char*)osal_malloc(len + 1);
    if (!copy) return -1;
    memcpy(copy, text, len + 1);
    if (take_buffer(c) < 0) {
        osal_free(copy);
        return -1;
    }
    JsonValue* reply = run_request(copy, len);
    osal_free(copy);
    JsonValue* env = json_create_object();
    JsonValue* result = json_create_object();
    if (!reply || !env || !result) {
        json_delete(reply);
        json_delete(env);
        json_delete(result);
        give_buffer();
        return -1;
    }
    // Counting pass over the printed reply, a window at a time.
    char win[256];
    int total = json_print_window(reply, 0, win, sizeof win);
    long escaped = total < 0 ? -1 : cloud_escaped_length(win, total < (int)sizeof win ? total : sizeof win);
    for (int off = sizeof win; total > 0 && off < total; off += sizeof win) {
        json_print_window(reply, off, win, sizeof win);
        int n = total - off < (int)sizeof win ? total - off : (int)sizeof win;
        escaped += cloud_escaped_length(win, (size_t)n);
    }
    json_object_add(result, "responseData", json_create_string(kPlaceholder));
    json_object_add(env, "result", result);
    json_object_add(env, "error_code", json_create_int(0));
    json_object_add(env, "id", json_create_int(id));
    char* env_text = json_print(env);
    json_delete(env);
    const char* ph = env_text ? strstr(env_text, kPlaceholder) : nullptr;
    long frame_len = env_text ? (long)strlen(env_text) - 6 + escaped : -1;
    if (total < 0 || !ph || frame_len > 0xFFFF) {
        free(env_text);
        json_delete(reply);
        give_buffer();
        return -1;
    }
    printf("CTX %ld\n", frame_len);
    Streamer out{c};
    uint8_t header[CLOUD_FRAME_HEADER];
    cloud_frame_header(header, (uint16_t)frame_len);
    out.put((const char*)header, CLOUD_FRAME_HEADER);
    out.put(env_text, (int)(ph - env_text));
    // The head goes out in one write of its own.
    out.flush();
    int rc = out.rc;
    if (rc == 0) {
        char esc[6 * sizeof win];
        for (int off = 0; out.rc == 0 && off < total; off += sizeof win) {
            json_print_window(reply, off, win, sizeof win);
            int n = total - off < (int)sizeof win ? total - off : (int)sizeof win;
            int e = cloud_escape(win, (size_t)n, esc, sizeof esc);
            out.put(esc, e);
        }
        const char* rest = ph + 6;
        out.put(rest, (int)strlen(rest));
        out.flush();
        rc = out.rc;
    }
    free(env_text);
    json_delete(reply);
    give_buffer();
    return rc;
}
