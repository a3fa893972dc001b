// Changes of the rule areas: add, edit and delete of schedule and away
// rules with their conflict check, the overall switches, and the count-down.
// Each change holds the rule lock; storing and saving also hold the
// configuration lock; the running lists are rebuilt afterwards (still under
// the rule lock, so lists and rules never disagree for long).
#include <string.h>

#include "app/osal.h"
#include "device/dset.h"
#include "local/errors.h"
#include "rules/rule_runner.h"
#include "rules/rule_store.h"

namespace {

void copy_id(char* out, const char* id) {
    if (!out) return;
    memcpy(out, id, RULE_ID_LEN);
    out[RULE_ID_LEN] = '\0';
}

// Whether a stored rule takes part in the check for a new rule of `type`:
// in use, enabled, and of the same type or of a type whose switch is on.
bool takes_part(int outlet, const Rule& r, int type) {
    if (r.in_use != 1 || !r.enable) return false;
    return r.type == type || overall_enable(outlet, r.type);
}

// Recomputes the stored tables of every slot (leaving out `skip`) and of the
// count-down for a new rule of `type`.
void recompute_tables(int outlet, int type, int skip, const RuleClock& c) {
    for (int s = 0; s < RULE_SLOTS; s++) {
        uint8_t* rec = rule_slot(outlet, s);
        Rule r;
        rule_decode(rec, &r);
        rule_clear_table(&r);
        if (s != skip && takes_part(outlet, r, type)) compute_action_table(r, c, r.table);
        rule_rec_write_table(rec, r.table);
    }
    uint8_t* cd = countdown_record(outlet);
    Rule r;
    rule_decode(cd, &r);
    rule_clear_table(&r);
    if (r.in_use == 1 && r.enable) compute_action_table(r, c, r.table);
    rule_rec_write_table(cd, r.table);
}

// -12 with the clashing rule's id, or 0.
int find_conflict(int outlet, const Rule& nr, char* conflict_id) {
    for (int s = 0; s <= RULE_SLOTS; s++) {
        const uint8_t* rec = s < RULE_SLOTS ? rule_slot(outlet, s) : countdown_record(outlet);
        Rule r;
        rule_decode(rec, &r);
        if (tables_clash(r.table, nr.table)) {
            copy_id(conflict_id, r.id);
            return ERR_RULE_CONFLICT;
        }
    }
    return 0;
}

// Stores a schedule/away rule in a slot and saves.
void store_in_slot(int outlet, int slot, Rule* r) {
    r->in_use = 1;
    DsetLock cfg;
    rule_encode(*r, rule_slot(outlet, slot));
    rule_save_locked();
}

// Clash of two outlets' worth of rules once both overall switches are on:
// every pair of slots and every slot against the count-down.  -12 or 0.
int overall_conflict(int outlet, char* id1, char* id2, const RuleClock& c) {
    static Rule rules[RULE_SLOTS + 1];   // under the rule lock
    for (int s = 0; s <= RULE_SLOTS; s++) {
        const uint8_t* rec = s < RULE_SLOTS ? rule_slot(outlet, s) : countdown_record(outlet);
        Rule& r = rules[s];
        rule_decode(rec, &r);
        rule_clear_table(&r);
        bool part = r.in_use == 1 && r.enable &&
                    (s == RULE_SLOTS ? r.type == RULE_COUNTDOWN
                                     : (r.type == RULE_SCHEDULE || r.type == RULE_AWAY));
        if (part) compute_action_table(r, c, r.table);
    }
    for (int i = 0; i < RULE_SLOTS; i++) {
        for (int j = i + 1; j <= RULE_SLOTS; j++) {
            if (tables_clash(rules[i].table, rules[j].table)) {
                copy_id(id1, rules[i].id);
                copy_id(id2, rules[j].id);
                return ERR_RULE_CONFLICT;
            }
        }
    }
    return 0;
}

// The rule's own action table: empty unless it is enabled.
void fill_table(Rule* r, const RuleClock& c) {
    rule_clear_table(r);
    if (r->enable) compute_action_table(*r, c, r->table);
}

// Checks a schedule/away rule against the outlet's others (leaving out slot
// `skip`), then stores it in `slot`, saves and rebuilds.  -12 or 0.
int place_rule(int outlet, int slot, int skip, Rule* r, const RuleClock& c, char* conflict_id) {
    fill_table(r, c);
    recompute_tables(outlet, r->type, skip, c);
    int rc = find_conflict(outlet, *r, conflict_id);
    if (rc) return rc;
    store_in_slot(outlet, slot, r);
    runner_rebuild_locked(c);
    return 0;
}

// Stores the outlet's count-down rule, saves and rebuilds.
void place_countdown(int outlet, Rule* r, const RuleClock& c) {
    r->type = RULE_COUNTDOWN;
    r->in_use = 1;
    fill_table(r, c);
    {
        DsetLock cfg;
        rule_encode(*r, countdown_record(outlet));
        rule_save_locked();
    }
    runner_rebuild_locked(c);
}

// Sets one flag word of a stored record to 0, saves and rebuilds.
void clear_and_save(uint8_t* rec, void (*set)(uint8_t*, uint32_t), const RuleClock& c) {
    {
        DsetLock cfg;
        set(rec, 0);
        rule_save_locked();
    }
    runner_rebuild_locked(c);
}

bool countdown_matches(int outlet, const char* id) {
    const uint8_t* cd = countdown_record(outlet);
    Rule r;
    rule_decode(cd, &r);
    return r.in_use == 1 && strncmp(r.id, id, RULE_ID_LEN) == 0;
}

}  // namespace

int store_add_rule(int outlet, Rule* r, const RuleClock& c, char* conflict_id) {
    if (!rule_area(outlet)) return ERR_INVALID_ARGUMENT;
    OsalLock hold(rule_lock());
    int slot = rule_first_free_slot(outlet);
    if (slot < 0) return ERR_TABLE_FULL;
    rule_make_id(r->id);
    return place_rule(outlet, slot, -1, r, c, conflict_id);
}

int store_edit_rule(int outlet, const char* id, Rule* r, const RuleClock& c, char* conflict_id) {
    if (!rule_area(outlet)) return ERR_INVALID_ARGUMENT;
    OsalLock hold(rule_lock());
    int slot = rule_find_slot(outlet, id);
    if (slot < 0) return ERR_ENTRY_NOT_EXIST;
    Rule old;
    rule_decode(rule_slot(outlet, slot), &old);
    memcpy(r->id, old.id, sizeof r->id);
    return place_rule(outlet, slot, slot, r, c, conflict_id);
}

int store_delete_rule(int outlet, const char* id, const RuleClock& c) {
    if (!rule_area(outlet)) return ERR_INVALID_ARGUMENT;
    OsalLock hold(rule_lock());
    int slot = rule_find_slot(outlet, id);
    if (slot < 0) return ERR_ENTRY_NOT_EXIST;
    clear_and_save(rule_slot(outlet, slot), rule_rec_set_in_use, c);
    return 0;
}

int store_delete_all(const int* outlets, int n, int type, const RuleClock& c) {
    OsalLock hold(rule_lock());
    {
        DsetLock cfg;
        for (int i = 0; i < n; i++) {
            int o = outlets[i];
            if (!rule_area(o)) continue;
            if (type == RULE_COUNTDOWN) {
                rule_rec_set_in_use(countdown_record(o), 0);
                continue;
            }
            for (int s = 0; s < RULE_SLOTS; s++) {
                uint8_t* rec = rule_slot(o, s);
                if (rule_rec_in_use(rec) == 1 && rec[0] == type) rule_rec_set_in_use(rec, 0);
            }
        }
        rule_save_locked();
    }
    runner_rebuild_locked(c);
    return 0;
}

int store_set_overall(const int* outlets, int n, int type, int value, const RuleClock& c,
                      char* conflict_id1, char* conflict_id2) {
    if (type != RULE_SCHEDULE && type != RULE_AWAY) return ERR_INVALID_ARGUMENT;
    int other = type == RULE_SCHEDULE ? RULE_AWAY : RULE_SCHEDULE;
    OsalLock hold(rule_lock());
    // Check every outlet first, so that a clash on the second outlet leaves
    // the first unchanged too.  The rules of the type being switched on take
    // part: once both switches are on they act side by side.
    for (int i = 0; i < n; i++) {
        int o = outlets[i];
        if (!rule_area(o) || overall_enable_value(o, type) == value) continue;
        if (value && overall_enable(o, other)) {
            int rc = overall_conflict(o, conflict_id1, conflict_id2, c);
            if (rc) return rc;
        }
    }
    bool changed = false;
    {
        DsetLock cfg;
        for (int i = 0; i < n; i++) {
            int o = outlets[i];
            if (!rule_area(o) || overall_enable_value(o, type) == value) continue;
            overall_enable_store(o, type, value);
            changed = true;
        }
        if (changed) rule_save_locked();
    }
    if (changed) runner_rebuild_locked(c);
    return 0;
}

int store_add_countdown(int outlet, Rule* r, const RuleClock& c) {
    if (!rule_area(outlet)) return ERR_INVALID_ARGUMENT;
    OsalLock hold(rule_lock());
    if (rule_rec_in_use(countdown_record(outlet)) == 1) return ERR_TABLE_FULL;
    rule_make_id(r->id);
    place_countdown(outlet, r, c);
    return 0;
}

int store_edit_countdown(int outlet, const char* id, Rule* r, const RuleClock& c) {
    if (!rule_area(outlet)) return ERR_INVALID_ARGUMENT;
    OsalLock hold(rule_lock());
    if (!countdown_matches(outlet, id)) return ERR_ENTRY_NOT_EXIST;
    Rule old;
    rule_decode(countdown_record(outlet), &old);
    memcpy(r->id, old.id, sizeof r->id);
    place_countdown(outlet, r, c);
    return 0;
}

int store_delete_countdown(int outlet, const char* id, const RuleClock& c) {
    if (!rule_area(outlet)) return ERR_INVALID_ARGUMENT;
    OsalLock hold(rule_lock());
    if (!countdown_matches(outlet, id)) return ERR_ENTRY_NOT_EXIST;
    clear_and_save(countdown_record(outlet), rule_rec_set_in_use, c);
    return 0;
}

int store_stop_countdown(int outlet, const RuleClock& c) {
    if (!rule_area(outlet)) return 0;
    OsalLock hold(rule_lock());
    Rule r;
    rule_decode(countdown_record(outlet), &r);
    if (r.in_use != 1 || !r.enable) return 0;
    clear_and_save(countdown_record(outlet), rule_rec_set_enable, c);
    return 1;
}

void store_reset_outlet(int outlet, const RuleClock& c) {
    uint8_t* area = rule_area(outlet);
    if (!area) return;
    OsalLock hold(rule_lock());
    {
        DsetLock cfg;
        memset(area, 0, RULE_AREA_SIZE);
    }
    runner_rebuild_locked(c);
}
