// The tls client: the one long-lived TLS session of the cloud connection,
// its reader task "tSSL" and the session lock, plus cv_getaddrinfo, the name
// lookup with a 5-second budget.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct addrinfo;
struct TlsSession;

// on_receive(bytes, length, user): a received chunk; length 0 = stream ended.
typedef void (*TlsReceive)(const uint8_t* bytes, int length, void* user);

// Results of tls_session_open.
enum {
    TLS_OPEN_OK = 0,
    TLS_OPEN_BUSY = -2,        // "ssl array is full"
    TLS_OPEN_NOMEM = -3,       // "session create failed"
    TLS_OPEN_DNS = -4,         // trust anchors unparsable, or host name not resolved
    TLS_OPEN_CONNECT = -5,     // host name setting failed, or no address connected
    TLS_OPEN_SOCKET = -6,      // socket creation failed
    TLS_OPEN_CONFIG = -7,
    TLS_OPEN_SETUP = -8,
    TLS_OPEN_HANDSHAKE = -9,   // including certificate rejection
};

// Board-time limits of the session (the board may run faster than real time;
// every wait handed to the kernel goes through osal_real_ms).
static const uint32_t TLS_HANDSHAKE_READ_MS = 20000;   // one read during the handshake
static const uint32_t TLS_CONNECT_MS = 20000;          // one TCP connect attempt
static const uint32_t TLS_RECORD_WAIT_MS = 2000;       // rest of a record once it began
static const uint32_t TLS_SEND_WAIT_MS = 10000;        // a write that the peer does not take
static const int TLS_RX_BUFFER = 2048;

int tls_client_init();
int tls_session_open(TlsSession** out, const char* host, uint16_t port, TlsReceive on_receive, void* user);
int tls_session_write(TlsSession* s, const uint8_t* bytes, int length);
int tls_session_close(TlsSession* s);
// 1 while the slot holds a session (tests and status).
int tls_session_active();

// getaddrinfo in a throw-away worker thread, through the board layer; gives
// up after 5 s.  0 with *res filled (free with board_freeaddrinfo), or -1.
static const uint32_t CV_LOOKUP_BUDGET_MS = 4999;
static const uint32_t CV_WORKER_BUDGET_MS = 4499;
int cv_getaddrinfo(const char* host, const char* service, const struct addrinfo* hints,
                   struct addrinfo** res);
