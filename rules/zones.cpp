// The fixed table of 110 time zones and their daylight-saving rules.
//
// Zone word, most significant bits first:
//   31-26  offset from UTC in units of 15 minutes; indexes 0-40 lie west of
//          UTC (offset subtracted), 41-109 east (offset added)
//   25-22  month in which saving starts (0: the zone has no saving)
//   21-19  week of that month (1-4, 5 = last), 18-16 weekday (0 = Sunday),
//   15-13  hour of local standard time at which saving starts
//   12-9   month in which saving ends, 8-6 week, 5-3 weekday,
//   2-0    hour, given in daylight time
// Saving always adds one hour.  A rule whose start month lies after its end
// month is a southern-hemisphere rule spanning the turn of the year.
#include "rules/timekeeping.h"

namespace {

const uint32_t kZones[TIME_ZONE_COUNT] = {
    0xC0000000, 0xB0000000, 0xA0000000, 0x90D05642, 0x80D05642,   // 0-4
    0x80000000, 0x80D05642, 0x70000000, 0x71085542, 0x70000000,   // 5-9
    0x70D05642, 0x60000000, 0x60000000, 0x60D05642, 0x61085542,   // 10-14
    0x60000000, 0x50000000, 0x50000000, 0x50D05642, 0x50D05642,   // 15-19
    0x48000000, 0x42880700, 0x40000000, 0x40D05642, 0x429804C0,   // 20-24
    0x40000000, 0x429804C0, 0x38D05642, 0x329804C0, 0x30000000,   // 25-29
    0x30000000, 0x30D05642, 0x30000000, 0x30000000, 0x20000000,   // 30-34
    0x10E81541, 0x10000000, 0x00E85543, 0x00000000, 0x00E83542,   // 35-39
    0x00000000, 0x10E85543, 0x10E85543, 0x10E85543, 0x10E85543,   // 40-44
    0x10000000, 0x12484842, 0x20E87544, 0x20E87544, 0x20E87544,   // 45-49
    0x20000000, 0x20ED1568, 0x20E87544, 0x20000000, 0x20E87544,   // 50-54
    0x30000000, 0x20E87544, 0x20000000, 0x20000000, 0x30000000,   // 55-59
    0x30000000, 0x30000000, 0x30000000, 0x30000000, 0x30E89545,   // 60-64
    0x40000000, 0x40E89545, 0x40000000, 0x40000000, 0x40000000,   // 65-69
    0x40000000, 0x48000000, 0x50000000, 0x50000000, 0x50000000,   // 70-74
    0x58000000, 0x58000000, 0x5C000000, 0x60000000, 0x60000000,   // 75-79
    0x60000000, 0x68000000, 0x70000000, 0x70000000, 0x80000000,   // 80-84
    0x80000000, 0x80000000, 0x80000000, 0x80000000, 0x80000000,   // 85-89
    0x90000000, 0x90000000, 0x90000000, 0x9A884843, 0x98000000,   // 90-94
    0xA0000000, 0xA2884843, 0xA0000000, 0xA2884843, 0xA0000000,   // 95-99
    0xA0000000, 0xB0000000, 0xB0000000, 0xC0000000, 0xC2684843,   // 100-104
    0xC0000000, 0xC2684843, 0xD0000000, 0xD2686844, 0xE0000000,   // 105-109
};

struct SavingRule {
    int start_month, start_week, start_wday, start_hour;
    int end_month, end_week, end_wday, end_hour;
};

SavingRule decode(uint32_t w) {
    SavingRule r;
    r.start_month = (int)(w >> 22 & 0xF);
    r.start_week = (int)(w >> 19 & 0x7);
    r.start_wday = (int)(w >> 16 & 0x7);
    r.start_hour = (int)(w >> 13 & 0x7);
    r.end_month = (int)(w >> 9 & 0xF);
    r.end_week = (int)(w >> 6 & 0x7);
    r.end_wday = (int)(w >> 3 & 0x7);
    r.end_hour = (int)(w & 0x7);
    return r;
}

uint32_t transition(int year, int month, int week, int wday, int hour) {
    const int mday = nth_weekday_of_month(year, month, week, wday);
    return seconds_of(year, month, mday, 0, 0, 0) + (uint32_t)hour * 3600;
}

}  // namespace

uint32_t zone_word(int index) {
    if ((unsigned)index >= (unsigned)TIME_ZONE_COUNT) return 0;
    return kZones[index];
}

int32_t zone_offset_seconds(int index) {
    const int32_t off = (int32_t)(zone_word(index) >> 26) * 900;
    return index <= TIME_ZONE_LAST_WEST ? -off : off;
}

bool zone_in_saving(int index, uint32_t local_std) {
    const uint32_t w = zone_word(index);
    if ((w >> 22 & 0xF) == 0) return false;
    const SavingRule r = decode(w);
    BrokenDownTime bt;
    broken_down_of(local_std, &bt);
    const int64_t t = local_std;
    const int64_t start = transition(bt.year, r.start_month, r.start_week, r.start_wday, r.start_hour);
    const int64_t end = transition(bt.year, r.end_month, r.end_week, r.end_wday, r.end_hour);
    if (start < end) return start < t && t < end - 3600;   // northern rule
    return start < t || t < end - 3600;                     // southern rule
}

uint32_t zone_utc_to_local(int index, uint32_t utc) {
    uint32_t t = utc + (uint32_t)zone_offset_seconds(index);
    if (zone_in_saving(index, t)) t += 3600;
    return t;
}

uint32_t zone_local_to_utc(int index, uint32_t local) {
    uint32_t t = local;
    if (zone_in_saving(index, t)) t -= 3600;
    return t - (uint32_t)zone_offset_seconds(index);
}
