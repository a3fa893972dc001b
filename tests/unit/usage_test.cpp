// Usage statistics: record layout, ring folding, bitmap counting, minute
// accounting on a NOR-like flash in memory, relay and reset events, and the
// statistics methods.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/bus.h"
#include "device/nvram.h"
#include "device/outlets.h"
#include "local/json.h"
#include "maint/monitor.h"
#include "rules/usage.h"

namespace {

// Region 2 in memory: writes only clear bits, erases count.
struct RamFlash {
    static inline uint8_t bytes[0x10000];
    static inline int erases = 0;
    static inline int writes = 0;
    static int read(int region, uint32_t off, void* buf, uint32_t len) {
        if (region != NVRAM_STATS || off + len > sizeof bytes) return -1;
        memcpy(buf, bytes + off, len);
        return (int)len;
    }
    static int write(int region, uint32_t off, const void* data, uint32_t len) {
        if (region != NVRAM_STATS || off + len > sizeof bytes) return -1;
        const uint8_t* p = static_cast<const uint8_t*>(data);
        for (uint32_t i = 0; i < len; i++) bytes[off + i] &= p[i];
        writes++;
        return (int)len;
    }
    static int erase(int region) {
        if (region != NVRAM_STATS) return -1;
        memset(bytes, 0xFF, sizeof bytes);
        erases++;
        return (int)sizeof bytes;
    }
};
const UsageFlashOps kRamFlash = {RamFlash::read, RamFlash::write, RamFlash::erase};

struct FakeClock {
    static inline uint32_t mono = 1000;
    static inline bool valid = true;
    static inline int y = 2021, m = 6, d = 14;
    static uint32_t mono_s() { return mono; }
    static bool is_valid() { return valid; }
    static void today(int* year, int* month, int* day) {
        *year = y;
        *month = m;
        *day = d;
    }
};
const UsageClock kFakeClock = {FakeClock::mono_s, FakeClock::is_valid, FakeClock::today};

BusEvent relay_event(int param, uint32_t outlet_id, int state, bool changed) {
    BusEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.id = EV_OUTLET;
    ev.param = param;
    ItemRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.id = outlet_id;
    rec.changed = changed ? ITEM_CHANGED_RELAY : 0;
    rec.value = state;
    rec.flags = ITEM_F_STATE;
    memcpy(ev.payload, &rec, sizeof rec);
    return ev;
}

int bitmap_minutes(int node) {
    return usage_count_bitmap(RamFlash::bytes + 2048 * node + 1024, USAGE_BITMAP_BYTES);
}

class UsageTest : public ::testing::Test {
protected:
    void SetUp() override {
        memset(RamFlash::bytes, 0xFF, sizeof RamFlash::bytes);
        RamFlash::erases = RamFlash::writes = 0;
        FakeClock::mono = 1000;
        FakeClock::valid = true;
        FakeClock::y = 2021;
        FakeClock::m = 6;
        FakeClock::d = 14;
        usage_set_flash_ops(&kRamFlash);
        usage_set_clock(&kFakeClock);
        usage_reset_for_test();
        memset(counters, 0, sizeof counters);
        ASSERT_EQ(register_usage_node(&counters[0], 256), 0);
        ASSERT_EQ(register_usage_node(&counters[1], 257), 0);
        usage_init();
        // Start from switched-off outlets whatever other tests left behind.
        memset(counters, 0, sizeof counters);
    }
    void TearDown() override {
        usage_reset_for_test();
        usage_set_flash_ops(nullptr);
        usage_set_clock(nullptr);
    }
    void relay(uint32_t outlet, int state) {
        BusEvent ev = relay_event(OUTLET_EV_CHANGED, outlet, state, true);
        usage_on_event(&ev);
    }
    void run() { usage_run(FakeClock::valid, FakeClock::y, FakeClock::m, FakeClock::d); }
    UsageRecord stored(int node) {
        UsageRecord r;
        usage_record_decode(RamFlash::bytes + 2048 * node, &r);
        return r;
    }
    OnTimeCounter counters[2];
};

TEST(UsageRecordLayout, FieldsSitBigEndianAtTheirOffsets) {
    UsageRecord r;
    usage_record_reset(&r);
    r.day_index = 1;
    r.month_index = 11;
    r.days[1] = UsageDay{2021, 6, 14, 0x01020304};
    r.months[11] = UsageMonth{2021, 6, 0xAB, 1500};
    r.year = 2021;
    r.month = 6;
    r.day = 14;
    uint8_t b[USAGE_RECORD_SIZE];
    usage_record_encode(r, b);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(b[3], 11);
    const uint8_t* day1 = b + 4 + 8;
    EXPECT_EQ((day1[0] << 8) | day1[1], 2021);
    EXPECT_EQ(day1[2], 6);
    EXPECT_EQ(day1[3], 14);
    EXPECT_EQ(day1[4], 1);
    EXPECT_EQ(day1[7], 4);
    const uint8_t* month11 = b + 244 + 8 * 11;
    EXPECT_EQ(month11[3], 0xAB);
    EXPECT_EQ((month11[6] << 8) | month11[7], 1500);
    EXPECT_EQ((b[340] << 8) | b[341], 2021);
    EXPECT_EQ(b[342], 6);
    EXPECT_EQ(b[343], 14);

    UsageRecord back;
    usage_record_decode(b, &back);
    EXPECT_EQ(back.days[1].minutes, 0x01020304);
    EXPECT_EQ(back.months[11].reserved, 0xAB);
    EXPECT_EQ(back.day, 14);

    // A reset record: -1 indexes and dates, zero rings.
    usage_record_reset(&r);
    usage_record_encode(r, b);
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[2], 0xFF);
    EXPECT_EQ(b[4], 0);
    EXPECT_EQ(b[343], 0xFF);

    // Erased flash and ring indexes out of range decode safely.
    memset(b, 0xFF, sizeof b);
    usage_record_decode(b, &back);
    EXPECT_EQ(back.days[0].minutes, 0);
    EXPECT_EQ(back.year, -1);
    b[0] = 0x12;
    usage_record_decode(b, &back);
    EXPECT_EQ(back.day_index, -1);
}

TEST(UsageRings, FirstFoldFillsSlotOneAndThe31stDayWraps) {
    UsageRecord r;
    usage_record_reset(&r);
    r.year = 2021;
    r.month = 1;
    r.day = 1;
    usage_fold(&r, 0);
    EXPECT_EQ(r.day_index, -1);   // nothing for 0 minutes
    usage_fold(&r, 10);
    EXPECT_EQ(r.day_index, 1);
    EXPECT_EQ(r.month_index, 1);
    EXPECT_EQ(r.days[1].minutes, 10);
    EXPECT_EQ(r.months[1].minutes, 10);
    usage_fold(&r, 5);
    EXPECT_EQ(r.days[1].minutes, 15);

    for (int day = 2; day <= 31; day++) {
        r.day = (int8_t)day;
        usage_fold(&r, 1);
    }
    EXPECT_EQ(r.days[29].day, 29);
    EXPECT_EQ(r.days[0].day, 30);         // after 30 distinct days the ring wraps
    EXPECT_EQ(r.day_index, 1);
    EXPECT_EQ(r.days[1].day, 31);         // day 31 overwrote the first entry
    EXPECT_EQ(r.days[1].minutes, 1);
    EXPECT_EQ(r.months[1].minutes, 15 + 30);
    EXPECT_EQ(r.month_index, 1);

    // A new month opens the next month slot and keeps its reserved byte.
    r.months[2].reserved = 0x5A;
    r.month = 2;
    r.day = 1;
    usage_fold(&r, 7);
    EXPECT_EQ(r.month_index, 2);
    EXPECT_EQ(r.months[2].minutes, 7);
    EXPECT_EQ(r.months[2].reserved, 0x5A);

    // Unset date: nothing happens.
    UsageRecord blank;
    usage_record_reset(&blank);
    usage_fold(&blank, 100);
    EXPECT_EQ(blank.day_index, -1);
}

TEST(UsageRings, DuplicateEntriesAreMergedIntoTheCurrentSlot) {
    UsageRecord r;
    usage_record_reset(&r);
    r.year = 2021;
    r.month = 3;
    r.day = 9;
    r.days[4] = UsageDay{2021, 3, 9, 40};
    r.days[7] = UsageDay{2021, 3, 9, 2};
    r.day_index = 4;
    r.months[0] = UsageMonth{2021, 3, 0, 100};
    r.months[5] = UsageMonth{2021, 3, 0, 50};
    r.month_index = 0;
    usage_fold(&r, 3);
    EXPECT_EQ(r.days[4].minutes, 45);
    EXPECT_EQ(r.days[7].year, 0);
    EXPECT_EQ(r.days[7].minutes, 0);
    EXPECT_EQ(r.months[0].minutes, 153);
    EXPECT_EQ(r.months[5].month, 0);
}

TEST(UsageBitmap, CountsZeroBitsBeforeTheFirstOne) {
    uint8_t b[4];
    memset(b, 0xFF, sizeof b);
    EXPECT_EQ(usage_count_bitmap(b, 4), 0);
    b[0] = 0xF8;   // three bits cleared, LSB first
    EXPECT_EQ(usage_count_bitmap(b, 4), 3);
    b[0] = 0x00;
    b[1] = 0xFE;
    EXPECT_EQ(usage_count_bitmap(b, 4), 9);
    b[1] = 0x02;   // a cleared bit after the first one bit is not counted
    EXPECT_EQ(usage_count_bitmap(b, 4), 9);
    memset(b, 0, sizeof b);
    EXPECT_EQ(usage_count_bitmap(b, 4), 32);
}

TEST_F(UsageTest, NinetySecondsOnClearsOneBitAndCarriesThirty) {
    relay(256, 1);
    FakeClock::mono += 90;
    run();   // first run of the day: a day change, so a save follows
    EXPECT_EQ(RamFlash::erases, 1);
    EXPECT_EQ(bitmap_minutes(0), 0);   // the save folded the minute ...
    EXPECT_EQ(stored(0).days[1].minutes, 1);

    FakeClock::mono += 30;   // ... and the 30 carried seconds make the next one
    run();
    EXPECT_EQ(bitmap_minutes(0), 1);
    EXPECT_EQ(RamFlash::erases, 1);
    EXPECT_EQ(pending_minutes(0), 1u);
    FakeClock::mono += 59;
    run();
    EXPECT_EQ(bitmap_minutes(0), 1);
    EXPECT_EQ(pending_minutes(0), 1u);
    EXPECT_EQ(bitmap_minutes(1), 0);

    EXPECT_EQ(outlet_on_time(256), 179u);
    relay(256, 0);
    EXPECT_EQ(outlet_on_time(256), 0u);
    EXPECT_EQ(outlet_on_time(257), 0u);
}

TEST_F(UsageTest, OnTimeWhileTheTimeIsInvalidIsNotCounted) {
    relay(257, 1);
    FakeClock::valid = false;
    FakeClock::mono += 600;
    run();
    EXPECT_EQ(RamFlash::erases, 0);
    EXPECT_EQ(pending_minutes(1), 0u);
    FakeClock::valid = true;
    FakeClock::mono += 125;
    run();   // day change and two minutes
    EXPECT_EQ(stored(1).days[1].minutes, 2);
    EXPECT_EQ(stored(0).day_index, -1);   // outlet 256 was off
    EXPECT_EQ(stored(0).year, 2021);
}

TEST_F(UsageTest, DayChangeFoldsTheBitmapIntoTheOldDayAndMonth) {
    run();   // sets the day, one save
    ASSERT_EQ(RamFlash::erases, 1);
    relay(256, 1);
    for (int i = 0; i < 5; i++) {
        FakeClock::mono += 60;
        run();
    }
    EXPECT_EQ(bitmap_minutes(0), 5);
    EXPECT_EQ(RamFlash::erases, 1);

    FakeClock::y = 2021;
    FakeClock::m = 7;
    FakeClock::d = 1;
    FakeClock::mono += 60;
    run();
    EXPECT_EQ(RamFlash::erases, 2);
    EXPECT_EQ(bitmap_minutes(0), 0);
    UsageRecord r = stored(0);
    EXPECT_EQ(r.days[1].day, 14);
    EXPECT_EQ(r.days[1].minutes, 5);
    EXPECT_EQ(r.months[1].month, 6);
    EXPECT_EQ(r.months[1].minutes, 5);
    // The minute counted at the change belongs to the new day.
    EXPECT_EQ(r.days[2].day, 1);
    EXPECT_EQ(r.days[2].minutes, 1);
    EXPECT_EQ(r.months[2].month, 7);
    EXPECT_EQ(r.year, 2021);
    EXPECT_EQ(r.day, 1);

    // The statistics survive a restart: records and bitmap are read back.
    relay(256, 1);
    FakeClock::mono += 120;
    run();
    usage_reset_for_test();
    OnTimeCounter fresh[2] = {};
    register_usage_node(&fresh[0], 256);
    register_usage_node(&fresh[1], 257);
    usage_init();
    EXPECT_EQ(usage_node_record(0)->days[2].minutes, 1);
    EXPECT_EQ(pending_minutes(0), 2u);
}

TEST_F(UsageTest, ResetEventsAndAnnouncementsRestartTheCounter) {
    run();
    relay(256, 1);
    FakeClock::mono += 130;
    BusEvent announce = relay_event(OUTLET_EV_ANNOUNCE, 256, 0, false);
    usage_on_event(&announce);
    EXPECT_EQ(counters[0].running, 0);
    EXPECT_EQ(counters[0].total_on_s, 0u);
    run();
    EXPECT_EQ(bitmap_minutes(0), 0);

    // A change without the relay bit is ignored.
    BusEvent alias_only = relay_event(OUTLET_EV_CHANGED, 256, 1, false);
    usage_on_event(&alias_only);
    EXPECT_EQ(counters[0].running, 0);

    // Event 7 for 257 resets that node in memory, on-time so far included.
    relay(257, 1);
    FakeClock::mono += 240;
    run();
    EXPECT_EQ(pending_minutes(1), 4u);
    BusEvent reset;
    memset(&reset, 0, sizeof reset);
    reset.id = EV_RESET;
    OutletResetPayload p = {257};
    memcpy(reset.payload, &p, sizeof p);
    usage_on_event(&reset);
    EXPECT_EQ(usage_node_record(1)->year, -1);
    EXPECT_EQ(usage_node_record(1)->day_index, -1);
    run();   // the date is set again; the recorded minutes are dropped
    EXPECT_EQ(stored(1).day_index, -1);
    EXPECT_EQ(pending_minutes(1), 0u);
}

TEST_F(UsageTest, EraseResetsTheListedOutletsAndRewritesAllWithOneErase) {
    relay(256, 1);
    relay(257, 1);
    FakeClock::mono += 180;
    run();
    ASSERT_EQ(stored(0).days[1].minutes, 3);
    ASSERT_EQ(stored(1).days[1].minutes, 3);
    int erases = RamFlash::erases;
    int keys[1] = {257};
    usage_erase(keys, 1);
    EXPECT_EQ(RamFlash::erases, erases + 1);
    EXPECT_EQ(stored(0).days[1].minutes, 3);
    EXPECT_EQ(stored(1).day_index, -1);
    EXPECT_EQ(stored(1).days[1].minutes, 0);
    usage_erase(nullptr, 0);
    EXPECT_EQ(RamFlash::erases, erases + 2);
    EXPECT_EQ(stored(0).day_index, -1);
}

TEST_F(UsageTest, AtMostFourNodesEachWithItsOwnSpanOfTheRegion) {
    OnTimeCounter extra[3] = {};
    EXPECT_EQ(register_usage_node(&extra[0], 258), 0);
    EXPECT_EQ(register_usage_node(&extra[1], 259), 0);
    EXPECT_EQ(register_usage_node(&extra[2], 260), -1);
    EXPECT_EQ(usage_node_index(259), 3);
    EXPECT_EQ(usage_node_index(260), -1);
    // Node 3's minute lands in the bitmap at 3 x 2048 + 1024, its record at
    // 3 x 2048 after the save of the first (dating) run.
    BusEvent ev = relay_event(OUTLET_EV_CHANGED, 259, 1, true);
    usage_on_event(&ev);
    run();
    FakeClock::mono += 60;
    run();
    EXPECT_EQ(bitmap_minutes(3), 1);
    EXPECT_EQ(bitmap_minutes(0), 0);
    EXPECT_EQ(stored(3).year, 2021);
}

TEST_F(UsageTest, TickRunsEightSecondsAfterStartThenEveryThirtyTwo) {
    relay(256, 1);
    usage_start();
    int last_erases = RamFlash::erases;
    std::vector<int> run_at;
    for (int t = 2; t <= 80; t += 2) {
        FakeClock::mono += 2;
        // Each run moves the day forward, so every run saves once.
        FakeClock::d = 1 + (int)run_at.size();
        usage_tick();
        if (RamFlash::erases != last_erases) {
            run_at.push_back(t);
            last_erases = RamFlash::erases;
        }
    }
    EXPECT_EQ(run_at, (std::vector<int>{8, 40, 72}));
    monitor_reset_for_test();   // forget the periodic entry usage_start added
}

// ---- methods ----------------------------------------------------------------

std::string call(int (*handler)(JsonValue*, JsonValue*, JsonValue*), const char* params, int* rc) {
    JsonValue* p = json_parse(params);
    JsonValue* ctx = json_create_object();
    JsonValue* result = json_create_object();
    *rc = handler(p, ctx, result);
    char* text = json_print(result);
    std::string out = text ? text : "";
    free(text);
    json_delete(p);
    json_delete(ctx);
    json_delete(result);
    return out;
}

TEST_F(UsageTest, DayAndMonthListsAddPendingMinutesToTheCurrentEntries) {
    relay(256, 1);
    FakeClock::mono += 120;
    run();   // folded on the first run: 2 minutes on 2021-06-14
    FakeClock::mono += 180;
    run();   // 3 minutes in the bitmap
    FakeClock::mono += 70;   // and one more not yet recorded

    int rc = 0;
    EXPECT_EQ(call(usage_get_daystat, "{\"year\":2021,\"month\":6}", &rc),
              "{\"day_list\":[{\"year\":2021,\"month\":6,\"day\":14,\"time\":6}]}");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(call(usage_get_daystat, "{\"year\":2021,\"month\":5}", &rc), "{\"day_list\":[]}");
    EXPECT_EQ(call(usage_get_monthstat, "{\"year\":2021}", &rc),
              "{\"month_list\":[{\"year\":2021,\"month\":6,\"time\":6}]}");
    call(usage_get_daystat, "{\"year\":2021}", &rc);
    EXPECT_EQ(rc, -3);
    call(usage_get_monthstat, "{\"year\":\"2021\"}", &rc);
    EXPECT_EQ(rc, -3);

    // Right after a day change today has only pending minutes.
    relay(256, 0);
    run();   // the last whole minute of the 14th: 6 in all
    FakeClock::d = 15;
    FakeClock::mono += 30;
    run();   // day change without minutes: no entry for the 15th yet
    relay(256, 1);
    FakeClock::mono += 120;
    run();
    EXPECT_EQ(call(usage_get_daystat, "{\"year\":2021,\"month\":6}", &rc),
              "{\"day_list\":[{\"year\":2021,\"month\":6,\"day\":14,\"time\":6},"
              "{\"year\":2021,\"month\":6,\"day\":15,\"time\":2}]}");
    EXPECT_EQ(call(usage_get_monthstat, "{\"year\":2021}", &rc),
              "{\"month_list\":[{\"year\":2021,\"month\":6,\"time\":8}]}");
}

}  // namespace
