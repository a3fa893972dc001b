// The tls client: exactly one TLS session (the cloud's), opened, written and
// closed from the cloud task; the reader task "tSSL" waits on its socket and
// hands each received chunk to the opener's callback.  The session lock
// guards the slot, the close-all flag and every mbed TLS call on the session.
// Closing is always done by the reader.
//
// Every wait on the peer is bounded so that a peer that stalls (part of a
// TLS record, a handshake it never finishes, data it never reads) cannot hold
// the session lock or a writer: connects, handshake reads, the rest of a
// record and writes each time out (tls_client.h), and the cloud connection's
// heartbeats then notice the dead link.
#include "cloud/tls_client.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "app/osal.h"
#include "board/board.h"
#include "cloud/tls_verify.h"
#include "cloud/trust_anchors.h"

struct TlsSession {
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    mbedtls_x509_crt ca;
    TlsReceive on_receive;
    void* user;
    int close_requested;
};

namespace {

OsalMutex* g_lock = nullptr;
TlsSession* g_slot = nullptr;
int g_close_all = 0;
uint8_t g_rx[TLS_RX_BUFFER];
OsalTask* g_reader = nullptr;

void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

void ssl_debug(void*, int, const char*, int, const char* text) { log_line("%s", text); }

// Frees the contexts in the order network, TLS, configuration, CTR-DRBG,
// entropy, CA chain, then the record.
void free_contexts(TlsSession* s) {
    mbedtls_net_free(&s->net);
    mbedtls_ssl_free(&s->ssl);
    mbedtls_ssl_config_free(&s->conf);
    mbedtls_ctr_drbg_free(&s->drbg);
    mbedtls_entropy_free(&s->entropy);
    mbedtls_x509_crt_free(&s->ca);
    delete s;
}

// Under the lock: frees the slot's session (only that one).  No close-notify.
void free_session(TlsSession* s) {
    if (!s || s != g_slot) return;
    g_slot = nullptr;
    free_contexts(s);
}

// One TCP connect with a board-time limit.  0, or -1 with errno.
int connect_bounded(int fd, const struct sockaddr* sa, socklen_t len) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return -1;
    int rc = connect(fd, sa, len);
    if (rc < 0 && errno == EINPROGRESS) {
        struct pollfd p = {fd, POLLOUT, 0};
        int n;
        do n = poll(&p, 1, (int)osal_real_ms(TLS_CONNECT_MS));
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            errno = n == 0 ? ETIMEDOUT : errno;
            return -1;
        }
        int err = 0;
        socklen_t el = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) < 0) return -1;
        if (err) {
            errno = err;
            return -1;
        }
        rc = 0;
    }
    if (rc < 0) return -1;
    return fcntl(fd, F_SETFL, fl);
}

// Step 8 of the open: resolve, then the first address that connects wins.
// 0, or MBEDTLS_ERR_NET_UNKNOWN_HOST / _SOCKET_FAILED / _CONNECT_FAILED.
int net_connect(mbedtls_net_context* net, const char* host, const char* port) {
    signal(SIGPIPE, SIG_IGN);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* list = nullptr;
    if (cv_getaddrinfo(host, port, &hints, &list) != 0) return MBEDTLS_ERR_NET_UNKNOWN_HOST;
    int ret = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    for (struct addrinfo* a = list; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            ret = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        if (connect_bounded(fd, a->ai_addr, a->ai_addrlen) < 0) {
            close(fd);
            ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
            continue;
        }
        // A peer that stops taking data fails the write instead of holding
        // the writer (and the session lock) for ever.
        struct timeval tv;
        uint32_t ms = osal_real_ms(TLS_SEND_WAIT_MS);
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        net->fd = fd;
        ret = 0;
        break;
    }
    board_freeaddrinfo(list);
    return ret;
}

// Receive with a time-out in board milliseconds (the configured read
// time-out is board time; the kernel waits in real time).
int recv_timeout(void* ctx, unsigned char* buf, size_t len, uint32_t board_ms) {
    return mbedtls_net_recv_timeout(ctx, buf, len, osal_real_ms(board_ms));
}

void log_verify_result(mbedtls_ssl_context* ssl) {
    uint32_t flags = mbedtls_ssl_get_verify_result(ssl);
    if (flags != 0) {
        char text[512];
        mbedtls_x509_crt_verify_info(text, sizeof text, "  ! ", flags);
        log_line("svr_cert verification failed.\n%s", text);
    } else {
        log_line("svr_cert verification ok.\n");
    }
}

int open_locked(TlsSession** out, const char* host, const char* port, TlsReceive on_receive, void* user) {
    if (g_slot) {
        log_line("ssl array is full\n");
        return TLS_OPEN_BUSY;
    }
    log_line("use ssl array index: %d\n", 0);
    TlsSession* s = new (std::nothrow) TlsSession();
    if (!s) {
        log_line("session create failed\n");
        return TLS_OPEN_NOMEM;
    }
    mbedtls_net_init(&s->net);
    mbedtls_ssl_init(&s->ssl);
    mbedtls_ssl_config_init(&s->conf);
    mbedtls_ctr_drbg_init(&s->drbg);
    mbedtls_x509_crt_init(&s->ca);
    mbedtls_entropy_init(&s->entropy);
    mbedtls_ctr_drbg_seed(&s->drbg, mbedtls_entropy_func, &s->entropy, (const unsigned char*)"ssl", 3);

    int rc = trust_anchors_load(&s->ca);
    if (rc < 0) {
        log_line("mbedtls_x509_crt_parse() failed, value:-0x%x.\n", (unsigned)-rc);
        free_contexts(s);
        return TLS_OPEN_DNS;
    }
    if (mbedtls_ssl_set_hostname(&s->ssl, host) != 0) {
        log_line("set hostname failed\n");
        free_contexts(s);
        return TLS_OPEN_CONNECT;
    }
    rc = net_connect(&s->net, host, port);
    if (rc != 0) {
        log_line("failed! mbedtls_net_connect returned %d, port:%s.\n", rc, port);
        free_contexts(s);
        if (rc == MBEDTLS_ERR_NET_CONNECT_FAILED) return TLS_OPEN_CONNECT;
        if (rc == MBEDTLS_ERR_NET_UNKNOWN_HOST) return TLS_OPEN_DNS;
        return TLS_OPEN_SOCKET;
    }
    log_line("mbedtls_net_connect success\n");
    rc = mbedtls_ssl_config_defaults(&s->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        log_line("mbedtls_ssl_config_defaults() failed, value:-0x%x.\n", (unsigned)-rc);
        free_contexts(s);
        return TLS_OPEN_CONFIG;
    }
    mbedtls_ssl_conf_authmode(&s->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&s->conf, &s->ca, nullptr);
    mbedtls_ssl_conf_rng(&s->conf, mbedtls_ctr_drbg_random, &s->drbg);
    mbedtls_ssl_conf_dbg(&s->conf, ssl_debug, nullptr);
    mbedtls_ssl_conf_verify(&s->conf, tls_verify_board_time, nullptr);
    mbedtls_ssl_conf_read_timeout(&s->conf, TLS_HANDSHAKE_READ_MS);
    rc = mbedtls_ssl_setup(&s->ssl, &s->conf);
    if (rc != 0) {
        log_line("mbedtls_ssl_setup() failed, value:-0x%x.\n", (unsigned)-rc);
        free_contexts(s);
        return TLS_OPEN_SETUP;
    }
    // With a receive-with-time-out function the read time-out takes effect:
    // a server that stops half way through the handshake fails it.
    mbedtls_ssl_set_bio(&s->ssl, &s->net, mbedtls_net_send, nullptr, recv_timeout);
    while ((rc = mbedtls_ssl_handshake(&s->ssl)) != 0) {
        if (rc == MBEDTLS_ERR_SSL_WANT_READ) continue;
        log_line("mbedtls_ssl_handshake() failed, ret:-0x%x.\n", (unsigned)-rc);
        free_contexts(s);
        return TLS_OPEN_HANDSHAKE;
    }
    log_line("ssl connect success\n");
    log_verify_result(&s->ssl);
    // From now on a read waits only for the rest of a record that began.
    mbedtls_ssl_conf_read_timeout(&s->conf, TLS_RECORD_WAIT_MS);
    s->on_receive = on_receive;
    s->user = user;
    *out = s;
    g_slot = s;
    return TLS_OPEN_OK;
}

void reader_task(void*) {
    for (;;) {
        osal_mutex_lock(g_lock);
        if (g_close_all) {
            log_line("work around to close all sockets\n");
            free_session(g_slot);
            g_close_all = 0;
        }
        if (g_slot && g_slot->close_requested) free_session(g_slot);
        TlsSession* s = g_slot;
        int fd = s ? s->net.fd : -1;
        // Decrypted bytes that an earlier read left in the library wait
        // there, not on the socket: read them without waiting for select.
        bool buffered = s && fd >= 0 && mbedtls_ssl_get_bytes_avail(&s->ssl) > 0;
        osal_mutex_unlock(g_lock);
        if (fd < 0) {
            osal_sleep_ms(1000);
            continue;
        }
        if (!buffered) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            uint32_t ms = osal_real_ms(1000);
            struct timeval tv = {(time_t)(ms / 1000), (suseconds_t)((ms % 1000) * 1000)};
            int n = select(fd + 1, &set, nullptr, nullptr, &tv);
            if (n <= 0) {
                if (n < 0) log_line("select error, ret: %d\n", n);
                osal_sleep_ms(10);
                continue;
            }
        }
        osal_mutex_lock(g_lock);
        if (g_slot != s || s->net.fd != fd) {
            osal_mutex_unlock(g_lock);
            continue;
        }
        memset(g_rx, 0, sizeof g_rx);
        int ret;
        do ret = mbedtls_ssl_read(&s->ssl, g_rx, sizeof g_rx);
        while (ret == MBEDTLS_ERR_SSL_WANT_READ || ret == MBEDTLS_ERR_SSL_WANT_WRITE);
        if (ret == MBEDTLS_ERR_SSL_TIMEOUT) {
            // Part of a record and then silence: let writers (heartbeats) in;
            // the library keeps what it has and the next read continues.
            osal_mutex_unlock(g_lock);
            osal_sleep_ms(10);
            continue;
        }
        TlsReceive cb = s->on_receive;
        void* user = s->user;
        if (cb) {
            osal_mutex_unlock(g_lock);
            if (ret > 0) {
                cb(g_rx, ret, user);
                osal_sleep_ms(1);
                continue;
            }
            cb(g_rx, 0, user);
            osal_mutex_lock(g_lock);
        }
        if (ret <= 0) {
            log_line("ssl read ret: %d\n", ret);
            free_session(s);
        }
        osal_mutex_unlock(g_lock);
        osal_sleep_ms(1);
    }
}

}  // namespace

int tls_client_init() {
    if (!g_lock && osal_mutex_create(&g_lock) != 0) {
        log_line("osal mutex create fail\n");
        return -1;
    }
    {
        OsalLock hold(g_lock);
        g_slot = nullptr;
    }
    if (!g_reader && osal_task_create(&g_reader, "tSSL", reader_task, nullptr) != 0) {
        log_line("ssl client: create task failed\n");
        return -1;
    }
    return 0;
}

int tls_session_open(TlsSession** out, const char* host, uint16_t port, TlsReceive on_receive, void* user) {
    if (!out || !host || !g_lock) return TLS_OPEN_CONNECT;
    char port_text[8];
    snprintf(port_text, sizeof port_text, "%u", (unsigned)port);
    OsalLock hold(g_lock);
    return open_locked(out, host, port_text, on_receive, user);
}

int tls_session_write(TlsSession* s, const uint8_t* bytes, int length) {
    if (!s || !bytes || !g_lock) return -1;
    OsalLock hold(g_lock);
    if (s != g_slot) {
        log_line("ssl session is closed by other thread\n");
        return -1;
    }
    int done = 0;
    while (done < length) {
        int rc = mbedtls_ssl_write(&s->ssl, bytes + done, (size_t)(length - done));
        if (rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_WANT_READ) continue;
        if (rc < 0) return -1;
        if (rc == 0) return done;
        done += rc;
    }
    return length;
}

int tls_session_close(TlsSession* s) {
    if (g_lock) {
        OsalLock hold(g_lock);
        if (!s) {
            log_line("special case, set global flag to true because we call session close before ssl "
                     "connect success\n");
            g_close_all = 1;
        } else if (s == g_slot) {
            s->close_requested = 1;
        }
    }
    osal_sleep_ms(1000);
    return 0;
}

int tls_session_active() {
    if (!g_lock) return 0;
    OsalLock hold(g_lock);
    return g_slot != nullptr;
}
