// Certificate validity judged by the board's clock (see tls_verify.h).
#include "cloud/tls_verify.h"

#include <sys/time.h>

#include "board/board.h"
#include "cloud/trust_anchors.h"

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(int y, int m, int d) {
    // Counts years from March so that a leap day ends its year: 1970-01-01 becomes y=1969, era 4,
    // yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 gives 0.
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

long long to_epoch(const mbedtls_x509_time& t) {
    return days_from_civil(t.year, t.mon, t.day) * 86400LL + t.hour * 3600LL + t.min * 60LL + t.sec;
}

}  // namespace

uint32_t tls_time_flags(const mbedtls_x509_crt* crt, long long board_now) {
    long long built = trust_build_time();
    // A board time earlier than the build time counts as an unset clock, and expiry is then judged
    // against the build time instead.
    bool clock_set = board_now >= built;
    long long now = clock_set ? board_now : built;
    uint32_t flags = 0;
    if (to_epoch(crt->valid_to) < now) flags |= MBEDTLS_X509_BADCERT_EXPIRED;
    if (clock_set && to_epoch(crt->valid_from) > now) flags |= MBEDTLS_X509_BADCERT_FUTURE;
    return flags;
}

int tls_verify_board_time(void*, mbedtls_x509_crt* crt, int, uint32_t* flags) {
    struct timeval tv = {};
    board_gettimeofday(&tv);
    *flags &= ~(uint32_t)(MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE);
    *flags |= tls_time_flags(crt, (long long)tv.tv_sec);
    return 0;
}
