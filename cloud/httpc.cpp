// HTTP client task "httpc": the request queue, connecting (with reuse of a
// kept connection), the request head and the idle close.  Response reading
// is in httpc_response.cpp, the socket and TLS work in http_transport.cpp.
#include "cloud/httpc.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/osal.h"
#include "app/registry.h"
#include "cloud/http_transport.h"
#include "maint/fota.h"
#include "maint/monitor.h"

namespace {

// Upper bound for the copied request path: connect_for refuses a path of 1024 characters or more
// instead of cutting it.
const int PATH_MAX_LEN = 1024;

// The client's whole state, held in one global. Only `head` is read and changed under `lock`,
// because submitters append to it from other tasks. The connection fields and `buf` are used on
// the "httpc" task, apart from the test helpers below.
struct HttpClient {
    HttpTransport transport;
    HttpRequest* current;
    int timeout_s;
    char path[PATH_MAX_LEN];
    char host[HTTPC_HOST_MAX + 1];
    uint16_t port;
    int tls;
    int open;
    int reused;
    uint64_t last_done_s;       // last completed response (board seconds)
    uint64_t connect_start_ms;  // 0 when not connecting
    // Holds the request head while it is sent, then serves as the response buffer handed to
    // http_read_response.
    uint8_t buf[HTTPC_BUFFER_SIZE];
    int fill;
    OsalMutex* lock;
    OsalSem* sem;
    HttpRequest* head;
    OsalTask* task;
    bool ready;
};
HttpClient g_client;
// The callback is filled in by httpc_start before the entry is registered with the monitor.
MonitorEntry g_upkeep_entry = {"httpc", -1, nullptr, nullptr};

void say(const char* text) {
    printf("%s\n", text);
    fflush(stdout);
}

// Failures reach the data callback in the same shape as the end mark (null data, length 0), so
// only the negative status tells them apart.
void report(HttpRequest* req, int status) {
    if (req->on_data) req->on_data(req, status, nullptr, 0);
}

// Calling this with nothing open only clears the flag.
void close_connection() {
    if (g_client.open) httpc_close(&g_client.transport);
    g_client.open = 0;
}

// Splits the URL and connects (or reuses the kept connection).  0 or -1.
int connect_for(HttpRequest* req) {
    HttpClient& c = g_client;
    c.reused = 0;
    const char* url = req->url ? req->url : "";
    const char* rest;
    int tls;
    uint16_t port;
    if (!strncmp(url, "http://", 7)) {
        rest = url + 7;
        tls = 0;
        port = 80;
    } else if (!strncmp(url, "https://", 8)) {
        rest = url + 8;
        tls = 1;
        port = 443;
    } else {
        say("Unsupported scheme");
        return -1;
    }
    // The host part ends at the first '/', so the 127-character limit also counts any ":port".
    size_t host_len = strcspn(rest, "/");
    if (host_len > HTTPC_HOST_MAX) {
        say("hostname too long");
        return -1;
    }
    char host[HTTPC_HOST_MAX + 1];
    memcpy(host, rest, host_len);
    host[host_len] = '\0';
    char* colon = strchr(host, ':');
    if (colon) {
        *colon = '\0';
        char* end;
        long p = strtol(colon + 1, &end, 10);
        // The port must be digits only, from 1 to 65535; "h:" and "h:80x" are both refused.
        if (end == colon + 1 || *end || p <= 0 || p > 65535) return -1;
        port = (uint16_t)p;
    }
    if (!host[0]) return -1;
    const char* path = rest[host_len] ? rest + host_len : "/";
    if (strlen(path) >= sizeof c.path) return -1;
    snprintf(c.path, sizeof c.path, "%s", path);

    // The kept connection is reused only when host, port and scheme all match; otherwise it is
    // closed before the new connect.
    if (c.open && !strcmp(c.host, host) && c.port == port && c.tls == tls) {
        c.reused = 1;
        return 0;
    }
    close_connection();
    snprintf(c.host, sizeof c.host, "%s", host);
    c.port = port;
    c.tls = tls;
    // Non-zero only while the blocking connect runs.
    c.connect_start_ms = osal_time_ms();
    int rc = httpc_connect(&c.transport, host, port, tls, req->timeout_s);
    c.connect_start_ms = 0;
    if (rc < 0) return -1;
    c.open = 1;
    return 0;
}

const char* method_name(int m) {
    switch (m) {
    case HTTP_POST: return "POST";
    case HTTP_PUT: return "PUT";
    case HTTP_PATCH: return "PATCH";
    default: return "GET";
    }
}

// Appends formatted text to the working buffer; false when it does not fit.
bool append(int* n, const char* fmt, const char* a, const char* b = "") {
    // Each format takes two %s; `b` defaults to "", so a format with one real argument ends in an
    // empty %s. snprintf returns the full length it wanted, so w >= room means the text was cut;
    // `*n` is then left as it was and the whole head fails.
    int room = HTTPC_BUFFER_SIZE - *n;
    int w = snprintf((char*)g_client.buf + *n, (size_t)room, fmt, a, b);
    if (w < 0 || w >= room) return false;
    *n += w;
    return true;
}

// The request head in the working buffer; its length, or -1 when it does
// not fit.
int build_head(HttpRequest* req) {
    HttpClient& c = g_client;
    int n = 0;
    bool ok = append(&n, "%s %s HTTP/1.1\r\n", method_name(req->method), c.path) &&
              append(&n, "Host: %s\r\n%s", c.host);
    // A null header array or a count of 0 or less adds no lines; a null name or value is written
    // as empty.
    for (int i = 0; ok && i < req->header_count && req->headers; i++) {
        const HttpHeader& h = req->headers[i];
        ok = append(&n, "%s: %s\r\n", h.name ? h.name : "", h.value ? h.value : "");
    }
    char length[32];
    // A negative body_len is sent as "Content-Length: 0".
    snprintf(length, sizeof length, "%d", req->body_len > 0 ? req->body_len : 0);
    ok = ok && append(&n, "%s%s", "Accept: text/html, */*\r\nUser-Agent: IOT Client\r\n") &&
         append(&n, "%s%s", "Connection: keep-alive\r\nCache-control: no-cache\r\n") &&
         append(&n, "Content-Length: %s\r\n\r\n%s", length);
    return ok ? n : -1;
}

int send_request(HttpRequest* req) {
    int n = build_head(req);
    if (n < 0) return -1;
    // Head and body go out as two sends, and each must be written in full; a short count counts as
    // a failure.
    if (httpc_send(&g_client.transport, g_client.buf, n) != n) return -1;
    if (req->body_len > 0 && req->body &&
        httpc_send(&g_client.transport, req->body, req->body_len) != req->body_len)
        return -1;
    return 0;
}

int transport_recv(void* ctx, uint8_t* buf, int cap) {
    int n = httpc_recv(&g_client.transport, buf, cap);
    // ctx is run_request's byte counter, which lets a retry be limited to a kept connection that
    // produced no response byte at all.
    if (n > 0) *static_cast<long long*>(ctx) += n;
    return n;
}

// At most two attempts. A second one runs only on attempt 0, after a reused connection failed, and
// always over a fresh connect. A failed connect is never retried.
void run_request(HttpRequest* req) {
    HttpClient& c = g_client;
    c.current = req;
    c.timeout_s = req->timeout_s;
    for (int attempt = 0;; attempt++) {
        if (connect_for(req) < 0) {
            report(req, HTTPC_ERR_CONNECT);
            return;
        }
        bool was_reused = c.reused;
        if (send_request(req) < 0) {
            close_connection();
            // A kept connection the server has closed: once more on a fresh one.
            if (was_reused && attempt == 0) continue;
            report(req, HTTPC_ERR_SEND);
            return;
        }
        c.fill = 0;
        long long received = 0;
        HttpResponseIo io = {transport_recv, &received};
        int rc = http_read_response(&io, req, c.buf, HTTPC_BUFFER_SIZE);
        // Only a KEEP result leaves the connection open; `last_done_s` then starts the idle clock
        // checked in httpc_task.
        if (rc == HTTP_RESPONSE_KEEP) {
            c.last_done_s = osal_time_sec();
            return;
        }
        close_connection();
        // CLOSE and ABORTED end here without a report: the end mark has already been sent, or the
        // callback asked to stop. Only FAILED goes on. A retry excludes POST and PATCH, while GET,
        // PUT and other method values may be sent again.
        if (rc != HTTP_RESPONSE_FAILED) return;
        // A kept connection that the server closed as the request went out
        // ends without a byte of response: once more on a fresh one.
        if (was_reused && attempt == 0 && received == 0 && req->method != HTTP_POST &&
            req->method != HTTP_PATCH)
            continue;
        report(req, HTTPC_ERR_CONNECTION);
        return;
    }
}

// Pops one request under the lock; httpc_submit appends at the tail, so requests run in the order
// they were queued.
HttpRequest* take_head() {
    OsalLock l(g_client.lock);
    HttpRequest* r = g_client.head;
    if (r) g_client.head = r->next;
    return r;
}

// One semaphore post can lead to several queued requests being drained; later posts then find the
// queue empty and only run the idle check. Example: the last response ended at 100 s, so an upkeep
// wake at 131 s closes the connection.
void httpc_task(void*) {
    for (;;) {
        osal_sem_wait(g_client.sem);
        while (HttpRequest* r = take_head()) {
            run_request(r);
            g_client.current = nullptr;
        }
        if (g_client.open && osal_time_sec() - g_client.last_done_s >= HTTPC_IDLE_CLOSE_S)
            close_connection();
    }
}

// The monitor's periodic callback only wakes the task.
void upkeep(void*, MonitorEntry*) { httpc_upkeep(); }

}  // namespace

// A second call returns early once ready. A failed trust-anchor parse is only logged, and setup
// continues. If any later step fails, `ready` stays false, and httpc_submit then reports
// HTTPC_ERR_CONNECT at once.
void httpc_init() {
    if (g_client.ready) return;
    signal(SIGPIPE, SIG_IGN);   // a peer that went away is a failed send, not an exit
    if (httpc_transport_init(&g_client.transport) < 0) say("httpc_ctx init fail");
    if (osal_mutex_create(&g_client.lock) != 0) {
        say("httpc lock create fail");
        return;
    }
    if (osal_sem_create(&g_client.sem) != 0) {
        say("httpc sema create fail");
        return;
    }
    if (osal_task_create(&g_client.task, "httpc", httpc_task, nullptr) != 0) {
        say("httpc: create task failed");
        return;
    }
    g_client.ready = true;
}

void httpc_start() {
    g_upkeep_entry.callback = upkeep;
    monitor_register_periodic(&g_upkeep_entry);
    fota_note_boot();   // the download runs on this task; show what booted
}

// `next` is cleared before linking, so a reused request cannot drag an old chain into the queue.
// The tail is found by walking the list under the lock, and the semaphore is posted after the lock
// is released.
void httpc_submit(HttpRequest* req) {
    if (!req) return;
    if (!g_client.ready) {   // no task to run it: report at once
        report(req, HTTPC_ERR_CONNECT);
        return;
    }
    req->next = nullptr;
    {
        OsalLock l(g_client.lock);
        HttpRequest** tail = &g_client.head;
        while (*tail) tail = &(*tail)->next;
        *tail = req;
    }
    osal_sem_post(g_client.sem);
}

void httpc_upkeep() {
    if (g_client.ready) osal_sem_post(g_client.sem);
}

void httpc_build_url(char* out, int cap, const char* base, const char* path) {
    if (!out || cap <= 0) return;
    if (!path) path = "";
    if (!base || !base[0]) {
        snprintf(out, (size_t)cap, "%s", path);
        return;
    }
    size_t n = strlen(base);
    snprintf(out, (size_t)cap, base[n - 1] == '/' ? "%s%s" : "%s/%s", base, path);
}

// A snapshot taken without the lock; `reused` describes the most recent request.
void httpc_connection(HttpcConnection* out) {
    memset(out, 0, sizeof *out);
    out->open = g_client.open;
    snprintf(out->host, sizeof out->host, "%s", g_client.host);
    out->port = g_client.port;
    out->tls = g_client.tls;
    out->reused = g_client.reused;
}

// The CA chain is freed before the transport init, so that init parses it again from scratch.
void httpc_reload_trust_anchors_for_test() {
    close_connection();
    mbedtls_x509_crt_free(&g_client.transport.ca);
    if (httpc_transport_init(&g_client.transport) < 0) say("httpc_ctx init fail");
}

// Only the init and start hooks are set; the other four are null.
extern const RuntimeModuleHooks httpc_module_hooks = {httpc_init, httpc_start, nullptr,
                                                      nullptr, nullptr, nullptr};
