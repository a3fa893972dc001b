// Helpers of the rule store and runner tests: a fixed clock, rules built in
// code, a counted save and captured rule actions.
#pragma once
#include <string.h>

#include <vector>

#include "rules/rule_runner.h"
#include "rules/rule_store.h"
#include "rules/timekeeping.h"

// Local clock at y-mo-d h:mi:s with the given sunrise and sunset minutes.
inline RuleClock make_clock(int y, int mo, int d, int h, int mi, int s, int sunrise = 360, int sunset = 1080) {
    // memset zeroes every field first, so any RuleClock field not set below reads as zero.
    RuleClock c;
    memset(&c, 0, sizeof c);
    c.valid = 1;
    // Minute and second both count from local midnight: 7:30:15 gives minute 450 and second 450 *
    // 60 + 15 = 27015.
    c.minute = h * 60 + mi;
    c.second = c.minute * 60 + s;
    int today = day_number(y, mo, d);
    // days[0] is the clock's own date and days[i] the date i days later, each with its weekday, so
    // rules can be matched up to RULE_DAYS - 1 days ahead.
    for (int i = 0; i < RULE_DAYS; i++) {
        BrokenDownTime b;
        date_of_day_number(today + i, &b);
        c.days[i] = RuleDate{b.year, b.month, b.mday, b.wday};
    }
    // Index 0 holds -1, index 1 the sunrise and index 2 the sunset minute; the defaults 360 and
    // 1080 are 06:00 and 18:00.
    c.sun[0] = -1;
    c.sun[1] = sunrise;
    c.sun[2] = sunset;
    return c;
}

// A negative smin or emin leaves that side without a time: option NONE, minute 0 and action -1.
// With every_day false no weekday is set.
inline Rule schedule_rule(int smin, int emin, int sact = 1, int eact = 0, bool every_day = true) {
    Rule r;
    rule_clear(&r);
    r.type = RULE_SCHEDULE;
    r.enable = 1;
    for (int i = 0; i < 7; i++) r.wday[i] = every_day ? 1 : 0;
    r.stime_opt = smin < 0 ? TIME_OPT_NONE : TIME_OPT_MINUTE;
    r.smin = (int16_t)(smin < 0 ? 0 : smin);
    // Casting through int8_t stores -1 as byte 255, and CapturedAction reads it back as -1 through
    // the same cast.
    r.sact[0] = (uint8_t)(int8_t)(smin < 0 ? -1 : sact);
    r.etime_opt = emin < 0 ? TIME_OPT_NONE : TIME_OPT_MINUTE;
    r.emin = (int16_t)(emin < 0 ? 0 : emin);
    r.eact[0] = (uint8_t)(int8_t)(emin < 0 ? -1 : eact);
    r.repeat = 1;
    strcpy(r.name, "test");
    return r;
}

// Every weekday is on and both times are plain minutes. frequency is narrowed to a byte, so values
// above 255 wrap. Unlike schedule_rule, no name is set.
inline Rule away_rule(int smin, int emin, int frequency) {
    Rule r;
    rule_clear(&r);
    r.type = RULE_AWAY;
    r.enable = 1;
    for (int i = 0; i < 7; i++) r.wday[i] = 1;
    r.stime_opt = TIME_OPT_MINUTE;
    r.smin = (int16_t)smin;
    r.etime_opt = TIME_OPT_MINUTE;
    r.emin = (int16_t)emin;
    r.frequency = (uint8_t)frequency;
    r.repeat = 1;
    return r;
}

// Count-down ending at the clock's date + day_offset, minute and second.
inline Rule countdown_rule(const RuleClock& c, int day_offset, int minute, int second, int act) {
    // day_offset indexes c.days, so it must lie in 0 .. RULE_DAYS - 1. The end second is stored as
    // one byte.
    Rule r;
    rule_clear(&r);
    r.type = RULE_COUNTDOWN;
    r.enable = 1;
    r.delay = 60;
    r.end_year = (int16_t)c.days[day_offset].year;
    r.end_month = (uint8_t)c.days[day_offset].month;
    r.end_day = (uint8_t)c.days[day_offset].day;
    r.end_minute = (int16_t)minute;
    r.end_second = (uint8_t)second;
    r.act[0] = (uint8_t)(int8_t)act;
    return r;
}

// state is the first action byte read as signed, so a stored -1 stays -1.
struct CapturedAction {
    int outlet_id;
    int type;
    int state;
};

// Global capture of saves and rule actions while a test runs.
struct RuleTestHooks {
    // These static inline members are shared by every test, which is why install resets them.
    static inline int saves = 0;
    static inline std::vector<CapturedAction> actions;
    static int save(int) {
        saves++;
        return 0;
    }
    static void action(int outlet_id, int type, const uint8_t a[RULE_ACTION_BYTES]) {
        actions.push_back(CapturedAction{outlet_id, type, (int)(int8_t)a[0]});
    }
    // Counters are cleared and storage is set up before the hooks go in. remove leaves saves and
    // actions as they are, so a test can still read them.
    static void install() {
        saves = 0;
        actions.clear();
        rule_storage_setup();
        rule_set_save_fn(save);
        runner_set_action_sink(action);
    }
    static void remove() {
        rule_storage_setup();
        rule_set_save_fn(nullptr);
        runner_set_action_sink(nullptr);
    }
};
