// HTTP/1.1 client.  Every request runs on the one task "httpc", one at a
// time, in the order queued.  Callers fill an HttpRequest, submit it and
// return; the response comes back on the "httpc" task through callbacks:
// each header line, then the status and content length, then the body in
// pieces, then an end mark (status, null, 0).  Speaks "http://" and
// "https://", keeps the connection open for the next request to the same
// host, port and scheme (closed after 31 s idle), and reads bodies framed
// by Content-Length, by chunked transfer coding or by the connection's end.
#pragma once
#include <stdint.h>

enum HttpMethod { HTTP_GET = 0, HTTP_POST = 1, HTTP_PUT = 2, HTTP_PATCH = 3 };

// Results reported to the data callback besides the HTTP status.
static const int HTTPC_ERR_CONNECTION = -1;   // failed or closed before the response was complete
static const int HTTPC_ERR_CONNECT = -2;      // bad URL, or no connection could be made
static const int HTTPC_ERR_SEND = -3;         // the request could not be sent

static const int HTTPC_BUFFER_SIZE = 1500;
static const int HTTPC_HOST_MAX = 127;
static const int HTTPC_IDLE_CLOSE_S = 31;

struct HttpRequest;

struct HttpHeader {
    const char* name;
    const char* value;
};

struct HttpInfo {
    long long content_length;   // -1 when unknown or chunked
};

typedef void (*HttpHeadersDone)(HttpRequest* req, int status, const HttpInfo* info);
typedef void (*HttpHeaderLine)(HttpRequest* req, const char* line, int len);   // with its CR LF
// A negative return aborts the request (the connection is closed, no end mark).
typedef int (*HttpData)(HttpRequest* req, int status, const uint8_t* data, int len);

// Owned by the caller; must stay valid until the end mark or a failure has
// been reported.
struct HttpRequest {
    const char* url;
    const HttpHeader* headers;
    int header_count;
    int method;                 // HttpMethod; any other value is GET
    const void* body;
    int body_len;
    int timeout_s;              // read time-out
    HttpHeadersDone on_headers;
    HttpHeaderLine on_header_line;
    HttpData on_data;
    void* user;
    HttpRequest* next;          // queue link, the client's while queued
};

// Init hook of the runtime module "httpc": trust anchors, lock, semaphore
// and the task.  Start hook: registers the "httpc" upkeep entry with the
// monitor (it wakes the task so that an idle connection gets closed).
void httpc_init();
void httpc_start();
// Appends the request to the queue; never blocks on the network.
void httpc_submit(HttpRequest* req);
// "%s/%s" of base and path ("%s%s" when base ends with "/"); the path alone
// without a base.  Writes at most cap bytes (NUL included).
void httpc_build_url(char* out, int cap, const char* base, const char* path);
// Wakes the task so that it closes a connection idle for 31 s or more.
void httpc_upkeep();

// Response reading, apart from the socket (the fuzz target drives it).
struct HttpResponseIo {
    int (*recv)(void* ctx, uint8_t* buf, int cap);   // >0 bytes, 0 closed, <0 error/time-out
    void* ctx;
};
enum HttpResponseResult {
    HTTP_RESPONSE_KEEP = 0,     // complete; the connection may be reused
    HTTP_RESPONSE_CLOSE = 1,    // complete; the connection must be closed
    HTTP_RESPONSE_FAILED = -1,  // failed (the caller reports -1)
    HTTP_RESPONSE_ABORTED = -2, // the data callback asked to stop
};
// Reads one response into buf (cap bytes) and calls req's callbacks.
int http_read_response(const HttpResponseIo* io, HttpRequest* req, uint8_t* buf, int cap);

// State of the client's connection (tests).
struct HttpcConnection {
    int open;
    char host[HTTPC_HOST_MAX + 1];
    uint16_t port;
    int tls;
    int reused;   // the last request went over a kept connection
};
void httpc_connection(HttpcConnection* out);
// Tests: closes the connection and parses the trust anchors again (a test
// that has just given its board a test CA).  Call only while the queue is idle.
void httpc_reload_trust_anchors_for_test();
