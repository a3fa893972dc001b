// mbed TLS configuration of the board build, read after mbed TLS's own
// config.h (MBEDTLS_USER_CONFIG_FILE) both when mbed TLS itself is built for
// the board and when plugd and its tests are compiled against it, so that
// both see the same structures.  Host builds use Debian's libmbedtls and never
// read this file.
//
// What plugd needs stays as mbed TLS ships it: the TLS 1.0-1.2 client with
// every key exchange, cipher suite, curve and extension of the default
// configuration (the cloud and IoT servers see the same ClientHello as from
// the host build), X.509 parsing and verification, SNI, CTR-DRBG with the
// entropy collector, AES-256-CBC, SHA-1/-256/-512, MD5, RSA (PKCS#1 v1.5 and
// PSS), ECDSA/ECDH, PEM, PBKDF2 and the network helpers.  The server side stays too:
// tests built for the board may run TLS servers of their own.
//
// Removed: code that a TLS client of this configuration never reaches, or
// that nothing in plugd calls but would still be linked in through the
// tables that name it (cipher_wrap.c, the error texts, the handshake's debug
// messages).  None of it changes what plugd sends or accepts.
#pragma once

// As Debian's build: contexts shared between tasks (the random generator)
// lock themselves.
#define MBEDTLS_THREADING_C
#define MBEDTLS_THREADING_PTHREAD

// Debug messages of the TLS code: only printed through a debug callback,
// which plugd never installs; their texts are most of the TLS code's size.
#undef MBEDTLS_DEBUG_C

// Datagram TLS: plugd's sessions are all TCP.
#undef MBEDTLS_SSL_PROTO_DTLS
#undef MBEDTLS_SSL_DTLS_ANTI_REPLAY
#undef MBEDTLS_SSL_DTLS_HELLO_VERIFY
#undef MBEDTLS_SSL_DTLS_CLIENT_PORT_REUSE
#undef MBEDTLS_SSL_DTLS_BADMAC_LIMIT

// Ciphers without a TLS cipher suite in this configuration (RC4 and 3DES
// suites are removed by mbed TLS's defaults; Blowfish and XTEA have none),
// and cipher modes and paddings TLS does not use.
#undef MBEDTLS_ARC4_C
#undef MBEDTLS_DES_C
#undef MBEDTLS_BLOWFISH_C
#undef MBEDTLS_XTEA_C
#undef MBEDTLS_CIPHER_MODE_CFB
#undef MBEDTLS_CIPHER_MODE_OFB
#undef MBEDTLS_CIPHER_MODE_XTS
#undef MBEDTLS_CIPHER_PADDING_ONE_AND_ZEROS
#undef MBEDTLS_CIPHER_PADDING_ZEROS_AND_LEN
#undef MBEDTLS_CIPHER_PADDING_ZEROS

// Digests and key derivation TLS 1.2 and X.509 here do not use.
#undef MBEDTLS_RIPEMD160_C
#undef MBEDTLS_HKDF_C

// Revocation lists, certificate requests, PKCS#12 key files, the built-in
// test certificates, the PSA crypto API, version feature strings, self tests
// and x86-only accelerators: nothing in plugd uses them.  (PKCS#5 stays: the
// Wi-Fi configuration derives WPA keys with its PBKDF2.)
#undef MBEDTLS_X509_CRL_PARSE_C
#undef MBEDTLS_X509_CSR_PARSE_C
#undef MBEDTLS_X509_CSR_WRITE_C
#undef MBEDTLS_PKCS12_C
#undef MBEDTLS_CERTS_C
#undef MBEDTLS_PSA_CRYPTO_C
#undef MBEDTLS_PSA_CRYPTO_STORAGE_C
#undef MBEDTLS_PSA_ITS_FILE_C
#undef MBEDTLS_VERSION_FEATURES
#undef MBEDTLS_SELF_TEST
#undef MBEDTLS_PADLOCK_C
#undef MBEDTLS_AESNI_C

// AES with one set of tables instead of four: 6 KiB less RAM, same results.
#define MBEDTLS_AES_FEWER_TABLES
