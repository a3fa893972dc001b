// Rule runner: today's timetable of switching actions per outlet (the running
// list), built from the rule areas; the tick that fires due actions as
// rule-action events and retires one-time rules and finished count-downs;
// and the next action of an outlet.
#pragma once
#include <stdint.h>

#include "rules/rule_store.h"

static const int RUNNING_MAX = 64;
static const uint32_t RUNNING_FLAG_RANDOM = 1;
static const uint8_t ACTION_SPENT = 0xFF;
static const int RUNNING_SEC_MIN = 8;
static const int RUNNING_SEC_MAX = 86392;

// One entry: time packed as seconds of the day (bits 31-12), rule type
// (11-8) and slot index (7-0); the action bytes (first byte the state, 0xFF
// spent or none); flags (bit 0: random away moment).
struct RunningEntry {
    uint32_t packed;
    uint8_t action[RULE_ACTION_BYTES];
    uint32_t flags;
};

struct RunningList {
    uint32_t count;
    RunningEntry entries[RUNNING_MAX];
};

static inline uint32_t running_pack(uint32_t sec, int type, int index) {
    return (sec << 12) | ((uint32_t)(type & 0xF) << 8) | (uint32_t)(index & 0xFF);
}
static inline uint32_t running_sec(uint32_t packed) { return packed >> 12; }
static inline int running_type(uint32_t packed) { return (int)((packed >> 8) & 0xF); }
static inline int running_index(uint32_t packed) { return (int)(packed & 0xFF); }

// Empties both lists and forgets the day marker.
void runner_reset();
// Read access (tests, tools): the list of an outlet index.
const RunningList* running_list(int outlet);

// Adds one entry to a list (clamping, past-time and collision rules).
// Returns 1 when appended, 0 when dropped.
int add_running_rule(RunningList* list, int sec, int type, int index,
                     const uint8_t action[RULE_ACTION_BYTES], uint32_t flags, int now_sec);

// Rebuilds both lists for the clock.  The caller holds the rule lock.  While
// the time is not valid the lists stay empty and the day marker unset, so
// the first tick with a valid time builds them.
void runner_rebuild_locked(const RuleClock& c);
// Rebuild under the rule lock, with the given clock or the current one.
void runner_rebuild_at(const RuleClock& c);
void rebuild();

// One tick for the clock (algorithm of the periodic "schedule" entry).
void runner_tick_at(const RuleClock& c);
void runner_tick();

// Where fired actions go: the default publishes the rule-action event (6, 0)
// asynchronously; tests may capture them (null restores the default).
typedef void (*RuleActionSink)(int outlet_id, int type, const uint8_t action[RULE_ACTION_BYTES]);
void runner_set_action_sink(RuleActionSink sink);

// Random numbers of the away moments: the default seeds the generator with
// the millisecond clock for each window and draws osal_random(); tests may
// supply their own sequence (null restores the default).
typedef int (*RunnerRandomFn)();
void runner_set_random(RunnerRandomFn fn);

// Next action of an outlet index: type -1 when none.
struct NextAction {
    int type;
    char id[RULE_ID_LEN + 1];
    uint32_t time;   // seconds of the local day
    uint8_t action[RULE_ACTION_BYTES];
};
void next_action(int outlet, NextAction* out);
