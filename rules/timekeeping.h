// Time keeping: the time base (a UTC instant paired with the monotonic clock
// reading taken at that instant), local time through the fixed table of 110
// zones with their daylight-saving rules, date arithmetic on a day count that
// starts at 2000-01-01 (day 1, a Saturday), the time-valid flag, and the
// sunrise/sunset minute of the current local day.
//
// All of it works before any synchronisation, on the start-up base
// 2000-01-02 00:00:00 UTC plus uptime; time_is_valid() tells whether the
// clock has been set by NTP or by hand.
#pragma once
#include <stdint.h>

// Broken-down time.  year has four digits, month 1-12, mday 1-31,
// wday 0-6 with 0 = Sunday, hour 0-23 (24 accepted by valid_date_time),
// min 0-59, sec 0-59.
struct BrokenDownTime {
    int year;
    int month;
    int mday;
    int wday;
    int hour;
    int min;
    int sec;
};

static const int TIME_ZONE_COUNT = 110;
static const int TIME_ZONE_DEFAULT = 6;
static const int TIME_ZONE_LAST_WEST = 40;    // indexes 0-40 lie west of UTC
static const int64_t UNIX_MS_AT_2000 = 946684800000LL;

// ---- Time base -----------------------------------------------------------

// Unix milliseconds / seconds now (time base + monotonic time elapsed).
int64_t now_unix_ms();
int64_t now_unix_s();
// UTC seconds since 2000-01-01 00:00:00 now.
uint32_t utc_seconds_now();

// True once NTP or a manual setting has set the clock.
bool time_is_valid();

// ---- Local time ----------------------------------------------------------

// Current local time, wday included.
void local_now(BrokenDownTime* out);
// Local time that many seconds from now.
void local_now_plus(int32_t seconds, BrokenDownTime* out);
// Seconds from now until the given local time (negative when it has passed).
int32_t seconds_until(const BrokenDownTime* local);
// Days from today (local) to the given date; negative for past dates.
int days_from_today(int year, int month, int mday);
// Date (year, month, mday, wday) of today + n days; hour/min/sec are 0.
void date_after_days(int n, BrokenDownTime* out);

// Sets the clock from a local date-time in the current zone, sets the
// manually-set flag and posts the time-set event (5, 0).  Returns 0.
int set_local_time(const BrokenDownTime* local);

// Zone index 0-109 (default 6).  set_zone_index stores and saves the index
// under the configuration lock; -1 without change when i >= 110 (unsigned).
int zone_index();
int set_zone_index(int index);

// ---- Zone table (pure) ---------------------------------------------------

// Packed zone word of an index (0 for an index outside the table).
uint32_t zone_word(int index);
// Offset from UTC in seconds, negative west of UTC (standard time).
int32_t zone_offset_seconds(int index);
// Whether daylight saving applies at `local_std` (seconds since 2000 in the
// zone's standard time).  Always false for a zone without saving.
bool zone_in_saving(int index, uint32_t local_std);
// UTC seconds since 2000 -> local seconds since 2000 (saving included).
uint32_t zone_utc_to_local(int index, uint32_t utc);
// Local seconds since 2000 (as shown on a clock in the zone) -> UTC seconds.
uint32_t zone_local_to_utc(int index, uint32_t local);

// ---- Date arithmetic (pure) ----------------------------------------------

bool is_leap_year(int year);
int month_length(int year, int month);   // 0 for a month outside 1-12
// Day number: 2000-01-01 is day 1.  Weekday of day D is (D + 5) mod 7.
int day_number(int year, int month, int mday);
// year, month, mday and wday of a day number (>= 1); hour/min/sec are 0.
void date_of_day_number(int day, BrokenDownTime* out);
// (day number - 1) * 86400 + h * 3600 + mi * 60 + s.
uint32_t seconds_of(int year, int month, int mday, int hour, int min, int sec);
void broken_down_of(uint32_t seconds, BrokenDownTime* out);
// Day of the month of the week-th (1-4, 5 = last) weekday (0 = Sunday).
int nth_weekday_of_month(int year, int month, int week, int weekday);

// y >= 2015, 1 <= mo <= 12, 1 <= d <= month length, 0 <= h <= 24,
// 0 <= mi, s <= 59, and hour 24 only as 24:00:00.
bool valid_date_time(int year, int month, int mday, int hour, int min, int sec);

// ---- Sunrise and sunset --------------------------------------------------

enum { SUN_RISE = 1, SUN_SET = 2 };

// Minute of the current local day at which the sun rises (1) or sets (2)
// at the device's location, daylight saving included; -1 for any other
// option.  Not folded into 0-1439.
int sun_event_minute(int option);
// The same for a given day number, location (degrees x 10000) and zone.
int sun_event_minute_at(int option, int day, int32_t longitude_i, int32_t latitude_i,
                        int zone);
// Integer sine / arcsine of the sun computation: sun_sin takes degrees x 10000
// and returns sin x 10000; sun_asin takes a value x 10000 and returns radians
// x 10000.
int32_t sun_sin(int32_t angle);
int32_t sun_asin(int32_t x);
