// The rule runner on the real wall clock across calendar edges: both
// daylight-saving change days of a zone with saving, and a count-down that
// ends just after midnight.
#include <gtest/gtest.h>

#include "app/osal.h"
#include "rules/time_internal.h"
#include "tests/unit/rule_test_support.h"

namespace {

const int ZONE = 6;   // UTC-8, saving from the 2nd Sunday of March to the 1st Sunday of November

void put_rule(int slot, Rule r) {
    r.in_use = 1;
    snprintf(r.id, sizeof r.id, "ID%02d", slot);
    rule_encode(r, rule_slot(0, slot));
}

class RuleCalendarTest : public ::testing::Test {
protected:
    void SetUp() override {
        RuleTestHooks::install();
        zone_index_store(ZONE);
        time_mark_synced_by_ntp();
    }
    void TearDown() override {
        RuleTestHooks::remove();
        time_reset_for_test();
    }
    // Moves the wall clock to a UTC date-time and runs one tick there.
    void tick_at_utc(int y, int mo, int d, int h, int mi, int s) {
        time_base_set((int64_t)seconds_of(y, mo, d, h, mi, s) * 1000, (int64_t)osal_time_ms());
        RuleClock c;
        rule_clock_now(&c);
        runner_tick_at(c);
    }
    std::vector<int> states() {
        std::vector<int> out;
        for (const CapturedAction& a : RuleTestHooks::actions) out.push_back(a.state);
        return out;
    }
};

TEST_F(RuleCalendarTest, SpringForwardFiresTheMissingHoursRuleOnceWhenTheClockJumps) {
    overall_enable_store(0, RULE_SCHEDULE, 1);
    put_rule(0, schedule_rule(150, -1, 1));   // 02:30, a minute that does not exist on 2021-03-14
    put_rule(1, schedule_rule(190, -1, 0));   // 03:10
    tick_at_utc(2021, 3, 14, 9, 58, 0);       // 01:58 PST: builds the day's list
    EXPECT_TRUE(RuleTestHooks::actions.empty());
    tick_at_utc(2021, 3, 14, 10, 0, 1);       // 03:00:01 PDT
    EXPECT_EQ(states(), std::vector<int>{1});
    tick_at_utc(2021, 3, 14, 10, 5, 0);       // 03:05 PDT
    EXPECT_EQ(states(), std::vector<int>{1});
    tick_at_utc(2021, 3, 14, 10, 10, 1);      // 03:10:01 PDT
    EXPECT_EQ(states(), (std::vector<int>{1, 0}));
}

TEST_F(RuleCalendarTest, FallBackFiresTheRepeatedHoursRuleOnlyTheFirstTime) {
    overall_enable_store(0, RULE_SCHEDULE, 1);
    put_rule(0, schedule_rule(90, -1, 1));    // 01:30, a minute that comes twice on 2021-11-07
    put_rule(1, schedule_rule(120, -1, 0));   // 02:00
    tick_at_utc(2021, 11, 7, 8, 0, 0);        // 01:00 PDT
    tick_at_utc(2021, 11, 7, 8, 30, 1);       // 01:30:01 PDT
    EXPECT_EQ(states(), std::vector<int>{1});
    tick_at_utc(2021, 11, 7, 9, 0, 1);        // 01:00:01 PST: the hour again
    tick_at_utc(2021, 11, 7, 9, 30, 1);       // 01:30:01 PST
    EXPECT_EQ(states(), std::vector<int>{1});
    tick_at_utc(2021, 11, 7, 10, 0, 1);       // 02:00:01 PST
    EXPECT_EQ(states(), (std::vector<int>{1, 0}));
}

TEST_F(RuleCalendarTest, CountDownAcrossMidnightFiresAfterTheNewDaysRebuildAndRetires) {
    // Set at 23:59:00 local for 90 s: it ends at 00:00:30 the next day.
    tick_at_utc(2021, 6, 15, 6, 59, 0);       // 2021-06-14 23:59 PDT
    RuleClock c;
    rule_clock_now(&c);
    Rule cd = countdown_rule(c, 1, 0, 30, 1);
    cd.delay = 90;
    ASSERT_EQ(store_add_countdown(0, &cd, c), 0);
    EXPECT_EQ(running_list(0)->count, 0u);     // not today
    NextAction na;
    next_action(0, &na);
    EXPECT_EQ(na.type, RULE_COUNTDOWN);
    EXPECT_EQ(na.time, 30u);

    tick_at_utc(2021, 6, 15, 7, 0, 2);        // 00:00:02: a new day, rebuilt
    EXPECT_EQ(running_list(0)->count, 1u);
    EXPECT_TRUE(RuleTestHooks::actions.empty());
    tick_at_utc(2021, 6, 15, 7, 0, 31);       // 00:00:31: due
    ASSERT_EQ(RuleTestHooks::actions.size(), 1u);
    EXPECT_EQ(RuleTestHooks::actions[0].type, RULE_COUNTDOWN);
    EXPECT_EQ(RuleTestHooks::actions[0].state, 1);
    Rule after;
    rule_decode(countdown_record(0), &after);
    EXPECT_EQ(after.in_use, 1u);
    EXPECT_EQ(after.enable, 0u);
    EXPECT_EQ(after.delay, 0u);
    next_action(0, &na);
    EXPECT_EQ(na.type, -1);
}

}  // namespace
