// Rule runner: entries of the running list, rebuilds from the rule areas,
// away moments, count-downs, the tick with its retirements, next action.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/unit/rule_test_support.h"

namespace {

// Clocks built by at() and the fixture all fall on this date, so an expected second of the day is
// hours*3600 + minutes*60 + seconds: 07:00 is 25200, and minute 600 is 36000.
const int Y = 2021, M = 6, D = 14;   // a Monday

// Stores r, marked in use, in the given slot of the outlet's rule area. The id is "ID" plus a
// two-digit outlet and a two-digit slot, so outlet 0 slot 2 gets "ID0002", which is the id the
// next-action test expects.
void put_rule(int outlet, int slot, Rule r) {
    r.in_use = 1;
    snprintf(r.id, sizeof r.id, "ID%02d%02d", outlet, slot);
    rule_encode(r, rule_slot(outlet, slot));
}

// Writes the outlet's single count-down record with the fixed id "CD", which next_action is
// expected to report back.
void put_countdown(int outlet, Rule r) {
    r.in_use = 1;
    strcpy(r.id, "CD");
    rule_encode(r, countdown_record(outlet));
}

// Replays random_sequence in order and wraps round through the modulo. A test must fill the
// sequence and reset random_pos before installing this with runner_set_random, and the sequence
// must not be empty when this is called.
std::vector<int> random_sequence;
size_t random_pos = 0;
int scripted_random() { return random_sequence[random_pos++ % random_sequence.size()]; }

// A flattened view of one running entry: the second, type and index unpacked from the packed word,
// the first action byte (or -1 once it is spent), and whether the random flag is set.
struct Entry {
    int sec, type, index, act;
    bool random;
};
// Copies the outlet's list in stored order, which the tests show is not time order: random away
// moments sit ahead of the window edges that were added after them.
std::vector<Entry> entries(int outlet) {
    std::vector<Entry> out;
    const RunningList* l = running_list(outlet);
    for (uint32_t i = 0; i < l->count; i++) {
        const RunningEntry& e = l->entries[i];
        out.push_back(Entry{(int)running_sec(e.packed), running_type(e.packed), running_index(e.packed),
                            e.action[0] == ACTION_SPENT ? -1 : e.action[0],
                            (e.flags & RUNNING_FLAG_RANDOM) != 0});
    }
    return out;
}

class RuleRunnerTest : public ::testing::Test {
protected:
    // Clearing the random hook in both SetUp and TearDown keeps a scripted generator installed by
    // one test from reaching the next.
    void SetUp() override {
        RuleTestHooks::install();
        runner_set_random(nullptr);
    }
    void TearDown() override {
        runner_set_random(nullptr);
        RuleTestHooks::remove();
    }
    // Replaces clock_ with a fresh clock at that time of the fixed date. Tests that change only
    // clock_.second and clock_.minute keep the rest of it.
    void at(int h, int mi, int s) { clock_ = make_clock(Y, M, D, h, mi, s); }
    RuleClock clock_ = make_clock(Y, M, D, 6, 0, 0);
};

// The arguments are the list, second, type, index, action, flags and current second. The result is
// 1 when an entry is stored and 0 when it is dropped. Seconds are clamped into 8..86392, so 0
// becomes 8 and 86400 becomes 86392. The list must start zeroed.
TEST(RunningList, ClampingPastTimesCollisionsAndTheLimit) {
    RunningList list;
    memset(&list, 0, sizeof list);
    uint8_t on[RULE_ACTION_BYTES] = {1};
    uint8_t off[RULE_ACTION_BYTES] = {0};
    // The log lines are part of what is checked, including those printed for dropped entries.
    testing::internal::CaptureStdout();
    EXPECT_EQ(add_running_rule(&list, 0, RULE_SCHEDULE, 3, on, 0, 0), 1);
    EXPECT_EQ(running_sec(list.entries[0].packed), 8u);
    EXPECT_EQ(running_index(list.entries[0].packed), 3);
    EXPECT_EQ(add_running_rule(&list, 86400, RULE_SCHEDULE, 4, on, 0, 0), 1);
    EXPECT_EQ(running_sec(list.entries[1].packed), 86392u);
    // Earlier than now: dropped.  At exactly now: kept.
    EXPECT_EQ(add_running_rule(&list, 599, RULE_SCHEDULE, 5, off, 0, 600), 0);
    EXPECT_EQ(add_running_rule(&list, 600, RULE_SCHEDULE, 5, on, 0, 600), 1);

    // A fixed action on a random one invalidates the random one; a random
    // one on a taken second is dropped.
    EXPECT_EQ(add_running_rule(&list, 700, RULE_AWAY, 1, off, RUNNING_FLAG_RANDOM, 0), 1);
    // The fixed action at 700 stores a new entry and marks the random one at index 3 as spent
    // rather than removing it. Both therefore stay, and the count reaches 5.
    EXPECT_EQ(add_running_rule(&list, 700, RULE_SCHEDULE, 2, on, 0, 0), 1);
    EXPECT_EQ(list.entries[3].action[0], ACTION_SPENT);
    EXPECT_EQ(list.entries[4].action[0], 1);
    EXPECT_EQ(add_running_rule(&list, 700, RULE_AWAY, 1, on, RUNNING_FLAG_RANDOM, 0), 0);
    EXPECT_EQ(list.count, 5u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "add_running_rule sec 8 act 1 flag 0x0 type 1 index 3\n"
              "add_running_rule sec 86392 act 1 flag 0x0 type 1 index 4\n"
              "add_running_rule ignore cur 600 sec 599 act 0 flag 0x0 type 1 index 5\n"
              "add_running_rule sec 600 act 1 flag 0x0 type 1 index 5\n"
              "add_running_rule sec 700 act 0 flag 0x1 type 3 index 1\n"
              "collision invalid exist random action\n"
              "add_running_rule sec 700 act 1 flag 0x0 type 1 index 2\n"
              "collision ignore adding random action\n");

    // Fills the rest of the list with distinct seconds from 1000 upward. Once RUNNING_MAX entries
    // are stored, a further add returns 0 and leaves the count unchanged.
    for (int i = 0; list.count < (uint32_t)RUNNING_MAX; i++) {
        ASSERT_EQ(add_running_rule(&list, 1000 + i, RULE_SCHEDULE, 0, on, 0, 0), 1);
    }
    EXPECT_EQ(add_running_rule(&list, 5000, RULE_SCHEDULE, 0, on, 0, 0), 0);
    EXPECT_EQ(list.count, (uint32_t)RUNNING_MAX);
}

// Minute 420 is 25200 s. Rebuilt at 07:00:30, the entry is already past and is dropped. Rebuilt at
// 06:59:59, it is kept, yet the tick at exactly 07:00:00 does nothing and 07:00:01 fires it. An
// entry therefore fires on the first tick strictly after its second, and only once.
TEST_F(RuleRunnerTest, ScheduleFiresOnTheTickAfterItsSecondButNotWhenAddedLate) {
    overall_enable_store(0, RULE_SCHEDULE, 1);
    put_rule(0, 0, schedule_rule(420, -1, 1));
    at(7, 0, 30);
    runner_rebuild_at(clock_);
    EXPECT_TRUE(entries(0).empty());
    at(7, 0, 32);
    runner_tick_at(clock_);
    EXPECT_TRUE(RuleTestHooks::actions.empty());

    at(6, 59, 59);
    runner_rebuild_at(clock_);
    ASSERT_EQ(entries(0).size(), 1u);
    at(7, 0, 0);
    runner_tick_at(clock_);
    EXPECT_TRUE(RuleTestHooks::actions.empty());
    at(7, 0, 1);
    runner_tick_at(clock_);
    ASSERT_EQ(RuleTestHooks::actions.size(), 1u);
    EXPECT_EQ(RuleTestHooks::actions[0].outlet_id, 256);
    EXPECT_EQ(RuleTestHooks::actions[0].type, RULE_SCHEDULE);
    EXPECT_EQ(RuleTestHooks::actions[0].state, 1);
    at(7, 0, 3);
    runner_tick_at(clock_);
    EXPECT_EQ(RuleTestHooks::actions.size(), 1u);
}

// The expectations show this clock's sunrise at minute 360 and sunset at 1080: sunrise -15 is
// 05:45 (20700 s) and sunset +20 is 18:20 (66000 s). Only the sun rule's two edges and the
// no-action start enter Monday's list. The Tuesday rule, the one-time rule dated the 13th and the
// disabled rule stay out.
TEST_F(RuleRunnerTest, ListsFollowSwitchesWeekdaysDatesAndSunMinutes) {
    at(5, 0, 0);
    Rule sun = schedule_rule(-1, -1);
    sun.stime_opt = TIME_OPT_SUNRISE;
    sun.smin = -15;
    sun.sact[0] = 1;
    sun.etime_opt = TIME_OPT_SUNSET;
    sun.emin = 20;
    sun.eact[0] = 0;
    put_rule(1, 0, sun);
    Rule tuesday = schedule_rule(600, -1, 1, 0, false);
    tuesday.wday[2] = 1;
    put_rule(1, 1, tuesday);
    Rule gone = schedule_rule(700, -1);
    gone.repeat = 0;
    gone.year = 2021;
    gone.month = 6;
    gone.day = 13;
    put_rule(1, 2, gone);
    Rule no_action = schedule_rule(800, -1, -1);
    put_rule(1, 3, no_action);
    Rule disabled = schedule_rule(900, -1);
    disabled.enable = 0;
    put_rule(1, 4, disabled);

    runner_rebuild_at(clock_);
    EXPECT_TRUE(entries(1).empty());   // the schedule switch is off
    overall_enable_store(1, RULE_SCHEDULE, 1);
    runner_rebuild_at(clock_);
    std::vector<Entry> e = entries(1);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].sec, (360 - 15) * 60);
    EXPECT_EQ(e[0].act, 1);
    EXPECT_EQ(e[1].sec, (1080 + 20) * 60);
    EXPECT_EQ(e[1].act, 0);
    EXPECT_EQ(e[2].sec, 800 * 60);
    EXPECT_EQ(e[2].act, -1);           // action none never fires
    EXPECT_EQ(e[2].index, 3);
    EXPECT_TRUE(entries(0).empty());
}

// Minutes 600..630 give 36000..37800 s. Thirty minutes is 1800 s, cut into 5-second steps, so
// draws 7, 42 and 359 become 35, 210 and 1795 s after the start, with actions alternating off, on,
// off. The random moments are added ahead of the fixed start (on) and end (off).
TEST_F(RuleRunnerTest, AwayWindowOfThirtyMinutesDrawsFiveSecondStepsBetweenStartAndEnd) {
    overall_enable_store(0, RULE_AWAY, 1);
    put_rule(0, 7, away_rule(600, 630, 3));
    random_sequence = {7, 359, 42};
    random_pos = 0;
    runner_set_random(scripted_random);
    at(9, 0, 0);
    runner_rebuild_at(clock_);
    std::vector<Entry> e = entries(0);
    ASSERT_EQ(e.size(), 5u);
    // Sorted draws 7, 42, 359 on 5-second steps: off, on, off.
    EXPECT_EQ(e[0].sec, 36000 + 35);
    EXPECT_EQ(e[0].act, 0);
    EXPECT_EQ(e[1].sec, 36000 + 210);
    EXPECT_EQ(e[1].act, 1);
    EXPECT_EQ(e[2].sec, 36000 + 1795);
    EXPECT_EQ(e[2].act, 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(e[i].random);
        EXPECT_EQ(e[i].type, RULE_AWAY);
        EXPECT_EQ(e[i].index, 7);
    }
    EXPECT_EQ(e[3].sec, 36000);
    EXPECT_EQ(e[3].act, 1);
    EXPECT_FALSE(e[3].random);
    EXPECT_EQ(e[4].sec, 37800);
    EXPECT_EQ(e[4].act, 0);

    // Firing in time order: on at the start, then the three moments, off at
    // the end.
    std::vector<int> secs = {36001, 36036, 36211, 37796, 37801};
    // Only second and minute are moved. Each tick lands one second past an entry, firing the start
    // on, then the three moments, then the end off.
    for (int s : secs) {
        clock_.second = s;
        clock_.minute = s / 60;
        runner_tick_at(clock_);
    }
    std::vector<int> states;
    for (const CapturedAction& a : RuleTestHooks::actions) {
        EXPECT_EQ(a.type, RULE_AWAY);
        states.push_back(a.state);
    }
    EXPECT_EQ(states, (std::vector<int>{1, 0, 1, 0, 0}));
}

// An hour window (3600 s) uses minute steps, so draws 0 and 5 give 36000 and 36300. The fixed
// start, added afterwards, lands on the first moment's second and marks it spent. That leaves two
// random entries, the start and the end.
TEST_F(RuleRunnerTest, AwayMomentsOfAnHourUseMinuteStepsAndYieldToFixedActions) {
    overall_enable_store(0, RULE_AWAY, 1);
    put_rule(0, 0, away_rule(600, 720, 2));
    random_sequence = {0, 5};   // the first moment falls on the window start
    random_pos = 0;
    runner_set_random(scripted_random);
    at(9, 0, 0);
    runner_rebuild_at(clock_);
    std::vector<Entry> e = entries(0);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].sec, 36000);
    EXPECT_EQ(e[0].act, -1);   // invalidated by the window start
    EXPECT_EQ(e[1].sec, 36000 + 300);
    EXPECT_EQ(e[2].sec, 36000);
    EXPECT_EQ(e[2].act, 1);

    // A window of no length is skipped, and says so.
    put_rule(0, 0, away_rule(600, 600, 2));
    testing::internal::CaptureStdout();
    runner_rebuild_at(clock_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "len too small\n");
    EXPECT_TRUE(entries(0).empty());
}

// With start option none the window opens at second 0, clamped to 8. A ten-hour window uses minute
// steps, so draws 100 and 200 give 6000 and 12000 s.
TEST_F(RuleRunnerTest, AwayEdgeOfOptionNoneStandsAtMinuteZero) {
    overall_enable_store(0, RULE_AWAY, 1);
    random_sequence = {100, 200};
    random_pos = 0;
    runner_set_random(scripted_random);
    // Start -1: the window opens at the start of the day (clamped to 8 s).
    Rule open_start = away_rule(0, 600, 2);
    open_start.stime_opt = TIME_OPT_NONE;
    put_rule(0, 0, open_start);
    at(0, 0, 1);
    runner_rebuild_at(clock_);
    std::vector<Entry> e = entries(0);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].sec, 100 * 60);
    EXPECT_EQ(e[1].sec, 200 * 60);
    EXPECT_EQ(e[2].sec, 8);
    EXPECT_EQ(e[2].act, 1);
    EXPECT_EQ(e[3].sec, 600 * 60);
    EXPECT_EQ(e[3].act, 0);

    // End -1: no window at all, logged like any other empty window.
    Rule open_end = away_rule(600, 0, 2);
    open_end.etime_opt = TIME_OPT_NONE;
    put_rule(0, 0, open_end);
    testing::internal::CaptureStdout();
    runner_rebuild_at(clock_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "len too small\n");
    EXPECT_TRUE(entries(0).empty());
}

// Away rules in the low slots, schedules in the high ones: the list keeps
// every schedule entry and fills up with away entries after them.
TEST_F(RuleRunnerTest, FullListKeepsEverySchedulesEntryAheadOfAwayEntries) {
    // Eight away rules with frequency 10 and hour windows, plus twelve schedules with a start and
    // an end, need more entries than the list holds. The schedules fill the first 24 entries, two
    // per rule in slot order (slot 8 at minutes 860 and 865), and away entries take what is left.
    overall_enable_store(0, RULE_SCHEDULE, 1);
    overall_enable_store(0, RULE_AWAY, 1);
    random_sequence = {3, 9, 14, 20, 27, 33, 38, 41, 50, 55};
    random_pos = 0;
    runner_set_random(scripted_random);
    for (int slot = 0; slot < 8; slot++) put_rule(0, slot, away_rule(60 + slot * 70, 120 + slot * 70, 10));
    for (int slot = 8; slot < 20; slot++) put_rule(0, slot, schedule_rule(700 + slot * 20, 705 + slot * 20));
    at(0, 0, 1);
    runner_rebuild_at(clock_);
    std::vector<Entry> e = entries(0);
    ASSERT_EQ(e.size(), (size_t)RUNNING_MAX);
    for (int i = 0; i < 24; i++) {
        EXPECT_EQ(e[i].type, RULE_SCHEDULE) << i;
        EXPECT_EQ(e[i].index, 8 + i / 2) << i;
    }
    for (size_t i = 24; i < e.size(); i++) EXPECT_EQ(e[i].type, RULE_AWAY) << i;

    // A schedule and an away window starting in the same second: when both
    // fire in one tick the away entry, later in the list, supplies the state.
    RuleTestHooks::install();
    overall_enable_store(0, RULE_SCHEDULE, 1);
    overall_enable_store(0, RULE_AWAY, 1);
    put_rule(0, 0, away_rule(600, 660, 1));
    put_rule(0, 1, schedule_rule(600, -1, 0));
    at(9, 0, 0);
    runner_rebuild_at(clock_);
    at(10, 0, 1);
    runner_tick_at(clock_);
    ASSERT_EQ(RuleTestHooks::actions.size(), 1u);
    EXPECT_EQ(RuleTestHooks::actions[0].type, RULE_AWAY);
    EXPECT_EQ(RuleTestHooks::actions[0].state, 1);
}

// The count-down ends today at minute 610, second 30, which is 36630 s. While it runs, the rebuild
// lists only the count-down and leaves out the schedule at 700 and the away window at 800.
TEST_F(RuleRunnerTest, RunningCountDownHidesOtherRulesUntilItStops) {
    overall_enable_store(0, RULE_SCHEDULE, 1);
    overall_enable_store(0, RULE_AWAY, 1);
    put_rule(0, 0, schedule_rule(700, -1));
    put_rule(0, 1, away_rule(800, 830, 1));
    at(10, 0, 0);
    put_countdown(0, countdown_rule(clock_, 0, 610, 30, 0));
    runner_rebuild_at(clock_);
    std::vector<Entry> e = entries(0);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].type, RULE_COUNTDOWN);
    EXPECT_EQ(e[0].sec, 610 * 60 + 30);

    NextAction na;
    next_action(0, &na);
    EXPECT_EQ(na.type, RULE_COUNTDOWN);
    EXPECT_STREQ(na.id, "CD");
    EXPECT_EQ(na.time, (uint32_t)(610 * 60 + 30));
    EXPECT_EQ(na.action[0], 0);

    // It fires, and the tick retires it (enable 0, delay 0), saves, and the
    // rebuild brings the schedules back.
    at(10, 10, 31);
    runner_tick_at(clock_);
    ASSERT_EQ(RuleTestHooks::actions.size(), 1u);
    EXPECT_EQ(RuleTestHooks::actions[0].type, RULE_COUNTDOWN);
    EXPECT_EQ(RuleTestHooks::actions[0].state, 0);
    Rule cd;
    rule_decode(countdown_record(0), &cd);
    EXPECT_EQ(cd.enable, 0u);
    EXPECT_EQ(cd.delay, 0u);
    EXPECT_EQ(cd.in_use, 1u);
    EXPECT_EQ(RuleTestHooks::saves, 1);
    e = entries(0);
    // After the retirement the list again holds the schedule's 42000 s entry, first.
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ(e[0].sec, 700 * 60);
}

// Set at 23:00 to end tomorrow at minute 30, second 5. next_action reports 1805, the second within
// the end day, while today's list stays empty. Outlet 0 has nothing pending, which reads as type
// -1.
TEST_F(RuleRunnerTest, CountDownEndingTomorrowIsTheNextActionButNotInTheList) {
    at(23, 0, 0);
    put_countdown(1, countdown_rule(clock_, 1, 30, 5, 1));
    runner_rebuild_at(clock_);
    EXPECT_TRUE(entries(1).empty());
    NextAction na;
    next_action(1, &na);
    EXPECT_EQ(na.type, RULE_COUNTDOWN);
    EXPECT_EQ(na.time, 1805u);
    next_action(0, &na);
    EXPECT_EQ(na.type, -1);
}

// At 08:00 the next second is 48000, shared by the schedule's off and the away start's on. The tie
// goes to the later list entry, the away start, which was added after the schedules.
TEST_F(RuleRunnerTest, NextActionTakesTheEarliestLaterEntryOnTiesAndSkipsSpentOnes) {
    overall_enable_store(0, RULE_SCHEDULE, 1);
    overall_enable_store(0, RULE_AWAY, 1);
    put_rule(0, 0, schedule_rule(900, -1, 1));
    put_rule(0, 1, schedule_rule(800, -1, 0));
    put_rule(0, 2, away_rule(800, 850, 1));   // window start at the same second
    random_sequence = {20};
    random_pos = 0;
    runner_set_random(scripted_random);
    at(8, 0, 0);
    runner_rebuild_at(clock_);
    NextAction na;
    next_action(0, &na);
    EXPECT_EQ(na.type, RULE_AWAY);
    EXPECT_STREQ(na.id, "ID0002");
    EXPECT_EQ(na.time, 48000u);
    EXPECT_EQ(na.action[0], 1);

    // Both 13:20 entries fire in one tick; the last in list order (the away
    // start, on) supplies the action.
    at(13, 20, 1);
    runner_tick_at(clock_);
    ASSERT_EQ(RuleTestHooks::actions.size(), 1u);
    EXPECT_EQ(RuleTestHooks::actions[0].state, 1);
    EXPECT_EQ(RuleTestHooks::actions[0].type, RULE_AWAY);
    next_action(0, &na);
    EXPECT_EQ(na.type, RULE_AWAY);   // the window end at 14:10 (random moments never count)
    EXPECT_EQ(na.time, 850u * 60);
}

// No switch is turned on here, yet each tick still retires rules. At 10:30 the rule dated
// yesterday and the away window that ended at 08:50 are disabled with one save, while today's
// 10:00-11:00 rule and tomorrow's stay enabled. Today's rule retires only at 11:00:01, after its
// end minute has fired, with a second save.
TEST_F(RuleRunnerTest, OneTimeRulesRetireOnceTheirLastMinuteHasPassed) {
    Rule today = schedule_rule(600, 660);
    today.repeat = 0;
    today.year = Y;
    today.month = M;
    today.day = D;
    put_rule(0, 0, today);
    Rule past = today;
    past.day = D - 1;
    put_rule(0, 1, past);
    Rule future = today;
    future.day = D + 1;
    put_rule(0, 2, future);
    Rule away_today = away_rule(500, 530, 1);
    away_today.repeat = 0;
    away_today.year = Y;
    away_today.month = M;
    away_today.day = D;
    put_rule(1, 0, away_today);

    at(10, 30, 0);   // between start and end of today's schedule
    runner_tick_at(clock_);
    Rule r;
    rule_decode(rule_slot(0, 0), &r);
    EXPECT_EQ(r.enable, 1u);
    rule_decode(rule_slot(0, 1), &r);
    EXPECT_EQ(r.enable, 0u);
    rule_decode(rule_slot(0, 2), &r);
    EXPECT_EQ(r.enable, 1u);
    rule_decode(rule_slot(1, 0), &r);
    EXPECT_EQ(r.enable, 0u);
    EXPECT_EQ(RuleTestHooks::saves, 1);

    at(11, 0, 0);   // the end minute itself has not fired yet
    runner_tick_at(clock_);
    rule_decode(rule_slot(0, 0), &r);
    EXPECT_EQ(r.enable, 1u);
    EXPECT_EQ(RuleTestHooks::saves, 1);
    at(11, 0, 1);
    runner_tick_at(clock_);
    rule_decode(rule_slot(0, 0), &r);
    EXPECT_EQ(r.enable, 0u);
    EXPECT_EQ(RuleTestHooks::saves, 2);
}

// With valid set to 0, both the rebuild and the tick leave the list empty. The tick at 10:00:01
// fires the 36000 s entry and marks it spent, and the tick at 00:00:02 the next day rebuilds with
// a fresh, unspent entry.
TEST_F(RuleRunnerTest, InvalidTimeKeepsListsEmptyAndANewDayRebuilds) {
    overall_enable_store(0, RULE_SCHEDULE, 1);
    put_rule(0, 0, schedule_rule(600, -1));
    at(8, 0, 0);
    clock_.valid = 0;
    runner_rebuild_at(clock_);
    EXPECT_TRUE(entries(0).empty());
    runner_tick_at(clock_);
    EXPECT_TRUE(entries(0).empty());

    // The first valid tick builds the list (no day marker yet).
    clock_.valid = 1;
    runner_tick_at(clock_);
    ASSERT_EQ(entries(0).size(), 1u);
    at(10, 0, 1);
    runner_tick_at(clock_);
    EXPECT_EQ(RuleTestHooks::actions.size(), 1u);
    EXPECT_EQ(entries(0)[0].act, -1);

    // Just after midnight the tick rebuilds for the new day.
    clock_ = make_clock(Y, M, D + 1, 0, 0, 2);
    runner_tick_at(clock_);
    ASSERT_EQ(entries(0).size(), 1u);
    EXPECT_EQ(entries(0)[0].act, 1);
}

}  // namespace
