// The zone table and its daylight-saving rules, checked against the C
// library's own time-zone engine.
//
// Reference: for every zone the test writes the POSIX TZ rule string that
// states the same rule ("STD+8DST,M3.2.0/2,M11.1.0/2" for zone 6: offset,
// then start and end as month.week.weekday/hour, week 5 = last, the start
// hour in standard time and the end hour in daylight time, exactly as the
// zone words define them) and lets glibc's localtime_r compute local time
// and the transition instants.  The words below are copied from the zone
// table's definition, not from the code under test.  Zones 6, 41, 96 and 104
// are additionally compared with the host's tzdata zones that follow the
// same rules, and the documented examples for zones 6, 21 and 77 are checked
// with hand-derived values.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "rules/timekeeping.h"

namespace {

const uint32_t kWords[110] = {
    0xC0000000, 0xB0000000, 0xA0000000, 0x90D05642, 0x80D05642, 0x80000000, 0x80D05642,
    0x70000000, 0x71085542, 0x70000000, 0x70D05642, 0x60000000, 0x60000000, 0x60D05642,
    0x61085542, 0x60000000, 0x50000000, 0x50000000, 0x50D05642, 0x50D05642, 0x48000000,
    0x42880700, 0x40000000, 0x40D05642, 0x429804C0, 0x40000000, 0x429804C0, 0x38D05642,
    0x329804C0, 0x30000000, 0x30000000, 0x30D05642, 0x30000000, 0x30000000, 0x20000000,
    0x10E81541, 0x10000000, 0x00E85543, 0x00000000, 0x00E83542, 0x00000000, 0x10E85543,
    0x10E85543, 0x10E85543, 0x10E85543, 0x10000000, 0x12484842, 0x20E87544, 0x20E87544,
    0x20E87544, 0x20000000, 0x20ED1568, 0x20E87544, 0x20000000, 0x20E87544, 0x30000000,
    0x20E87544, 0x20000000, 0x20000000, 0x30000000, 0x30000000, 0x30000000, 0x30000000,
    0x30000000, 0x30E89545, 0x40000000, 0x40E89545, 0x40000000, 0x40000000, 0x40000000,
    0x40000000, 0x48000000, 0x50000000, 0x50000000, 0x50000000, 0x58000000, 0x58000000,
    0x5C000000, 0x60000000, 0x60000000, 0x60000000, 0x68000000, 0x70000000, 0x70000000,
    0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x90000000,
    0x90000000, 0x90000000, 0x9A884843, 0x98000000, 0xA0000000, 0xA2884843, 0xA0000000,
    0xA2884843, 0xA0000000, 0xA0000000, 0xB0000000, 0xB0000000, 0xC0000000, 0xC2684843,
    0xC0000000, 0xC2684843, 0xD0000000, 0xD2686844, 0xE0000000,
};

const int64_t kUnix2000 = 946684800;

// POSIX TZ text of zone i.  POSIX offsets count west as positive.
std::string posix_rule(int i) {
    const uint32_t w = kWords[i];
    const unsigned quarter_hours = w >> 26;
    char buf[96];
    snprintf(buf, sizeof buf, "STD%c%u:%02u", i <= 40 ? '+' : '-', quarter_hours / 4,
             quarter_hours % 4 * 15);
    std::string s = buf;
    if ((w >> 22 & 0xF) == 0) return s;
    snprintf(buf, sizeof buf, "DST,M%u.%u.%u/%u,M%u.%u.%u/%u", w >> 22 & 0xF, w >> 19 & 7,
             w >> 16 & 7, w >> 13 & 7, w >> 9 & 0xF, w >> 6 & 7, w >> 3 & 7, w & 7);
    return s + buf;
}

// Sets TZ for the lifetime of the object and restores the old value.
class ScopedTz {
public:
    explicit ScopedTz(const std::string& tz) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz.c_str(), 1);
        tzset();
    }
    ~ScopedTz() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
private:
    bool had_;
    std::string old_;
};

// Local wall-clock seconds since 2000 of a UTC instant under the current TZ.
int64_t reference_local(int64_t utc2000, bool* isdst = nullptr) {
    const time_t t = (time_t)(utc2000 + kUnix2000);
    struct tm tm;
    localtime_r(&t, &tm);
    if (isdst) *isdst = tm.tm_isdst > 0;
    return (int64_t)t + tm.tm_gmtoff - kUnix2000;
}

uint32_t utc_of(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return (uint32_t)(timegm(&tm) - kUnix2000);
}

std::string text_of(uint32_t local) {
    BrokenDownTime t;
    broken_down_of(local, &t);
    char buf[40];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.mday, t.hour,
             t.min, t.sec);
    return buf;
}

const int64_t kFirst = utc_of(2016, 1, 1, 0, 0, 0);
const int64_t kLast = utc_of(2038, 1, 1, 0, 0, 0);

// Instants at which glibc's daylight flag changes, to the second.
std::vector<int64_t> reference_transitions() {
    std::vector<int64_t> out;
    const int64_t step = 6 * 3600;
    bool prev_dst;
    reference_local(kFirst, &prev_dst);
    for (int64_t t = kFirst + step; t <= kLast; t += step) {
        bool dst;
        reference_local(t, &dst);
        if (dst == prev_dst) continue;
        int64_t lo = t - step, hi = t;   // flag differs between lo and hi
        while (hi - lo > 1) {
            const int64_t mid = lo + (hi - lo) / 2;
            bool m;
            reference_local(mid, &m);
            if (m == prev_dst) lo = mid;
            else hi = mid;
        }
        out.push_back(hi);
        prev_dst = dst;
    }
    return out;
}

TEST(ZoneTable, EveryZoneMatchesTheReferenceAroundEveryTransition) {
    for (int zone = 0; zone < TIME_ZONE_COUNT; ++zone) {
        SCOPED_TRACE("zone " + std::to_string(zone) + " TZ=" + posix_rule(zone));
        ScopedTz tz(posix_rule(zone));
        EXPECT_EQ(zone_word(zone), kWords[zone]);

        const std::vector<int64_t> transitions = reference_transitions();
        const bool has_saving = (kWords[zone] >> 22 & 0xF) != 0;
        // 22 years, two transitions a year for a zone with saving.
        EXPECT_EQ(transitions.size(), has_saving ? 44u : 0u);
        for (int64_t tr : transitions) {
            for (int64_t d : {-86400, -3601, -3599, -1, 1, 3599, 3601, 86400}) {
                const int64_t utc = tr + d;
                ASSERT_EQ((int64_t)zone_utc_to_local(zone, (uint32_t)utc), reference_local(utc))
                    << "at UTC " << text_of((uint32_t)utc);
            }
        }
        // Offsets all year round, sampled every 25 hours (every hour of the
        // day is visited).  The samples sit 7 s past the hour: at the very
        // second a saving period starts the table's rule (start < t) still
        // gives standard time, where POSIX already gives daylight time; that
        // one second is checked in DocumentedExamples.
        for (int64_t utc = kFirst + 7; utc < kLast; utc += 25 * 3600) {
            ASSERT_EQ((int64_t)zone_utc_to_local(zone, (uint32_t)utc), reference_local(utc))
                << "at UTC " << text_of((uint32_t)utc);
        }
    }
}

TEST(ZoneTable, LocalToUtcInvertsLocalTimeOutsideTheRepeatedHour) {
    for (int zone = 0; zone < TIME_ZONE_COUNT; ++zone) {
        SCOPED_TRACE("zone " + std::to_string(zone));
        ScopedTz tz(posix_rule(zone));
        const std::vector<int64_t> transitions = reference_transitions();
        for (int64_t utc = kFirst; utc < kLast; utc += 23 * 3600 + 17 * 60 + 3) {
            bool near = false;
            for (int64_t tr : transitions) near = near || (utc > tr - 7200 && utc < tr + 7200);
            if (near) continue;
            const uint32_t local = zone_utc_to_local(zone, (uint32_t)utc);
            ASSERT_EQ(zone_local_to_utc(zone, local), (uint32_t)utc) << text_of(local);
        }
    }
}

// The host's tzdata zones that currently follow the same rules as some
// table entries; this also shows that the POSIX reference above reads the
// rules the same way tzdata does.
TEST(ZoneTable, AgreesWithTzdataWhereTheRulesCoincide) {
    struct Case {
        int zone;
        const char* tzdata;
    } cases[] = {
        {6, "America/Los_Angeles"},
        {41, "Europe/Berlin"},
        {96, "Australia/Sydney"},
        {104, "Pacific/Auckland"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tzdata);
        ScopedTz tz(std::string(":") + c.tzdata);
        const int64_t first = utc_of(2016, 1, 1, 0, 0, 0);
        const int64_t last = utc_of(2025, 1, 1, 0, 0, 0);
        for (int64_t utc = first; utc < last; utc += 3600 + 1) {
            ASSERT_EQ((int64_t)zone_utc_to_local(c.zone, (uint32_t)utc), reference_local(utc))
                << "at UTC " << text_of((uint32_t)utc);
        }
    }
}

TEST(ZoneTable, DocumentedExamples) {
    // Zone 6 (UTC-8, saving from the second Sunday of March 02:00 to the
    // first Sunday of November 02:00 daylight time).
    EXPECT_EQ(text_of(zone_utc_to_local(6, utc_of(2021, 3, 14, 9, 59, 59))), "2021-03-14 01:59:59");
    EXPECT_EQ(text_of(zone_utc_to_local(6, utc_of(2021, 3, 14, 10, 0, 1))), "2021-03-14 03:00:01");
    EXPECT_EQ(text_of(zone_utc_to_local(6, utc_of(2021, 11, 7, 8, 59, 59))), "2021-11-07 01:59:59");
    EXPECT_EQ(text_of(zone_utc_to_local(6, utc_of(2021, 11, 7, 9, 0, 1))), "2021-11-07 01:00:01");
    EXPECT_FALSE(zone_in_saving(6, seconds_of(2021, 3, 14, 1, 59, 59)));
    EXPECT_FALSE(zone_in_saving(6, seconds_of(2021, 3, 14, 2, 0, 0)));   // start < t
    EXPECT_TRUE(zone_in_saving(6, seconds_of(2021, 3, 14, 2, 0, 1)));
    EXPECT_TRUE(zone_in_saving(6, seconds_of(2021, 11, 7, 0, 59, 59)));
    EXPECT_FALSE(zone_in_saving(6, seconds_of(2021, 11, 7, 1, 0, 1)));

    // Zone 21 (UTC-4, southern rule): January in saving, June not.
    EXPECT_EQ(text_of(zone_utc_to_local(21, utc_of(2021, 1, 15, 12, 0, 0))), "2021-01-15 09:00:00");
    EXPECT_EQ(text_of(zone_utc_to_local(21, utc_of(2021, 6, 15, 12, 0, 0))), "2021-06-15 08:00:00");
    // Saving starts on the first Sunday of October (2021-10-03) at 00:00 and
    // ends on the fourth Sunday of March (2021-03-28) at 00:00 daylight time.
    EXPECT_EQ(text_of(zone_utc_to_local(21, utc_of(2021, 10, 3, 4, 0, 1))), "2021-10-03 01:00:01");
    EXPECT_EQ(text_of(zone_utc_to_local(21, utc_of(2021, 3, 28, 2, 59, 59))), "2021-03-27 23:59:59");
    EXPECT_EQ(text_of(zone_utc_to_local(21, utc_of(2021, 3, 28, 3, 0, 1))), "2021-03-27 23:00:01");

    // Zone 77: UTC+5:45 all year.
    EXPECT_EQ(zone_offset_seconds(77), 5 * 3600 + 45 * 60);
    EXPECT_EQ(text_of(zone_utc_to_local(77, utc_of(2021, 1, 1, 0, 0, 0))), "2021-01-01 05:45:00");
    EXPECT_EQ(text_of(zone_utc_to_local(77, utc_of(2021, 7, 1, 0, 0, 0))), "2021-07-01 05:45:00");

    // Index edges: 0 is 12 h west, 40 is UTC, 41 is 1 h east, 109 is 14 h east.
    EXPECT_EQ(zone_offset_seconds(0), -12 * 3600);
    EXPECT_EQ(zone_offset_seconds(40), 0);
    EXPECT_EQ(zone_offset_seconds(41), 3600);
    EXPECT_EQ(zone_offset_seconds(109), 14 * 3600);
    // Outside the table there is no zone (and nothing is read out of bounds).
    EXPECT_EQ(zone_word(110), 0u);
    EXPECT_EQ(zone_word(-1), 0u);
}

TEST(ZoneTable, SettingLocalTimeMapsToTheRightUtc) {
    // zone 6: 2021-07-01 12:00 daylight time is 19:00 UTC; 2021-01-01 12:00
    // standard time is 20:00 UTC.
    EXPECT_EQ(zone_local_to_utc(6, seconds_of(2021, 7, 1, 12, 0, 0)), utc_of(2021, 7, 1, 19, 0, 0));
    EXPECT_EQ(zone_local_to_utc(6, seconds_of(2021, 1, 1, 12, 0, 0)), utc_of(2021, 1, 1, 20, 0, 0));
    // zone 77 (east): local 05:45 is 00:00 UTC.
    EXPECT_EQ(zone_local_to_utc(77, seconds_of(2021, 7, 1, 5, 45, 0)), utc_of(2021, 7, 1, 0, 0, 0));
}

}  // namespace
