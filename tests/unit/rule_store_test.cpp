// Rule store: record layout, field rules, action-minute tables, conflicts,
// the overall switches, the count-down and start-up sanitising.
#include <gtest/gtest.h>

#include <string>

#include "local/errors.h"
#include "local/json.h"
#include "tests/unit/rule_test_support.h"

namespace {

// 2021-06-14 is a Monday (wday 1).
const int Y = 2021, M = 6, D = 14;

// Reads big-endian 16- and 32-bit values from a record at a byte offset. u16_at returns the raw
// unsigned value, so -30 reads as 0xFFE2.
int u16_at(const uint8_t* p, int off) { return (p[off] << 8) | p[off + 1]; }
uint32_t u32_at(const uint8_t* p, int off) {
    return ((uint32_t)p[off] << 24) | ((uint32_t)p[off + 1] << 16) | ((uint32_t)p[off + 2] << 8) | p[off + 3];
}

class RuleStoreTest : public ::testing::Test {
protected:
    void SetUp() override { RuleTestHooks::install(); }
    void TearDown() override { RuleTestHooks::remove(); }

    // Wraps store_add_rule on a copy of r. It returns the store's code and hands back the id that
    // was assigned and the clashing rule's id. cid starts empty, so it reads as "" when no
    // conflict is reported.
    int add(int outlet, Rule r, const RuleClock& c, std::string* id = nullptr, std::string* conflict = nullptr) {
        char cid[RULE_ID_LEN + 1] = "";
        int rc = store_add_rule(outlet, &r, c, cid);
        if (id) *id = r.id;
        if (conflict) *conflict = cid;
        return rc;
    }
    // Monday 06:00 on the fixed date, so day 0 of the action tables is Monday.
    RuleClock clock_ = make_clock(Y, M, D, 6, 0, 0);
};

// The record is prefilled with 0xAA so the checks show which bytes the encoder writes, including
// the zeroed bytes 93..107 between the start and end groups. In the schedule layout, type is at 0,
// id at 12 with its terminator at 44, name at 45 and weekdays at 80..86. The start option, minute
// and action sit at 87, 88 and 92, the end group at 108, 110 and 112, and the date at 132..135.
// The action table starts at 136 as big-endian int16 pairs, so day 6's start sits at 136 + 6*4 =
// 160.
TEST(RuleRecordLayout, ScheduleFieldsSitBigEndianAtTheirOffsets) {
    Rule r = schedule_rule(450, -1);
    r.etime_opt = TIME_OPT_SUNSET;
    r.emin = -30;
    r.eact[0] = 0;
    r.repeat = 0;
    r.year = 2021;
    r.month = 6;
    r.day = 14;
    const uint8_t wday[7] = {0, 1, 0, 1, 0, 1, 0};
    memcpy(r.wday, wday, 7);
    r.in_use = 1;
    strcpy(r.id, "0123456789ABCDEF0123456789ABCDEF");
    strcpy(r.name, "lamp");
    r.table[0][0] = 450;
    uint8_t rec[RULE_RECORD_SIZE];
    memset(rec, 0xAA, sizeof rec);
    rule_encode(r, rec);

    EXPECT_EQ(rec[0], 1);
    EXPECT_EQ(u32_at(rec, 4), 1u);
    EXPECT_EQ(u32_at(rec, 8), 1u);
    EXPECT_EQ(std::string((const char*)rec + 12, 32), r.id);
    EXPECT_EQ(rec[44], 0);
    EXPECT_STREQ((const char*)rec + 45, "lamp");
    EXPECT_EQ(0, memcmp(rec + 80, wday, 7));
    EXPECT_EQ(rec[87], 0);
    EXPECT_EQ(u16_at(rec, 88), 450);
    EXPECT_EQ(rec[92], 1);
    for (int i = 93; i < 108; i++) EXPECT_EQ(rec[i], 0) << i;
    EXPECT_EQ(rec[108], 2);
    EXPECT_EQ(u16_at(rec, 110), 0xFFE2);
    EXPECT_EQ(rec[112], 0);
    EXPECT_EQ(u32_at(rec, 128), 0u);
    EXPECT_EQ(u16_at(rec, 132), 2021);
    EXPECT_EQ(rec[134], 6);
    EXPECT_EQ(rec[135], 14);
    EXPECT_EQ(u16_at(rec, 136), 450);
    EXPECT_EQ(u16_at(rec, 138), 0xFFFF);
    EXPECT_EQ(u16_at(rec, 160), 0xFFFF);

    Rule back;
    rule_decode(rec, &back);
    EXPECT_EQ(back.type, RULE_SCHEDULE);
    EXPECT_STREQ(back.id, r.id);
    EXPECT_STREQ(back.name, "lamp");
    EXPECT_EQ(back.smin, 450);
    EXPECT_EQ(back.etime_opt, TIME_OPT_SUNSET);
    EXPECT_EQ(back.emin, -30);
    EXPECT_EQ(back.year, 2021);
    EXPECT_EQ(back.day, 14);
    EXPECT_EQ(back.table[0][0], 450);
    EXPECT_EQ(back.table[6][1], -1);
}

// Away records pack tighter: start minute at 88, end offset at 92, frequency at 94, a u32 at 96,
// and the date from 100. The count-down record holds its end date at 80..83, end minute at 84, end
// second at 86, delay at 88 as a u32, and action at 92. Ending one day after the 14th puts 15 at
// byte 83.
TEST(RuleRecordLayout, AwayAndCountDownFieldsSitAtTheirOffsets) {
    Rule a = away_rule(600, 630, 3);
    a.etime_opt = TIME_OPT_SUNRISE;
    a.emin = 15;
    a.repeat = 0;
    a.year = 2022;
    a.month = 12;
    a.day = 31;
    uint8_t rec[RULE_RECORD_SIZE];
    rule_encode(a, rec);
    EXPECT_EQ(rec[0], 3);
    EXPECT_EQ(u16_at(rec, 88), 600);
    EXPECT_EQ(rec[90], 1);
    EXPECT_EQ(u16_at(rec, 92), 15);
    EXPECT_EQ(rec[94], 3);
    EXPECT_EQ(u32_at(rec, 96), 0u);
    EXPECT_EQ(u16_at(rec, 100), 2022);
    EXPECT_EQ(rec[102], 12);
    EXPECT_EQ(rec[103], 31);

    RuleClock c = make_clock(Y, M, D, 12, 0, 0);
    Rule cd = countdown_rule(c, 1, 1439, 59, 1);
    cd.delay = 86400;
    rule_encode(cd, rec);
    EXPECT_EQ(rec[0], 2);
    EXPECT_EQ(u16_at(rec, 80), 2021);
    EXPECT_EQ(rec[82], 6);
    EXPECT_EQ(rec[83], 15);
    EXPECT_EQ(u16_at(rec, 84), 1439);
    EXPECT_EQ(rec[86], 59);
    EXPECT_EQ(u32_at(rec, 88), 86400u);
    EXPECT_EQ(rec[92], 1);
    Rule back;
    rule_decode(rec, &back);
    EXPECT_EQ(back.end_day, 15);
    EXPECT_EQ(back.end_minute, 1439);
    EXPECT_EQ(back.delay, 86400u);
}

// Two u32 switches head each area (schedule at 0, away at 4), the slots follow from byte 8, and
// the count-down record is the area's last record. Only two areas exist, so rule_area(2) is null.
TEST(RuleRecordLayout, AreasSwitchesAndCountDownLiveWhereTheDataSetExpects) {
    rule_storage_setup();
    EXPECT_EQ(rule_area(1) - rule_area(0), RULE_AREA_SIZE);
    EXPECT_EQ(rule_slot(0, 31) - rule_area(0), 8 + 31 * RULE_RECORD_SIZE);
    EXPECT_EQ(countdown_record(1) - rule_block(), RULE_AREA_SIZE + 5256);
    EXPECT_EQ(countdown_record(0) + RULE_RECORD_SIZE, rule_area(0) + RULE_AREA_SIZE);
    overall_enable_store(1, RULE_AWAY, 1);
    EXPECT_EQ(u32_at(rule_area(1), 4), 1u);
    EXPECT_EQ(u32_at(rule_area(1), 0), 0u);
    EXPECT_TRUE(overall_enable(1, RULE_AWAY));
    EXPECT_FALSE(overall_enable(0, RULE_AWAY));
    EXPECT_EQ(rule_area(2), nullptr);
    rule_storage_setup();
}

// ---- field rules ------------------------------------------------------------

enum Kind { SCH, AWY, CDN };

// One parser case: kind picks the parser, params is the JSON text and rc is the expected code,
// with -3 marking a rejected field.
struct FieldCase {
    Kind kind;
    const char* params;
    int rc;
};

// Returns -999 when the text is not valid JSON, so such a case cannot pass as a -3 field error.
int parse(Kind kind, const char* text, Rule* r) {
    JsonValue* v = json_parse(text);
    int rc = -999;
    if (v) {
        rc = kind == SCH ? parse_schedule_fields(v, r) : kind == AWY ? parse_away_fields(v, r)
                                                                     : parse_countdown_fields(v, r);
    }
    json_delete(v);
    return rc;
}
int parse(Kind kind, const std::string& text, Rule* r) { return parse(kind, text.c_str(), r); }

// EN sets the end option to none with no minute or action. A schedule still needs the end option
// present, as the case without any end group shows.
#define SCH_BASE "\"name\":\"n\",\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":1"
#define AWY_BASE "\"name\":\"n\",\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":1,\"frequency\":3"
#define S0 "\"stime_opt\":0,\"smin\":420,\"sact\":1"
#define E0 "\"etime_opt\":0,\"emin\":480,\"eact\":0"
#define EN "\"etime_opt\":-1"

// The cases pin the limits. For schedules: smin 0..1440, numeric sun offsets -119..119, options
// -1..2, actions -1..1, weekdays as exactly seven integers 0..255, any integer enable, and an
// optional name of at most 32 characters. repeat must be numeric, and when it is 0 a date is
// required with month 1..12, day at most 31 and a bounded year. Away rules need a start strictly
// before the end and a frequency of 1..10, and count-downs need a delay of 0..86400 and an act.
TEST(RuleFields, RangesAndRequiredMembers) {
    const FieldCase cases[] = {
        {SCH, "{" SCH_BASE "," S0 "," E0 "}", 0},
        {SCH, "{" SCH_BASE "," S0 "," EN "}", 0},
        {SCH, "{" SCH_BASE ",\"stime_opt\":0,\"smin\":1440,\"sact\":1," EN "}", 0},
        {SCH, "{" SCH_BASE ",\"stime_opt\":0,\"smin\":1441,\"sact\":1," EN "}", -3},
        {SCH, "{" SCH_BASE ",\"stime_opt\":0,\"smin\":-1,\"sact\":1," EN "}", -3},
        {SCH, "{" SCH_BASE ",\"stime_opt\":0,\"sact\":1," EN "}", -3},
        {SCH, "{" SCH_BASE ",\"stime_opt\":1,\"soffset\":119,\"sact\":1," EN "}", 0},
        {SCH, "{" SCH_BASE ",\"stime_opt\":2,\"soffset\":-119,\"sact\":1," EN "}", 0},
        {SCH, "{" SCH_BASE ",\"stime_opt\":1,\"soffset\":120,\"sact\":1," EN "}", -3},
        {SCH, "{" SCH_BASE ",\"stime_opt\":2,\"soffset\":-120,\"sact\":1," EN "}", -3},
        {SCH, "{" SCH_BASE ",\"stime_opt\":1,\"soffset\":\"5\",\"sact\":1," EN "}", -3},
        {SCH, "{" SCH_BASE ",\"stime_opt\":3,\"sact\":1," EN "}", -3},
        {SCH, "{" SCH_BASE ",\"stime_opt\":-2," EN "}", -3},
        {SCH, "{" SCH_BASE ",\"stime_opt\":0,\"smin\":420," EN "}", -3},
        {SCH, "{" SCH_BASE ",\"stime_opt\":0,\"smin\":420,\"sact\":2," EN "}", -3},
        {SCH, "{" SCH_BASE ",\"stime_opt\":0,\"smin\":420,\"sact\":-1," EN "}", 0},
        {SCH, "{" SCH_BASE "," S0 ",\"etime_opt\":0,\"emin\":1441,\"eact\":0}", -3},
        {SCH, "{" SCH_BASE "," S0 ",\"etime_opt\":2,\"eoffset\":120,\"eact\":0}", -3},
        {SCH, "{" SCH_BASE "," S0 ",\"etime_opt\":0,\"emin\":480}", -3},
        {SCH, "{" SCH_BASE "," S0 "}", -3},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,1,1,1,1]," S0 "," EN "}", -3},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":-1," S0 "," EN "}", 0},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":\"1\"," S0 "," EN "}", -3},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":0," S0 "," EN "}", -3},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":0,\"year\":2021,\"month\":6,\"day\":14," S0 "," EN "}", 0},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":0,\"year\":2021,\"month\":13,\"day\":14," S0 "," EN "}", -3},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":0,\"year\":2021,\"month\":0,\"day\":14," S0 "," EN "}", -3},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":0,\"year\":2021,\"month\":6,\"day\":32," S0 "," EN "}", -3},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":0,\"year\":-1,\"month\":6,\"day\":1," S0 "," EN "}", -3},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":0,\"year\":40000,\"month\":6,\"day\":1," S0 "," EN "}", -3},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,1,1,1],\"repeat\":1," S0 "," EN "}", -3},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,1,1,1,1,1],\"repeat\":1," S0 "," EN "}", -3},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,2,1,1,255],\"repeat\":1," S0 "," EN "}", 0},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,256,1,1,1],\"repeat\":1," S0 "," EN "}", -3},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,-1,1,1,1],\"repeat\":1," S0 "," EN "}", -3},
        {SCH, "{\"enable\":1,\"wday\":[1,1,1,null,1,1,1],\"repeat\":1," S0 "," EN "}", -3},
        {SCH, "{\"enable\":1,\"wday\":\"1111111\",\"repeat\":1," S0 "," EN "}", -3},
        {SCH, "{\"wday\":[1,1,1,1,1,1,1],\"repeat\":1," S0 "," EN "}", -3},
        {SCH, "{\"enable\":2,\"wday\":[1,1,1,1,1,1,1],\"repeat\":1," S0 "," EN "}", 0},
        {SCH, "{\"enable\":-7,\"wday\":[1,1,1,1,1,1,1],\"repeat\":1," S0 "," EN "}", 0},
        {SCH, "{\"enable\":\"1\",\"wday\":[1,1,1,1,1,1,1],\"repeat\":1," S0 "," EN "}", -3},
        {SCH, "{\"enable\":null,\"wday\":[1,1,1,1,1,1,1],\"repeat\":1," S0 "," EN "}", -3},
        {SCH, "{\"name\":\"123456789012345678901234567890123\",\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":1," S0 "," EN "}", -3},
        {SCH, "{\"name\":\"12345678901234567890123456789012\",\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":1," S0 "," EN "}", 0},
        {SCH, "{\"name\":7,\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":1," S0 "," EN "}", -3},
        {SCH, "[]", -3},
        {AWY, "{" AWY_BASE "," S0 "," E0 "}", 0},
        {AWY, "{" AWY_BASE ",\"stime_opt\":0,\"smin\":480,\"etime_opt\":0,\"emin\":480}", -3},
        {AWY, "{" AWY_BASE ",\"stime_opt\":0,\"smin\":500,\"etime_opt\":0,\"emin\":480}", -3},
        {AWY, "{" AWY_BASE ",\"stime_opt\":1,\"soffset\":10,\"etime_opt\":2,\"eoffset\":-10}", 0},
        {AWY, "{" AWY_BASE ",\"stime_opt\":1,\"soffset\":120,\"etime_opt\":2}", -3},
        {AWY, "{" AWY_BASE ",\"stime_opt\":-1,\"etime_opt\":0,\"emin\":600}", 0},
        {AWY, "{\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":1,\"frequency\":0," S0 "," E0 "}", -3},
        {AWY, "{\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":1,\"frequency\":11," S0 "," E0 "}", -3},
        {AWY, "{\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":1,\"frequency\":10," S0 "," E0 "}", 0},
        {AWY, "{\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":1," S0 "," E0 "}", -3},
        {CDN, "{\"name\":\"t\",\"enable\":1,\"delay\":0,\"act\":1}", 0},
        {CDN, "{\"name\":\"t\",\"enable\":1,\"delay\":86400,\"act\":-1}", 0},
        {CDN, "{\"name\":\"t\",\"enable\":1,\"delay\":86401,\"act\":1}", -3},
        {CDN, "{\"name\":\"t\",\"enable\":1,\"delay\":-1,\"act\":1}", -3},
        {CDN, "{\"name\":\"t\",\"enable\":1,\"delay\":10,\"act\":2}", -3},
        {CDN, "{\"name\":\"t\",\"enable\":1,\"act\":1}", -3},
        {CDN, "{\"name\":\"t\",\"enable\":1,\"delay\":10}", -3},
    };
    for (const FieldCase& fc : cases) {
        Rule r;
        EXPECT_EQ(parse(fc.kind, fc.params, &r), fc.rc) << fc.params;
    }
}

// Apps build rules with JSON booleans for "enable", "repeat" and the "wday"
// entries; they read as 1 and 0, and integers other than 0/1 are kept as given.
TEST(RuleFields, BooleansReadAsOneOrZeroAndIntegersAreKeptAsGiven) {
    // JSON true and false read as 1 and 0 in enable, repeat and the weekdays. Integers such as 3,
    // -2, 2 and 9 are stored unchanged, and repeat reads back as signed.
    const char* wday_bools = "\"wday\":[false,true,true,true,true,true,false]";
    Rule r;
    ASSERT_EQ(parse(SCH, std::string("{\"enable\":true,\"repeat\":true,") + wday_bools + "," S0 "," EN "}", &r),
              0);
    EXPECT_EQ(r.enable, 1u);
    EXPECT_EQ(r.repeat, 1u);
    const uint8_t weekdays[7] = {0, 1, 1, 1, 1, 1, 0};
    EXPECT_EQ(0, memcmp(r.wday, weekdays, 7));

    ASSERT_EQ(parse(AWY, std::string("{\"enable\":false,\"repeat\":false,\"year\":2021,\"month\":6,\"day\":15,"
                                     "\"frequency\":2,") + wday_bools + "," S0 "," E0 "}", &r),
              0);
    EXPECT_EQ(r.enable, 0u);
    EXPECT_EQ(r.repeat, 0u);
    EXPECT_EQ(r.day, 15);
    EXPECT_EQ(0, memcmp(r.wday, weekdays, 7));

    ASSERT_EQ(parse(CDN, "{\"enable\":true,\"delay\":30,\"act\":1}", &r), 0);
    EXPECT_EQ(r.enable, 1u);

    ASSERT_EQ(parse(SCH, "{\"enable\":3,\"repeat\":-2,\"wday\":[0,2,0,0,0,0,9]," S0 "," EN "}", &r), 0);
    EXPECT_EQ(r.enable, 3u);
    EXPECT_EQ((int32_t)r.repeat, -2);
    EXPECT_EQ(r.wday[1], 2);
    EXPECT_EQ(r.wday[6], 9);
}

// With start option none, the given sact of 1 is replaced by 0xFF, meaning no action. A sun end
// with no eoffset gets minute 0. Rule ids share the 32-character limit that names have.
TEST(RuleFields, NoneOptionsStoreNoActionAndOffsetsDefaultToZero) {
    Rule r;
    ASSERT_EQ(parse(SCH, "{" SCH_BASE ",\"stime_opt\":-1,\"sact\":1,\"etime_opt\":2,\"eact\":1}", &r), 0);
    EXPECT_EQ(r.stime_opt, TIME_OPT_NONE);
    EXPECT_EQ(r.sact[0], 0xFF);
    EXPECT_EQ(r.etime_opt, TIME_OPT_SUNSET);
    EXPECT_EQ(r.emin, 0);
    EXPECT_EQ(r.eact[0], 1);
    EXPECT_STREQ(r.name, "n");

    char id[RULE_ID_LEN + 1];
    JsonValue* v = json_parse("{\"id\":\"123456789012345678901234567890123\"}");
    EXPECT_EQ(parse_rule_id(v, id), -3);
    json_delete(v);
    v = json_parse("{\"id\":\"ABC\"}");
    EXPECT_EQ(parse_rule_id(v, id), 0);
    EXPECT_STREQ(id, "ABC");
    json_delete(v);
}

// ---- action-minute tables ---------------------------------------------------

TEST(ActionTable, WeekdaysOneTimeDatesAndSunKeys) {
    RuleClock c = make_clock(Y, M, D, 12, 0, 0, 300, 1200);   // Monday noon
    int16_t t[RULE_DAYS][2];

    // Repeating on Monday and Wednesday at 07:30 (already passed today).
    Rule r = schedule_rule(450, -1, 1, 0, false);
    r.wday[1] = r.wday[3] = 1;
    compute_action_table(r, c, t);
    EXPECT_EQ(t[0][0], 450);   // today, repeating: passed minutes still count
    EXPECT_EQ(t[1][0], -1);
    EXPECT_EQ(t[2][0], 450);   // Wednesday
    EXPECT_EQ(t[0][1], -1);

    // One-time up to Wednesday on every weekday: today's passed start is
    // left out, and so is every day after the date.
    r.repeat = 0;
    r.year = 2021;
    r.month = 6;
    r.day = 16;
    for (int i = 0; i < 7; i++) r.wday[i] = 1;
    compute_action_table(r, c, t);
    EXPECT_EQ(t[0][0], -1);
    EXPECT_EQ(t[1][0], 450);
    EXPECT_EQ(t[2][0], 450);
    for (int d = 3; d < 7; d++) EXPECT_EQ(t[d][0], -1) << d;

    // Sun-relative: exact minute today while ahead, keys on later days.
    Rule s = schedule_rule(-1, -1);
    s.stime_opt = TIME_OPT_SUNSET;
    s.smin = 10;
    s.sact[0] = 1;
    s.etime_opt = TIME_OPT_SUNRISE;
    s.emin = -5;
    s.eact[0] = 0;
    compute_action_table(s, c, t);
    EXPECT_EQ(t[0][0], 1210);
    EXPECT_EQ(t[0][1], -5 - 2000);   // sunrise passed: key for a repeating rule
    EXPECT_EQ(t[3][0], 10 - 5000);
    EXPECT_EQ(t[3][1], -5 - 2000);
    s.repeat = 0;
    s.year = 2030;
    s.month = 1;
    s.day = 1;
    compute_action_table(s, c, t);
    EXPECT_EQ(t[0][1], -1);          // one-time: a passed sun minute is none

    // Count-down ending the day after tomorrow.
    Rule cd = countdown_rule(c, 2, 75, 30, 1);
    // An end-day offset of 2 puts minute 75 in row 2 only, and the end column stays -1.
    compute_action_table(cd, c, t);
    EXPECT_EQ(t[2][0], 75);
    EXPECT_EQ(t[0][0], -1);
    EXPECT_EQ(t[2][1], -1);
}

// Two tables clash when, on the same day, a start or end of one equals a start or end of the
// other. The check is symmetric, and -1 slots never match.
TEST(ActionTable, ClashComparesStartsAndEndsOfTheSameDay) {
    int16_t a[RULE_DAYS][2], b[RULE_DAYS][2];
    for (int d = 0; d < RULE_DAYS; d++) a[d][0] = a[d][1] = b[d][0] = b[d][1] = -1;
    EXPECT_FALSE(tables_clash(a, b));   // -1 never matches -1
    a[2][0] = 450;
    b[3][0] = 450;
    EXPECT_FALSE(tables_clash(a, b));
    b[2][1] = 450;
    EXPECT_TRUE(tables_clash(a, b));
    EXPECT_TRUE(tables_clash(b, a));
}

// ---- store operations -------------------------------------------------------

TEST_F(RuleStoreTest, SameMinuteSameWeekdayConflictsOtherWeekdayDoesNot) {
    // Ids come out as 32 uppercase hex characters. A refused add reports the stored rule's id and
    // does not save.
    std::string first, conflict;
    Rule mon = schedule_rule(450, -1, 1, 0, false);
    mon.wday[1] = 1;
    ASSERT_EQ(add(0, mon, clock_, &first), 0);
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(RuleTestHooks::saves, 1);

    EXPECT_EQ(add(0, mon, clock_, nullptr, &conflict), ERR_RULE_CONFLICT);
    EXPECT_EQ(conflict, first);
    EXPECT_EQ(RuleTestHooks::saves, 1);   // nothing stored

    // The end of a new rule on the start of the stored one clashes too.
    Rule ends = schedule_rule(400, 450, 1, 0, false);
    ends.wday[1] = 1;
    EXPECT_EQ(add(0, ends, clock_, nullptr, &conflict), ERR_RULE_CONFLICT);

    Rule tue = mon;
    tue.wday[1] = 0;
    tue.wday[2] = 1;
    EXPECT_EQ(add(0, tue, clock_), 0);
    // The other outlet's table is its own.
    EXPECT_EQ(add(1, mon, clock_), 0);

    // A disabled rule never conflicts, neither as new nor as stored rule.
    Rule off = mon;
    off.enable = 0;
    std::string off_id;
    EXPECT_EQ(add(0, off, clock_, &off_id), 0);
    // A disabled rule at 08:00 is stored, and an enabled copy at the same minute is then accepted.
    Rule at_8 = schedule_rule(480, -1, 1, 0, false);
    at_8.wday[1] = 1;
    at_8.enable = 0;
    std::string id8;
    ASSERT_EQ(add(0, at_8, clock_, &id8), 0);
    Rule again = at_8;
    again.enable = 1;
    EXPECT_EQ(add(0, again, clock_), 0);
}

// Schedule and away rules on the same minute may coexist while the away switch is off.
// store_set_overall takes the outlets, their count, the type, the value, the clock and two buffers
// for the clashing pair. Here it refuses to turn the switch on and leaves it off.
TEST_F(RuleStoreTest, ScheduleMeetsAwayRuleOnlyWhileTheAwaySwitchIsOn) {
    std::string away_id, conflict;
    ASSERT_EQ(add(0, away_rule(450, 500, 2), clock_, &away_id), 0);
    EXPECT_EQ(add(0, schedule_rule(450, -1), clock_, nullptr, &conflict), 0);
    char a[33], b[33];
    int outlets[1] = {0};
    // Turning the away switch on now finds the two rules at 07:30.
    overall_enable_store(0, RULE_SCHEDULE, 1);
    EXPECT_EQ(store_set_overall(outlets, 1, RULE_AWAY, 1, clock_, a, b), ERR_RULE_CONFLICT);
    EXPECT_FALSE(overall_enable(0, RULE_AWAY));
    EXPECT_TRUE(std::string(a) == away_id || std::string(b) == away_id);

    // With the switch on a new schedule at the away start conflicts.
    RuleTestHooks::install();
    ASSERT_EQ(add(0, away_rule(450, 500, 2), clock_, &away_id), 0);
    overall_enable_store(0, RULE_AWAY, 1);
    EXPECT_EQ(add(0, schedule_rule(450, -1), clock_, nullptr, &conflict), ERR_RULE_CONFLICT);
    EXPECT_EQ(conflict, away_id);
    EXPECT_EQ(add(0, schedule_rule(-1, 500), clock_, nullptr, &conflict), ERR_RULE_CONFLICT);
    EXPECT_EQ(add(0, schedule_rule(451, -1), clock_), 0);
}

// Schedules and away rules share an outlet's 32 slots, so 16 of each fill them and either type's
// next add gets ERR_TABLE_FULL, while outlet 1 still has room. Distinct minutes keep every add
// clear of conflicts.
TEST_F(RuleStoreTest, ThirtyThirdRuleIsRefusedAndSlotsAreShared) {
    for (int i = 0; i < 16; i++) ASSERT_EQ(add(0, schedule_rule(i * 2, i * 2 + 1), clock_), 0) << i;
    for (int i = 0; i < 16; i++) ASSERT_EQ(add(0, away_rule(600 + i * 2, 601 + i * 2, 1), clock_), 0) << i;
    EXPECT_EQ(add(0, schedule_rule(1000, -1), clock_), ERR_TABLE_FULL);
    EXPECT_EQ(add(0, away_rule(1000, 1001, 1), clock_), ERR_TABLE_FULL);
    EXPECT_EQ(add(1, schedule_rule(1000, -1), clock_), 0);
}

// Editing keeps the stored id and leaves the rule's own old minutes out of the check, so moving
// 450-500 to 451-500 passes despite the shared end at 500. A clash with another rule returns that
// rule's id. An unknown id gives ERR_ENTRY_NOT_EXIST, as does deleting the same rule twice.
TEST_F(RuleStoreTest, EditKeepsTheIdAndDoesNotClashWithItself) {
    std::string id, other, conflict;
    ASSERT_EQ(add(0, schedule_rule(450, 500), clock_, &id), 0);
    ASSERT_EQ(add(0, schedule_rule(600, -1), clock_, &other), 0);
    char cid[33] = "";
    Rule moved = schedule_rule(451, 500);
    EXPECT_EQ(store_edit_rule(0, id.c_str(), &moved, clock_, cid), 0);
    EXPECT_EQ(std::string(moved.id), id);
    Rule stored;
    rule_decode(rule_slot(0, rule_find_slot(0, id.c_str())), &stored);
    EXPECT_EQ(stored.smin, 451);
    Rule clash = schedule_rule(600, -1);
    EXPECT_EQ(store_edit_rule(0, id.c_str(), &clash, clock_, cid), ERR_RULE_CONFLICT);
    EXPECT_EQ(std::string(cid), other);
    EXPECT_EQ(store_edit_rule(0, "NOPE", &clash, clock_, cid), ERR_ENTRY_NOT_EXIST);

    EXPECT_EQ(store_delete_rule(0, id.c_str(), clock_), 0);
    EXPECT_EQ(store_delete_rule(0, id.c_str(), clock_), ERR_ENTRY_NOT_EXIST);
    EXPECT_EQ(rule_find_slot(0, id.c_str()), -1);
    EXPECT_GE(rule_find_slot(0, other.c_str()), 0);
}

// Frees only the given type on each listed outlet and saves once for all of them.
TEST_F(RuleStoreTest, DeleteAllFreesOneTypeOnTheListedOutletsWithOneSave) {
    ASSERT_EQ(add(0, schedule_rule(100, -1), clock_), 0);
    ASSERT_EQ(add(0, away_rule(200, 230, 1), clock_), 0);
    ASSERT_EQ(add(1, schedule_rule(100, -1), clock_), 0);
    int both[2] = {0, 1};
    int saves = RuleTestHooks::saves;
    EXPECT_EQ(store_delete_all(both, 2, RULE_SCHEDULE, clock_), 0);
    EXPECT_EQ(RuleTestHooks::saves, saves + 1);
    int in_use[2] = {0, 0};
    for (int o = 0; o < 2; o++) {
        for (int s = 0; s < RULE_SLOTS; s++) in_use[o] += rule_rec_in_use(rule_slot(o, s)) == 1;
    }
    EXPECT_EQ(in_use[0], 1);   // the away rule stays
    EXPECT_EQ(in_use[1], 0);
}

// Saves only when a stored value changes: 0 to 0 does not save, 5 is stored with a save, 5 again
// does not save, and 1 saves. Every listed outlet is checked before any is written, so outlet 1's
// clash keeps outlet 0 off too. a receives the schedule id and b the away id.
TEST_F(RuleStoreTest, OverallSwitchSavesOnlyOnChangeAndChecksBothOutletsFirst) {
    // Outlet 1 has a schedule and an away rule at the same minute (allowed
    // while the switches are off).
    std::string s1, a1;
    ASSERT_EQ(add(1, schedule_rule(300, -1), clock_, &s1), 0);
    ASSERT_EQ(add(1, away_rule(300, 330, 1), clock_, &a1), 0);
    int both[2] = {0, 1};
    char a[33], b[33];
    int saves = RuleTestHooks::saves;
    EXPECT_EQ(store_set_overall(both, 2, RULE_SCHEDULE, 0, clock_, a, b), 0);
    EXPECT_EQ(RuleTestHooks::saves, saves);
    // The value is stored as given; any non-zero value is on.
    EXPECT_EQ(store_set_overall(both, 2, RULE_SCHEDULE, 5, clock_, a, b), 0);
    EXPECT_EQ(RuleTestHooks::saves, saves + 1);
    EXPECT_EQ(u32_at(rule_area(0), 0), 5u);
    EXPECT_EQ(u32_at(rule_area(1), 0), 5u);
    EXPECT_TRUE(overall_enable(1, RULE_SCHEDULE));
    EXPECT_EQ(store_set_overall(both, 2, RULE_SCHEDULE, 5, clock_, a, b), 0);
    EXPECT_EQ(RuleTestHooks::saves, saves + 1);
    EXPECT_EQ(store_set_overall(both, 2, RULE_SCHEDULE, 1, clock_, a, b), 0);
    EXPECT_EQ(RuleTestHooks::saves, saves + 2);
    EXPECT_EQ(overall_enable_value(0, RULE_SCHEDULE), 1);

    // Switching away on for both outlets is refused and changes neither.
    saves = RuleTestHooks::saves;
    EXPECT_EQ(store_set_overall(both, 2, RULE_AWAY, 1, clock_, a, b), ERR_RULE_CONFLICT);
    EXPECT_EQ(std::string(a), s1);
    EXPECT_EQ(std::string(b), a1);
    EXPECT_FALSE(overall_enable(0, RULE_AWAY));
    EXPECT_FALSE(overall_enable(1, RULE_AWAY));
    EXPECT_EQ(RuleTestHooks::saves, saves);
    // Outlet 0 alone has no clash.
    EXPECT_EQ(store_set_overall(both, 1, RULE_AWAY, 1, clock_, a, b), 0);
    EXPECT_TRUE(overall_enable(0, RULE_AWAY));
    EXPECT_EQ(RuleTestHooks::saves, saves + 1);
}

// An outlet holds one count-down, so a second add gets ERR_TABLE_FULL. A running count-down ending
// at minute 420 today blocks a schedule at 420. Stopping returns 1, then 0 when it is already
// stopped, and keeps the record in use with enable 0. Deleting needs the matching id and frees the
// record.
TEST_F(RuleStoreTest, CountDownIsSingleTakesPartInConflictsAndStops) {
    Rule cd = countdown_rule(clock_, 0, 420, 0, 1);
    ASSERT_EQ(store_add_countdown(0, &cd, clock_), 0);
    std::string cd_id = cd.id;
    Rule second = countdown_rule(clock_, 0, 500, 0, 1);
    EXPECT_EQ(store_add_countdown(0, &second, clock_), ERR_TABLE_FULL);

    std::string conflict;
    EXPECT_EQ(add(0, schedule_rule(420, -1), clock_, nullptr, &conflict), ERR_RULE_CONFLICT);
    EXPECT_EQ(conflict, cd_id);

    EXPECT_EQ(store_edit_countdown(0, "OTHER", &second, clock_), ERR_ENTRY_NOT_EXIST);
    EXPECT_EQ(store_edit_countdown(0, cd_id.c_str(), &second, clock_), 0);
    EXPECT_EQ(std::string(second.id), cd_id);

    EXPECT_EQ(store_stop_countdown(0, clock_), 1);
    EXPECT_EQ(store_stop_countdown(0, clock_), 0);
    Rule stored;
    rule_decode(countdown_record(0), &stored);
    EXPECT_EQ(stored.in_use, 1u);
    EXPECT_EQ(stored.enable, 0u);
    // Stopped, it no longer blocks the minute.
    EXPECT_EQ(add(0, schedule_rule(420, -1), clock_), 0);

    EXPECT_EQ(store_delete_countdown(0, "OTHER", clock_), ERR_ENTRY_NOT_EXIST);
    EXPECT_EQ(store_delete_countdown(0, cd_id.c_str(), clock_), 0);
    EXPECT_EQ(rule_rec_in_use(countdown_record(0)), 0u);
}

// Reset zeroes the whole area of outlet 1, switches included, and does not save.
TEST_F(RuleStoreTest, OutletResetZeroesOnlyThatArea) {
    ASSERT_EQ(add(0, schedule_rule(100, -1), clock_), 0);
    ASSERT_EQ(add(1, schedule_rule(100, -1), clock_), 0);
    overall_enable_store(1, RULE_SCHEDULE, 1);
    int saves = RuleTestHooks::saves;
    store_reset_outlet(1, clock_);
    EXPECT_EQ(RuleTestHooks::saves, saves);
    for (int i = 0; i < RULE_AREA_SIZE; i++) ASSERT_EQ(rule_area(1)[i], 0) << i;
    EXPECT_EQ(rule_rec_in_use(rule_slot(0, 0)), 1u);
}

// Sun offsets of 200 and -300 lie outside -119..119 and become 0, while the fixed minute 600 is
// kept. A frequency of 200 is cut to RULE_FREQ_MAX, and an in-use record of unknown type 9 is
// freed. The 66 bytes of 'A' from byte 12 fill the id (12..43), its terminator at 44 and the name
// from 45, and both come back 32 characters long.
TEST_F(RuleStoreTest, StartUpSanitisingRepairsWhatFlashMayHold) {
    Rule s = schedule_rule(-1, -1);
    s.in_use = 1;
    s.stime_opt = TIME_OPT_SUNRISE;
    s.smin = 200;
    s.sact[0] = 1;
    s.etime_opt = TIME_OPT_SUNSET;
    s.emin = -300;
    s.eact[0] = 0;
    rule_encode(s, rule_slot(0, 0));
    Rule fixed = schedule_rule(600, -1);   // option 0: the minute is kept
    fixed.in_use = 1;
    rule_encode(fixed, rule_slot(0, 1));
    Rule a = away_rule(100, 200, 1);
    a.in_use = 1;
    a.frequency = 200;
    rule_encode(a, rule_slot(0, 2));
    uint8_t* junk = rule_slot(1, 5);
    memset(junk, 0, RULE_RECORD_SIZE);
    junk[0] = 9;
    junk[7] = 1;   // in use
    uint8_t* name = rule_slot(1, 6);
    Rule n = schedule_rule(10, -1);
    n.in_use = 1;
    rule_encode(n, name);
    memset(name + 12, 'A', 66);   // id and name without terminators

    rule_store_sanitize();
    Rule back;
    rule_decode(rule_slot(0, 0), &back);
    EXPECT_EQ(back.smin, 0);
    EXPECT_EQ(back.emin, 0);
    rule_decode(rule_slot(0, 1), &back);
    EXPECT_EQ(back.smin, 600);
    rule_decode(rule_slot(0, 2), &back);
    EXPECT_EQ(back.frequency, RULE_FREQ_MAX);
    EXPECT_EQ(rule_rec_in_use(junk), 0u);
    rule_decode(name, &back);
    EXPECT_EQ(strlen(back.id), 32u);
    EXPECT_EQ(strlen(back.name), 32u);
}

}  // namespace
