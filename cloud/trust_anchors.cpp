// Built-in trust anchors (text generated from the build inputs by CMake into
// trust_anchors_data.inc) and their loading.
#include "cloud/trust_anchors.h"

#include <string.h>

#include <memory>
#include <new>

#include "board/board.h"

namespace {

// Defines kTrustAnchors (PEM text) and kBuildTime (seconds since the epoch).
#include "trust_anchors_data.inc"

// Largest extra-anchor file a simulated board may hand over.
const size_t kExtraMax = 32 * 1024;

}  // namespace

const char* trust_anchors_pem() { return kTrustAnchors; }

size_t trust_anchors_pem_len() { return strlen(kTrustAnchors) + 1; }

long long trust_build_time() { return kBuildTime; }

int trust_anchors_load(mbedtls_x509_crt* chain) {
    int rc = mbedtls_x509_crt_parse(chain, (const unsigned char*)kTrustAnchors,
                                    trust_anchors_pem_len());
    if (rc != 0) return rc < 0 ? rc : MBEDTLS_ERR_X509_CERT_UNKNOWN_FORMAT;
    if (!board_is_simulated()) return 0;
    std::unique_ptr<char[]> text(new (std::nothrow) char[kExtraMax]);
    if (!text) return MBEDTLS_ERR_X509_ALLOC_FAILED;
    ssize_t n = board_read_extra_trust_anchors(text.get(), kExtraMax);
    if (n <= 0) return 0;   // none, or unreadable: the built-in anchors stand alone
    rc = mbedtls_x509_crt_parse(chain, (const unsigned char*)text.get(), (size_t)n + 1);
    // A positive result counts certificates that could not be parsed; the
    // usable ones are in the chain.
    return rc < 0 ? rc : 0;
}
