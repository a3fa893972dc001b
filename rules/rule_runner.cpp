// Rule runner: running lists of both outlets, the 2-second tick that fires
// due entries and retires one-time rules and finished count-downs, and the
// next action of an outlet.
//
// A running list holds today's actions only.  It is rebuilt from scratch
// after every rule change, time change, location change, count-down stop and
// at the first tick of a new day; between rebuilds entries are only marked
// spent (action byte 0xFF).
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "app/bus.h"
#include "app/osal.h"
#include "device/dset.h"
#include "device/outlets.h"
#include "rules/rule_runner.h"
#include "rules/rule_store.h"
#include "rules/timekeeping.h"

namespace {

// Indexed by outlet index, not outlet id. Written only under the running lock.
RunningList g_lists[RULE_OUTLETS];
int g_day_marker = -1;   // weekday of the last rebuild, -1 none
// When set, actions go to this sink instead of onto the bus.
RuleActionSink g_sink = nullptr;
// When set, this replaces osal_random for away moments, and the reseed in add_away is skipped.
RunnerRandomFn g_random = nullptr;

void publish_action(int outlet_id, int type, const uint8_t action[RULE_ACTION_BYTES]) {
    // The sink takes precedence, and the bus event is then never built.
    if (g_sink) {
        g_sink(outlet_id, type, action);
        return;
    }
    BusEvent ev;
    // The event is zeroed before the payload is copied in, so bytes the payload does not cover are
    // 0.
    memset(&ev, 0, sizeof ev);
    ev.id = EV_RULE_ACTION;
    ev.param = 0;
    RuleActionPayload p;
    p.outlet_id = (uint32_t)outlet_id;
    p.source = (uint32_t)type;
    memcpy(p.action, action, RULE_ACTION_BYTES);
    memcpy(ev.payload, &p, sizeof p);
    bus_publish_async(&ev);
}

bool runs_today(const Rule& r, const RuleDate& today) {
    // A one-time rule dated before today is excluded. One dated today or later passes the date
    // test, and the weekday flag then decides. A weekday outside 0–6 gives false.
    if (r.repeat == 0 && rule_date_cmp(r.year, r.month, r.day, today.year, today.month, today.day) < 0) {
        return false;
    }
    return today.wday >= 0 && today.wday <= 6 && r.wday[today.wday] == 1;
}

void add_schedule(RunningList* list, int slot, const Rule& r, const RuleClock& c) {
    // Each end whose option is not TIME_OPT_NONE adds its own entry at minute * 60 seconds, with
    // that end's action and the slot as index.
    if (r.stime_opt != TIME_OPT_NONE) {
        int m = rule_today_minute(r.stime_opt, r.smin, c);
        add_running_rule(list, m * 60, RULE_SCHEDULE, slot, r.sact, 0, c.second);
    }
    if (r.etime_opt != TIME_OPT_NONE) {
        int m = rule_today_minute(r.etime_opt, r.emin, c);
        add_running_rule(list, m * 60, RULE_SCHEDULE, slot, r.eact, 0, c.second);
    }
}

// Minute of one end of an away window: the stored minute, plus today's sun
// minute for the sun options.  An end with option -1 carries no minute of its
// own and stays at 0, so a start of -1 opens the window at the start of the
// day and an end of -1 leaves a window of no length ("len too small").
int away_edge_minute(int opt, int value, const RuleClock& c) {
    // For example, a sun minute of 1140 with a stored value of -30 gives 1110.
    if (opt == TIME_OPT_SUNRISE || opt == TIME_OPT_SUNSET) return c.sun[opt] + value;
    return value;
}

void add_away(RunningList* list, int slot, const Rule& r, const RuleClock& c) {
    int s = away_edge_minute(r.stime_opt, r.smin, c);
    int e = away_edge_minute(r.etime_opt, r.emin, c);
    // len is in minutes, so an end at or before the start skips the whole rule, including its
    // fixed on and off entries.
    int len = e - s;
    if (len <= 0) {
        printf("len too small\n");
        fflush(stdout);
        return;
    }
    // frequency is clamped to the range 1 to RULE_FREQ_MAX.
    int freq = r.frequency < 1 ? 1 : (r.frequency > RULE_FREQ_MAX ? RULE_FREQ_MAX : r.frequency);
    // These two values keep every random moment inside the window. For len 120, v is below 120 and
    // the offset v * 60 is below 7200 s. For len 30, v is below 360 and the offset v * 5 is below
    // 1800 s.
    int modulus = len >= 60 ? len : len * 12;
    int step = len >= 60 ? 60 : 5;
    // The seed mixes the slot into the time, so two slots built in the same millisecond draw
    // different moments.
    if (!g_random) osal_srandom((unsigned)osal_time_ms() + (unsigned)slot * 2654435761u);
    int v[RULE_FREQ_MAX];
    for (int k = 0; k < freq; k++) {
        unsigned x = (unsigned)(g_random ? g_random() : osal_random());
        v[k] = (int)(x % (unsigned)modulus);
    }
    // Once sorted, the alternating actions below follow time order: off, on, off and so on.
    std::sort(v, v + freq);
    uint8_t act[RULE_ACTION_BYTES];
    for (int k = 0; k < freq; k++) {
        memset(act, 0, sizeof act);
        act[0] = (k % 2) ? 1 : 0;
        // Random entries are flagged, so that on a second that is already taken they are dropped,
        // or marked spent, by add_running_rule.
        add_running_rule(list, s * 60 + step * v[k], RULE_AWAY, slot, act, RUNNING_FLAG_RANDOM, c.second);
    }
    // The fixed on at the start and off at the end go in after the random moments. A random moment
    // that lands on an edge, such as v = 0, is then marked spent.
    memset(act, 0, sizeof act);
    act[0] = 1;
    add_running_rule(list, s * 60, RULE_AWAY, slot, act, 0, c.second);
    act[0] = 0;
    add_running_rule(list, e * 60, RULE_AWAY, slot, act, 0, c.second);
}

void build_outlet(int o, const RuleClock& c) {
    RunningList* list = &g_lists[o];
    // The list is rebuilt from empty every time.
    list->count = 0;
    Rule cd;
    rule_decode(countdown_record(o), &cd);
    bool cd_active = cd.in_use == 1 && cd.enable;
    const RuleDate& today = c.days[0];
    // An active count-down suppresses all schedule and away entries of its outlet.
    bool schedules = overall_enable(o, RULE_SCHEDULE) && !cd_active;
    bool away = overall_enable(o, RULE_AWAY) && !cd_active;
    // Every schedule entry goes in before any away entry: a full list then
    // drops away moments rather than schedules, and when entries of both
    // kinds fire in one tick the away entry is the later one in the list.
    for (int pass = 0; pass < 2; pass++) {
        int type = pass == 0 ? RULE_SCHEDULE : RULE_AWAY;
        if (!(type == RULE_SCHEDULE ? schedules : away)) continue;
        for (int s = 0; s < RULE_SLOTS; s++) {
            const uint8_t* rec = rule_slot(o, s);
            if (rule_rec_in_use(rec) != 1 || rec[0] != type) continue;
            Rule r;
            rule_decode(rec, &r);
            if (!r.enable || !runs_today(r, today)) continue;
            if (type == RULE_SCHEDULE) {
                add_schedule(list, s, r, c);
            } else {
                add_away(list, s, r, c);
            }
        }
    }
    // The count-down entry is added only when its end date is today, at the end's second of the
    // day, with index 0.
    if (cd_active && rule_date_cmp(cd.end_year, cd.end_month, cd.end_day, today.year, today.month, today.day) == 0) {
        add_running_rule(list, cd.end_minute * 60 + cd.end_second, RULE_COUNTDOWN, 0, cd.act, 0, c.second);
    }
}

// Disables passed one-time rules and finished count-downs.  Returns whether a
// count-down was retired (the caller rebuilds).
bool retire_rules(const RuleClock& c) {
    const RuleDate& today = c.days[0];
    bool changed = false;
    bool countdown_retired = false;
    // The configuration lock is held across the whole scan. The rule lock must already be held, as
    // runner_tick_at does.
    DsetLock cfg;
    for (int o = 0; o < RULE_OUTLETS; o++) {
        for (int s = 0; s < RULE_SLOTS; s++) {
            uint8_t* rec = rule_slot(o, s);
            if (rule_rec_in_use(rec) != 1) continue;
            Rule r;
            rule_decode(rec, &r);
            if (!r.enable) continue;
            if (r.type != RULE_SCHEDULE && r.type != RULE_AWAY) {
                printf("unknown rule type %d\n", r.type);
                fflush(stdout);
                continue;
            }
            // Rules that repeat are never retired.
            if (r.repeat != 0) continue;
            int cmp = rule_date_cmp(r.year, r.month, r.day, today.year, today.month, today.day);
            if (cmp > 0) continue;
            // A one-time rule dated today stays enabled while either of its ends is still ahead.
            // For example, a start at minute 480 (28800 s) and an end at minute 540 (32400 s) with
            // c.second at 30000 keep the rule enabled.
            if (cmp == 0) {
                if (r.stime_opt != TIME_OPT_NONE && rule_today_minute(r.stime_opt, r.smin, c) * 60 >= c.second) {
                    continue;
                }
                if (r.etime_opt != TIME_OPT_NONE && rule_today_minute(r.etime_opt, r.emin, c) * 60 >= c.second) {
                    continue;
                }
            }
            rule_rec_set_enable(rec, 0);
            changed = true;
        }
        uint8_t* rec = countdown_record(o);
        Rule cd;
        rule_decode(rec, &cd);
        if (cd.in_use != 1 || !cd.enable) continue;
        int cmp = rule_date_cmp(cd.end_year, cd.end_month, cd.end_day, today.year, today.month, today.day);
        if (cmp > 0) continue;
        if (cmp == 0 && cd.end_minute * 60 + cd.end_second >= c.second) continue;
        // A finished count-down keeps its record but loses enable and delay. Only this case asks
        // the caller to rebuild.
        cd.enable = 0;
        cd.delay = 0;
        rule_encode(cd, rec);
        changed = true;
        countdown_retired = true;
    }
    // Everything is saved once, and only when something changed.
    if (changed) rule_save_locked();
    return countdown_retired;
}

}  // namespace

void runner_reset() {
    OsalLock hold(running_lock());
    memset(g_lists, 0, sizeof g_lists);
    // -1 differs from any weekday a valid clock gives, so the next tick rebuilds.
    g_day_marker = -1;
}

const RunningList* running_list(int outlet) {
    // Outside 0 to RULE_OUTLETS - 1 this returns nullptr.
    if (outlet < 0 || outlet >= RULE_OUTLETS) return nullptr;
    return &g_lists[outlet];
}

void runner_set_action_sink(RuleActionSink sink) { g_sink = sink; }
void runner_set_random(RunnerRandomFn fn) { g_random = fn; }

int add_running_rule(RunningList* list, int sec, int type, int index,
                     const uint8_t action[RULE_ACTION_BYTES], uint32_t flags, int now_sec) {
    // sec is clamped to the range RUNNING_SEC_MIN to RUNNING_SEC_MAX before being compared with
    // now.
    if (sec < RUNNING_SEC_MIN) sec = RUNNING_SEC_MIN;
    if (sec > RUNNING_SEC_MAX) sec = RUNNING_SEC_MAX;
    int act = (int)(int8_t)action[0];
    // An entry already in the past is dropped and 0 is returned.
    if (sec < now_sec) {
        printf("add_running_rule ignore cur %d sec %d act %d flag 0x%X type %d index %d\n", now_sec, sec, act,
               (unsigned)flags, type, index);
        fflush(stdout);
        return 0;
    }
    // Every entry on the same second is checked. A new random entry is dropped, while a new fixed
    // entry marks an existing random entry spent and is still added.
    for (uint32_t i = 0; i < list->count; i++) {
        RunningEntry& e = list->entries[i];
        if ((int)running_sec(e.packed) != sec) continue;
        if (flags & RUNNING_FLAG_RANDOM) {
            printf("collision ignore adding random action\n");
            fflush(stdout);
            return 0;
        }
        if (e.flags & RUNNING_FLAG_RANDOM) {
            printf("collision invalid exist random action\n");
            fflush(stdout);
            e.action[0] = ACTION_SPENT;
        }
    }
    // A full list drops the entry silently and returns 0. Returns 1 only when the entry was added.
    if (list->count >= (uint32_t)RUNNING_MAX) return 0;
    printf("add_running_rule sec %d act %d flag 0x%X type %d index %d\n", sec, act, (unsigned)flags, type, index);
    fflush(stdout);
    RunningEntry& e = list->entries[list->count++];
    e.packed = running_pack((uint32_t)sec, type, index);
    memcpy(e.action, action, RULE_ACTION_BYTES);
    e.flags = flags;
    return 1;
}

void runner_rebuild_locked(const RuleClock& c) {
    // The caller must already hold the rule lock, so the lock order is always the rule lock first,
    // then the running lock.
    OsalLock hold(running_lock());
    // An invalid clock empties both lists and clears the marker, so the first valid tick rebuilds.
    if (!c.valid) {
        for (int o = 0; o < RULE_OUTLETS; o++) g_lists[o].count = 0;
        g_day_marker = -1;
        return;
    }
    for (int o = 0; o < RULE_OUTLETS; o++) build_outlet(o, c);
    g_day_marker = c.days[0].wday;
}

void runner_rebuild_at(const RuleClock& c) {
    OsalLock hold(rule_lock());
    runner_rebuild_locked(c);
}

void rebuild() {
    RuleClock c;
    rule_clock_now(&c);
    runner_rebuild_at(c);
}

void runner_tick_at(const RuleClock& c) {
    if (!c.valid) return;
    {
        // The day check and the rebuild run under the rule lock. The marker itself is read under
        // the running lock, because the rebuild writes it under that lock.
        OsalLock hold(rule_lock());
        int marker;
        {
            OsalLock run(running_lock());
            marker = g_day_marker;
        }
        if (marker != c.days[0].wday) runner_rebuild_locked(c);
    }
    for (int o = 0; o < RULE_OUTLETS; o++) {
        bool fired = false;
        int type = 0;
        uint8_t act[RULE_ACTION_BYTES];
        {
            OsalLock run(running_lock());
            RunningList& list = g_lists[o];
            // Every due entry that is not spent is marked spent, but only the last one in list
            // order is published. An entry due exactly at c.second waits for the next tick.
            for (uint32_t i = 0; i < list.count; i++) {
                RunningEntry& e = list.entries[i];
                if ((int)running_sec(e.packed) >= c.second || e.action[0] == ACTION_SPENT) continue;
                fired = true;
                type = running_type(e.packed);
                memcpy(act, e.action, sizeof act);
                e.action[0] = ACTION_SPENT;
            }
        }
        // Publishing happens outside the running lock.
        if (fired) publish_action(rule_outlet_id(o), type, act);
    }
    OsalLock hold(rule_lock());
    // The tick ends with a rebuild when a count-down was retired.
    if (retire_rules(c)) runner_rebuild_locked(c);
}

void runner_tick() {
    if (!time_is_valid()) return;
    RuleClock c;
    rule_clock_now(&c);
    runner_tick_at(c);
}

void next_action(int outlet, NextAction* out) {
    memset(out, 0, sizeof *out);
    // Until an entry is found, the result stays all zero with type -1.
    out->type = -1;
    if (!rule_area(outlet)) return;
    OsalLock hold(rule_lock());
    int best = -1;
    RunningEntry e;
    {
        OsalLock run(running_lock());
        const RunningList& list = g_lists[outlet];
        for (uint32_t i = 0; i < list.count; i++) {
            const RunningEntry& x = list.entries[i];
            // Random and spent entries are never reported. Because the comparison is <=, on equal
            // seconds the later entry in the list wins.
            if ((x.flags & RUNNING_FLAG_RANDOM) || x.action[0] == ACTION_SPENT) continue;
            if (best < 0 || running_sec(x.packed) <= running_sec(e.packed)) {
                best = (int)i;
                e = x;
            }
        }
    }
    Rule cd;
    rule_decode(countdown_record(outlet), &cd);
    if (best >= 0) {
        out->type = running_type(e.packed);
        out->time = running_sec(e.packed);
        memcpy(out->action, e.action, RULE_ACTION_BYTES);
        if (out->type == RULE_COUNTDOWN) {
            memcpy(out->id, cd.id, sizeof out->id);
        } else {
            Rule r;
            const uint8_t* rec = rule_slot(outlet, running_index(e.packed));
            // If no slot record is returned, the id stays all zero.
            if (rec) {
                rule_decode(rec, &r);
                memcpy(out->id, r.id, sizeof out->id);
            }
        }
        return;
    }
    // With no pending entry, an active count-down is still reported with its end as a second of
    // the day, even when that end falls on a later date.
    if (cd.in_use == 1 && cd.enable) {
        out->type = RULE_COUNTDOWN;
        memcpy(out->id, cd.id, sizeof out->id);
        out->time = (uint32_t)(cd.end_minute * 60 + cd.end_second);
        memcpy(out->action, cd.act, RULE_ACTION_BYTES);
    }
}
