// mbed TLS configuration of the board build, read after mbed TLS's own
// config.h (MBEDTLS_USER_CONFIG_FILE) both when mbed TLS itself is built for
// the board and when plugd is compiled against it, so that both see the same
// structures.  Host builds use Debian's libmbedtls and never read this file.
#pragma once

// As Debian's build: contexts shared between tasks (the random generator)
// lock themselves.
#define MBEDTLS_THREADING_C
#define MBEDTLS_THREADING_PTHREAD
