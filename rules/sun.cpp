// Sunrise and sunset minute of the local day, computed with 32-bit style
// integer arithmetic: angles are degrees x 10000 (3600000 = 360 degrees),
// sines are x 10000, arcsines are radians x 10000, and every division
// truncates toward zero.  Intermediates are held in 64 bits so that no step
// can overflow; within the clock's range (day numbers up to year 2136) every
// value fits 32 bits, so the results are those of 32-bit arithmetic.
#include "rules/timekeeping.h"

#include "device/sysinfo_sources.h"

namespace {

// sin(i x 0.5 degrees) x 10000, truncated toward zero (the 30-degree entry
// is 4999).
const int16_t kSine[181] = {
    0, 87, 174, 261, 348, 436, 523, 610, 697, 784,
    871, 958, 1045, 1132, 1218, 1305, 1391, 1478, 1564, 1650,
    1736, 1822, 1908, 1993, 2079, 2164, 2249, 2334, 2419, 2503,
    2588, 2672, 2756, 2840, 2923, 3007, 3090, 3173, 3255, 3338,
    3420, 3502, 3583, 3665, 3746, 3826, 3907, 3987, 4067, 4146,
    4226, 4305, 4383, 4461, 4539, 4617, 4694, 4771, 4848, 4924,
    4999, 5075, 5150, 5224, 5299, 5372, 5446, 5519, 5591, 5664,
    5735, 5807, 5877, 5948, 6018, 6087, 6156, 6225, 6293, 6360,
    6427, 6494, 6560, 6626, 6691, 6755, 6819, 6883, 6946, 7009,
    7071, 7132, 7193, 7253, 7313, 7372, 7431, 7489, 7547, 7604,
    7660, 7716, 7771, 7826, 7880, 7933, 7986, 8038, 8090, 8141,
    8191, 8241, 8290, 8338, 8386, 8433, 8480, 8526, 8571, 8616,
    8660, 8703, 8746, 8788, 8829, 8870, 8910, 8949, 8987, 9025,
    9063, 9099, 9135, 9170, 9205, 9238, 9271, 9304, 9335, 9366,
    9396, 9426, 9455, 9483, 9510, 9537, 9563, 9588, 9612, 9636,
    9659, 9681, 9702, 9723, 9743, 9762, 9781, 9799, 9816, 9832,
    9848, 9862, 9876, 9890, 9902, 9914, 9925, 9935, 9945, 9953,
    9961, 9969, 9975, 9981, 9986, 9990, 9993, 9996, 9998, 9999,
    10000,};

// asin(i x 0.005) in radians x 10000, truncated toward zero.
const int16_t kArcsine[201] = {
    0, 50, 100, 150, 200, 250, 300, 350, 400, 450,
    500, 550, 600, 650, 700, 750, 800, 851, 901, 951,
    1001, 1051, 1102, 1152, 1202, 1253, 1303, 1354, 1404, 1455,
    1505, 1556, 1606, 1657, 1708, 1759, 1809, 1860, 1911, 1962,
    2013, 2064, 2115, 2166, 2218, 2269, 2320, 2372, 2423, 2475,
    2526, 2578, 2630, 2682, 2733, 2785, 2837, 2890, 2942, 2994,
    3046, 3099, 3151, 3204, 3257, 3310, 3363, 3416, 3469, 3522,
    3575, 3629, 3682, 3736, 3790, 3843, 3897, 3952, 4006, 4060,
    4115, 4169, 4224, 4279, 4334, 4389, 4444, 4500, 4555, 4611,
    4667, 4723, 4779, 4836, 4892, 4949, 5006, 5063, 5120, 5178,
    5235, 5293, 5351, 5410, 5468, 5527, 5586, 5645, 5704, 5763,
    5823, 5883, 5943, 6004, 6065, 6126, 6187, 6248, 6310, 6372,
    6435, 6497, 6560, 6623, 6687, 6751, 6815, 6880, 6944, 7010,
    7075, 7141, 7208, 7274, 7342, 7409, 7477, 7546, 7614, 7684,
    7753, 7824, 7894, 7966, 8038, 8110, 8183, 8256, 8330, 8405,
    8480, 8556, 8633, 8710, 8788, 8867, 8946, 9026, 9108, 9190,
    9272, 9356, 9441, 9527, 9614, 9702, 9791, 9881, 9972, 10065,
    10159, 10255, 10352, 10451, 10552, 10654, 10758, 10864, 10973, 11084,
    11197, 11313, 11432, 11555, 11680, 11810, 11944, 12082, 12226, 12375,
    12532, 12696, 12870, 13054, 13252, 13467, 13704, 13973, 14292, 14707,
    15707,};

// Table value at x (0 <= x < the last sample), interpolated between the
// samples `step` apart and truncated toward zero.
int64_t interpolate(const int16_t* table, int64_t x, int64_t step) {
    const int64_t k = x / step;
    return table[k] + (-((x % step) * (table[k] - table[k + 1]))) / step;
}

int64_t isin(int64_t a) {
    int64_t r = (a < 0 ? -a : a) % 3600000;
    int64_t s = a < 0 ? -1 : 1;
    if (r > 1800000) {
        r -= 1800000;
        s = -s;
    }
    if (r > 900000) {
        r = 1800000 - r;
    } else if (r == 900000) {
        return s * 10000;
    }
    return s * interpolate(kSine, r, 5000);
}

int64_t icos(int64_t a) { return isin(900000 - a); }

int64_t iasin(int64_t x) {
    if (x > 10000) return 15707;
    if (x < -10000) return -15707;
    int64_t s = 1;
    if (x <= 0) {
        x = -x;
        s = -1;
    }
    if (x == 10000) return s * 15707;
    return s * interpolate(kArcsine, x, 50);
}

// Solar angle (degrees x 10000 from midnight, 1800000 = noon) of the event
// on day `day` at the given longitude and latitude.
int64_t event_angle(int option, int64_t day, int64_t longitude, int64_t latitude) {
    int64_t f = 1800000;
    int64_t o = f;
    for (int i = 0; i < 100; ++i) {
        const int64_t t = f / 360 + day * 10000;
        const int64_t T = t / 36525;
        const int64_t M = t / 730500 + T * 35999 + 3575280;
        const int64_t L = (T * 36000 + T * 77 / 100 + 2804600) + isin(M) * 1915 / 1000 +
                          isin(2 * M) / 50;
        const int64_t G = f +
                          (isin(2 * M) * 20 + isin(M) * 1915 + isin(4 * L) * 53 -
                           isin(2 * L) * 2466) / -1000 -
                          1800000;
        const int64_t decl = iasin(isin(234393 + T * 13 / -1000) * isin(L) / 10000) * 57296 / 1000;
        const int64_t cos_lat = icos(latitude);
        const int64_t cos_decl = icos(decl);
        const int64_t cos_prod = cos_lat * cos_decl / 10000;
        int64_t H = 0;
        if (cos_lat != 0 && cos_decl != 0 && cos_prod != 0) {
            H = (15707 - iasin((isin(-8330) * 10000 - isin(latitude) * isin(decl)) / cos_prod)) *
                57296 / 1000;
        }
        o = option == SUN_RISE ? f - H - G - longitude : f + H - G - longitude;
        const int64_t diff = o - f;
        if (diff < 1000 && diff > -1000) break;
        f = o;
    }
    return o;
}

}  // namespace

int32_t sun_sin(int32_t angle) { return (int32_t)isin(angle); }
int32_t sun_asin(int32_t x) { return (int32_t)iasin(x); }

int sun_event_minute_at(int option, int day, int32_t longitude_i, int32_t latitude_i, int zone) {
    if (option != SUN_RISE && option != SUN_SET) return -1;
    const int64_t o = event_angle(option, day, longitude_i, latitude_i);
    const uint32_t w = zone_word(zone);
    int64_t zone_min = (int64_t)(w >> 26) * 15;
    if (zone <= TIME_ZONE_LAST_WEST) zone_min = -zone_min;
    int minute = (int)(zone_min + o / 2500);
    if ((w >> 22 & 0xF) != 0) {
        BrokenDownTime date;
        date_of_day_number(day, &date);
        const uint32_t at =
            seconds_of(date.year, date.month, date.mday, minute / 60, minute % 60, 0);
        if (zone_in_saving(zone, at)) minute += 60;
    }
    return minute;
}

int sun_event_minute(int option) {
    if (option != SUN_RISE && option != SUN_SET) return -1;
    BrokenDownTime today;
    local_now(&today);
    int32_t longitude = 0, latitude = 0;
    if (trait_device_location) trait_device_location(&longitude, &latitude);
    return sun_event_minute_at(option, day_number(today.year, today.month, today.mday), longitude,
                               latitude, zone_index());
}
