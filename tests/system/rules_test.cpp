// Schedules, away rules and count-downs on the real plugd: rules fire at
// their second (and not when added after it), sun-relative minutes, away
// windows, count-downs that switch and stop, parameter ranges, conflicts,
// the full table, and rules surviving a restart.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/system/rule_helpers.h"

namespace {

// These names are keys of the simulated plug's output values, read by output_value; outlet 0
// drives out2 and outlet 1 drives out1, so several tests also check that the other outlet's relay
// stayed at 0, which catches a crossed mapping.
const char* const OUT0 = "switch_ctrl_out2";   // relay of outlet 0 (slot 0)
const char* const OUT1 = "switch_ctrl_out1";   // relay of outlet 1 (slot 1)

// Each test gets its own SimPlug, built with the fixture, so rules, clock and location start empty
// every time. SetUp stops the test at once if the plug never became ready and prints its console.
// child(i) gives the id that addresses one outlet in a request's children list; the tests treat a
// request with no children as acting on outlet 0.
class RulesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(plug.ready()) << plug.output(); }
    std::string child(int i) const { return child_id(plug, i); }
    SimPlug plug;
};

// The clock is never set here, so every rule method must refuse with -11, and get_opts must still
// answer.
TEST_F(RulesTest, EveryMethodButGetOptsWaitsForAValidTime) {
    struct M {
        const char* module;
        const char* method;
    };
    const M methods[] = {
        {"schedule", "get_rules"},         {"schedule", "add_rule"},        {"schedule", "edit_rule"},
        {"schedule", "delete_rule"},       {"schedule", "delete_all_rules"}, {"schedule", "set_overall_enable"},
        {"schedule", "get_next_action"},   {"anti_theft", "get_rules"},     {"anti_theft", "add_rule"},
        {"anti_theft", "delete_all_rules"}, {"anti_theft", "set_overall_enable"},
        {"count_down", "get_rules"},       {"count_down", "add_rule"},      {"count_down", "delete_rule"},
    };
    // The same valid schedule parameters go to every method, so the -11 can only come from the
    // missing time and not from bad or absent parameters; the streamed names show which method
    // answered otherwise.
    for (const M& m : methods) {
        EXPECT_EQ(call(plug, m.module, m.method, schedule_params(420, 1)).err, -11) << m.module << "." << m.method;
    }
    // get_opts answers 0 without a valid time in both modules, and its first option describes the
    // act_type values.
    for (const char* module : {"schedule", "count_down"}) {
        Call c = call(plug, module, "get_opts");
        EXPECT_EQ(c.err, 0);
        const JsonValue* opts = c.member("opts");
        ASSERT_TRUE(json_is_array(opts)) << c.text;
        const JsonValue* o = json_array_get(opts, 0);
        EXPECT_STREQ(json_string_value(json_object_get(o, "name")), "act_type");
        EXPECT_STREQ(json_string_value(json_object_get(o, "type")), "list");
        // json_print returns allocated text that must be released with free, as printed() does;
        // EXPECT_STREQ compares the whole array text, so order and spacing matter.
        char* values = json_print(json_object_get(o, "opts"));
        EXPECT_STREQ(values, "[-1,0,1]");
        free(values);
    }
}

// Checks that a fixed-minute rule switches within a few seconds of its moment, and that a rule
// added after its moment is logged as ignored for today.
TEST_F(RulesTest, ScheduleFiresAtItsSecondButNotWhenAddedAfterIt) {
    // 06:59:55 is second 25195 of the day, five seconds before minute 420 (420 × 60 = 25200).
    ASSERT_EQ(set_time(plug, 2021, 6, 14, 6, 59, 55), 0);
    ASSERT_EQ(call(plug, "schedule", "set_overall_enable", "{\"enable\":1}").err, 0);
    // schedule_params(420, 1) starts at 07:00 with action 1 (on) and has no end; the rule goes to
    // outlet 0 because no children are given.
    Call add = call(plug, "schedule", "add_rule", schedule_params(420, 1));
    ASSERT_EQ(add.err, 0) << add.text;
    std::string id = add.string("id");
    EXPECT_EQ(id.size(), 32u);

    // Type 1 is a schedule; schd_time is in seconds of the day, so minute 420 gives 25200.
    Call next = call(plug, "schedule", "get_next_action");
    EXPECT_EQ(next.integer("type"), 1);
    EXPECT_EQ(next.string("id"), id);
    EXPECT_EQ(next.integer("schd_time"), 25200);
    EXPECT_EQ(next.integer("action"), 1);
    // The system information shows the same next action for that child
    // only.
    Call info = call(plug, "system", "get_sysinfo");
    // The system information names the same moment schd_sec rather than schd_time; the outlet
    // without a rule must show only type -1.
    const JsonValue* children = info.member("children");
    ASSERT_EQ(json_array_size(children), 2) << info.text;
    for (int i = 0; i < 2; i++) {
        const JsonValue* c = json_array_get(children, i);
        const char* raw = json_string_value(json_object_get(c, "id"));
        ASSERT_NE(raw, nullptr) << info.text;
        const std::string cid = raw;
        const std::string expected =
            cid == child(0) ? "{\"type\":1,\"schd_sec\":25200,\"action\":1}" : "{\"type\":-1}";
        EXPECT_EQ(printed(json_object_get(c, "next_action")), expected) << cid;
    }

    // Watch the relay across 07:00:00.
    int last_off = -1, first_on = -1;
    // Polls at most 100 times, 150 ms apart plus the two request times, and stops at the first
    // reading with the relay on. last_off keeps the latest second seen with the relay still off.
    for (int i = 0; i < 100 && first_on < 0; i++) {
        int now = plug_second_of_day(plug);
        int relay = plug.output_value(OUT0);
        if (relay == 0) last_off = now;
        if (relay == 1) first_on = now;
        sleep_ms(150);
    }
    // first_on in [25200, 25205] means no early switch and at most five seconds late; last_off ≥
    // 25198 shows the relay really was off just before 07:00.
    ASSERT_GE(first_on, 25200) << plug.output();
    EXPECT_LE(first_on, 25205);
    EXPECT_GE(last_off, 25198);
    EXPECT_EQ(plug.output_value(OUT1), 0);

    // A rule for 07:01 added at 07:01:30 stays silent today.
    ASSERT_EQ(set_time(plug, 2021, 6, 14, 7, 1, 30), 0);
    // The mark limits every later console search to lines written after this point.
    size_t mark = plug.output_mark();
    // Minute 421 is 25260 s (07:01:00), already 30 s behind the clock at 25290, and action 0 would
    // switch off. Every logged line for that entry must carry "ignore cur", and after five seconds
    // the relay is still on.
    ASSERT_EQ(call(plug, "schedule", "add_rule", schedule_params(421, 0)).err, 0);
    EXPECT_TRUE(plug.wait_output("sec 25260 act 0", 3000, mark));
    std::vector<std::string> late = output_lines(plug, mark, "sec 25260 act 0");
    ASSERT_FALSE(late.empty());
    for (const std::string& line : late) EXPECT_NE(line.find("ignore cur"), std::string::npos) << line;
    sleep_ms(5000);
    EXPECT_EQ(plug.output_value(OUT0), 1);
    // Both rules of today are now past. Although they repeat every day, the test expects no next
    // action at all and no id member in the reply.
    Call none = call(plug, "schedule", "get_next_action");
    EXPECT_EQ(none.integer("type"), -1);
    EXPECT_EQ(none.member("id"), nullptr);
}

// A sunset-relative start: stime_opt 2 with soffset in minutes. The rule and the overall switch go
// to outlet 1 only.
TEST_F(RulesTest, SunRelativeRuleFiresAtTheComputedMinute) {
    ASSERT_EQ(set_time(plug, 2021, 6, 14, 12, 0, 0), 0);
    ASSERT_EQ(call(plug, "system", "set_dev_location", "{\"longitude_i\":-1224194,\"latitude_i\":377749}").err, 0);
    const std::vector<std::string> c1 = {child(1)};
    // The children list sends both requests below to outlet 1.
    ASSERT_EQ(call(plug, "schedule", "set_overall_enable", "{\"enable\":1}", c1).err, 0);
    Call add = call(plug, "schedule", "add_rule",
                    "{\"name\":\"dusk\",\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":1,"
                    "\"stime_opt\":2,\"soffset\":10,\"sact\":1,\"etime_opt\":-1}",
                    c1);
    ASSERT_EQ(add.err, 0) << add.text;

    // get_rules reports the computed start as smin next to the stored soffset, so the test reads
    // the minute the plug will actually use.
    Call rules = call(plug, "schedule", "get_rules", "{}", c1);
    const JsonValue* rule = json_array_get(rules.member("rule_list"), 0);
    ASSERT_NE(rule, nullptr) << rules.text;
    const JsonValue* smin = json_object_get(rule, "smin");
    ASSERT_TRUE(json_is_int(smin));
    EXPECT_EQ(json_object_get(rule, "soffset")->value.i, 10);
    int minute = smin->value.i;
    // Sunset in mid-June at this place is about 20:35 daylight time; the
    // integer method gives 20:32 (1232, the value the sun unit test pins for
    // these coordinates, date and zone 6), plus the offset of 10.
    EXPECT_EQ(minute, 1232 + 10);
    // Outlet 0 has no rule.
    EXPECT_EQ(json_array_size(call(plug, "schedule", "get_rules").member("rule_list")), 0);

    // target = 1242 × 60 = 74520 s (20:42:00). The clock is set to 74515: 74515 / 3600 = 20, 74515
    // / 60 % 60 = 41, 74515 % 60 = 55, that is 20:41:55.
    int target = minute * 60;
    ASSERT_EQ(set_time(plug, 2021, 6, 14, (target - 5) / 3600, (target - 5) / 60 % 60, (target - 5) % 60), 0);
    // Waits up to 15 s for outlet 1 to switch on; outlet 0, which has no rule, must stay off.
    ASSERT_TRUE(plug.wait_value(OUT1, 1, 15000)) << plug.output();
    EXPECT_GE(plug_second_of_day(plug), target);
    EXPECT_EQ(plug.output_value(OUT0), 0);
}

// A new location, or a new zone, moves sunset: the running list is rebuilt
// at once and the next action follows the new minute.
TEST_F(RulesTest, LocationAndZoneChangesRebuildTheListWithTheNewSunMinute) {
    ASSERT_EQ(set_time(plug, 2021, 6, 14, 12, 0, 0), 0);
    ASSERT_EQ(call(plug, "system", "set_dev_location", "{\"longitude_i\":-1224194,\"latitude_i\":377749}").err, 0);
    ASSERT_EQ(call(plug, "schedule", "set_overall_enable", "{\"enable\":1}").err, 0);
    ASSERT_EQ(call(plug, "schedule", "add_rule",
                   "{\"name\":\"dusk\",\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":1,"
                   "\"stime_opt\":2,\"soffset\":0,\"sact\":1,\"etime_opt\":-1}")
                  .err,
              0);
    // Reads smin of the first (and only) rule of outlet 0, or -1 when it is missing or not an
    // integer.
    auto sunset_minute = [&] {
        Call rules = call(plug, "schedule", "get_rules");
        const JsonValue* smin = json_object_get(json_array_get(rules.member("rule_list"), 0), "smin");
        return json_is_int(smin) ? smin->value.i : -1;
    };
    auto next_time = [&] { return call(plug, "schedule", "get_next_action").integer("schd_time"); };
    const int sf = sunset_minute();
    // With soffset 0 the minute is the bare sunset of 1232, and the next action is due at 1232 ×
    // 60 = 73920 s.
    EXPECT_EQ(sf, 1232);
    EXPECT_EQ(next_time(), sf * 60);

    // About 3,000 km east at the same latitude: sunset comes much earlier
    // on the clock of the same zone.
    size_t mark = plug.output_mark();
    // Only the longitude changes. The wait for a new add_running_rule line proves the running list
    // was rebuilt without a rule edit, before smin is read again.
    ASSERT_EQ(call(plug, "system", "set_dev_location", "{\"longitude_i\":-900000,\"latitude_i\":377749}").err, 0);
    ASSERT_TRUE(plug.wait_output("add_running_rule sec", 3000, mark)) << plug.output().substr(mark);
    const int east = sunset_minute();
    EXPECT_LT(east, sf - 100);
    EXPECT_EQ(next_time(), east * 60);

    // The same noon on the clock of zone 0 (UTC-12, no saving): sunset comes
    // five hours earlier on that clock than on daylight time UTC-7.
    mark = plug.output_mark();
    // The test assumes zone index 6 is in force at this point, because the expected minutes were
    // computed for it.
    ASSERT_EQ(call(plug, "time", "get_timezone").integer("index"), 6);
    // set_timezone also carries a date and time, so the clock reads noon of the same day on the
    // new zone's clock.
    ASSERT_EQ(call(plug, "time", "set_timezone",
                   "{\"index\":0,\"year\":2021,\"month\":6,\"mday\":14,\"hour\":12,\"min\":0,\"sec\":0}")
                  .err,
              0);
    ASSERT_TRUE(plug.wait_output("add_running_rule sec", 3000, mark)) << plug.output().substr(mark);
    const int shifted = sunset_minute();
    EXPECT_EQ(next_time(), shifted * 60);
    // Five hours are 300 minutes; the tolerance of 2 allows for the sun position changing with the
    // shifted instant.
    EXPECT_NEAR(shifted, east - 300, 2);
}

// One entry of the running list as logged by plugd: its second of the day, its action, and its
// flag, which the away test treats as nonzero for a random moment and zero for the window's fixed
// start and end.
struct Added {
    int sec, act, flag;
};

// Finds "add_running_rule sec " anywhere in the line and parses from there; a line that does not
// yield all five fields is skipped. type and index are read only so that the format must match,
// then dropped. For example "... add_running_rule sec 37800 act 0 flag 0x0 type 1 index 0" gives
// {37800, 0, 0}.
std::vector<Added> parse_added(const std::vector<std::string>& lines) {
    std::vector<Added> out;
    for (const std::string& l : lines) {
        Added a{};
        unsigned flag = 0;
        int type = 0, index = 0;
        size_t at = l.find("add_running_rule sec ");
        if (at == std::string::npos) continue;
        if (sscanf(l.c_str() + at, "add_running_rule sec %d act %d flag 0x%X type %d index %d", &a.sec, &a.act,
                   &flag, &type, &index) == 5) {
            a.flag = (int)flag;
            out.push_back(a);
        }
    }
    return out;
}

// An away rule from minute 600 to 630 (36000 s to 37800 s) with frequency 3 must log its two fixed
// moments and three random ones.
TEST_F(RulesTest, AwayWindowSwitchesAtItsStartThreeRandomStepsAndItsEnd) {
    // 09:59:54 is second 35994, six seconds before the window opens.
    ASSERT_EQ(set_time(plug, 2021, 6, 14, 9, 59, 54), 0);
    ASSERT_EQ(call(plug, "anti_theft", "set_overall_enable", "{\"enable\":1}").err, 0);
    // A collision (two equal draws, or a draw on the window start) leaves
    // fewer than three moments, and a moment in the first seconds could fire
    // before the test looks: draw again in those cases.
    std::vector<Added> random, fixed;
    // Up to eight draws; a failed draw deletes its rule before the next add, so only one away rule
    // is live. After the loop, random and fixed hold the last draw.
    for (int attempt = 0; attempt < 8; attempt++) {
        size_t mark = plug.output_mark();
        Call add = call(plug, "anti_theft", "add_rule", away_params(600, 630, 3));
        ASSERT_EQ(add.err, 0) << add.text;
        // The end entry at 37800 with action 0 is logged once the list for this rule is built.
        ASSERT_TRUE(plug.wait_output("sec 37800 act 0", 3000, mark));
        random.clear();
        fixed.clear();
        // Only the first rebuild after the add: the time-set event may still
        // rebuild once more on a slow machine, with new draws.
        for (const Added& a : parse_added(output_lines(plug, mark, "add_running_rule sec"))) {
            (a.flag ? random : fixed).push_back(a);
            if (a.sec == 37800 && a.act == 0 && !a.flag) break;
        }
        std::sort(random.begin(), random.end(), [](const Added& a, const Added& b) { return a.sec < b.sec; });
        // A random moment within 20 s of the window start could fire while the test is still
        // reading the console, so such a draw is retried.
        bool early = !random.empty() && random[0].sec < 36000 + 20;
        if (output_lines(plug, mark, "collision").empty() && !early) break;
        ASSERT_EQ(call(plug, "anti_theft", "delete_rule", "{\"id\":\"" + add.string("id") + "\"}").err, 0);
    }
    // Frequency 3 gives three random moments. In time order their actions alternate off, on, off
    // (k % 2), starting with off because the window start has just switched the outlet on.
    ASSERT_EQ(random.size(), 3u) << plug.output();
    for (size_t k = 0; k < random.size(); k++) {
        EXPECT_GE(random[k].sec, 36000);
        EXPECT_LT(random[k].sec, 37800);
        // Random moments lie on a 5-second grid counted from the window start, e.g. 36005 or
        // 36600, never 36003.
        EXPECT_EQ((random[k].sec - 36000) % 5, 0) << random[k].sec;
        EXPECT_EQ(random[k].act, (int)(k % 2)) << k;
        EXPECT_EQ(random[k].flag, 1);
    }
    ASSERT_EQ(fixed.size(), 2u);
    EXPECT_EQ(fixed[0].sec, 36000);
    EXPECT_EQ(fixed[0].act, 1);
    EXPECT_EQ(fixed[1].sec, 37800);
    EXPECT_EQ(fixed[1].act, 0);

    // The window opens: on.
    ASSERT_TRUE(plug.wait_value(OUT0, 1, 15000)) << plug.output();
    // Just before its end (every random moment already behind): off at the end.
    ASSERT_EQ(set_time(plug, 2021, 6, 14, 10, 29, 57), 0);
    // 10:29:57 is 37797 s, three seconds before the end. Every random moment is behind, so the
    // next switch off must be the fixed end, and the clock must read at least 37800.
    ASSERT_TRUE(plug.wait_value(OUT0, 0, 12000)) << plug.output();
    EXPECT_GE(plug_second_of_day(plug), 37800);
}

// Covers a count-down on outlet 1: it fires once and disables itself, an outlet holds only one, an
// edit restarts it, and a manual switch of the relay disables it.
TEST_F(RulesTest, CountDownSwitchesItsOutletAndStopsAndASwitchStopsIt) {
    ASSERT_EQ(set_time(plug, 2021, 6, 14, 12, 0, 0), 0);
    const std::vector<std::string> c1 = {child(1)};
    Call add = call(plug, "count_down", "add_rule", "{\"name\":\"cd\",\"enable\":1,\"delay\":4,\"act\":1}", c1);
    ASSERT_EQ(add.err, 0) << add.text;
    std::string id = add.string("id");

    Call rules = call(plug, "count_down", "get_rules", "{}", c1);
    const JsonValue* cd = json_array_get(rules.member("rule_list"), 0);
    ASSERT_NE(cd, nullptr) << rules.text;
    EXPECT_STREQ(json_string_value(json_object_get(cd, "id")), id.c_str());
    EXPECT_EQ(json_object_get(cd, "enable")->value.i, 1);
    EXPECT_EQ(json_object_get(cd, "delay")->value.i, 4);
    EXPECT_EQ(json_object_get(cd, "act")->value.i, 1);
    // A few seconds may pass between the add and this read, so remain may be anywhere from 1 to
    // the full delay of 4.
    int remain = json_object_get(cd, "remain")->value.i;
    EXPECT_GE(remain, 1);
    EXPECT_LE(remain, 4);
    Call next = call(plug, "schedule", "get_next_action", "{}", c1);
    EXPECT_EQ(next.integer("type"), 2);
    EXPECT_EQ(next.string("id"), id);
    // Type 2 is a count-down; noon is 43200, plus the delay of 4 gives 43204, with one second of
    // slack for when it started.
    EXPECT_NEAR(next.integer("schd_time"), 43204, 1);
    EXPECT_EQ(next.integer("action"), 1);
    // In the system information the count-down is outlet 1's next action.
    Call info = call(plug, "system", "get_sysinfo");
    const JsonValue* second = json_array_get(info.member("children"), 1);
    ASSERT_STREQ(json_string_value(json_object_get(second, "id")), child(1).c_str()) << info.text;
    EXPECT_EQ(printed(json_object_get(second, "next_action")),
              "{\"type\":2,\"schd_sec\":" + std::to_string(next.integer("schd_time")) + ",\"action\":1}")
        << info.text;

    // Outlet 1 must switch on; outlet 0 must not be touched.
    ASSERT_TRUE(plug.wait_value(OUT1, 1, 12000)) << plug.output();
    EXPECT_EQ(plug.output_value(OUT0), 0);
    // Gives plugd time to mark the count-down finished before it is read back.
    sleep_ms(500);
    rules = call(plug, "count_down", "get_rules", "{}", c1);
    cd = json_array_get(rules.member("rule_list"), 0);
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(json_object_get(cd, "enable")->value.i, 0) << rules.text;
    EXPECT_EQ(json_object_get(cd, "remain")->value.i, 0);
    EXPECT_EQ(call(plug, "schedule", "get_next_action", "{}", c1).integer("type"), -1);
    // A finished count-down still holds the outlet's only count-down place, so a second add gets
    // -10.
    EXPECT_EQ(call(plug, "count_down", "add_rule", "{\"name\":\"b\",\"enable\":1,\"delay\":9,\"act\":0}", c1).err,
              -10);

    // Restarted for ten minutes, then the outlet is switched by hand: the
    // count-down stops and never fires.
    std::string edit = "{\"id\":\"" + id + "\",\"name\":\"cd\",\"enable\":1,\"delay\":600,\"act\":0}";
    // An edit with an unknown id answers -14 and leaves the existing count-down as it was.
    EXPECT_EQ(call(plug, "count_down", "edit_rule", "{\"id\":\"0123\",\"name\":\"x\",\"enable\":1,\"delay\":9,\"act\":0}", c1).err, -14);
    ASSERT_EQ(call(plug, "count_down", "edit_rule", edit, c1).err, 0);
    rules = call(plug, "count_down", "get_rules", "{}", c1);
    cd = json_array_get(rules.member("rule_list"), 0);
    EXPECT_EQ(json_object_get(cd, "enable")->value.i, 1);
    // The edit restarts the count-down with the new delay of 600 s, so remain is close to 600.
    EXPECT_GT(json_object_get(cd, "remain")->value.i, 590);
    // The relay is still on from the first count-down. Switching it off by hand must set enable to
    // 0 even though the count-down's own action is also off.
    ASSERT_EQ(call(plug, "system", "set_relay_state", "{\"state\":0}", c1).err, 0);
    ASSERT_TRUE(plug.wait_value(OUT1, 0, 5000));
    rules = call(plug, "count_down", "get_rules", "{}", c1);
    cd = json_array_get(rules.member("rule_list"), 0);
    EXPECT_EQ(json_object_get(cd, "enable")->value.i, 0) << rules.text;

    // Delete needs an exact known id; an unknown one gives -14.
    EXPECT_EQ(call(plug, "count_down", "delete_rule", "{\"id\":\"ABC\"}", c1).err, -14);
    EXPECT_EQ(call(plug, "count_down", "delete_rule", "{\"id\":\"" + id + "\"}", c1).err, 0);
    EXPECT_EQ(json_array_size(call(plug, "count_down", "get_rules", "{}", c1).member("rule_list")), 0);
}

// Each case breaks one parameter rule and must get -3. Afterwards nothing may be stored, and the
// edge values next to the refused ones must be accepted.
TEST_F(RulesTest, ParameterRangesAreRefusedWithMinusThree) {
    ASSERT_EQ(set_time(plug, 2021, 6, 14, 12, 0, 0), 0);
    const std::string W = "\"wday\":[1,1,1,1,1,1,1]";
    struct Case {
        const char* module;
        const char* method;
        std::string params;
    };
    // The refusals cover minutes above 1440, action 2, a wday of six entries, offsets of ±120,
    // stime_opt and etime_opt of 3, a missing repeat or enable, a one-time rule with month 13, day
    // 32, year -1 or no day, a name or id of 33 characters, edits and deletes without an id, an
    // away frequency of 0 or 11, an equal start and end, an away rule with a sun offset or without
    // repeat, a string enable, and count-downs with a delay of 86401 or -1, act 2, or a missing
    // field.
    const Case cases[] = {
        {"schedule", "add_rule", schedule_params(1441, 1)},
        {"schedule", "add_rule", schedule_params(-1, 0, 1441, 0)},
        {"schedule", "add_rule", schedule_params(420, 2)},
        {"schedule", "add_rule", schedule_params(420, 1, -1, 0, "[1,1,1,1,1,1]")},
        {"schedule", "add_rule", "{\"enable\":1," + W + ",\"repeat\":1,\"stime_opt\":1,\"soffset\":120,\"sact\":1,\"etime_opt\":-1}"},
        {"schedule", "add_rule", "{\"enable\":1," + W + ",\"repeat\":1,\"stime_opt\":2,\"soffset\":-120,\"sact\":1,\"etime_opt\":-1}"},
        {"schedule", "add_rule", "{\"enable\":1," + W + ",\"repeat\":1,\"stime_opt\":3,\"sact\":1,\"etime_opt\":-1}"},
        {"schedule", "add_rule", "{\"enable\":1," + W + ",\"stime_opt\":0,\"smin\":5,\"sact\":1,\"etime_opt\":-1}"},
        {"schedule", "add_rule", "{\"enable\":1," + W + ",\"repeat\":0,\"year\":2021,\"month\":13,\"day\":1,\"stime_opt\":0,\"smin\":5,\"sact\":1,\"etime_opt\":-1}"},
        {"schedule", "add_rule", "{\"enable\":1," + W + ",\"repeat\":0,\"year\":2021,\"month\":6,\"day\":32,\"stime_opt\":0,\"smin\":5,\"sact\":1,\"etime_opt\":-1}"},
        {"schedule", "add_rule", "{\"name\":\"123456789012345678901234567890123\",\"enable\":1," + W + ",\"repeat\":1,\"stime_opt\":0,\"smin\":5,\"sact\":1,\"etime_opt\":-1}"},
        {"schedule", "edit_rule", schedule_params(420, 1)},
        {"schedule", "edit_rule", schedule_params(420, 1, -1, 0, "[1,1,1,1,1,1,1]", ",\"id\":\"123456789012345678901234567890123\"")},
        {"schedule", "add_rule", "{\"enable\":1," + W + ",\"repeat\":1,\"stime_opt\":-1,\"etime_opt\":1,\"eoffset\":120,\"eact\":0}"},
        {"schedule", "add_rule", "{\"enable\":1," + W + ",\"repeat\":1,\"stime_opt\":-1,\"etime_opt\":3,\"eact\":0}"},
        {"schedule", "add_rule", schedule_params(-1, 0, 600, 2)},
        {"schedule", "add_rule", "{" + W + ",\"repeat\":1,\"stime_opt\":0,\"smin\":5,\"sact\":1,\"etime_opt\":-1}"},
        {"schedule", "add_rule", "{\"enable\":1," + W + ",\"repeat\":0,\"year\":-1,\"month\":6,\"day\":1,\"stime_opt\":0,\"smin\":5,\"sact\":1,\"etime_opt\":-1}"},
        {"schedule", "add_rule", "{\"enable\":1," + W + ",\"repeat\":0,\"year\":2021,\"month\":6,\"stime_opt\":0,\"smin\":5,\"sact\":1,\"etime_opt\":-1}"},
        {"schedule", "delete_rule", "{}"},
        {"schedule", "delete_rule", "{\"id\":\"123456789012345678901234567890123\"}"},
        {"schedule", "set_overall_enable", "{}"},
        {"anti_theft", "add_rule", away_params(600, 630, 0)},
        {"anti_theft", "add_rule", away_params(600, 630, 11)},
        {"anti_theft", "add_rule", away_params(630, 630, 3)},
        {"anti_theft", "add_rule", away_params(600, 1441, 3)},
        {"anti_theft", "add_rule", "{\"enable\":1," + W + ",\"repeat\":1,\"frequency\":2,\"stime_opt\":1,\"soffset\":120,\"etime_opt\":0,\"emin\":900}"},
        {"anti_theft", "add_rule", "{\"enable\":1," + W + ",\"repeat\":1,\"frequency\":2,\"stime_opt\":0,\"smin\":600,\"etime_opt\":2,\"eoffset\":-120}"},
        {"anti_theft", "add_rule", "{\"enable\":1," + W + ",\"frequency\":2,\"stime_opt\":0,\"smin\":600,\"etime_opt\":0,\"emin\":630}"},
        {"anti_theft", "set_overall_enable", "{\"enable\":\"1\"}"},
        {"count_down", "add_rule", "{\"name\":\"c\",\"enable\":1,\"delay\":86401,\"act\":1}"},
        {"count_down", "add_rule", "{\"name\":\"c\",\"enable\":1,\"delay\":-1,\"act\":1}"},
        {"count_down", "add_rule", "{\"name\":\"c\",\"enable\":1,\"delay\":10,\"act\":2}"},
        {"count_down", "add_rule", "{\"name\":\"c\",\"enable\":1,\"act\":1}"},
        {"count_down", "add_rule", "{\"name\":\"c\",\"delay\":10,\"act\":1}"},
        {"count_down", "add_rule", "{\"name\":\"c\",\"enable\":1,\"delay\":10}"},
    };
    // The streamed parameters name the failing case.
    for (const Case& c : cases) {
        EXPECT_EQ(call(plug, c.module, c.method, c.params).err, -3) << c.module << "." << c.method << " " << c.params;
    }
    // Nothing was stored by any of them.
    EXPECT_EQ(json_array_size(call(plug, "schedule", "get_rules").member("rule_list")), 0);
    EXPECT_EQ(json_array_size(call(plug, "count_down", "get_rules").member("rule_list")), 0);
    // The edges themselves are accepted.
    EXPECT_EQ(call(plug, "count_down", "add_rule", "{\"name\":\"c\",\"enable\":0,\"delay\":86400,\"act\":-1}").err, 0);
    EXPECT_EQ(call(plug, "schedule", "add_rule", schedule_params(1440, 1)).err, 0);
    EXPECT_EQ(call(plug, "anti_theft", "add_rule", away_params(0, 1, 10)).err, 0);
}

// Apps that build rules with JSON true/false can add and edit every kind of
// rule; the values read back as 1 and 0.  Integers are kept as given.
TEST_F(RulesTest, BooleansAddAndEditSchedulesAwayRulesAndCountDowns) {
    // Schedules, away rules and count-downs all take JSON booleans for enable, repeat and wday;
    // booleans read back as 1 and 0.
    ASSERT_EQ(set_time(plug, 2021, 6, 14, 12, 0, 0), 0);
    const std::string W = "\"wday\":[false,true,true,true,true,true,false]";
    const std::string sched = "{\"name\":\"b\",\"enable\":true," + W +
                              ",\"repeat\":true,\"stime_opt\":0,\"smin\":800,\"sact\":1,\"etime_opt\":-1}";
    Call add = call(plug, "schedule", "add_rule", sched);
    ASSERT_EQ(add.err, 0) << add.text;
    // A one-time away rule on 2021-06-20; with repeat false, its date fields are required.
    const std::string away = "{\"name\":\"a\",\"enable\":true," + W +
                             ",\"repeat\":false,\"year\":2021,\"month\":6,\"day\":20,\"frequency\":2,"
                             "\"stime_opt\":0,\"smin\":900,\"etime_opt\":0,\"emin\":960}";
    Call add_away = call(plug, "anti_theft", "add_rule", away);
    ASSERT_EQ(add_away.err, 0) << add_away.text;
    Call add_cd = call(plug, "count_down", "add_rule", "{\"name\":\"c\",\"enable\":true,\"delay\":600,\"act\":1}");
    ASSERT_EQ(add_cd.err, 0) << add_cd.text;

    Call rules = call(plug, "schedule", "get_rules");
    const JsonValue* r = json_array_get(rules.member("rule_list"), 0);
    // printed() compares the stored JSON text, so a kept boolean would show as true rather than 1
    // and fail.
    EXPECT_EQ(printed(json_object_get(r, "enable")), "1") << rules.text;
    EXPECT_EQ(printed(json_object_get(r, "repeat")), "1");
    EXPECT_EQ(printed(json_object_get(r, "wday")), "[0,1,1,1,1,1,0]");
    Call away_rules = call(plug, "anti_theft", "get_rules");
    r = json_array_get(away_rules.member("rule_list"), 0);
    EXPECT_EQ(printed(json_object_get(r, "enable")), "1") << away_rules.text;
    EXPECT_EQ(printed(json_object_get(r, "repeat")), "0");
    EXPECT_EQ(printed(json_object_get(r, "day")), "20");

    // Edits with false, and with integers other than 0 and 1.
    const std::string sched_edit = "{\"id\":\"" + add.string("id") + "\",\"name\":\"b\",\"enable\":false," + W +
                                   ",\"repeat\":false,\"year\":2021,\"month\":7,\"day\":1,"
                                   "\"stime_opt\":0,\"smin\":800,\"sact\":1,\"etime_opt\":-1}";
    EXPECT_EQ(call(plug, "schedule", "edit_rule", sched_edit).err, 0);
    // The away edit gives enable 3, repeat 7 and a wday entry of 2; these are stored as given and
    // not clamped to 0 or 1.
    const std::string away_edit = "{\"id\":\"" + add_away.string("id") +
                                  "\",\"enable\":3,\"wday\":[0,2,1,1,1,1,0],\"repeat\":7,\"frequency\":2,"
                                  "\"stime_opt\":0,\"smin\":900,\"etime_opt\":0,\"emin\":960}";
    EXPECT_EQ(call(plug, "anti_theft", "edit_rule", away_edit).err, 0);
    EXPECT_EQ(call(plug, "count_down", "edit_rule",
                   "{\"id\":\"" + add_cd.string("id") + "\",\"enable\":false,\"delay\":60,\"act\":0}").err,
              0);
    rules = call(plug, "schedule", "get_rules");
    r = json_array_get(rules.member("rule_list"), 0);
    EXPECT_EQ(printed(json_object_get(r, "enable")), "0") << rules.text;
    EXPECT_EQ(printed(json_object_get(r, "repeat")), "0");
    EXPECT_EQ(printed(json_object_get(r, "month")), "7");
    away_rules = call(plug, "anti_theft", "get_rules");
    r = json_array_get(away_rules.member("rule_list"), 0);
    EXPECT_EQ(printed(json_object_get(r, "enable")), "3");
    EXPECT_EQ(printed(json_object_get(r, "repeat")), "7");
    EXPECT_EQ(printed(json_object_get(r, "wday")), "[0,2,1,1,1,1,0]");
    Call countdowns = call(plug, "count_down", "get_rules");
    r = json_array_get(countdowns.member("rule_list"), 0);
    // Disabling a count-down with an edit leaves remain at 0.
    EXPECT_EQ(printed(json_object_get(r, "enable")), "0");
    EXPECT_EQ(printed(json_object_get(r, "remain")), "0");

    // The overall switches take booleans too, and keep an integer as given.
    EXPECT_EQ(call(plug, "schedule", "set_overall_enable", "{\"enable\":true}").err, 0);
    EXPECT_EQ(call(plug, "schedule", "get_rules").integer("enable"), 1);
    EXPECT_EQ(call(plug, "anti_theft", "set_overall_enable", "{\"enable\":5}").err, 0);
    EXPECT_EQ(call(plug, "anti_theft", "get_rules").integer("enable"), 5);
    EXPECT_EQ(call(plug, "anti_theft", "set_overall_enable", "{\"enable\":false}").err, 0);
    EXPECT_EQ(call(plug, "anti_theft", "get_rules").integer("enable"), 0);
}

// Checks that two enabled rules at the same minute and weekday conflict with -12 and that the
// reply names the other rule, including between schedules and away rules once switches are on, as
// well as unknown ids and the per-outlet limit of 32 rules.
TEST_F(RulesTest, ConflictsUnknownIdsAndAFullTable) {
    ASSERT_EQ(set_time(plug, 2021, 6, 14, 12, 0, 0), 0);   // a Monday
    const std::string monday = "[0,1,0,0,0,0,0]", tuesday = "[0,0,1,0,0,0,0]";
    // Minute 450 is 07:30; wday index 1 is Monday, the weekday of the date set above.
    Call first = call(plug, "schedule", "add_rule", schedule_params(450, 1, -1, 0, monday));
    ASSERT_EQ(first.err, 0);
    Call clash = call(plug, "schedule", "add_rule", schedule_params(450, 0, -1, 0, monday));
    EXPECT_EQ(clash.err, -12);
    EXPECT_EQ(clash.string("conflict_id"), first.string("id"));
    // The same minute on another weekday does not clash.
    EXPECT_EQ(call(plug, "schedule", "add_rule", schedule_params(450, 1, -1, 0, tuesday)).err, 0);
    // A disabled rule never conflicts.
    std::string off = "{\"name\":\"off\",\"enable\":0,\"wday\":" + monday +
                      ",\"repeat\":1,\"stime_opt\":0,\"smin\":450,\"sact\":1,\"etime_opt\":-1}";
    EXPECT_EQ(call(plug, "schedule", "add_rule", off).err, 0);

    // An away window opening at 07:30 meets the schedule once both switches
    // are on.
    Call away = call(plug, "anti_theft", "add_rule", away_params(450, 480, 2));
    ASSERT_EQ(away.err, 0) << away.text;
    ASSERT_EQ(call(plug, "anti_theft", "set_overall_enable", "{\"enable\":1}").err, 0);
    Call both = call(plug, "schedule", "set_overall_enable", "{\"enable\":1}");
    // Turning the schedule switch on would make the Monday schedule and the away window start
    // together, so it is refused; the reply names both rules, in either order.
    EXPECT_EQ(both.err, -12) << both.text;
    std::vector<std::string> ids = {both.string("conflict_id1"), both.string("conflict_id2")};
    EXPECT_NE(std::find(ids.begin(), ids.end(), first.string("id")), ids.end()) << both.text;
    EXPECT_NE(std::find(ids.begin(), ids.end(), away.string("id")), ids.end()) << both.text;
    // The refused switch stays at 0.
    EXPECT_EQ(call(plug, "schedule", "get_rules").integer("enable"), 0);
    // With the away switch on a new schedule at the window start conflicts.
    Call at_start = call(plug, "schedule", "add_rule", schedule_params(450, 1, -1, 0, "[0,0,0,0,0,0,1]"));
    EXPECT_EQ(at_start.err, -12);
    EXPECT_EQ(at_start.string("conflict_id"), away.string("id"));

    // Unknown ids and children.
    EXPECT_EQ(call(plug, "schedule", "delete_rule", "{\"id\":\"NOSUCHRULE\"}").err, -14);
    EXPECT_EQ(call(plug, "schedule", "edit_rule", schedule_params(100, 1, -1, 0, "[1,1,1,1,1,1,1]", ",\"id\":\"NOSUCHRULE\"")).err, -14);
    EXPECT_EQ(call(plug, "schedule", "get_rules", "{}", {"NOTACHILD"}).err, -14);
    EXPECT_EQ(call(plug, "schedule", "add_rule", schedule_params(100, 1), {child(0), child(1)}).err, -3);

    // 32 slots per outlet, shared by schedules and away rules.
    ASSERT_EQ(call(plug, "anti_theft", "delete_all_rules").err, 0);
    ASSERT_EQ(call(plug, "schedule", "delete_all_rules").err, 0);
    EXPECT_EQ(json_array_size(call(plug, "anti_theft", "get_rules").member("rule_list")), 0);
    // 31 schedules plus one away rule fill the 32 places of outlet 0; one more rule of either kind
    // gets -10, while outlet 1 still has its own free places.
    for (int i = 0; i < 31; i++) {
        ASSERT_EQ(call(plug, "schedule", "add_rule", schedule_params(600 + i, 1)).err, 0) << i;
    }
    ASSERT_EQ(call(plug, "anti_theft", "add_rule", away_params(700, 760, 1)).err, 0);
    EXPECT_EQ(call(plug, "schedule", "add_rule", schedule_params(800, 1)).err, -10);
    EXPECT_EQ(call(plug, "anti_theft", "add_rule", away_params(800, 860, 1)).err, -10);
    EXPECT_EQ(json_array_size(call(plug, "schedule", "get_rules").member("rule_list")), 31);
    EXPECT_EQ(call(plug, "schedule", "add_rule", schedule_params(800, 1), {child(1)}).err, 0);
}

// Rules, overall switches and count-downs survive a restart of plugd; a reset of one outlet clears
// only that outlet's rules.
TEST_F(RulesTest, RulesSurviveARestartAndAnOutletResetClearsOnlyItsOwn) {
    ASSERT_EQ(set_time(plug, 2021, 6, 14, 7, 0, 0), 0);
    const std::vector<std::string> c0 = {child(0)}, c1 = {child(1)};
    ASSERT_EQ(call(plug, "schedule", "set_overall_enable", "{\"enable\":1}", c1).err, 0);
    // Minutes 480 and 485: on at 08:00, off at 08:05, on outlet 1.
    ASSERT_EQ(call(plug, "schedule", "add_rule", schedule_params(480, 1, 485, 0), c1).err, 0);
    ASSERT_EQ(call(plug, "anti_theft", "add_rule", away_params(900, 960, 4), c0).err, 0);
    ASSERT_EQ(call(plug, "count_down", "add_rule", "{\"name\":\"later\",\"enable\":0,\"delay\":100,\"act\":1}", c0).err, 0);
    // The printed rule lists are kept as text so the restored lists can be compared exactly.
    std::string sched = printed(call(plug, "schedule", "get_rules", "{}", c1).member("rule_list"));
    std::string away = printed(call(plug, "anti_theft", "get_rules", "{}", c0).member("rule_list"));

    ASSERT_TRUE(plug.restart()) << plug.output();
    // After a restart the clock is invalid again, so rule methods answer -11 until the time is
    // set.
    EXPECT_EQ(call(plug, "schedule", "get_rules", "{}", c1).err, -11);
    // 07:59:56 is 28796 s, four seconds before the 08:00 start of the restored rule.
    ASSERT_EQ(set_time(plug, 2021, 6, 14, 7, 59, 56), 0);
    Call s = call(plug, "schedule", "get_rules", "{}", c1);
    EXPECT_EQ(printed(s.member("rule_list")), sched);
    EXPECT_EQ(s.integer("enable"), 1);
    // Outlet 0's schedule switch was never turned on and must still read 0.
    EXPECT_EQ(call(plug, "schedule", "get_rules", "{}", c0).integer("enable"), 0);
    EXPECT_EQ(printed(call(plug, "anti_theft", "get_rules", "{}", c0).member("rule_list")), away);
    EXPECT_EQ(json_array_size(call(plug, "count_down", "get_rules", "{}", c0).member("rule_list")), 1);
    // The restored schedule runs.
    ASSERT_TRUE(plug.wait_value(OUT1, 1, 12000)) << plug.output();

    // Resetting outlet 1 empties its rules only.
    ASSERT_EQ(call(plug, "system", "reset", "{}", c1).err, 0);
    // Gives plugd time to finish the reset before outlet 1 is read.
    sleep_ms(500);
    Call after = call(plug, "schedule", "get_rules", "{}", c1);
    EXPECT_EQ(json_array_size(after.member("rule_list")), 0) << after.text;
    EXPECT_EQ(after.integer("enable"), 0);
    EXPECT_EQ(printed(call(plug, "anti_theft", "get_rules", "{}", c0).member("rule_list")), away);
}

// The exit status of plugctl, or -1 when it could not run or did not exit normally, with its
// merged output.
struct ToolRun {
    int status;
    std::string out;
};

// plugctl with the arguments (a shell word list); standard output captured.
ToolRun plugctl(const SimPlug& plug, const std::string& args) {
    std::string cmd = std::string(PLUGCTL_BIN) + " --host " + plug.addr_text() + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, ""};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    // An exit caused by a signal gives -1, the same value as a failed popen.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Drives the plugctl tool against the plug. Exit status 3 comes with device errors such as an
// unset clock or a conflict, and status 1 with bad input such as the hour 25.
TEST_F(RulesTest, PlugctlListsAddsAndShowsRulesAndStatistics) {
    ToolRun r = plugctl(plug, "rules");
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out, "time not sync")) << r.out;
    ASSERT_EQ(set_time(plug, 2021, 6, 14, 7, 0, 0), 0);

    EXPECT_EQ(plugctl(plug, "rules-enable schedule on").status, 0);
    r = plugctl(plug, "schedule-add 07:30=on 08:00=off --days weekdays --name morning");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(contains(r.out, "schedule added: "));
    // The 32-character rule id follows "added: " in the tool's output.
    std::string id = r.out.substr(r.out.find("added: ") + 7, 32);
    // "--days mo" at 07:30 meets the Monday start of the morning rule, so the tool reports that
    // rule's id as the conflict.
    r = plugctl(plug, "schedule-add 07:30=off --days mo");
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out, "conflict_id " + id)) << r.out;
    EXPECT_EQ(plugctl(plug, "schedule-add 25:00=on").status, 1);
    // The away rule goes to outlet 1, whose away switch was never turned on, so "rules 1" lists it
    // as switched off.
    r = plugctl(plug, "away-add 18:00 23:00 4 --name holiday --date 2021-07-01 --outlet 1");
    ASSERT_EQ(r.status, 0) << r.out;

    r = plugctl(plug, "rules");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Schedules (running)")) << r.out;
    EXPECT_TRUE(contains(r.out, id + "  morning")) << r.out;
    EXPECT_TRUE(contains(r.out, "Mo Tu We Th Fr")) << r.out;
    EXPECT_TRUE(contains(r.out, "start 07:30 on")) << r.out;
    EXPECT_TRUE(contains(r.out, "end 08:00 off")) << r.out;
    r = plugctl(plug, "rules 1");
    EXPECT_TRUE(contains(r.out, "Away rules (switched off)")) << r.out;
    EXPECT_TRUE(contains(r.out, "18:00 - 23:00")) << r.out;
    EXPECT_TRUE(contains(r.out, "until 2021-07-01")) << r.out;

    r = plugctl(plug, "next");
    // The clock reads about 07:00, so the morning start at 07:30 is the next action on outlet 0.
    EXPECT_TRUE(contains(r.out, "next: on at 07:30:00: schedule (rule " + id + ")")) << r.out;
    r = plugctl(plug, "countdown 90 on 1");
    EXPECT_EQ(r.status, 0) << r.out;
    // The second count-down succeeds without the -10 a second add_rule would get, because the tool
    // replaces the running one.
    r = plugctl(plug, "countdown 60 off 1");   // replaces the running one
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "off in 60 s")) << r.out;
    r = plugctl(plug, "next 1");
    // 07:00:0x plus the 60 s delay gives 07:01:0x; the last digit depends on how long the earlier
    // steps took.
    EXPECT_TRUE(contains(r.out, "next: off at 07:01:0")) << r.out;
    EXPECT_TRUE(contains(r.out, "count-down")) << r.out;

    // Only the headings and the total line are checked, because no usage was recorded in these
    // months.
    r = plugctl(plug, "daystat 2021 6");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "DAY") && contains(r.out, "total")) << r.out;
    r = plugctl(plug, "monthstat 2021 1");
    EXPECT_TRUE(contains(r.out, "MONTH") && contains(r.out, "total")) << r.out;

    // After deletion the id no longer appears anywhere in the listing.
    EXPECT_EQ(plugctl(plug, "rule-delete schedule " + id).status, 0);
    r = plugctl(plug, "rules");
    EXPECT_FALSE(contains(r.out, id)) << r.out;
}

}  // namespace
