// HTTP transport: plain TCP through BSD sockets, TLS through mbed TLS with
// the server certificate verified against the trust anchors.  Both connect
// through the same name lookup and socket code, so host names resolve as
// the board layer says on both.
#include "cloud/http_transport.h"

#include <errno.h>
#include <netdb.h>
#include <stdarg.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mbedtls/debug.h>
#include <mbedtls/error.h>

#include "app/osal.h"
#include "board/board.h"
#include "cloud/tls_verify.h"
#include "cloud/trust_anchors.h"

namespace {

void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}


// Bounds blocking sends and receives on a socket by the read time-out.
void set_socket_timeouts(int fd, int timeout_s) {
    // A non-positive time-out counts as 1 second. The milliseconds pass through osal_real_ms and
    // are split for timeval, e.g. 1500 ms gives 1 s and 500000 us. Send and receive get the same
    // bound.
    uint32_t ms = osal_real_ms((uint32_t)(timeout_s > 0 ? timeout_s : 1) * 1000u);
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (suseconds_t)(ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Resolves host and connects to the first address that accepts.  The
// socket, or -1 (after the log lines of a failed plain connect).
int tcp_connect(const char* host, uint16_t port, int timeout_s) {
    // Holds the port in decimal: at most 5 digits for 65535, plus the terminator.
    char service[8];
    snprintf(service, sizeof service, "%u", (unsigned)port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* list = nullptr;
    // Name lookup goes through the board layer. A failure or an empty list returns -1 after
    // logging.
    if (board_getaddrinfo(host, service, &hints, &list) != 0 || !list) {
        say("getaddrinfo != 0, return HTTPCLIENT_UNRESOLVED_DNS\n");
        say("httpc connect fail:%d\n", -5);
        return -1;
    }
    int fd = -1;
    // Tries each address in turn and stops at the first socket whose connect succeeds; failed
    // sockets are closed. The time-outs are set only once a connection stands.
    for (struct addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    board_freeaddrinfo(list);
    if (fd < 0) {
        say("httpc connect fail:%d\n", -1);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_socket_timeouts(fd, timeout_s);
    return fd;
}

void tls_debug(void*, int, const char*, int, const char* text) { say("%s", text); }

// Does nothing unless tls_connect initialised the contexts, and clears tls_ready so a second call
// does nothing. The CA chain is not freed: httpc_transport_init loads it once for every connect.
void free_tls(HttpTransport* t) {
    if (!t->tls_ready) return;
    mbedtls_net_free(&t->net);
    mbedtls_pk_free(&t->pk);
    mbedtls_ssl_free(&t->ssl);
    mbedtls_ssl_config_free(&t->conf);
    mbedtls_ctr_drbg_free(&t->drbg);
    mbedtls_entropy_free(&t->entropy);
    t->tls_ready = 0;
}

// Seeds the generator, sets the server name, connects over TCP, configures verification and then
// handshakes. Each failure returns -1 and leaves the contexts for free_tls.
int tls_connect(HttpTransport* t, const char* host, uint16_t port, int timeout_s) {
    mbedtls_net_init(&t->net);
    mbedtls_ssl_init(&t->ssl);
    mbedtls_ssl_config_init(&t->conf);
    mbedtls_pk_init(&t->pk);
    mbedtls_ctr_drbg_init(&t->drbg);
    mbedtls_entropy_init(&t->entropy);
    // Set right after the init calls, so that any later failure lets free_tls release every
    // context.
    t->tls_ready = 1;
    int ret = mbedtls_ctr_drbg_seed(&t->drbg, mbedtls_entropy_func, &t->entropy,
                                    (const unsigned char*)"https", 5);
    if (ret != 0) {
        say("ctr_drbg_seed fail:-0x%x\n", (unsigned)-ret);
        return -1;
    }
    // Given before the handshake so that the name is sent to the server and checked against its
    // certificate.
    if (mbedtls_ssl_set_hostname(&t->ssl, host) != 0) {
        say("set sni name fail\n");
        return -1;
    }
    int fd = tcp_connect(host, port, timeout_s);
    if (fd < 0) {
        say("net_connect fail:%d, port:%u\n", MBEDTLS_ERR_NET_CONNECT_FAILED, (unsigned)port);
        return -1;
    }
    // The socket from tcp_connect goes into the network context, so mbedtls_net_free closes it
    // later.
    t->net.fd = fd;
    ret = mbedtls_ssl_config_defaults(&t->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret != 0) {
        say("ssl_config_defaults fail:-0x%x\n", (unsigned)-ret);
        return -1;
    }
    // The library's default profile as it stands: MD5 (and every digest the
    // default refuses) stays refused, as on the cloud session.
    t->profile = mbedtls_x509_crt_profile_default;
    // The profile is copied into the transport because the configuration keeps only a pointer to
    // it.
    mbedtls_ssl_conf_cert_profile(&t->conf, &t->profile);
    mbedtls_ssl_conf_authmode(&t->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&t->conf, &t->ca, nullptr);
    mbedtls_ssl_conf_verify(&t->conf, tls_verify_board_time, nullptr);   // dates by the board clock
    mbedtls_ssl_conf_rng(&t->conf, mbedtls_ctr_drbg_random, &t->drbg);
    mbedtls_ssl_conf_dbg(&t->conf, tls_debug, nullptr);
    ret = mbedtls_ssl_setup(&t->ssl, &t->conf);
    if (ret != 0) {
        say("ssl_setup fail:-0x%x\n", (unsigned)-ret);
        return -1;
    }
    // The timed receive callback lets the read time-out set below bound each wait, in the
    // handshake and in later reads.
    mbedtls_ssl_set_bio(&t->ssl, &t->net, mbedtls_net_send, mbedtls_net_recv,
                        mbedtls_net_recv_timeout);
    mbedtls_ssl_conf_read_timeout(&t->conf, osal_real_ms((uint32_t)timeout_s * 1000u));
    // WANT_READ and WANT_WRITE are retried; any other nonzero result ends the connect.
    while ((ret = mbedtls_ssl_handshake(&t->ssl)) != 0) {
        if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) {
            say("ssl_handshake fail:-0x%x\n", (unsigned)-ret);
            return -1;
        }
    }
    uint32_t flags = mbedtls_ssl_get_verify_result(&t->ssl);
    if (flags != 0) {
        char text[512];
        mbedtls_x509_crt_verify_info(text, sizeof text, "  ! ", flags);
        say("svr_cert verify fail\n%s", text);
    } else {
        say("svr_cert verify ok\n");
    }
    t->fd = t->net.fd;
    return 0;
}

}  // namespace

// Zeroes the transport, marks it unconnected and parses the trust anchors once. Only a negative
// load result fails; it leaves anchors_parsed 0, so every later TLS connect fails.
int httpc_transport_init(HttpTransport* t) {
    memset(t, 0, sizeof *t);
    t->fd = -1;
    mbedtls_x509_crt_init(&t->ca);
    int ret = trust_anchors_load(&t->ca);
    if (ret < 0) {
        say("x509_crt_parse fail:-0x%x\n", (unsigned)-ret);
        return -1;
    }
    t->anchors_parsed = 1;
    return 0;
}

// A non-positive time-out becomes 1 second. A plain connect just keeps the socket. A TLS connect
// without parsed anchors, or one that fails, frees the TLS state and leaves fd at -1.
int httpc_connect(HttpTransport* t, const char* host, uint16_t port, int tls, int timeout_s) {
    t->tls = tls;
    t->timeout_s = timeout_s > 0 ? timeout_s : 1;
    if (!tls) {
        t->fd = tcp_connect(host, port, t->timeout_s);
        return t->fd < 0 ? -1 : 0;
    }
    if (!t->anchors_parsed || tls_connect(t, host, port, t->timeout_s) < 0) {
        free_tls(t);
        t->fd = -1;
        say("httpc connect ret=%d\n", -1);
        return -1;
    }
    say("httpc connect ret=%d\n", 0);
    return 0;
}

// Writes until all len bytes are out and returns len. WANT_READ, WANT_WRITE and EINTR are retried.
// Any zero or negative result returns -1, with no count of what was already sent.
int httpc_send(HttpTransport* t, const void* data, int len) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    int done = 0;
    while (done < len) {
        int n;
        if (t->tls) {
            n = mbedtls_ssl_write(&t->ssl, p + done, (size_t)(len - done));
            if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        } else {
            if (t->fd < 0) return -1;
            n = (int)send(t->fd, p + done, (size_t)(len - done), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
        }
        if (n <= 0) return -1;
        done += n;
    }
    return done;
}

// Returns the bytes read, 0 when the peer closes (TLS close-notify or end of stream), or -1.
// WANT_READ, WANT_WRITE and EINTR are retried.
int httpc_recv(HttpTransport* t, void* buf, int cap) {
    if (t->fd < 0 || cap <= 0) return -1;
    if (t->tls) {
        for (;;) {
            int n = mbedtls_ssl_read(&t->ssl, static_cast<unsigned char*>(buf), (size_t)cap);
            if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
            if (n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return 0;
            return n < 0 ? -1 : n;
        }
    }
    // The socket's receive time-out (set at connect) bounds the wait.
    for (;;) {
        ssize_t n = recv(t->fd, buf, (size_t)cap, 0);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : (int)n;
    }
}

// Sends close-notify only when a TLS session was set up and connected. The transport is left
// unconnected and plain either way, ready for another httpc_connect.
void httpc_close(HttpTransport* t) {
    if (t->tls) {
        if (t->tls_ready && t->fd >= 0) mbedtls_ssl_close_notify(&t->ssl);
        free_tls(t);   // closes the socket with the network context
    } else if (t->fd >= 0) {
        close(t->fd);
    }
    t->fd = -1;
    t->tls = 0;
}
