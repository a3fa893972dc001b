// Usage records: the 344-byte big-endian record of a node with its 30-day
// and 12-month rings, folding minutes into the rings, counting the minute
// bitmap, and the three statistics methods of the "schedule" module.
#include <string.h>

#include "app/byteorder.h"
#include "local/dispatcher.h"
#include "local/errors.h"
#include "local/json.h"
#include "rules/usage.h"

namespace {

// Byte layout of the 344-byte record: two 2-byte indexes, 30 day entries of 8 bytes at 4 (ending
// at 244), 12 month entries at 244 (ending at 340), then a 2-byte year, the month and the day.
enum {
    REC_DAY_INDEX = 0,
    REC_MONTH_INDEX = 2,
    REC_DAYS = 4,
    REC_MONTHS = 244,
    REC_YEAR = 340,
    REC_MONTH = 342,
    REC_DAY = 343,
    ENTRY_SIZE = 8,
};

// Used when the context resolves to no outlet.
const int DEFAULT_OUTLET_KEY = 256;


// Keeps JSON times and ring sums within 0 to INT32_MAX.
int32_t clamp_minutes(int64_t v) {
    if (v < 0) return 0;
    if (v > INT32_MAX) return INT32_MAX;
    return (int32_t)v;
}

// Compares an entry with the record's current date.
bool day_matches(const UsageDay& e, const UsageRecord& r) {
    return e.year == r.year && e.month == r.month && e.day == r.day;
}
bool month_matches(const UsageMonth& e, const UsageRecord& r) { return e.year == r.year && e.month == r.month; }

// Current slot of a ring: the index when it is a slot, else 0.
int current_slot(int index, int size) { return index >= 0 && index < size ? index : 0; }

// If the current slot is not for today, the next slot is taken and overwritten, so the ring keeps
// the last 30 dated entries. From an empty ring (index -1), slot 0 does not match, so slot 1 is
// used first.
void fold_day(UsageRecord* r, uint32_t minutes) {
    int c = current_slot(r->day_index, USAGE_DAYS);
    if (!day_matches(r->days[c], *r)) {
        c = (c + 1) % USAGE_DAYS;
        r->days[c].year = r->year;
        r->days[c].month = r->month;
        r->days[c].day = r->day;
        r->days[c].minutes = 0;
        r->day_index = (int16_t)c;
    }
    // Other entries with the same date are added into the current slot and cleared, so each date
    // appears once.
    int64_t merged = 0;
    for (int i = 0; i < USAGE_DAYS; i++) {
        if (i == c || !day_matches(r->days[i], *r)) continue;
        merged += r->days[i].minutes;
        r->days[i] = UsageDay{0, 0, 0, 0};
    }
    // The sum is taken in 64 bits, then clamped.
    r->days[c].minutes = clamp_minutes((int64_t)r->days[c].minutes + minutes + merged);
}

// Works like fold_day, for months, with a ring of 12.
void fold_month(UsageRecord* r, uint32_t minutes) {
    int c = current_slot(r->month_index, USAGE_MONTHS);
    if (!month_matches(r->months[c], *r)) {
        c = (c + 1) % USAGE_MONTHS;
        r->months[c].year = r->year;
        r->months[c].month = r->month;
        r->months[c].minutes = 0;   // the reserved byte stays as it was
        r->month_index = (int16_t)c;
    }
    int64_t merged = 0;
    for (int i = 0; i < USAGE_MONTHS; i++) {
        if (i == c || !month_matches(r->months[i], *r)) continue;
        merged += r->months[i].minutes;
        // Cleared duplicates keep their reserved byte as well.
        r->months[i].year = 0;
        r->months[i].month = 0;
        r->months[i].minutes = 0;
    }
    r->months[c].minutes = clamp_minutes((int64_t)r->months[c].minutes + minutes + merged);
}

// day < 0: a month entry (no "day" member).
JsonValue* stat_entry(int year, int month, int day, int64_t minutes) {
    // Returns null when the object cannot be created.
    JsonValue* o = json_create_object();
    if (!o) return nullptr;
    json_object_add(o, "year", json_create_int(year));
    json_object_add(o, "month", json_create_int(month));
    if (day >= 0) json_object_add(o, "day", json_create_int(day));
    json_object_add(o, "time", json_create_int(clamp_minutes(minutes)));
    return o;
}

// A params value that is not an object, or a member that is missing or not an integer, gives
// ERR_INVALID_ARGUMENT.
int need_int(const JsonValue* params, const char* name, int* out) {
    const JsonValue* v = json_is_object(params) ? json_object_get(params, name) : nullptr;
    if (!json_is_int(v)) return ERR_INVALID_ARGUMENT;
    *out = v->value.i;
    return 0;
}

// Outlet key of a read method: the first child named, else 256.
int target_key(JsonValue* context, int* key) {
    // Capacity of 2 ids, preloaded with 256. A count of 0 also falls back to 256.
    int ids[2] = {DEFAULT_OUTLET_KEY, DEFAULT_OUTLET_KEY};
    int count = 2;
    int rc = resolve_child_ids(context, ids, &count);
    if (rc) return rc;
    *key = count > 0 ? ids[0] : DEFAULT_OUTLET_KEY;
    return 0;
}

}  // namespace

// Entries are zeroed, so their year of 0 never matches a date that usage_fold accepts. Indexes and
// the date become -1.
void usage_record_reset(UsageRecord* r) {
    memset(r, 0, sizeof *r);
    r->day_index = -1;
    r->month_index = -1;
    r->year = -1;
    r->month = -1;
    r->day = -1;
}

// Signed byte fields are stored as raw bytes, so -1 is written as 0xFF.
void usage_record_encode(const UsageRecord& r, uint8_t out[USAGE_RECORD_SIZE]) {
    put_be16(out + REC_DAY_INDEX, r.day_index);
    put_be16(out + REC_MONTH_INDEX, r.month_index);
    for (int i = 0; i < USAGE_DAYS; i++) {
        uint8_t* p = out + REC_DAYS + ENTRY_SIZE * i;
        put_be16(p, r.days[i].year);
        p[2] = (uint8_t)r.days[i].month;
        p[3] = (uint8_t)r.days[i].day;
        put_be32(p + 4, r.days[i].minutes);
    }
    for (int i = 0; i < USAGE_MONTHS; i++) {
        uint8_t* p = out + REC_MONTHS + ENTRY_SIZE * i;
        put_be16(p, r.months[i].year);
        p[2] = (uint8_t)r.months[i].month;
        p[3] = r.months[i].reserved;
        put_be32(p + 4, r.months[i].minutes);
    }
    put_be16(out + REC_YEAR, r.year);
    out[REC_MONTH] = (uint8_t)r.month;
    out[REC_DAY] = (uint8_t)r.day;
}

void usage_record_decode(const uint8_t in[USAGE_RECORD_SIZE], UsageRecord* r) {
    // The scan stops at the first byte that is not 0xFF.
    bool erased = true;
    for (int i = 0; i < USAGE_RECORD_SIZE && erased; i++) erased = in[i] == 0xFF;
    usage_record_reset(r);
    if (erased) return;
    r->day_index = (int16_t)get_be16(in + REC_DAY_INDEX);
    r->month_index = (int16_t)get_be16(in + REC_MONTH_INDEX);
    if (r->day_index < -1 || r->day_index >= USAGE_DAYS) r->day_index = -1;
    if (r->month_index < -1 || r->month_index >= USAGE_MONTHS) r->month_index = -1;
    for (int i = 0; i < USAGE_DAYS; i++) {
        const uint8_t* p = in + REC_DAYS + ENTRY_SIZE * i;
        r->days[i].year = (int16_t)get_be16(p);
        r->days[i].month = (int8_t)p[2];
        r->days[i].day = (int8_t)p[3];
        r->days[i].minutes = (int32_t)get_be32(p + 4);
    }
    for (int i = 0; i < USAGE_MONTHS; i++) {
        const uint8_t* p = in + REC_MONTHS + ENTRY_SIZE * i;
        r->months[i].year = (int16_t)get_be16(p);
        r->months[i].month = (int8_t)p[2];
        r->months[i].reserved = p[3];
        r->months[i].minutes = (int32_t)get_be32(p + 4);
    }
    r->year = (int16_t)get_be16(in + REC_YEAR);
    r->month = (int8_t)in[REC_MONTH];
    r->day = (int8_t)in[REC_DAY];
}

void usage_fold(UsageRecord* r, uint32_t minutes) {
    // A date field of zero or less means the date is unset, and the minutes are dropped.
    if (minutes == 0 || r->year <= 0 || r->month <= 0 || r->day <= 0) return;
    fold_day(r, minutes);
    fold_month(r, minutes);
}

// Counts zero bits from bit 0 of each byte upward, the order clear_bit uses. Example: bytes 00 00
// F8 give 16 + 3 = 19. Bits after the first one bit are ignored.
int usage_count_bitmap(const uint8_t* bitmap, int bytes) {
    int count = 0;
    for (int i = 0; i < bytes; i++) {
        uint8_t b = bitmap[i];
        if (b == 0) {
            count += 8;
            continue;
        }
        while (!(b & 1)) {
            count++;
            b >>= 1;
        }
        break;
    }
    return count;
}

// ---- methods ----------------------------------------------------------------

namespace {

// Day entries of year/month, the node's pending minutes added to today's;
// today without an entry yet is listed with the pending minutes alone.
void append_days(JsonValue* list, const UsageRecord& r, uint32_t pending, int year, int month) {
    // Pending minutes include bitmap minutes not yet folded, so they are added to the first entry
    // with the record's date.
    bool today_found = false;
    for (int i = 0; i < USAGE_DAYS; i++) {
        const UsageDay& e = r.days[i];
        if (e.year != year || e.month != month) continue;
        int64_t minutes = e.minutes;
        if (!today_found && day_matches(e, r)) {
            minutes += pending;
            today_found = true;
        }
        json_array_append(list, stat_entry(e.year, e.month, e.day, minutes));
    }
    // Requiring r.day > 0 keeps a reset record from listing a dateless entry.
    if (!today_found && r.year == year && r.month == month && r.day > 0) {
        json_array_append(list, stat_entry(r.year, r.month, r.day, pending));
    }
}

// Month entries of year, likewise for the current month.
void append_months(JsonValue* list, const UsageRecord& r, uint32_t pending, int year) {
    bool month_found = false;
    for (int i = 0; i < USAGE_MONTHS; i++) {
        const UsageMonth& e = r.months[i];
        if (e.year != year) continue;
        int64_t minutes = e.minutes;
        if (!month_found && month_matches(e, r)) {
            minutes += pending;
            month_found = true;
        }
        json_array_append(list, stat_entry(e.year, e.month, -1, minutes));
    }
    // The month is listed only when the record has a date in the requested year.
    if (!month_found && r.year == year && r.month > 0) {
        json_array_append(list, stat_entry(r.year, r.month, -1, pending));
    }
}

// "get_daystat" (by_day) and "get_monthstat": the entries of the first
// outlet named, listed under "day_list" or "month_list".
int get_stat(JsonValue* params, JsonValue* context, JsonValue* result, bool by_day) {
    int key = 0, year = 0, month = 0;
    // A failure to resolve the outlet is reported before parameter errors. month is required only
    // for daily statistics.
    int rc = target_key(context, &key);
    if (rc) return rc;
    if (need_int(params, "year", &year) || (by_day && need_int(params, "month", &month))) {
        return ERR_INVALID_ARGUMENT;
    }
    JsonValue* list = json_create_array();
    if (!list) return ERR_NO_MEMORY;
    // The lock covers the record read and the flash read in pending_minutes, so an accounting pass
    // cannot fold or erase in between.
    usage_lock();
    int node = usage_node_index(key);
    // An outlet without a node yields an empty list and still succeeds.
    if (node >= 0) {
        const UsageRecord& r = *usage_node_record(node);
        uint32_t pending = pending_minutes(node);
        if (by_day) {
            append_days(list, r, pending, year, month);
        } else {
            append_months(list, r, pending, year);
        }
    }
    usage_unlock();
    // The list is attached even when it is empty.
    json_object_add(result, by_day ? "day_list" : "month_list", list);
    return 0;
}

}  // namespace

int usage_get_daystat(JsonValue* params, JsonValue* context, JsonValue* result) {
    return get_stat(params, context, result, true);
}

int usage_get_monthstat(JsonValue* params, JsonValue* context, JsonValue* result) {
    return get_stat(params, context, result, false);
}

// Params and result are unused. A count of 0 from resolve_child_ids makes usage_erase reset every
// node.
int usage_erase_runtime_stat(JsonValue*, JsonValue* context, JsonValue*) {
    int ids[2] = {DEFAULT_OUTLET_KEY, DEFAULT_OUTLET_KEY};
    int count = 2;
    int rc = resolve_child_ids(context, ids, &count);
    if (rc) return rc;
    usage_erase(ids, count);
    return 0;
}
