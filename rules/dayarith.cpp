// Date arithmetic on the day count that starts at 2000-01-01 (day 1, a
// Saturday) and on the seconds count derived from it.  Every function is
// closed-form, so arbitrary (even hostile) years cost constant time; results
// that do not fit saturate instead of overflowing.
#include "rules/timekeeping.h"

#include <limits.h>

namespace {

// Twelve month lengths of a leap year followed by those of a common year.
const uint8_t kMonthDays[24] = {
    31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31,
    31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31,
};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t days_from_civil(int64_t y, int m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t* y, int* m, int* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

const int64_t kDays1970To2000 = 10957;

int clamp_int(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

int64_t day_number64(int year, int month, int mday) {
    if (month < 1) month = 1;
    if (month > 12) month = 12;
    return days_from_civil(year, month, mday) - kDays1970To2000 + 1;
}

}  // namespace

bool is_leap_year(int year) {
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

int month_length(int year, int month) {
    if (month < 1 || month > 12) return 0;
    return kMonthDays[(is_leap_year(year) ? 0 : 12) + month - 1];
}

int day_number(int year, int month, int mday) {
    return clamp_int(day_number64(year, month, mday));
}

void date_of_day_number(int day, BrokenDownTime* out) {
    int64_t y;
    int m, d;
    civil_from_days((int64_t)day - 1 + kDays1970To2000, &y, &m, &d);
    out->year = clamp_int(y);
    out->month = m;
    out->mday = d;
    int w = (int)(((int64_t)day + 5) % 7);
    out->wday = w < 0 ? w + 7 : w;
    out->hour = 0;
    out->min = 0;
    out->sec = 0;
}

uint32_t seconds_of(int year, int month, int mday, int hour, int min, int sec) {
    const int64_t s = (day_number64(year, month, mday) - 1) * 86400 + (int64_t)hour * 3600 +
                      (int64_t)min * 60 + sec;
    return (uint32_t)s;   // the count is a 32-bit value: wraps like one
}

void broken_down_of(uint32_t seconds, BrokenDownTime* out) {
    date_of_day_number((int)(seconds / 86400) + 1, out);
    const uint32_t rem = seconds % 86400;
    out->hour = (int)(rem / 3600);
    out->min = (int)(rem % 3600 / 60);
    out->sec = (int)(rem % 60);
}

int nth_weekday_of_month(int year, int month, int week, int weekday) {
    BrokenDownTime first;
    date_of_day_number(day_number(year, month, 1), &first);
    int day = 1 + (weekday - first.wday + 7) % 7 + (week - 1) * 7;
    const int len = month_length(year, month);
    while (day > len && day > 7) day -= 7;
    return day;
}

bool valid_date_time(int year, int month, int mday, int hour, int min, int sec) {
    if (year < 2015 || month < 1 || month > 12) return false;
    if (mday < 1 || mday > month_length(year, month)) return false;
    if (hour < 0 || hour > 24 || min < 0 || min > 59 || sec < 0 || sec > 59) return false;
    if (hour == 24 && (min != 0 || sec != 0)) return false;
    return true;
}
