// Rule store: the per-outlet rule areas (schedules, away rules and the
// count-down), their byte layout in the "schedule" binary data set, field
// validation of the three request modules, the action-minute tables and the
// conflict checks.
//
// A rule area is 5420 bytes, big-endian, kept in memory exactly as it is
// stored; the data set is the area of outlet 0 followed by that of outlet 1.
// Code reads and writes records through the Rule codec below, never through
// a cast of the bytes.
//
// Locks: the rule lock guards the areas, the running lock the running lists
// (rules/rule_runner.h).  Order: rule lock, configuration lock, running lock.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct JsonValue;
struct OsalMutex;

// ---- sizes and offsets ------------------------------------------------------
static const int RULE_OUTLETS = 2;
static const int RULE_SLOTS = 32;
static const int RULE_RECORD_SIZE = 164;
static const int RULE_AREA_SIZE = 5420;
static const int RULE_BLOCK_SIZE = RULE_OUTLETS * RULE_AREA_SIZE;   // 10840
static const int RULE_ID_LEN = 32;
static const int RULE_NAME_MAX = 32;
static const int RULE_ACTION_BYTES = 16;
static const int RULE_DAYS = 7;

// Area layout
enum {
    AREA_OFF_SCHEDULE_ENABLE = 0,
    AREA_OFF_AWAY_ENABLE = 4,
    AREA_OFF_SLOTS = 8,
    AREA_OFF_COUNTDOWN = 5256,
};

// Rule types (also the source codes of the rule-action event)
enum { RULE_SCHEDULE = 1, RULE_COUNTDOWN = 2, RULE_AWAY = 3 };

// Time options of a rule's start and end
enum { TIME_OPT_NONE = -1, TIME_OPT_MINUTE = 0, TIME_OPT_SUNRISE = 1, TIME_OPT_SUNSET = 2 };

static const int RULE_MINUTE_MAX = 1440;
static const int RULE_OFFSET_MAX = 119;
static const int RULE_FREQ_MAX = 10;
static const int RULE_DELAY_MAX = 86400;

// Keys that stand for a sun-relative minute on days after today: offset - 2000
// (sunrise) or offset - 5000 (sunset).
static const int SUNRISE_KEY_BASE = 2000;
static const int SUNSET_KEY_BASE = 5000;

// Decoded rule record.  `smin`/`emin` hold the minute of day for option 0 and
// the offset for options 1 and 2.  Fields of the other kinds stay zero.
struct Rule {
    uint8_t type;
    uint32_t in_use;
    uint32_t enable;
    char id[RULE_ID_LEN + 1];
    char name[RULE_NAME_MAX + 1];
    // schedule and away
    uint8_t wday[7];
    int8_t stime_opt;
    int16_t smin;
    int8_t etime_opt;
    int16_t emin;
    uint8_t sact[RULE_ACTION_BYTES];   // schedule
    uint8_t eact[RULE_ACTION_BYTES];   // schedule
    uint8_t frequency;                 // away
    uint32_t repeat;
    int16_t year;
    uint8_t month;
    uint8_t day;
    // count-down
    int16_t end_year;
    uint8_t end_month;
    uint8_t end_day;
    int16_t end_minute;
    uint8_t end_second;
    uint32_t delay;
    uint8_t act[RULE_ACTION_BYTES];
    // action-minute table: start and end minute per day, -1 where none
    int16_t table[RULE_DAYS][2];
};

// Zeroed rule with an empty action-minute table.
void rule_clear(Rule* r);
void rule_clear_table(Rule* r);
void rule_decode(const uint8_t* rec, Rule* out);
// Writes every field of the rule's type; bytes of no meaning become zero.
void rule_encode(const Rule& r, uint8_t* rec);
// Raw access to the common fields of a stored record.
uint32_t rule_rec_in_use(const uint8_t* rec);
void rule_rec_set_in_use(uint8_t* rec, uint32_t v);
void rule_rec_set_enable(uint8_t* rec, uint32_t v);
void rule_rec_write_table(uint8_t* rec, const int16_t table[7][2]);

// ---- the rule block ---------------------------------------------------------
// The whole 10840-byte block (the "schedule" data set).
uint8_t* rule_block();
// Area of outlet index 0 or 1 (nullptr otherwise).
uint8_t* rule_area(int outlet);
uint8_t* rule_slot(int outlet, int slot);
uint8_t* countdown_record(int outlet);
// Overall switch of a rule type (1 schedule, 3 away; 0 for other types):
// whether it is on, and the value stored as the app gave it (any non-zero
// value is on).
int overall_enable(int outlet, int type);
int overall_enable_value(int outlet, int type);
void overall_enable_store(int outlet, int type, int value);

// Outlet index of an outlet id (256 -> 0, 257 -> 1), or -1.
int rule_outlet_index(int outlet_id);
static inline int rule_outlet_id(int outlet) { return 0x100 + outlet; }

// Start-up step: zero the block and the running state.
void rule_storage_setup();
// Start-up sanitising of a loaded block (see rule_area.cpp).
void rule_store_sanitize();

// Slot of the in-use rule whose id matches the first 32 characters, or -1.
int rule_find_slot(int outlet, const char* id);
int rule_first_free_slot(int outlet);
// A fresh id (32 upper-case hexadecimal characters) not used in any area.
void rule_make_id(char out[RULE_ID_LEN + 1]);

// ---- the clock as the rules see it ------------------------------------------
struct RuleDate {
    int year;
    int month;
    int day;
    int wday;
};

struct RuleClock {
    RuleDate days[RULE_DAYS];   // today and the six days after it
    int minute;                 // minute of the local day now
    int second;                 // second of the local day now
    int sun[3];                 // [1] sunrise, [2] sunset minute of today
    int valid;                  // time is valid
};

// Snapshot of the local clock (time keeping).
void rule_clock_now(RuleClock* c);
// Date comparison: negative, 0 or positive as a is before, equal to, after b.
int rule_date_cmp(int ay, int am, int ad, int by, int bm, int bd);

// ---- fields of the request modules (rule_fields.cpp) ------------------------
// Parse the rule fields of an add/edit request into r (type, fields; no id,
// not in use).  0 or -3.
int parse_schedule_fields(const JsonValue* params, Rule* r);
int parse_away_fields(const JsonValue* params, Rule* r);
int parse_countdown_fields(const JsonValue* params, Rule* r);
// "enable", "repeat" or a "wday" entry: an integer, or a boolean read as 1
// or 0.  0 or -3.
int rule_flag_value(const JsonValue* v, int* out);
// "id" parameter of edit/delete: a string of at most 32 characters.  0 or -3.
int parse_rule_id(const JsonValue* params, char out[RULE_ID_LEN + 1]);

// Minute of a start or end of today: fixed minute, or sun minute + offset;
// -1 when the option is none.
int rule_today_minute(int opt, int value, const RuleClock& c);
// Action-minute table of a rule (schedule, away or count-down) for the seven
// days of the clock.
void compute_action_table(const Rule& r, const RuleClock& c, int16_t table[RULE_DAYS][2]);
// True when any start or end minute of a equals a start or end minute of b on
// the same day (-1 entries never match).
bool tables_clash(const int16_t a[RULE_DAYS][2], const int16_t b[RULE_DAYS][2]);

// ---- store operations (rule_ops.cpp) ----------------------------------------
// All take the rule lock and, to save, the configuration lock; on success
// they save the block and rebuild the running lists for the given clock.
// conflict ids are 33-byte buffers filled on -12.

// Adds a schedule or away rule; the new id is written into r->id.
// 0, -10 table full, -12 conflict.
int store_add_rule(int outlet, Rule* r, const RuleClock& c, char* conflict_id);
// Replaces the in-use rule with that id (keeps the id).  0, -14, -12.
int store_edit_rule(int outlet, const char* id, Rule* r, const RuleClock& c, char* conflict_id);
// Frees the in-use schedule/away rule with that id.  0 or -14.
int store_delete_rule(int outlet, const char* id, const RuleClock& c);
// Frees every rule of the type (1, 3, or 2 for the count-down) on each listed
// outlet; saves once after the last.
int store_delete_all(const int* outlets, int n, int type, const RuleClock& c);
// Sets the overall switch of a type (1 or 3) on each listed outlet.  Every
// outlet is checked before any is changed.  0 or -12 (id1, id2 filled).
int store_set_overall(const int* outlets, int n, int type, int value, const RuleClock& c,
                      char* conflict_id1, char* conflict_id2);

// Count-down: r holds the fields and the end date/time.  add: 0 or -10 (one
// exists); edit: id must be the count-down's (else -14); delete likewise.
int store_add_countdown(int outlet, Rule* r, const RuleClock& c);
int store_edit_countdown(int outlet, const char* id, Rule* r, const RuleClock& c);
int store_delete_countdown(int outlet, const char* id, const RuleClock& c);

// Stops a running count-down of the outlet (enable = 0), saves and rebuilds.
// Returns 1 when one was stopped, 0 when none was running.
int store_stop_countdown(int outlet, const RuleClock& c);
// Zeroes the outlet's whole area (outlet reset, no save) and rebuilds.
void store_reset_outlet(int outlet, const RuleClock& c);

// ---- locks and persistence --------------------------------------------------
int rule_locks_create();   // logs failures; 0 or -1
OsalMutex* rule_lock();
OsalMutex* running_lock();

// Saves the configuration image (dset_save(0)); tests may replace it with a
// function of their own (null restores the default).
typedef int (*RuleSaveFn)(int reset_mark);
void rule_set_save_fn(RuleSaveFn fn);
// Saves with the configuration lock held by the caller.
int rule_save_locked();
