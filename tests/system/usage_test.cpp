// Usage statistics on the real plugd: on-time minutes as cleared bits in the
// statistics partition (/dev/mtd7), folding into the day and month rings at
// a day change with a single erase, the rings surviving a restart, and
// erase_runtime_stat with and without a child id, "on_time" in the system
// information, and outlets that are on at start-up being counted.
//
// On-time is counted on the monotonic clock, which set_time does not move,
// so a recorded minute costs a real minute (and up to 32 s more for the next
// pass).  The start-up case therefore runs on a second board side by side
// with the main one instead of after it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "board/sim_board.h"
#include "tests/system/rule_helpers.h"

namespace {

const char* const MTD7 = "/dev/mtd7";

uint64_t stats_erases(const SimPlug& plug) {
    SimFlashStats st;
    if (sim_board_flash_stats(plug.dir().c_str(), &st) != 0) return UINT64_MAX;
    return st.erases[sim_mtd_index(7)];
}

// Minutes recorded in node n's bitmap on flash.
int bitmap_minutes(const SimPlug& plug, int node) {
    std::vector<uint8_t> b = plug.read_flash(MTD7, 2048 * node + 1024, 1024);
    int count = 0;
    for (uint8_t byte : b) {
        if (byte == 0) {
            count += 8;
            continue;
        }
        while (!(byte & 1)) {
            count++;
            byte >>= 1;
        }
        break;
    }
    return count;
}

struct DayEntry {
    int year, month, day, minutes;
};

// Day ring of node n as stored on flash.
std::vector<DayEntry> stored_days(const SimPlug& plug, int node) {
    std::vector<uint8_t> r = plug.read_flash(MTD7, 2048 * node, 344);
    std::vector<DayEntry> out;
    if (r.size() != 344) return out;
    for (int i = 0; i < 30; i++) {
        const uint8_t* p = r.data() + 4 + 8 * i;
        DayEntry e{(int16_t)((p[0] << 8) | p[1]), (int8_t)p[2], (int8_t)p[3],
                   (int32_t)(((uint32_t)p[4] << 24) | (p[5] << 16) | (p[6] << 8) | p[7])};
        if (e.year > 0) out.push_back(e);
    }
    return out;
}

// Minutes of a date in a get_daystat reply, -1 when absent.
int day_time(const Call& c, int day) {
    const JsonValue* list = c.member("day_list");
    for (int i = 0; i < json_array_size(list); i++) {
        const JsonValue* e = json_array_get(list, i);
        if (json_object_get(e, "day")->value.i == day) return json_object_get(e, "time")->value.i;
    }
    return -1;
}

bool wait_for(const std::function<bool()>& cond, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 250) {
        if (cond()) return true;
        sleep_ms(250);
    }
    return cond();
}

// "on_time" of each child in get_sysinfo, -1 when missing.
std::vector<int> sysinfo_on_time(SimPlug& plug) {
    Call c = call(plug, "system", "get_sysinfo");
    std::vector<int> out;
    const JsonValue* children = c.member("children");
    for (int i = 0; i < json_array_size(children); i++) {
        const JsonValue* v = json_object_get(json_array_get(children, i), "on_time");
        out.push_back(json_is_int(v) ? v->value.i : -1);
    }
    return out;
}

TEST(UsageStats, MinutesFoldAtMidnightSurviveRestartAndErasePerOutlet) {
    SimPlug plug;
    ASSERT_TRUE(plug.ready()) << plug.output();
    // Second board: both outlets switched on, then a restart at once.  The
    // relays come back on without any switching; after an erase their
    // on-time must still be counted.  Its minute is awaited at the end.
    SimPlug booted;
    ASSERT_TRUE(booted.ready()) << booted.output();
    ASSERT_EQ(call(booted, "system", "set_relay_state", "{\"state\":1}").err, 0);
    ASSERT_TRUE(booted.restart()) << booted.output();
    ASSERT_EQ(set_time(booted, 2021, 6, 15, 0, 5, 0), 0);
    ASSERT_EQ(call(booted, "schedule", "erase_runtime_stat").err, 0);
    ASSERT_EQ(booted.output_value("switch_ctrl_out2"), 1);

    ASSERT_EQ(set_time(plug, 2021, 6, 14, 23, 0, 0), 0);
    const std::vector<std::string> c0 = {child_id(plug, 0)}, c1 = {child_id(plug, 1)};
    std::vector<int> on_time = sysinfo_on_time(plug);
    ASSERT_EQ(on_time, (std::vector<int>{0, 0}));   // both off
    ASSERT_EQ(call(plug, "system", "set_relay_state", "{\"state\":1}").err, 0);   // both outlets
    const auto switched_on = std::chrono::steady_clock::now();

    // The first pass (8 s after start) dates the records; after a minute on,
    // a pass clears bit 0 of each bitmap.  Recording minutes never erases.
    ASSERT_TRUE(wait_for([&] { return bitmap_minutes(plug, 0) >= 1 && bitmap_minutes(plug, 1) >= 1; }, 120000))
        << plug.output();
    uint64_t erases = stats_erases(plug);
    std::vector<uint8_t> rec = plug.read_flash(MTD7, 340, 4);
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ((rec[0] << 8) | rec[1], 2021);
    EXPECT_EQ(rec[2], 6);
    EXPECT_EQ(rec[3], 14);
    Call today = call(plug, "schedule", "get_daystat", "{\"year\":2021,\"month\":6}");
    ASSERT_EQ(today.err, 0) << today.text;
    EXPECT_GE(day_time(today, 14), 1) << today.text;
    EXPECT_EQ(call(plug, "schedule", "get_daystat", "{\"year\":2021}").err, -3);
    // get_sysinfo reports how long each outlet has been on.
    const int since = (int)std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                            switched_on).count();
    on_time = sysinfo_on_time(plug);
    ASSERT_EQ(on_time.size(), 2u);
    for (int t : on_time) {
        EXPECT_GE(t, 60);
        EXPECT_LE(t, since + 1);
    }

    // Across midnight the next pass folds the bitmap into 2021-06-14 with one
    // erase and leaves the bitmap erased.
    ASSERT_EQ(set_time(plug, 2021, 6, 15, 0, 0, 5), 0);
    ASSERT_TRUE(wait_for([&] { return stats_erases(plug) > erases; }, 40000)) << plug.output();
    sleep_ms(500);
    EXPECT_EQ(stats_erases(plug), erases + 1);
    std::vector<DayEntry> days = stored_days(plug, 0);
    ASSERT_FALSE(days.empty());
    EXPECT_EQ(days[0].year, 2021);
    EXPECT_EQ(days[0].month, 6);
    EXPECT_EQ(days[0].day, 14);
    int folded = days[0].minutes;
    EXPECT_GE(folded, 1);
    EXPECT_EQ(bitmap_minutes(plug, 0), 0);
    Call month = call(plug, "schedule", "get_monthstat", "{\"year\":2021}");
    const JsonValue* june = json_array_get(month.member("month_list"), 0);
    ASSERT_NE(june, nullptr) << month.text;
    EXPECT_EQ(json_object_get(june, "month")->value.i, 6);
    EXPECT_GE(json_object_get(june, "time")->value.i, folded);

    // The rings survive a restart.
    ASSERT_TRUE(plug.restart()) << plug.output();
    ASSERT_EQ(set_time(plug, 2021, 6, 15, 0, 5, 0), 0);
    Call after = call(plug, "schedule", "get_daystat", "{\"year\":2021,\"month\":6}", c1);
    EXPECT_GE(day_time(after, 14), 1) << after.text;
    EXPECT_EQ(day_time(call(plug, "schedule", "get_daystat", "{\"year\":2021,\"month\":6}", c0), 14), folded);

    // Erasing outlet 1 keeps outlet 0's rings (all records are rewritten).
    erases = stats_erases(plug);
    ASSERT_EQ(call(plug, "schedule", "erase_runtime_stat", "{}", c1).err, 0);
    EXPECT_EQ(stats_erases(plug), erases + 1);
    EXPECT_EQ(day_time(call(plug, "schedule", "get_daystat", "{\"year\":2021,\"month\":6}", c1), 14), -1);
    EXPECT_EQ(day_time(call(plug, "schedule", "get_daystat", "{\"year\":2021,\"month\":6}", c0), 14), folded);
    EXPECT_EQ(stored_days(plug, 1).size(), 0u);
    // Without a child id both are erased.
    ASSERT_EQ(call(plug, "schedule", "erase_runtime_stat").err, 0);
    EXPECT_EQ(day_time(call(plug, "schedule", "get_daystat", "{\"year\":2021,\"month\":6}", c0), 14), -1);
    // (A pass right after the erase may date the node again: its month then
    // shows with no minutes yet.)
    Call month_after = call(plug, "schedule", "get_monthstat", "{\"year\":2021}", c0);
    const JsonValue* months = month_after.member("month_list");
    ASSERT_TRUE(json_is_array(months));
    for (int i = 0; i < json_array_size(months); i++) {
        EXPECT_EQ(json_object_get(json_array_get(months, i), "time")->value.i, 0);
    }
    EXPECT_EQ(call(plug, "schedule", "erase_runtime_stat", "{}", {"NOTACHILD"}).err, -14);

    // The relays came back on at the restart; switching one off ends its
    // on_time.
    ASSERT_EQ(plug.output_value("switch_ctrl_out2"), 1);
    ASSERT_EQ(call(plug, "system", "set_relay_state", "{\"state\":0}", c1).err, 0);
    EXPECT_TRUE(wait_for(
        [&] {
            std::vector<int> t = sysinfo_on_time(plug);
            return t.size() == 2 && t[0] >= 1 && t[1] == 0;
        },
        5000))
        << printed(call(plug, "system", "get_sysinfo").member("children"));

    // The second board: its relays came back on at its restart without any
    // switching, and after the erase their on-time still counts.
    EXPECT_TRUE(wait_for([&] { return bitmap_minutes(booted, 0) >= 1 && bitmap_minutes(booted, 1) >= 1; }, 120000))
        << booted.output();
}

}  // namespace
