// Field rules of the "schedule", "anti_theft" and "count_down" request
// modules, and the action-minute tables that the conflict checks compare.
//
// Field rules (every violation is -3):
//   name        optional string of at most 32 characters (default "")
//   enable      required, any integer, stored as given (non-zero: enabled)
//   wday        required, array of exactly 7 integers, each 0..255 (the
//               stored byte); the rule acts on the days whose entry is 1
//   stime_opt   required, -1..2 (-1: no start); etime_opt likewise
//   smin        option 0: required, 0..1440
//   soffset     options 1, 2: optional (default 0), -119..119
//   sact/eact   schedule: required unless the option is -1; -1, 0 or 1
//   frequency   away: required, 1..10
//   repeat      required, any integer, stored as given; 0 is a one-time
//               rule, which needs year 0..32767, month 1..12, day 1..31
//   away:       when both options are 0, smin must be below emin; an
//               option of -1 keeps the minute 0 at that end of the window
//
// Apps send "enable", "repeat" and the "wday" entries as JSON true/false as
// often as 1/0; a boolean reads as 1 or 0 in those places.
//   delay       count-down: required, 0..86400; act required, -1..1
#include <string.h>

#include "local/errors.h"
#include "local/json.h"
#include "rules/rule_store.h"

namespace {

const int MISSING = 1;

// 0 with the value, MISSING when absent, -3 when not an integer.
int get_int(const JsonValue* params, const char* name, int* out) {
    const JsonValue* v = json_is_object(params) ? json_object_get(params, name) : nullptr;
    if (!v) return MISSING;
    if (!json_is_int(v)) return ERR_INVALID_ARGUMENT;
    *out = v->value.i;
    return 0;
}

// Required integer or boolean (true 1, false 0), any value.
int need_flag(const JsonValue* params, const char* name, int* out) {
    const JsonValue* v = json_is_object(params) ? json_object_get(params, name) : nullptr;
    return rule_flag_value(v, out);
}

// Required integer within [lo, hi].
int need_int(const JsonValue* params, const char* name, int lo, int hi, int* out) {
    int rc = get_int(params, name, out);
    if (rc != 0) return ERR_INVALID_ARGUMENT;
    if (*out < lo || *out > hi) return ERR_INVALID_ARGUMENT;
    return 0;
}

int parse_name(const JsonValue* params, Rule* r) {
    const JsonValue* v = json_is_object(params) ? json_object_get(params, "name") : nullptr;
    if (!v) return 0;
    const char* s = json_string_value(v);
    if (!s || strlen(s) > (size_t)RULE_NAME_MAX) return ERR_INVALID_ARGUMENT;
    memcpy(r->name, s, strlen(s) + 1);
    return 0;
}

int parse_wday(const JsonValue* params, Rule* r) {
    const JsonValue* v = json_is_object(params) ? json_object_get(params, "wday") : nullptr;
    if (!json_is_array(v) || json_array_size(v) != 7) return ERR_INVALID_ARGUMENT;
    int i = 0;
    for (const JsonValue* e = v->value.child; e; e = e->next, i++) {
        int day = 0;
        if (rule_flag_value(e, &day) || day < 0 || day > 255) return ERR_INVALID_ARGUMENT;
        r->wday[i] = (uint8_t)day;
    }
    return 0;
}

// Time option with its minute or offset ("smin"/"soffset" or "emin"/"eoffset").
int parse_time(const JsonValue* params, const char* opt_name, const char* min_name,
               const char* off_name, int8_t* opt, int16_t* value) {
    int o = 0;
    int rc = need_int(params, opt_name, TIME_OPT_NONE, TIME_OPT_SUNSET, &o);
    if (rc) return rc;
    *opt = (int8_t)o;
    *value = 0;
    int v = 0;
    if (o == TIME_OPT_MINUTE) {
        rc = need_int(params, min_name, 0, RULE_MINUTE_MAX, &v);
        if (rc) return rc;
        *value = (int16_t)v;
    } else if (o == TIME_OPT_SUNRISE || o == TIME_OPT_SUNSET) {
        rc = get_int(params, off_name, &v);
        if (rc == MISSING) return 0;
        if (rc) return rc;
        if (v < -RULE_OFFSET_MAX || v > RULE_OFFSET_MAX) return ERR_INVALID_ARGUMENT;
        *value = (int16_t)v;
    }
    return 0;
}

// Action byte (-1, 0, 1); an option of -1 stores -1 whatever was given.
int parse_action(const JsonValue* params, const char* name, int opt, uint8_t act[RULE_ACTION_BYTES]) {
    memset(act, 0, RULE_ACTION_BYTES);
    if (opt == TIME_OPT_NONE) {
        act[0] = 0xFF;
        return 0;
    }
    int a = 0;
    int rc = need_int(params, name, -1, 1, &a);
    if (rc) return rc;
    act[0] = (uint8_t)(int8_t)a;
    return 0;
}

int parse_repeat(const JsonValue* params, Rule* r) {
    int v = 0;
    int rc = need_flag(params, "repeat", &v);
    if (rc) return rc;
    r->repeat = (uint32_t)v;
    if (r->repeat != 0) return 0;
    int y = 0, m = 0, d = 0;
    if ((rc = need_int(params, "year", 0, 32767, &y))) return rc;
    if ((rc = need_int(params, "month", 1, 12, &m))) return rc;
    if ((rc = need_int(params, "day", 1, 31, &d))) return rc;
    r->year = (int16_t)y;
    r->month = (uint8_t)m;
    r->day = (uint8_t)d;
    return 0;
}

int parse_common(const JsonValue* params, Rule* r) {
    if (!json_is_object(params)) return ERR_INVALID_ARGUMENT;
    int rc = parse_name(params, r);
    if (rc) return rc;
    int en = 0;
    if ((rc = need_flag(params, "enable", &en))) return rc;
    r->enable = (uint32_t)en;
    return 0;
}

// Minute of a start or end on day d of the clock, or -1.
int day_minute(int opt, int value, int d, bool one_time, const RuleClock& c) {
    if (opt == TIME_OPT_MINUTE) {
        if (one_time && d == 0 && value < c.minute) return -1;
        return value;
    }
    if (opt != TIME_OPT_SUNRISE && opt != TIME_OPT_SUNSET) return -1;
    int key = value - (opt == TIME_OPT_SUNRISE ? SUNRISE_KEY_BASE : SUNSET_KEY_BASE);
    if (d > 0) return key;
    int exact = c.sun[opt] + value;
    if (exact >= c.minute) return exact;
    return one_time ? -1 : key;
}

// Clears r as a rule of `type` and reads the members every rule has.
int parse_head(const JsonValue* params, int type, Rule* r) {
    rule_clear(r);
    r->type = (uint8_t)type;
    return parse_common(params, r);
}

}  // namespace

int parse_schedule_fields(const JsonValue* params, Rule* r) {
    int rc = parse_head(params, RULE_SCHEDULE, r);
    if (!rc) rc = parse_wday(params, r);
    if (!rc) rc = parse_time(params, "stime_opt", "smin", "soffset", &r->stime_opt, &r->smin);
    if (!rc) rc = parse_action(params, "sact", r->stime_opt, r->sact);
    if (!rc) rc = parse_time(params, "etime_opt", "emin", "eoffset", &r->etime_opt, &r->emin);
    if (!rc) rc = parse_action(params, "eact", r->etime_opt, r->eact);
    if (!rc) rc = parse_repeat(params, r);
    return rc;
}

int parse_away_fields(const JsonValue* params, Rule* r) {
    int rc = parse_head(params, RULE_AWAY, r);
    if (!rc) rc = parse_wday(params, r);
    if (!rc) rc = parse_time(params, "stime_opt", "smin", "soffset", &r->stime_opt, &r->smin);
    if (!rc) rc = parse_time(params, "etime_opt", "emin", "eoffset", &r->etime_opt, &r->emin);
    if (rc) return rc;
    if (r->stime_opt == TIME_OPT_MINUTE && r->etime_opt == TIME_OPT_MINUTE && r->smin >= r->emin) {
        return ERR_INVALID_ARGUMENT;
    }
    int f = 0;
    if ((rc = need_int(params, "frequency", 1, RULE_FREQ_MAX, &f))) return rc;
    r->frequency = (uint8_t)f;
    return parse_repeat(params, r);
}

int parse_countdown_fields(const JsonValue* params, Rule* r) {
    int rc = parse_head(params, RULE_COUNTDOWN, r);
    if (rc) return rc;
    int delay = 0, act = 0;
    if ((rc = need_int(params, "delay", 0, RULE_DELAY_MAX, &delay))) return rc;
    if ((rc = need_int(params, "act", -1, 1, &act))) return rc;
    r->delay = (uint32_t)delay;
    r->act[0] = (uint8_t)(int8_t)act;
    return 0;
}

int rule_flag_value(const JsonValue* v, int* out) {
    switch (json_type(v)) {
    case JSON_INT: *out = v->value.i; return 0;
    case JSON_TRUE: *out = 1; return 0;
    case JSON_FALSE: *out = 0; return 0;
    default: return ERR_INVALID_ARGUMENT;
    }
}

int parse_rule_id(const JsonValue* params, char out[RULE_ID_LEN + 1]) {
    const JsonValue* v = json_is_object(params) ? json_object_get(params, "id") : nullptr;
    const char* s = json_string_value(v);
    if (!s || strlen(s) > (size_t)RULE_ID_LEN) return ERR_INVALID_ARGUMENT;
    memcpy(out, s, strlen(s) + 1);
    return 0;
}

int rule_today_minute(int opt, int value, const RuleClock& c) {
    if (opt == TIME_OPT_MINUTE) return value;
    if (opt == TIME_OPT_SUNRISE || opt == TIME_OPT_SUNSET) return c.sun[opt] + value;
    return -1;
}

void compute_action_table(const Rule& r, const RuleClock& c, int16_t table[RULE_DAYS][2]) {
    for (int d = 0; d < RULE_DAYS; d++) table[d][0] = table[d][1] = -1;
    if (r.type == RULE_COUNTDOWN) {
        for (int d = 0; d < RULE_DAYS; d++) {
            const RuleDate& day = c.days[d];
            if (rule_date_cmp(r.end_year, r.end_month, r.end_day, day.year, day.month, day.day) == 0) {
                table[d][0] = r.end_minute;
                break;
            }
        }
        return;
    }
    if (r.type != RULE_SCHEDULE && r.type != RULE_AWAY) return;
    bool one_time = r.repeat == 0;
    for (int d = 0; d < RULE_DAYS; d++) {
        const RuleDate& day = c.days[d];
        if (day.wday < 0 || day.wday > 6 || r.wday[day.wday] != 1) continue;
        if (one_time && rule_date_cmp(day.year, day.month, day.day, r.year, r.month, r.day) > 0) continue;
        table[d][0] = (int16_t)day_minute(r.stime_opt, r.smin, d, one_time, c);
        table[d][1] = (int16_t)day_minute(r.etime_opt, r.emin, d, one_time, c);
    }
}

bool tables_clash(const int16_t a[RULE_DAYS][2], const int16_t b[RULE_DAYS][2]) {
    for (int d = 0; d < RULE_DAYS; d++) {
        for (int i = 0; i < 2; i++) {
            int m = a[d][i];
            if (m == -1) continue;
            if (m == b[d][0] || m == b[d][1]) return true;
        }
    }
    return false;
}
