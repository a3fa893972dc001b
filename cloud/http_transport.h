// Transport of the HTTP client: one plain TCP or TLS connection at a time,
// opened and used only by the "httpc" task, with reads bounded by the
// request's time-out (on the board's time base).
#pragma once
#include <stdint.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

struct HttpTransport {
    mbedtls_ssl_context ssl;
    mbedtls_net_context net;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    mbedtls_x509_crt_profile profile;   // private copy of the verification profile
    mbedtls_x509_crt ca;
    mbedtls_pk_context pk;              // initialised and freed, never loaded
    int anchors_parsed;                 // CA chain holds the trust anchors
    int tls;                            // the open connection is TLS
    int tls_ready;                      // TLS contexts are initialised
    int fd;                             // plain socket, or the TLS socket; -1 closed
    int timeout_s;                      // read time-out of the open connection
};

// Parses the trust anchors into the CA chain (once).  0 or -1
// ("x509_crt_parse fail:-0x%x\n").
int httpc_transport_init(HttpTransport* t);
// Connects to host:port, plain or TLS.  Host names resolve through the
// board layer.  0 or -1.
int httpc_connect(HttpTransport* t, const char* host, uint16_t port, int tls, int timeout_s);
// Sends all bytes; the count, or -1.
int httpc_send(HttpTransport* t, const void* data, int len);
// One read of at most cap bytes: the count, 0 when the peer closed, -1 on
// an error or when nothing arrived within the time-out.
int httpc_recv(HttpTransport* t, void* buf, int cap);
void httpc_close(HttpTransport* t);
