// Health monitor: count-down watches, periodic entries and the low-memory
// reboot, driven tick by tick with the reboot replaced.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "device/profile.h"
#include "maint/monitor.h"
#include "tests/unit/flash_board.h"

namespace {

// g_reboots counts calls of the replaced reboot hook. g_free_bytes is what fake_free_memory
// reports, large enough that memory is never low until a test lowers it.
int g_reboots = 0;
long g_free_bytes = 1 << 30;

void count_reboot() { g_reboots++; }
long fake_free_memory() { return g_free_bytes; }

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        monitor_init();
        monitor_reset_for_test();
        // The hooks are installed after the reset, as the per-case loops below also do.
        monitor_set_test_hooks(count_reboot, fake_free_memory);
        g_reboots = 0;
        g_free_bytes = 1 << 30;
    }
    void TearDown() override { monitor_reset_for_test(); }

    static void ticks(int n) {
        for (int i = 0; i < n; i++) monitor_tick();
    }
};

TEST_F(MonitorTest, CountDownThatRunsOutRebootsNamingTheEntry) {
    static MonitorEntry ssl = {"cloud_ssl", 0, nullptr, nullptr};
    monitor_register_periodic(&ssl);
    // Registering as periodic sets the timeout to -1.
    EXPECT_EQ(-1, ssl.timeout);
    // Each tick takes 2 from the count. 600 lasts 300 ticks: after 299 it is 2, and the 300th
    // reaches 0 and reboots, printing the entry's name.
    monitor_feed(&ssl, 600);
    ticks(299);
    EXPECT_EQ(0, g_reboots);
    testing::internal::CaptureStdout();
    ticks(1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, g_reboots);
    EXPECT_EQ("monitor:cloud_ssl tmo,reboot\n", out);
}

TEST_F(MonitorTest, CountDownSetBackToPeriodicNeverReboots) {
    static MonitorEntry ssl = {"cloud_ssl", -1, nullptr, nullptr};
    monitor_register(&ssl);
    monitor_feed(&ssl, 600);
    ticks(299);
    // Feeding -1 turns the entry back into a periodic one, which is not counted down, so 400 more
    // ticks pass without a reboot.
    monitor_feed(&ssl, -1);
    ticks(400);
    EXPECT_EQ(0, g_reboots);
    EXPECT_EQ(-1, ssl.timeout);
}

std::vector<int> g_seen_timeouts;
void record_timeout(void*, MonitorEntry* e) { g_seen_timeouts.push_back(e->timeout); }

TEST_F(MonitorTest, ExpiredEntryWithCallbackRunsItInsteadOfRebooting) {
    const int NOT_CALLED = 99;
    struct Case {
        int fed;
        std::vector<int> per_tick;   // timeout the callback sees on each tick
    } cases[] = {
        // 1 - 2 = -1: expires on the first tick, then is a periodic entry.
        {1, {-1, -1, -1}},
        // Keeps counting below zero, calling back on every tick.
        {4, {NOT_CALLED, 0, -2, -4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fed);
        monitor_reset_for_test();
        monitor_set_test_hooks(count_reboot, fake_free_memory);
        // Static so the registered pointer stays valid across cases; only the timeout is set per
        // case.
        static MonitorEntry e = {"watch", 0, record_timeout, nullptr};
        e.timeout = c.fed;
        monitor_register(&e);
        for (size_t i = 0; i < c.per_tick.size(); i++) {
            g_seen_timeouts.clear();
            ticks(1);
            std::vector<int> expect;
            if (c.per_tick[i] != NOT_CALLED) expect.push_back(c.per_tick[i]);
            EXPECT_EQ(expect, g_seen_timeouts) << "tick " << i;
        }
        EXPECT_EQ(0, g_reboots);
    }
}

std::vector<intptr_t> g_order;
void record_order(void* user, MonitorEntry*) { g_order.push_back(reinterpret_cast<intptr_t>(user)); }

TEST_F(MonitorTest, PeriodicEntriesRunInRegistrationOrderUpToSixteen) {
    static MonitorEntry entries[MONITOR_MAX_ENTRIES + 1];
    std::vector<intptr_t> expect;
    // Registers one entry more than MONITOR_MAX_ENTRIES. The extra one is ignored, and the user
    // pointer carries each entry's index.
    for (int i = 0; i <= MONITOR_MAX_ENTRIES; i++) {
        entries[i] = MonitorEntry{"p", 5, record_order, reinterpret_cast<void*>(static_cast<intptr_t>(i))};
        monitor_register_periodic(&entries[i]);
        if (i < MONITOR_MAX_ENTRIES) expect.push_back(i);
    }
    g_order.clear();
    ticks(2);
    std::vector<intptr_t> twice = expect;
    twice.insert(twice.end(), expect.begin(), expect.end());
    // Every tick runs the callbacks of all kept periodic entries in registration order.
    EXPECT_EQ(twice, g_order);
}

// The monitor writes the board's reboot file itself: a long delayed reboot
// asked for by a request (during which later delayed reboots do nothing)
// must not hold back a watch that ran out.
TEST_F(MonitorTest, ExpiredWatchRebootsTheBoardDespiteAPendingDelayedReboot) {
    FlashBoard board;
    ASSERT_TRUE(board.create());
    monitor_set_test_hooks(nullptr, fake_free_memory);   // the real reboot
    auto slurp = [&](const char* rel) {
        std::string text;
        FILE* f = fopen((board.dir() + rel).c_str(), "r");
        if (!f) return text;
        char buf[128];
        size_t n = fread(buf, 1, sizeof buf, f);
        fclose(f);
        return text.assign(buf, n);
    };
    // The delayed reboot leaves the reboot file empty. Feeding 2 then expires the watch on the
    // next tick, and the monitor writes the file and the restart cause itself.
    reboot_after(3600);
    ASSERT_EQ("", slurp("/proc/smart_home/reboot"));
    static MonitorEntry ssl = {"cloud_ssl", 0, nullptr, nullptr};
    monitor_register(&ssl);
    monitor_feed(&ssl, 2);
    testing::internal::CaptureStdout();
    ticks(1);
    EXPECT_EQ("monitor:cloud_ssl tmo,reboot\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ("reboot", slurp("/proc/smart_home/reboot"));
    EXPECT_EQ("health monitor: cloud_ssl timed out", slurp("/sim/restart_cause"));
    profile_reset_for_test();   // drops the pending delayed reboot
}

TEST_F(MonitorTest, LowMemoryForTwoMinutesReboots) {
    // One byte below MONITOR_LOW_MEMORY_BYTES counts as low. The 60th consecutive low tick
    // reboots.
    g_free_bytes = MONITOR_LOW_MEMORY_BYTES - 1;
    ticks(59);
    EXPECT_EQ(0, g_reboots);
    testing::internal::CaptureStdout();
    ticks(1);
    EXPECT_EQ("Freemem low\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(1, g_reboots);
}

TEST_F(MonitorTest, EnoughOrUnknownMemoryResetsTheLowMemoryCount) {
    // A value equal to the threshold counts as enough, and -1 as unknown. Either resets the count,
    // so 59 + 1 + 59 low ticks never reach 60.
    const long interruptions[] = {MONITOR_LOW_MEMORY_BYTES, -1};
    for (long fine : interruptions) {
        SCOPED_TRACE(fine);
        monitor_reset_for_test();
        monitor_set_test_hooks(count_reboot, fake_free_memory);
        g_free_bytes = 1000;
        ticks(59);
        g_free_bytes = fine;
        ticks(1);
        g_free_bytes = 1000;
        ticks(59);
        EXPECT_EQ(0, g_reboots);
    }
}

}  // namespace
