// Sunrise and sunset minutes.
//
// Reference: the NOAA solar calculator equations (Julian century, mean
// anomaly, equation of centre, apparent longitude, corrected obliquity,
// declination, equation of time, hour angle at a solar altitude of
// -0.833 degrees), evaluated here in double precision and iterated at the
// event's own time.  The local offset of the reference (daylight saving
// included) comes from the host's tzdata zone of each place, not from the
// zone table.
//
// Tolerance: the device's integer method advances its time argument T in
// steps of 1/10000 century (3.65 days), so the sun's longitude may lag by up
// to 3.6 degrees.  In the equation of time (terms 1.915 sin M, 2.466 sin 2L)
// that is worth up to about 1.7 minutes, and the final truncating division
// by 2500 up to 1 minute more: 3 minutes anywhere.  In declination the lag
// is up to 3.6 x sin 23.44 = 1.45 degrees, which moves the hour angle by up
// to 1.45 x tan(latitude) degrees, i.e. 5.8 x tan(latitude) minutes.  The
// bound used is therefore 3 + 5.8 tan|latitude| minutes.  Faults such as a
// wrong longitude sign, zone offset, saving hour or swapped rise and set are
// off by tens of minutes to hours and fail it.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "rules/timekeeping.h"

namespace {

double rad(double d) { return d * M_PI / 180; }
double deg(double r) { return r * 180 / M_PI; }

// NOAA event time in minutes of the local day (offset in hours), or NAN
// when the sun does not rise or set that day.
double noaa_event(bool rise, int y, int m, int d, double lat, double lon, double offset_h) {
    const int a = (14 - m) / 12;
    const int yy = y + 4800 - a;
    const int mm = m + 12 * a - 3;
    const double jd_noon = d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
    const double jd0 = jd_noon - 0.5;   // 00:00 UTC
    double t = 720;
    for (int it = 0; it < 5; ++it) {
        const double jd = jd0 + (t - offset_h * 60) / 1440.0;
        const double jc = (jd - 2451545) / 36525;
        const double l0 = fmod(280.46646 + jc * (36000.76983 + jc * 0.0003032), 360);
        const double ma = 357.52911 + jc * (35999.05029 - 0.0001537 * jc);
        const double e = 0.016708634 - jc * (0.000042037 + 0.0000001267 * jc);
        const double c = sin(rad(ma)) * (1.914602 - jc * (0.004817 + 0.000014 * jc)) +
                         sin(rad(2 * ma)) * (0.019993 - 0.000101 * jc) + sin(rad(3 * ma)) * 0.000289;
        const double app = l0 + c - 0.00569 - 0.00478 * sin(rad(125.04 - 1934.136 * jc));
        const double mean_obl =
            23 + (26 + (21.448 - jc * (46.815 + jc * (0.00059 - jc * 0.001813))) / 60) / 60;
        const double obl = mean_obl + 0.00256 * cos(rad(125.04 - 1934.136 * jc));
        const double decl = deg(asin(sin(rad(obl)) * sin(rad(app))));
        const double vy = tan(rad(obl / 2)) * tan(rad(obl / 2));
        const double eot = 4 * deg(vy * sin(2 * rad(l0)) - 2 * e * sin(rad(ma)) +
                                   4 * e * vy * sin(rad(ma)) * cos(2 * rad(l0)) -
                                   0.5 * vy * vy * sin(4 * rad(l0)) - 1.25 * e * e * sin(2 * rad(ma)));
        const double cos_ha = cos(rad(90.833)) / (cos(rad(lat)) * cos(rad(decl))) -
                              tan(rad(lat)) * tan(rad(decl));
        if (cos_ha > 1 || cos_ha < -1) return NAN;
        const double ha = deg(acos(cos_ha));
        const double noon = 720 - 4 * lon - eot + offset_h * 60;
        t = rise ? noon - ha * 4 : noon + ha * 4;
    }
    return t;
}

// UTC offset in hours of a tzdata zone at 12:00 UTC of a date.
double tzdata_offset_h(const char* zone, int y, int m, int d) {
    const char* old = getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", (std::string(":") + zone).c_str(), 1);
    tzset();
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    const time_t t = timegm(&tm);
    struct tm local;
    localtime_r(&t, &local);
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    return local.tm_gmtoff / 3600.0;
}

struct Place {
    const char* name;
    double lat, lon;
    int zone;
    const char* tzdata;
};

const Place kPlaces[] = {
    {"Quito", -0.18, -78.47, 17, "America/Guayaquil"},
    {"Berlin", 52.52, 13.405, 41, "Europe/Berlin"},
    {"Sydney", -33.87, 151.21, 96, "Australia/Sydney"},
    {"Los Angeles", 34.05, -118.24, 6, "America/Los_Angeles"},
    {"Honolulu", 21.31, -157.86, 2, "Pacific/Honolulu"},      // east of the date line
    {"Suva", -18.14, 178.44, 103, "Etc/GMT-12"},              // west of the date line
    {"Kiritimati", 1.87, -157.4, 109, "Pacific/Kiritimati"},  // UTC+14, west longitude
    {"Reykjavik", 64.15, -21.94, 40, "Atlantic/Reykjavik"},
    {"Ushuaia", -54.8, -68.3, 30, "America/Argentina/Ushuaia"},
};

TEST(SunEvents, WholeYearWithinTheDerivedBoundOfTheReference) {
    for (const Place& p : kPlaces) {
        SCOPED_TRACE(p.name);
        const double tol = 3 + 5.8 * tan(rad(fabs(p.lat)));
        const int first = day_number(2021, 1, 1), last = day_number(2022, 1, 1);
        for (int day = first; day < last; ++day) {
            BrokenDownTime date;
            date_of_day_number(day, &date);
            const double off = tzdata_offset_h(p.tzdata, date.year, date.month, date.mday);
            for (int option : {SUN_RISE, SUN_SET}) {
                const double ref = noaa_event(option == SUN_RISE, date.year, date.month, date.mday,
                                              p.lat, p.lon, off);
                ASSERT_FALSE(std::isnan(ref));
                const int got = sun_event_minute_at(option, day, (int32_t)lround(p.lon * 10000),
                                                    (int32_t)lround(p.lat * 10000), p.zone);
                ASSERT_NEAR(got, ref, tol) << date.year << "-" << date.month << "-" << date.mday
                                           << (option == SUN_RISE ? " sunrise" : " sunset");
            }
        }
    }
}

TEST(SunEvents, PolarDayAndNight) {
    // Tromsø, 69.65 N.  At midwinter the reference has no sunrise; the
    // arcsine argument is above 1, so the hour angle is 0 and rise and set
    // fall on the same minute (solar noon).  At midsummer there is no
    // sunset; the hour angle is 180 degrees (15707 x 2 x 57296 / 1000 =
    // 1799896 units, 719.96 minutes) and the two events lie a day apart
    // around local midnight: 1439.9 minutes, less up to 1 minute for the
    // two truncations and the 0.4 minutes within which each iteration
    // stops.
    const int32_t lat = 696500, lon = 189600;
    const int winter = day_number(2021, 12, 21), summer = day_number(2021, 6, 21);
    EXPECT_TRUE(std::isnan(noaa_event(true, 2021, 12, 21, 69.65, 18.96, 1)));
    EXPECT_TRUE(std::isnan(noaa_event(false, 2021, 6, 21, 69.65, 18.96, 2)));

    const int wr = sun_event_minute_at(SUN_RISE, winter, lon, lat, 45);
    const int ws = sun_event_minute_at(SUN_SET, winter, lon, lat, 45);
    EXPECT_EQ(wr, ws);
    // Solar noon in Tromsø at midwinter is about 11:46 CET.
    EXPECT_NEAR(wr, 11 * 60 + 46, 5);

    const int sr = sun_event_minute_at(SUN_RISE, summer, lon, lat, 45);
    const int ss = sun_event_minute_at(SUN_SET, summer, lon, lat, 45);
    EXPECT_GE(ss - sr, 1438);
    EXPECT_LE(ss - sr, 1441);
    EXPECT_LT(sr, 0);   // not folded into the day: before local midnight
}

TEST(SunEvents, ZoneOffsetAndSavingAreAddedExactly) {
    const int32_t lat = 525200, lon = 134050;   // Berlin
    const int summer = day_number(2021, 6, 21), winter = day_number(2021, 12, 21);
    for (int option : {SUN_RISE, SUN_SET}) {
        // Zone 45 is UTC+1 without saving, 41 UTC+1 with the EU rule, 40 UTC.
        EXPECT_EQ(sun_event_minute_at(option, summer, lon, lat, 41),
                  sun_event_minute_at(option, summer, lon, lat, 45) + 60);
        EXPECT_EQ(sun_event_minute_at(option, winter, lon, lat, 41),
                  sun_event_minute_at(option, winter, lon, lat, 45));
        EXPECT_EQ(sun_event_minute_at(option, winter, lon, lat, 45),
                  sun_event_minute_at(option, winter, lon, lat, 40) + 60);
        // West of UTC the offset is subtracted: zone 17 is UTC-5.
        EXPECT_EQ(sun_event_minute_at(option, winter, lon, lat, 17),
                  sun_event_minute_at(option, winter, lon, lat, 40) - 300);
    }
    // Far from its zone's meridian (170 W in a UTC+14 zone) the sunset lies
    // past local midnight and is returned as such, not folded into the day.
    EXPECT_GT(sun_event_minute_at(SUN_SET, summer, -1700000, 0, 109), 1440);
}

TEST(SunEvents, OtherOptionsHaveNoEvent) {
    EXPECT_EQ(sun_event_minute(3), -1);
    EXPECT_EQ(sun_event_minute(0), -1);
    EXPECT_EQ(sun_event_minute_at(-1, day_number(2021, 6, 1), 0, 0, 40), -1);
    // Options 1 and 2 answer for today's date.
    const int rise = sun_event_minute(SUN_RISE), set = sun_event_minute(SUN_SET);
    EXPECT_LT(rise, set);
}

// Exact minutes for fixed inputs.  The expected values come from a separate
// transcription of the integer method into Python (arbitrary-precision
// integers, division truncated toward zero, the sine and arcsine tables
// built with math.sin / math.asin and truncated), written from the method's
// description rather than from this code.  The tolerance test above cannot
// see a lost truncation or a wrong rounding step; this one does.
TEST(SunEvents, ExactIntegerResultsForFixedInputs) {
    struct Case {
        const char* what;
        int y, m, d;
        int32_t lon, lat;
        int zone;
        int rise, set;
    } cases[] = {
        {"San Francisco, zone 6, saving", 2021, 6, 14, -1224194, 377749, 6, 347, 1232},
        {"Berlin, zone 41, standard time", 2021, 12, 21, 134050, 525200, 41, 494, 953},
        {"Sydney, zone 96, southern saving", 2022, 1, 15, 1512100, -338700, 96, 361, 1208},
        {"0/0, zone 38", 2021, 3, 20, 0, 0, 38, 364, 1090},
        {"Suva, zone 103, west of the date line", 2021, 6, 21, 1784400, -181400, 103, 397, 1059},
        {"Tromso midwinter, zone 45", 2021, 12, 21, 189600, 696500, 45, 702, 702},
        {"Tromso midsummer, zone 45", 2021, 6, 21, 189600, 696500, 45, -13, 1425},
    };
    for (const Case& c : cases) {
        const int day = day_number(c.y, c.m, c.d);
        EXPECT_EQ(sun_event_minute_at(SUN_RISE, day, c.lon, c.lat, c.zone), c.rise) << c.what;
        EXPECT_EQ(sun_event_minute_at(SUN_SET, day, c.lon, c.lat, c.zone), c.set) << c.what;
    }
}

TEST(SunEvents, IntegerSineAndArcsine) {
    struct {
        int32_t angle, sine;
    } sines[] = {
        {0, 0},
        {300000, 4999},       // 30 degrees: the table's truncated entry
        {900000, 10000},      // exactly 90 degrees
        {-900000, -10000},
        {2100000, -4999},     // 210 degrees: second half turns negative
        {1500000, 4999},      // 150 degrees folds onto 30
        {3900000, 4999},      // 390 degrees wraps to 30
        {-300000, -4999},
        {2500, 43},           // halfway between 0 and 87 (0.5 degree entry)
        {897500, 9999},       // 89.75: between 9999 and 10000, truncated
    };
    for (const auto& c : sines) EXPECT_EQ(sun_sin(c.angle), c.sine) << c.angle;

    struct {
        int32_t x, radians;
    } asins[] = {
        {0, 0},
        {5000, 5235},     // asin 0.5 = 0.52359...
        {10000, 15707},
        {-10000, -15707},
        {10001, 15707},   // clamped
        {-99999, -15707},
        {25, 25},         // halfway to the 0.005 entry (50)
        {-5000, -5235},
        {9999, 15687},    // 14707 (asin 0.995) + 49/50 of the step to 15707
    };
    for (const auto& c : asins) EXPECT_EQ(sun_asin(c.x), c.radians) << c.x;
}

}  // namespace
