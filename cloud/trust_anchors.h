// The plug's built-in trust anchors: the maker's root CA and the public
// Go Daddy Class 2 root, in that order, as one PEM text.  Both the cloud
// session and the HTTPS client verify servers against them.
//
// The maker root is a build input (CMake PLUGD_MAKER_ROOT_PEM, default
// cloud/maker_root.pem, a public certificate only); a product build passes
// its own.  The simulated board may add test CAs (board_read_extra_trust_anchors);
// the real board never does.
#pragma once
#include <stddef.h>

#include <mbedtls/x509_crt.h>

// The built-in PEM text, NUL-terminated.
const char* trust_anchors_pem();
// Its length including the terminating NUL, as the PEM parser wants it.
size_t trust_anchors_pem_len();

// Parses the built-in anchors, and on the simulated board the board's extra
// anchors, into an initialised chain.  0, or the (negative) mbed TLS code of
// the failed parse; a chain that fails to parse is left as far as it got.
int trust_anchors_load(mbedtls_x509_crt* chain);

// Seconds since the epoch (UTC) at which this firmware was built: no
// certificate that expired before it is ever accepted, even while the
// board's clock is not set.
long long trust_build_time();
