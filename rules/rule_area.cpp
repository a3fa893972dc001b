// The rule block: two 5420-byte rule areas kept as stored bytes (big-endian),
// the codec between a 164-byte record and a decoded Rule, rule ids, start-up
// sanitising and the clock snapshot the rules work on.
#include <stdio.h>
#include <string.h>

#include "app/byteorder.h"
#include "app/osal.h"
#include "device/dset.h"
#include "rules/rule_runner.h"
#include "rules/rule_store.h"
#include "rules/timekeeping.h"

namespace {

// The whole rule block, with the areas of both outlets back to back. Multi-byte fields are stored
// big-endian. rule_storage_setup zeroes it, and every pointer accessor below points into it.
uint8_t g_block[RULE_BLOCK_SIZE];
// Both locks stay null until rule_locks_create succeeds for them, and a failed creation leaves
// them null.
OsalMutex* g_rule_lock = nullptr;
OsalMutex* g_running_lock = nullptr;
// When set, rule_save_locked calls this hook instead of dset_save.
RuleSaveFn g_save_fn = nullptr;

// Record offsets shared by every kind
enum {
    // Offsets common to every record: a one-byte type, 32-bit in-use and enable words, the id and
    // name texts, and at REC_TABLE seven 4-byte day entries holding a start and end minute.
    REC_TYPE = 0,
    REC_IN_USE = 4,
    REC_ENABLE = 8,
    REC_ID = 12,
    REC_NAME = 45,
    REC_TABLE = 136,
};
// Schedule
enum {
    // The schedule layout starts at byte 80 with seven weekday bytes (80..86). The action fields
    // are RULE_ACTION_BYTES wide.
    SCH_WDAY = 80,
    SCH_SOPT = 87,
    SCH_SMIN = 88,
    SCH_SACT = 92,
    SCH_EOPT = 108,
    SCH_EMIN = 110,
    SCH_EACT = 112,
    SCH_REPEAT = 128,
    SCH_YEAR = 132,
    SCH_MONTH = 134,
    SCH_DAY = 135,
};
// Away
enum {
    // Away records share the schedule's weekday, start option and start minute positions, but pack
    // the end fields, frequency and date closer together.
    AWY_WDAY = 80,
    AWY_SOPT = 87,
    AWY_SMIN = 88,
    AWY_EOPT = 90,
    AWY_EMIN = 92,
    AWY_FREQ = 94,
    AWY_REPEAT = 96,
    AWY_YEAR = 100,
    AWY_MONTH = 102,
    AWY_DAY = 103,
};
// Count-down
enum {
    // The count-down layout reuses bytes from 80 for its end date and time, delay and action.
    CD_YEAR = 80,
    CD_MONTH = 82,
    CD_DAY = 83,
    CD_MINUTE = 84,
    CD_SECOND = 86,
    CD_DELAY = 88,
    CD_ACT = 92,
};


// Copies a text field of `cap` bytes, always NUL-terminated at cap - 1.
void get_text(char* out, const uint8_t* p, int cap) {
    // Copies all cap bytes whatever they hold, so out must have room for cap bytes. A field
    // without a NUL is cut at cap - 1.
    memcpy(out, p, (size_t)cap);
    out[cap - 1] = '\0';
}
// Zero-fills the field and copies at most cap - 1 characters, so the stored text always ends in
// NUL. For example, a 40-character name in a field of RULE_NAME_MAX + 1 keeps only its first
// RULE_NAME_MAX characters.
void put_text(uint8_t* p, const char* text, int cap) {
    memset(p, 0, (size_t)cap);
    size_t n = strnlen(text, (size_t)cap - 1);
    memcpy(p, text, n);
}

// Looks through the slots of both outlets, then each count-down record. A count-down id counts
// only when its in-use word is exactly 1.
bool id_in_use(const char* id) {
    for (int o = 0; o < RULE_OUTLETS; o++) {
        if (rule_find_slot(o, id) >= 0) return true;
        const uint8_t* cd = countdown_record(o);
        if (get_be32(cd + REC_IN_USE) == 1 && strncmp((const char*)cd + REC_ID, id, RULE_ID_LEN) == 0) {
            return true;
        }
    }
    return false;
}

// Only sun-relative options limit the value. A plain minute or no time passes whatever it holds.
bool offset_ok(int opt, int value) {
    if (opt != TIME_OPT_SUNRISE && opt != TIME_OPT_SUNSET) return true;
    return value >= -RULE_OFFSET_MAX && value <= RULE_OFFSET_MAX;
}

}  // namespace

// ---- codec ------------------------------------------------------------------

void rule_clear_table(Rule* r) {
    // -1 means that end has no action on that day.
    for (int d = 0; d < RULE_DAYS; d++) r->table[d][0] = r->table[d][1] = -1;
}

void rule_clear(Rule* r) {
    memset(r, 0, sizeof *r);
    rule_clear_table(r);
}

void rule_decode(const uint8_t* rec, Rule* r) {
    // Clearing first leaves the fields of other types zero, so a record of an unknown type decodes
    // to its common fields only.
    rule_clear(r);
    r->type = rec[REC_TYPE];
    r->in_use = get_be32(rec + REC_IN_USE);
    r->enable = get_be32(rec + REC_ENABLE);
    get_text(r->id, rec + REC_ID, RULE_ID_LEN + 1);
    get_text(r->name, rec + REC_NAME, RULE_NAME_MAX + 1);
    for (int d = 0; d < RULE_DAYS; d++) {
        // The int16_t cast restores the sign, so a stored 0xFFFF reads back as -1 (no action).
        r->table[d][0] = (int16_t)get_be16(rec + REC_TABLE + 4 * d);
        r->table[d][1] = (int16_t)get_be16(rec + REC_TABLE + 4 * d + 2);
    }
    if (r->type == RULE_SCHEDULE) {
        memcpy(r->wday, rec + SCH_WDAY, 7);
        r->stime_opt = (int8_t)rec[SCH_SOPT];
        r->smin = (int16_t)get_be16(rec + SCH_SMIN);
        memcpy(r->sact, rec + SCH_SACT, RULE_ACTION_BYTES);
        r->etime_opt = (int8_t)rec[SCH_EOPT];
        r->emin = (int16_t)get_be16(rec + SCH_EMIN);
        memcpy(r->eact, rec + SCH_EACT, RULE_ACTION_BYTES);
        r->repeat = get_be32(rec + SCH_REPEAT);
        r->year = (int16_t)get_be16(rec + SCH_YEAR);
        r->month = rec[SCH_MONTH];
        r->day = rec[SCH_DAY];
    } else if (r->type == RULE_AWAY) {
        memcpy(r->wday, rec + AWY_WDAY, 7);
        r->stime_opt = (int8_t)rec[AWY_SOPT];
        r->smin = (int16_t)get_be16(rec + AWY_SMIN);
        r->etime_opt = (int8_t)rec[AWY_EOPT];
        r->emin = (int16_t)get_be16(rec + AWY_EMIN);
        r->frequency = rec[AWY_FREQ];
        r->repeat = get_be32(rec + AWY_REPEAT);
        r->year = (int16_t)get_be16(rec + AWY_YEAR);
        r->month = rec[AWY_MONTH];
        r->day = rec[AWY_DAY];
    } else if (r->type == RULE_COUNTDOWN) {
        r->end_year = (int16_t)get_be16(rec + CD_YEAR);
        r->end_month = rec[CD_MONTH];
        r->end_day = rec[CD_DAY];
        r->end_minute = (int16_t)get_be16(rec + CD_MINUTE);
        r->end_second = rec[CD_SECOND];
        r->delay = get_be32(rec + CD_DELAY);
        memcpy(r->act, rec + CD_ACT, RULE_ACTION_BYTES);
    }
}

void rule_encode(const Rule& r, uint8_t* rec) {
    // The whole record is zeroed first, so bytes this type does not use are 0. The layout mirrors
    // rule_decode field for field.
    memset(rec, 0, RULE_RECORD_SIZE);
    rec[REC_TYPE] = r.type;
    put_be32(rec + REC_IN_USE, r.in_use);
    put_be32(rec + REC_ENABLE, r.enable);
    put_text(rec + REC_ID, r.id, RULE_ID_LEN + 1);
    put_text(rec + REC_NAME, r.name, RULE_NAME_MAX + 1);
    for (int d = 0; d < RULE_DAYS; d++) {
        put_be16(rec + REC_TABLE + 4 * d, r.table[d][0]);
        put_be16(rec + REC_TABLE + 4 * d + 2, r.table[d][1]);
    }
    if (r.type == RULE_SCHEDULE) {
        memcpy(rec + SCH_WDAY, r.wday, 7);
        rec[SCH_SOPT] = (uint8_t)r.stime_opt;
        put_be16(rec + SCH_SMIN, r.smin);
        memcpy(rec + SCH_SACT, r.sact, RULE_ACTION_BYTES);
        rec[SCH_EOPT] = (uint8_t)r.etime_opt;
        put_be16(rec + SCH_EMIN, r.emin);
        memcpy(rec + SCH_EACT, r.eact, RULE_ACTION_BYTES);
        put_be32(rec + SCH_REPEAT, r.repeat);
        put_be16(rec + SCH_YEAR, r.year);
        rec[SCH_MONTH] = r.month;
        rec[SCH_DAY] = r.day;
    } else if (r.type == RULE_AWAY) {
        memcpy(rec + AWY_WDAY, r.wday, 7);
        rec[AWY_SOPT] = (uint8_t)r.stime_opt;
        put_be16(rec + AWY_SMIN, r.smin);
        rec[AWY_EOPT] = (uint8_t)r.etime_opt;
        put_be16(rec + AWY_EMIN, r.emin);
        rec[AWY_FREQ] = r.frequency;
        put_be32(rec + AWY_REPEAT, r.repeat);
        put_be16(rec + AWY_YEAR, r.year);
        rec[AWY_MONTH] = r.month;
        rec[AWY_DAY] = r.day;
    } else if (r.type == RULE_COUNTDOWN) {
        put_be16(rec + CD_YEAR, r.end_year);
        rec[CD_MONTH] = r.end_month;
        rec[CD_DAY] = r.end_day;
        put_be16(rec + CD_MINUTE, r.end_minute);
        rec[CD_SECOND] = r.end_second;
        put_be32(rec + CD_DELAY, r.delay);
        memcpy(rec + CD_ACT, r.act, RULE_ACTION_BYTES);
    }
}

uint32_t rule_rec_in_use(const uint8_t* rec) { return get_be32(rec + REC_IN_USE); }
void rule_rec_set_in_use(uint8_t* rec, uint32_t v) { put_be32(rec + REC_IN_USE, v); }
void rule_rec_set_enable(uint8_t* rec, uint32_t v) { put_be32(rec + REC_ENABLE, v); }
// Rewrites only the day table and leaves every other byte of the record as it was.
void rule_rec_write_table(uint8_t* rec, const int16_t table[7][2]) {
    for (int d = 0; d < RULE_DAYS; d++) {
        put_be16(rec + REC_TABLE + 4 * d, table[d][0]);
        put_be16(rec + REC_TABLE + 4 * d + 2, table[d][1]);
    }
}

// ---- block access -----------------------------------------------------------

uint8_t* rule_block() { return g_block; }

// An outlet index out of range gives nullptr, and rule_slot and countdown_record pass that on.
uint8_t* rule_area(int outlet) {
    if (outlet < 0 || outlet >= RULE_OUTLETS) return nullptr;
    return g_block + outlet * RULE_AREA_SIZE;
}

uint8_t* rule_slot(int outlet, int slot) {
    uint8_t* a = rule_area(outlet);
    if (!a || slot < 0 || slot >= RULE_SLOTS) return nullptr;
    // Slot s starts at AREA_OFF_SLOTS + s * RULE_RECORD_SIZE within the outlet's area.
    return a + AREA_OFF_SLOTS + slot * RULE_RECORD_SIZE;
}

uint8_t* countdown_record(int outlet) {
    uint8_t* a = rule_area(outlet);
    return a ? a + AREA_OFF_COUNTDOWN : nullptr;
}

// Gives 0 or 1 for any stored non-zero value, while overall_enable_value returns the stored word
// itself. Any other type reads as 0.
int overall_enable(int outlet, int type) {
    const uint8_t* a = rule_area(outlet);
    if (!a) return 0;
    if (type == RULE_SCHEDULE) return get_be32(a + AREA_OFF_SCHEDULE_ENABLE) != 0;
    if (type == RULE_AWAY) return get_be32(a + AREA_OFF_AWAY_ENABLE) != 0;
    return 0;
}

int overall_enable_value(int outlet, int type) {
    const uint8_t* a = rule_area(outlet);
    if (!a) return 0;
    if (type == RULE_SCHEDULE) return (int)get_be32(a + AREA_OFF_SCHEDULE_ENABLE);
    if (type == RULE_AWAY) return (int)get_be32(a + AREA_OFF_AWAY_ENABLE);
    return 0;
}

void overall_enable_store(int outlet, int type, int value) {
    uint8_t* a = rule_area(outlet);
    if (!a) return;
    // Other types are ignored, so nothing is written for them.
    if (type == RULE_SCHEDULE) put_be32(a + AREA_OFF_SCHEDULE_ENABLE, (uint32_t)value);
    if (type == RULE_AWAY) put_be32(a + AREA_OFF_AWAY_ENABLE, (uint32_t)value);
}

int rule_outlet_index(int outlet_id) {
    // Only these two outlet ids map to an area. Every other id gives -1.
    if (outlet_id == 0x100) return 0;
    if (outlet_id == 0x101) return 1;
    return -1;
}

void rule_storage_setup() {
    // After zeroing, every in-use word is 0, so each slot and count-down record reads as free.
    memset(g_block, 0, sizeof g_block);
    runner_reset();
}

int rule_find_slot(int outlet, const char* id) {
    if (!id) return -1;
    for (int s = 0; s < RULE_SLOTS; s++) {
        const uint8_t* rec = rule_slot(outlet, s);
        if (!rec) return -1;
        // Only an in-use word of exactly 1 marks a live record, so any other value is treated as
        // free here and in rule_first_free_slot.
        if (get_be32(rec + REC_IN_USE) != 1) continue;
        if (strncmp((const char*)rec + REC_ID, id, RULE_ID_LEN) == 0) return s;
    }
    return -1;
}

// Returns the lowest free slot, or -1 when all slots are live or the outlet index is invalid.
int rule_first_free_slot(int outlet) {
    for (int s = 0; s < RULE_SLOTS; s++) {
        const uint8_t* rec = rule_slot(outlet, s);
        if (!rec) return -1;
        if (get_be32(rec + REC_IN_USE) != 1) return s;
    }
    return -1;
}

void rule_make_id(char out[RULE_ID_LEN + 1]) {
    // osal_random gives 31 bits; two draws make each 32-bit word.  A fresh id
    // is drawn again in the unlikely case that it is taken already.
    // The generator is stirred with the millisecond clock first, so that
    // devices and restarts do not all produce the same sequence of ids.
    osal_srandom((unsigned)osal_time_ms() ^ (unsigned)osal_random());
    // After 16 draws the last id drawn stays in out, whether or not it is taken.
    for (int attempt = 0; attempt < 16; attempt++) {
        for (int i = 0; i < 4; i++) {
            // Each word fills 8 hex digits at offset 8 * i. The NUL that snprintf writes is
            // overwritten by the next word's first digit.
            uint32_t w = ((uint32_t)osal_random() << 16) ^ (uint32_t)osal_random();
            snprintf(out + 8 * i, 9, "%08X", (unsigned)w);
        }
        out[RULE_ID_LEN] = '\0';
        if (!id_in_use(out)) return;
        // Adding attempt * 7919 keeps the reseed different even when retries fall in the same
        // millisecond.
        osal_srandom((unsigned)osal_time_ms() + (unsigned)attempt * 7919u);
    }
}

void rule_store_sanitize() {
    // The block comes from flash: make every record safe to act on.  Records
    // of an unknown type are freed; sun-relative offsets out of range are set
    // to 0; an away frequency out of range is brought into 1-10; texts are
    // terminated.
    for (int o = 0; o < RULE_OUTLETS; o++) {
        // The extra pass at s == RULE_SLOTS visits the count-down record. Slots may hold only
        // schedule or away rules, and the count-down record only a count-down.
        for (int s = 0; s <= RULE_SLOTS; s++) {
            uint8_t* rec = s < RULE_SLOTS ? rule_slot(o, s) : countdown_record(o);
            if (get_be32(rec + REC_IN_USE) != 1) continue;
            Rule r;
            rule_decode(rec, &r);
            bool known = s < RULE_SLOTS ? (r.type == RULE_SCHEDULE || r.type == RULE_AWAY)
                                        : r.type == RULE_COUNTDOWN;
            if (!known) {
                printf("unknown rule type %d\n", r.type);
                fflush(stdout);
                // Freeing writes only the in-use word, and the rest of the record's bytes stay as
                // stored.
                put_be32(rec + REC_IN_USE, 0);
                continue;
            }
            if (r.type != RULE_COUNTDOWN) {
                if (!offset_ok(r.stime_opt, r.smin)) r.smin = 0;
                if (!offset_ok(r.etime_opt, r.emin)) r.emin = 0;
                if (r.type == RULE_AWAY && (r.frequency < 1 || r.frequency > RULE_FREQ_MAX)) {
                    // For example, a frequency of 0 becomes 1, and 15 becomes RULE_FREQ_MAX.
                    r.frequency = r.frequency < 1 ? 1 : RULE_FREQ_MAX;
                }
            }
            // Re-encoding zeroes the bytes the type does not use and NUL-terminates the texts
            // through put_text.
            rule_encode(r, rec);
        }
    }
}

// ---- clock ------------------------------------------------------------------

int rule_date_cmp(int ay, int am, int ad, int by, int bm, int bd) {
    // Compares year, then month, then day, and returns -1, 0 or 1. Values are compared as given,
    // without checking that they form a real date.
    if (ay != by) return ay < by ? -1 : 1;
    if (am != bm) return am < bm ? -1 : 1;
    if (ad != bd) return ad < bd ? -1 : 1;
    return 0;
}

void rule_clock_now(RuleClock* c) {
    BrokenDownTime now;
    local_now(&now);
    c->valid = time_is_valid() ? 1 : 0;
    // For example, 13:45:10 gives minute 825 and second 49510.
    c->minute = now.hour * 60 + now.min;
    c->second = c->minute * 60 + now.sec;
    // days[0] is today and days[d] is d days later. Going through day numbers lets month and year
    // ends roll over.
    int today = day_number(now.year, now.month, now.mday);
    for (int d = 0; d < RULE_DAYS; d++) {
        BrokenDownTime b;
        date_of_day_number(today + d, &b);
        c->days[d].year = b.year;
        c->days[d].month = b.month;
        c->days[d].day = b.mday;
        c->days[d].wday = b.wday;
    }
    // Indexed by time option, so that c.sun[opt] in the field code gives sunrise for option 1 and
    // sunset for option 2. Index 0 is unused.
    c->sun[0] = -1;
    c->sun[1] = sun_event_minute(SUN_RISE);
    c->sun[2] = sun_event_minute(SUN_SET);
}

// ---- locks and saving -------------------------------------------------------

int rule_locks_create() {
    int rc = 0;
    // Each lock is created only if it is still missing, and one failure does not stop the other. A
    // later call retries only the lock that failed, and rc is -1 if either one failed this time.
    if (!g_running_lock && osal_mutex_create(&g_running_lock) != 0) {
        g_running_lock = nullptr;
        printf("schedule:running_lock create fail\n");
        rc = -1;
    }
    if (!g_rule_lock && osal_mutex_create(&g_rule_lock) != 0) {
        g_rule_lock = nullptr;
        printf("schedule:rule_lock create fail\n");
        rc = -1;
    }
    fflush(stdout);
    return rc;
}

OsalMutex* rule_lock() { return g_rule_lock; }
OsalMutex* running_lock() { return g_running_lock; }

void rule_set_save_fn(RuleSaveFn fn) { g_save_fn = fn; }

int rule_save_locked() {
    // The hook receives the same argument 0 that dset_save would.
    if (g_save_fn) return g_save_fn(0);
    return dset_save(0);
}
