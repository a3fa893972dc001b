// Request handlers of the "schedule", "anti_theft" and "count_down" modules.
//
// Every method except "get_opts" needs a valid time (-11).  The context may
// name outlets in "child_ids": methods that address one rule take exactly
// one (none means outlet 0); "delete_all_rules" and "set_overall_enable"
// act on the listed outlets, or on both when none is listed.
#include <string.h>

#include "app/osal.h"
#include "device/sysinfo_sources.h"
#include "local/dispatcher.h"
#include "local/errors.h"
#include "local/json.h"
#include "rules/rule_runner.h"
#include "rules/rule_store.h"
#include "rules/timekeeping.h"
#include "rules/usage.h"

namespace {

// Outlet indexes named by the context.  single: exactly one (default 0);
// otherwise the listed ones or both.
int context_outlets(JsonValue* context, bool single, int* outlets, int* n) {
    // count is passed in as RULE_OUTLETS, the size of ids, and read back as the number of ids the
    // context named. A result of 0 means no child_ids, which the next branch handles.
    int ids[RULE_OUTLETS] = {0x100, 0x100};
    int count = RULE_OUTLETS;
    int rc = resolve_child_ids(context, ids, &count);
    if (rc) return rc;
    // With no ids named, both indexes are filled and n decides how many of them count. A
    // single-rule method gets n = 1, so only outlet 0 is used; the others get n = RULE_OUTLETS and
    // act on both outlets.
    if (count == 0) {
        outlets[0] = 0;
        outlets[1] = 1;
        *n = single ? 1 : RULE_OUTLETS;
        return 0;
    }
    // A single-rule method that names two outlets fails here, before any id is looked up.
    if (single && count > 1) return ERR_INVALID_ARGUMENT;
    for (int i = 0; i < count; i++) {
        // Ids are mapped one by one. The first id that maps to a negative index stops the call
        // with ERR_ENTRY_NOT_EXIST, and *n is then left unset.
        outlets[i] = rule_outlet_index(ids[i]);
        if (outlets[i] < 0) return ERR_ENTRY_NOT_EXIST;
    }
    *n = count;
    return 0;
}

// Valid time and the outlets of the context (see context_outlets).
int prologue(JsonValue* context, bool single, int* outlets, int* n) {
    // The time check comes first, so an unsynced clock reports ERR_TIME_NOT_SYNC even when
    // child_ids would also be rejected.
    if (!time_is_valid()) return ERR_TIME_NOT_SYNC;
    return context_outlets(context, single, outlets, n);
}

// Valid time and one outlet.
int prologue_one(JsonValue* context, int* outlet) {
    // prologue is called with single set to true, so on success n is 1 and outlets[0] holds the
    // one outlet, which is 0 when none was named.
    int outlets[RULE_OUTLETS] = {0, 0};
    int n = 0;
    int rc = prologue(context, true, outlets, &n);
    if (rc) return rc;
    *outlet = outlets[0];
    return 0;
}

// Valid time, one outlet, and the rule id of the params.
int prologue_id(JsonValue* context, JsonValue* params, int* outlet, char id[RULE_ID_LEN + 1]) {
    // The rule id is parsed only after the time and outlet checks pass. Errors from parse_rule_id
    // are returned unchanged.
    int rc = prologue_one(context, outlet);
    if (rc) return rc;
    return parse_rule_id(params, id);
}

void add_int(JsonValue* obj, const char* name, int v) { json_object_add(obj, name, json_create_int(v)); }
void add_str(JsonValue* obj, const char* name, const char* s) { json_object_add(obj, name, json_create_string(s)); }

void add_wday(JsonValue* obj, const Rule& r) {
    // wday is copied into an int32_t array because json_create_int_array takes one.
    int32_t w[7];
    for (int i = 0; i < 7; i++) w[i] = r.wday[i];
    json_object_add(obj, "wday", json_create_int_array(w, 7));
}

void add_date(JsonValue* obj, const Rule& r) {
    // repeat is always written. year, month and day follow only when repeat is 0, that is for a
    // one-time rule.
    add_int(obj, "repeat", (int)r.repeat);
    if (r.repeat != 0) return;
    add_int(obj, "year", r.year);
    add_int(obj, "month", r.month);
    add_int(obj, "day", r.day);
}

// Schedule start or end: option and minute (or today's minute and offset)
// when the action is not none, then the action.
void add_schedule_time(JsonValue* obj, int opt, int value, const uint8_t* act, const RuleClock& c,
                       const char* opt_name, const char* min_name, const char* off_name,
                       const char* act_name) {
    // The first action byte is read as signed, so a stored 0xFF becomes -1, meaning no action. In
    // that case only the action is written, without option or minute. For a sun option with value
    // 30, the minute written is today's computed minute and the offset is 30.
    int a = (int)(int8_t)act[0];
    if (a != -1) {
        add_int(obj, opt_name, opt);
        if (opt == TIME_OPT_SUNRISE || opt == TIME_OPT_SUNSET) {
            add_int(obj, min_name, rule_today_minute(opt, value, c));
            add_int(obj, off_name, value);
        } else {
            add_int(obj, min_name, value);
        }
    }
    add_int(obj, act_name, a);
}

// Away start or end: option, then offset and today's minute, or the minute.
void add_away_time(JsonValue* obj, int opt, int value, const RuleClock& c, const char* opt_name,
                   const char* min_name, const char* off_name) {
    // Unlike a schedule end, an away end always writes its option. For the sun options the stored
    // value goes out as the offset, and the minute comes from today's sun times.
    add_int(obj, opt_name, opt);
    if (opt == TIME_OPT_SUNRISE || opt == TIME_OPT_SUNSET) {
        add_int(obj, off_name, value);
        add_int(obj, min_name, rule_today_minute(opt, value, c));
    } else {
        add_int(obj, min_name, value);
    }
}

JsonValue* rule_object(const Rule& r, const RuleClock& c) {
    JsonValue* o = json_create_object();
    if (!o) return nullptr;
    add_str(o, "id", r.id);
    add_str(o, "name", r.name);
    add_int(o, "enable", (int)r.enable);
    add_wday(o, r);
    // Every type other than RULE_SCHEDULE takes the away layout, which adds frequency in place of
    // actions.
    if (r.type == RULE_SCHEDULE) {
        add_schedule_time(o, r.stime_opt, r.smin, r.sact, c, "stime_opt", "smin", "soffset", "sact");
        add_schedule_time(o, r.etime_opt, r.emin, r.eact, c, "etime_opt", "emin", "eoffset", "eact");
    } else {
        add_away_time(o, r.stime_opt, r.smin, c, "stime_opt", "smin", "soffset");
        add_away_time(o, r.etime_opt, r.emin, c, "etime_opt", "emin", "eoffset");
        add_int(o, "frequency", r.frequency);
    }
    add_date(o, r);
    return o;
}

int get_rules_of(int type, JsonValue* context, JsonValue* result) {
    int outlet = 0;
    int rc = prologue_one(context, &outlet);
    if (rc) return rc;
    // The clock is read once before the lock, so every sun-based minute in the reply refers to the
    // same moment.
    RuleClock c;
    rule_clock_now(&c);
    JsonValue* list = json_create_array();
    if (!list) return ERR_NO_MEMORY;
    int enable = 0;
    {
        // Slots and the overall switch are read under one hold of the rule lock, so the list and
        // "enable" come from the same state.
        OsalLock hold(rule_lock());
        for (int s = 0; s < RULE_SLOTS; s++) {
            const uint8_t* rec = rule_slot(outlet, s);
            // rec[0] is the record's type byte. It is checked before decoding, so slots of the
            // other type are never decoded.
            if (rule_rec_in_use(rec) != 1 || rec[0] != type) continue;
            Rule r;
            rule_decode(rec, &r);
            json_array_append(list, rule_object(r, c));
        }
        enable = overall_enable_value(outlet, type);
    }
    // The reply is assembled after the lock is released. The "version" field is the constant 2.
    json_object_add(result, "rule_list", list);
    add_int(result, "version", 2);
    add_int(result, "enable", enable);
    return 0;
}

int parse_fields_of(int type, const JsonValue* params, Rule* r) {
    // Every type other than RULE_SCHEDULE is parsed with the away fields.
    return type == RULE_SCHEDULE ? parse_schedule_fields(params, r) : parse_away_fields(params, r);
}

int add_rule_of(int type, JsonValue* params, JsonValue* context, JsonValue* result) {
    int outlet = 0;
    int rc = prologue_one(context, &outlet);
    if (rc) return rc;
    Rule r;
    if ((rc = parse_fields_of(type, params, &r))) return rc;
    RuleClock c;
    rule_clock_now(&c);
    char conflict[RULE_ID_LEN + 1] = "";
    // conflict starts empty and is added to the result only on ERR_RULE_CONFLICT, which is still
    // returned as the error. On success the store has written a freshly made id into r.id.
    rc = store_add_rule(outlet, &r, c, conflict);
    if (rc == ERR_RULE_CONFLICT) add_str(result, "conflict_id", conflict);
    if (rc) return rc;
    add_str(result, "id", r.id);
    return 0;
}

int edit_rule_of(int type, JsonValue* params, JsonValue* context, JsonValue* result) {
    int outlet = 0;
    char id[RULE_ID_LEN + 1];
    int rc = prologue_id(context, params, &outlet, id);
    if (rc) return rc;
    Rule r;
    if ((rc = parse_fields_of(type, params, &r))) return rc;
    RuleClock c;
    rule_clock_now(&c);
    char conflict[RULE_ID_LEN + 1] = "";
    // The store keeps the id of the existing rule, so the edited rule keeps its id. On success
    // nothing is added to the result.
    rc = store_edit_rule(outlet, id, &r, c, conflict);
    if (rc == ERR_RULE_CONFLICT) add_str(result, "conflict_id", conflict);
    return rc;
}

// "delete_rule": the rule of the params' id on one outlet, through `remove`.
int delete_one(JsonValue* params, JsonValue* context,
               int (*remove)(int outlet, const char* id, const RuleClock& c)) {
    int outlet = 0;
    char id[RULE_ID_LEN + 1];
    int rc = prologue_id(context, params, &outlet, id);
    if (rc) return rc;
    RuleClock c;
    rule_clock_now(&c);
    // remove decides the record kind: store_delete_rule for the rule slots, store_delete_countdown
    // for the count-down.
    return remove(outlet, id, c);
}

int delete_rule_any(JsonValue* params, JsonValue* context, JsonValue*) {
    // Shared by "schedule" and "anti_theft". store_delete_rule looks up the slot by id alone, so
    // either module's table can delete a rule of the other type.
    return delete_one(params, context, store_delete_rule);
}

int delete_all_of(int type, JsonValue* context) {
    int outlets[RULE_OUTLETS] = {0, 0};
    int n = 0;
    // single is false here, so with no child_ids both outlets are cleared.
    int rc = prologue(context, false, outlets, &n);
    if (rc) return rc;
    RuleClock c;
    rule_clock_now(&c);
    return store_delete_all(outlets, n, type, c);
}

int set_overall_of(int type, JsonValue* params, JsonValue* context, JsonValue* result) {
    int outlets[RULE_OUTLETS] = {0, 0};
    int n = 0;
    int rc = prologue(context, false, outlets, &n);
    if (rc) return rc;
    // "enable" is read only when params is an object. Any value rule_flag_value rejects gives
    // ERR_INVALID_ARGUMENT before the store is touched.
    const JsonValue* v = json_is_object(params) ? json_object_get(params, "enable") : nullptr;
    int value = 0;
    if (rule_flag_value(v, &value)) return ERR_INVALID_ARGUMENT;
    RuleClock c;
    rule_clock_now(&c);
    char id1[RULE_ID_LEN + 1] = "", id2[RULE_ID_LEN + 1] = "";
    // The store accepts only RULE_SCHEDULE and RULE_AWAY. On a clash it reports both rule ids, and
    // neither outlet's switch is changed.
    rc = store_set_overall(outlets, n, type, value, c, id1, id2);
    if (rc == ERR_RULE_CONFLICT) {
        add_str(result, "conflict_id1", id1);
        add_str(result, "conflict_id2", id2);
    }
    return rc;
}

// The handlers of one rule type ("schedule", "anti_theft", "count_down").
template <int TYPE>
int get_rules(JsonValue*, JsonValue* context, JsonValue* result) {
    // TYPE is fixed at compile time, so each table entry below gets its own handler with the
    // signature the tables expect.
    return get_rules_of(TYPE, context, result);
}
template <int TYPE>
int add_rule(JsonValue* params, JsonValue* context, JsonValue* result) {
    return add_rule_of(TYPE, params, context, result);
}
template <int TYPE>
int edit_rule(JsonValue* params, JsonValue* context, JsonValue* result) {
    return edit_rule_of(TYPE, params, context, result);
}
template <int TYPE>
int delete_all(JsonValue*, JsonValue* context, JsonValue*) {
    return delete_all_of(TYPE, context);
}
template <int TYPE>
int set_overall(JsonValue* params, JsonValue* context, JsonValue* result) {
    return set_overall_of(TYPE, params, context, result);
}

// ---- "schedule" -------------------------------------------------------------

int get_opts(JsonValue*, JsonValue*, JsonValue* result) {
    // All three values are created before any is checked, and all three are released on failure,
    // so no partly built reply is left. The list -1, 0, 1 matches the signed action byte, where -1
    // means no action.
    JsonValue* opts = json_create_array();
    JsonValue* entry = json_create_object();
    const int32_t acts[3] = {-1, 0, 1};
    JsonValue* values = json_create_int_array(acts, 3);
    if (!opts || !entry || !values) {
        json_delete(opts);
        json_delete(entry);
        json_delete(values);
        return ERR_NO_MEMORY;
    }
    add_str(entry, "name", "act_type");
    add_str(entry, "type", "list");
    json_object_add(entry, "opts", values);
    json_array_append(opts, entry);
    json_object_add(result, "opts", opts);
    return 0;
}

int get_next_action(JsonValue*, JsonValue* context, JsonValue* result) {
    int outlet = 0;
    int rc = prologue_one(context, &outlet);
    if (rc) return rc;
    NextAction na;
    next_action(outlet, &na);
    // A type of -1 means nothing is pending, and only "type" is returned. schd_time is the running
    // entry's second of the day.
    add_int(result, "type", na.type);
    if (na.type == -1) return 0;
    add_str(result, "id", na.id);
    add_int(result, "schd_time", (int)na.time);
    add_int(result, "action", (int)(int8_t)na.action[0]);
    return 0;
}

// ---- "count_down" -----------------------------------------------------------

void set_end_time(Rule* r) {
    BrokenDownTime end;
    // The end is local now plus delay seconds, stored as date, minute of day and second. For
    // example, an end at 13:45:20 stores end_minute 825 (13 * 60 + 45) and end_second 20.
    local_now_plus((int32_t)r->delay, &end);
    r->end_year = (int16_t)end.year;
    r->end_month = (uint8_t)end.month;
    r->end_day = (uint8_t)end.mday;
    r->end_minute = (int16_t)(end.hour * 60 + end.min);
    r->end_second = (uint8_t)end.sec;
}

// The count-down members and the end time they give from now.
int parse_countdown(const JsonValue* params, Rule* r) {
    int rc = parse_countdown_fields(params, r);
    // The end time is set only after the fields parse, so each add or edit restarts the count from
    // the current time.
    if (!rc) set_end_time(r);
    return rc;
}

int countdown_get_rules(JsonValue*, JsonValue* context, JsonValue* result) {
    int outlet = 0;
    int rc = prologue_one(context, &outlet);
    if (rc) return rc;
    JsonValue* list = json_create_array();
    if (!list) return ERR_NO_MEMORY;
    Rule r;
    {
        OsalLock hold(rule_lock());
        // Each outlet has only one count-down record, so rule_list holds zero or one entries. The
        // record is decoded under the lock and the JSON is built after it.
        rule_decode(countdown_record(outlet), &r);
    }
    if (r.in_use == 1) {
        JsonValue* o = json_create_object();
        if (o) {
            add_str(o, "id", r.id);
            add_int(o, "enable", (int)r.enable);
            add_str(o, "name", r.name);
            add_int(o, "delay", (int)r.delay);
            add_int(o, "act", (int)(int8_t)r.act[0]);
            int remain = 0;
            // remain is the number of seconds until the stored end, clamped at 0 once the end has
            // passed. A disabled count-down reports 0.
            if (r.enable) {
                BrokenDownTime end = {r.end_year, r.end_month, r.end_day, 0,
                                      r.end_minute / 60, r.end_minute % 60, r.end_second};
                remain = seconds_until(&end);
                if (remain < 0) remain = 0;
            }
            add_int(o, "remain", remain);
            json_array_append(list, o);
        }
    }
    json_object_add(result, "rule_list", list);
    return 0;
}

int countdown_add_rule(JsonValue* params, JsonValue* context, JsonValue* result) {
    int outlet = 0;
    int rc = prologue_one(context, &outlet);
    if (rc) return rc;
    Rule r;
    // Adding fails with ERR_TABLE_FULL when the outlet's count-down record is already in use. On
    // success the new id is returned.
    if ((rc = parse_countdown(params, &r))) return rc;
    RuleClock c;
    rule_clock_now(&c);
    if ((rc = store_add_countdown(outlet, &r, c))) return rc;
    add_str(result, "id", r.id);
    return 0;
}

int countdown_edit_rule(JsonValue* params, JsonValue* context, JsonValue*) {
    int outlet = 0;
    char id[RULE_ID_LEN + 1];
    int rc = prologue_id(context, params, &outlet, id);
    if (rc) return rc;
    Rule r;
    if ((rc = parse_countdown(params, &r))) return rc;
    RuleClock c;
    rule_clock_now(&c);
    // The id must match the stored count-down, or ERR_ENTRY_NOT_EXIST is returned.
    return store_edit_countdown(outlet, id, &r, c);
}

int countdown_delete_rule(JsonValue* params, JsonValue* context, JsonValue*) {
    return delete_one(params, context, store_delete_countdown);
}

}  // namespace

// Each table ends with an entry whose name is empty and whose handler is nullptr. The usage
// statistics methods are listed only under "schedule".
extern const MethodEntry schedule_methods[] = {
    {"get_opts", get_opts},
    {"get_rules", get_rules<RULE_SCHEDULE>},
    {"add_rule", add_rule<RULE_SCHEDULE>},
    {"edit_rule", edit_rule<RULE_SCHEDULE>},
    {"delete_rule", delete_rule_any},
    {"delete_all_rules", delete_all<RULE_SCHEDULE>},
    {"set_overall_enable", set_overall<RULE_SCHEDULE>},
    {"get_next_action", get_next_action},
    {"get_daystat", usage_get_daystat},
    {"get_monthstat", usage_get_monthstat},
    {"erase_runtime_stat", usage_erase_runtime_stat},
    {"", nullptr},
};

extern const MethodEntry anti_theft_methods[] = {
    {"get_rules", get_rules<RULE_AWAY>},
    {"add_rule", add_rule<RULE_AWAY>},
    {"edit_rule", edit_rule<RULE_AWAY>},
    {"delete_rule", delete_rule_any},
    {"delete_all_rules", delete_all<RULE_AWAY>},
    {"set_overall_enable", set_overall<RULE_AWAY>},
    {"", nullptr},
};

extern const MethodEntry count_down_methods[] = {
    {"get_opts", get_opts},
    {"get_rules", countdown_get_rules},
    {"add_rule", countdown_add_rule},
    {"edit_rule", countdown_edit_rule},
    {"delete_rule", countdown_delete_rule},
    {"delete_all_rules", delete_all<RULE_COUNTDOWN>},
    {"", nullptr},
};

int rule_next_action(int outlet_id, int* type, uint32_t* schd_sec, int* action) {
    // This function takes an outlet id, not an index. An unknown id reports type -1 like an outlet
    // with nothing pending, and the function returns 0 in every case.
    int outlet = rule_outlet_index(outlet_id);
    NextAction na;
    if (outlet < 0) {
        na.type = -1;
    } else {
        next_action(outlet, &na);
    }
    // Each output pointer may be null. schd_sec and action are left untouched when type is -1.
    if (type) *type = na.type;
    if (na.type == -1) return 0;
    if (schd_sec) *schd_sec = na.time;
    if (action) *action = (int)(int8_t)na.action[0];
    return 0;
}
