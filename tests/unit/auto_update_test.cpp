// Automatic update: the window settings, the choice from the firmware list,
// each step's count-down on a scripted clock, and the cloud check running
// beside the health monitor instead of inside its tick.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/osal.h"
#include "app/registry.h"
#include "local/errors.h"
#include "local/json.h"
#include "maint/auto_update.h"
#include "maint/monitor.h"

namespace {

// Scripted state read by the e_* hooks, one per test: now is seconds since midnight (10800 is
// 03:00), done holds the completion callback handed to e_fota, which a test calls with 1 for a
// finished download or 0 for a failed one, and reboots and fetches count calls.
struct Fake {
    bool clock_valid = true;
    int now = 0;
    int random = 0;
    bool online = true;
    std::string list = "[]";
    int fota_rc = 0;
    std::string fota_url;
    void (*done)(int) = nullptr;
    bool idle = true;
    int reboots = 0;
    int fetches = 0;
    // Blocks fetches until released (for the monitor test).
    bool hold = false;
    std::mutex m;
    std::condition_variable cv;
};
// The hooks are plain function pointers with no context argument, so they reach the current test's
// Fake through this pointer; SetUp sets it and TearDown clears it.
Fake* f = nullptr;

int e_clock() { return f->clock_valid; }
int e_now() { return f->now; }
int e_random() { return f->random; }
int e_online() { return f->online; }
// Counts the call and wakes waiters before blocking while hold is set, so the monitor test can see
// that the fetch has started and then release it.
JsonValue* e_fetch() {
    std::unique_lock<std::mutex> l(f->m);
    f->fetches++;
    f->cv.notify_all();
    f->cv.wait(l, [] { return !f->hold; });
    JsonValue* v = json_parse(f->list.c_str());
    return v;
}
// Returning fota_rc lets a test make the download fail to start, as with -1.
int e_fota(const char* url, void (*done)(int)) {
    f->fota_url = url;
    f->done = done;
    return f->fota_rc;
}
int e_idle() { return f->idle; }
void e_reboot() { f->reboots++; }

// Positional aggregate initialisation: each hook lands in the AutoUpdateEnv field at the same
// position.
const AutoUpdateEnv kEnv = {e_clock, e_now, e_random, e_online, e_fetch, e_fota, e_idle, e_reboot};

class AutoUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        f = &fake;
        auto_update_reset_for_test();
        auto_update_set_env(&kEnv);
        // Starts from -1 so the value step() returns is the count-down the tick itself set.
        entry.timeout = -1;
    }
    void TearDown() override {
        auto_update_set_env(nullptr);
        auto_update_reset_for_test();
        f = nullptr;
    }
    // One run of the entry's callback; returns the count-down it set.
    int step() {
        auto_update_tick(&entry);
        return entry.timeout;
    }
    Fake fake;
    MonitorEntry entry = {"auto_update", -1, nullptr, nullptr};
};

TEST_F(AutoUpdateTest, WindowSettingsAreCheckedAsAWhole) {
    // Start and duration are judged together: 80000+7000 passes 86400 and is rejected although
    // each is in range, 86400+0 is accepted and 86401+0 is not; the read-back shows the last
    // accepted pair.
    struct Case { int32_t t, d; int rc; } cases[] = {
        {80000, 7000, ERR_INVALID_ARGUMENT}, {0, 86400, 0}, {86400, 0, 0}, {-1, 10, ERR_INVALID_ARGUMENT},
        {10, -1, ERR_INVALID_ARGUMENT},     {86401, 0, ERR_INVALID_ARGUMENT}, {3600, 1800, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rc, auto_update_set_time(c.t, c.d)) << c.t << "+" << c.d;
    int32_t t = 0, d = 0;
    auto_update_get_time(&t, &d);
    EXPECT_EQ(3600, t);
    EXPECT_EQ(1800, d);
}

TEST_F(AutoUpdateTest, DefaultWindowFallsBetweenThreeAndFour) {
    // Without a valid clock the tick only waits and retries.
    fake.clock_valid = false;
    EXPECT_EQ(AU_CLOCK_WAIT_S, step());
    EXPECT_EQ(AU_WAIT_CLOCK, auto_update_state());
    fake.clock_valid = true;
    // With random 3599+3600*7 = 28799 only 28799 mod 3600 = 3599 is added; at noon the target
    // 10800+60 is past, so 86400-43200+10860 = 54060; at exactly 10860 it counts as past and waits
    // a full day.
    struct Case { int now, random, expect; } cases[] = {
        {0, 0, 10800},                   // midnight: 03:00 today
        {0, 3599 + 3600 * 7, 10800 + 3599},   // random mod 3600
        {12 * 3600, 60, 86400 - 12 * 3600 + 10800 + 60},   // noon: tomorrow
        {10800 + 60, 60, 86400},         // exactly at the target: tomorrow
    };
    for (const Case& c : cases) {
        auto_update_set_time(AU_DEFAULT_TIME, AU_DEFAULT_DURATION);
        fake.now = c.now;
        fake.random = c.random;
        EXPECT_EQ(c.expect, step()) << c.now;
        EXPECT_EQ(AU_WAIT_TIME, auto_update_state());
    }
}

TEST_F(AutoUpdateTest, PicksTheLargestTypeFirstOfEqualOnes) {
    // A lone type-2 entry is not picked; an empty URL on the largest type gives no pick instead of
    // falling back to type 3; a string fwType is skipped; a missing or non-string URL, non-object
    // items and a non-array list pick nothing.
    struct Case { const char* list; const char* url; } cases[] = {
        {"[{\"fwType\":2,\"fwUrl\":\"http://a\"}]", nullptr},
        {"[{\"fwType\":3,\"fwUrl\":\"http://a\"},{\"fwType\":4,\"fwUrl\":\"http://b\"}]", "http://b"},
        {"[{\"fwType\":3,\"fwUrl\":\"http://a\"},{\"fwType\":3,\"fwUrl\":\"http://b\"}]", "http://a"},
        {"[{\"fwType\":5,\"fwUrl\":\"\"},{\"fwType\":3,\"fwUrl\":\"http://b\"}]", nullptr},
        {"[{\"fwType\":\"9\",\"fwUrl\":\"http://x\"},{\"fwType\":3,\"fwUrl\":\"http://b\"}]", "http://b"},
        {"[{\"fwType\":4}]", nullptr},
        {"[{\"fwType\":4,\"fwUrl\":7}]", nullptr},
        {"[1,null,\"x\"]", nullptr},
        {"{}", nullptr},
        {"[]", nullptr},
    };
    for (const Case& c : cases) {
        JsonValue* list = json_parse(c.list);
        char url[64] = "";
        int found = auto_update_pick(list, url, sizeof url);
        EXPECT_EQ(c.url ? 1 : 0, found) << c.list;
        if (c.url && found) {
            EXPECT_STREQ(c.url, url) << c.list;
        }
        json_delete(list);
    }
}

TEST_F(AutoUpdateTest, ForcedUpdateDownloadsAndRebootsOnceIdleInTheWindow) {
    // Target 10800 with random 0, so 10800-10000 = 800 seconds to wait.
    fake.now = 10000;
    EXPECT_EQ(800, step());
    fake.now = 10800;
    fake.list = "[{\"fwType\":3,\"fwUrl\":\"http://127.0.0.1/fw.bin\"}]";
    // Calling the check directly starts the download and hands back the busy-wait count-down.
    EXPECT_EQ(AU_BUSY_WAIT_S, auto_update_check());
    EXPECT_EQ("http://127.0.0.1/fw.bin", fake.fota_url);
    EXPECT_EQ(AU_DOWNLOADING, auto_update_state());
    EXPECT_EQ(AU_BUSY_WAIT_S, step());   // still downloading
    ASSERT_NE(nullptr, fake.done);
    // The download finished, but outlets are in use, so the reboot is held back.
    fake.done(1);
    fake.idle = false;
    fake.now = 11000;
    EXPECT_EQ(AU_BUSY_WAIT_S, step());   // outlets on: try again
    EXPECT_EQ(0, fake.reboots);
    // The window has closed at 14400, so it waits for tomorrow's 03:00: 86400-14400+10800 = 82800,
    // still in AU_DOWNLOADING so the next idle step reboots.
    fake.now = 14400;                    // window over: tomorrow
    EXPECT_EQ(86400 - 14400 + 10800, step());
    EXPECT_EQ(AU_DOWNLOADING, auto_update_state());
    fake.idle = true;
    step();
    EXPECT_EQ(1, fake.reboots);
}

TEST_F(AutoUpdateTest, NothingToDoOrFailedDownloadWaitsForTomorrow) {
    // Each of the three checks below waits a day: only type 2 is offered, the plug is offline (the
    // fetch count stays at the one made before), and the download cannot start, which leaves the
    // module in AU_WAIT_TIME and not busy.
    fake.now = 10800;
    step();
    fake.list = "[{\"fwType\":2,\"fwUrl\":\"http://a\"}]";
    EXPECT_EQ(86400, auto_update_check());
    EXPECT_EQ("", fake.fota_url);
    fake.online = false;
    fake.list = "[{\"fwType\":3,\"fwUrl\":\"http://a\"}]";
    EXPECT_EQ(86400, auto_update_check());
    EXPECT_EQ(1, fake.fetches);   // offline: the cloud is not asked
    fake.online = true;
    fake.fota_rc = -1;            // download cannot start
    EXPECT_EQ(86400, auto_update_check());
    EXPECT_EQ(AU_WAIT_TIME, auto_update_state());
    EXPECT_EQ(0, auto_update_busy());
    fake.fota_rc = 0;
    EXPECT_EQ(AU_BUSY_WAIT_S, auto_update_check());
    // A failed download returns to waiting for tomorrow: 86400-10900+10800 = 86300.
    fake.done(0);                 // download failed
    fake.now = 10900;
    EXPECT_EQ(86400 - 10900 + 10800, step());
    EXPECT_EQ(AU_WAIT_TIME, auto_update_state());
    EXPECT_EQ(0, fake.reboots);
}

// The cloud check can take 15 s; other periodic entries keep their ticks
// meanwhile, and the check re-arms the entry when it ends.
TEST_F(AutoUpdateTest, CloudCheckDoesNotHoldTheMonitor) {
    monitor_init();
    monitor_reset_for_test();
    // Static so the captureless lambda, which converts to the entry's function pointer, can still
    // count its runs.
    static std::atomic<int> other_runs{0};
    static MonitorEntry other = {"other", -1, [](void*, MonitorEntry*) { other_runs++; }, nullptr};
    auto_update_set_time(0, 0);
    // With the window set to 0+0 the target is midnight, 86400-86396 = 4 seconds ahead.
    fake.now = 86400 - 4;   // target 00:00 is 4 s away
    fake.hold = true;
    fake.list = "[{\"fwType\":3,\"fwUrl\":\"http://127.0.0.1/fw.bin\"}]";
    auto_update_module_hooks.start();   // registers "auto_update", starts tAutoUpd
    monitor_register_periodic(&other);

    monitor_tick();   // state 1 -> 2, count-down 4
    monitor_tick();
    monitor_tick();   // expired: the check starts on tAutoUpd
    {
        std::unique_lock<std::mutex> l(fake.m);
        // The check runs on the tAutoUpd thread; wait up to 5 s for it to reach the held fetch.
        ASSERT_TRUE(fake.cv.wait_for(l, std::chrono::seconds(5), [&] { return fake.fetches == 1; }));
    }
    int before = other_runs.load();
    // Each tick must still run the other entry while the fetch is blocked, and must not start a
    // second check.
    for (int i = 0; i < 5; i++) monitor_tick();   // returns at once while the check waits
    EXPECT_EQ(before + 5, other_runs.load());
    EXPECT_EQ(1, fake.fetches);   // not asked again meanwhile
    {
        std::lock_guard<std::mutex> l(fake.m);
        fake.hold = false;
        fake.cv.notify_all();
    }
    // Poll up to 500 × 10 ms for the released check to start the download.
    for (int i = 0; i < 500 && auto_update_state() != AU_DOWNLOADING; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(AU_DOWNLOADING, auto_update_state());
    EXPECT_EQ("http://127.0.0.1/fw.bin", fake.fota_url);
    // Clears the registered entries so they do not carry into later tests.
    monitor_reset_for_test();
}

}  // namespace
