// Certificate validity against the board's clock.
//
// mbed TLS judges validity dates by the host's clock; a plug judges them by
// its own.  Until the board clock is set (it reads earlier than the time the
// firmware was built, e.g. 1970 right after power-on before NTP), "not yet
// valid" cannot be judged and is not held against a certificate, while
// "expired" is judged against the build time: a certificate that had expired
// before this firmware was built is always refused.  Chain, signatures and
// host name are verified as always.
#pragma once
#include <stdint.h>

#include <mbedtls/x509_crt.h>

// Verification callback for mbedtls_ssl_conf_verify (p is unused).
int tls_verify_board_time(void* p, mbedtls_x509_crt* crt, int depth, uint32_t* flags);

// The same rule for one certificate at a given board time (seconds since the
// epoch): the EXPIRED/FUTURE flags it earns.
uint32_t tls_time_flags(const mbedtls_x509_crt* crt, long long board_now);
