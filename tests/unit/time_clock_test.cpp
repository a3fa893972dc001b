// Calendar arithmetic (checked against the C library's timegm/gmtime_r),
// the clock's time base and local time, the "tz" tick's states, and the
// zone-index data set.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <string>

#include "app/bus.h"
#include "app/osal.h"
#include "app/registry.h"
#include "rules/ntp.h"
#include "rules/time_internal.h"

namespace {

const int64_t kUnix2000 = 946684800;

TEST(DayArithmetic, AgreesWithTheCLibraryOverTheWholeSecondsRange) {
    // Day 1 is 2000-01-01, a Saturday; the seconds count reaches 2136.
    BrokenDownTime first;
    date_of_day_number(1, &first);
    EXPECT_EQ(first.year, 2000);
    EXPECT_EQ(first.month, 1);
    EXPECT_EQ(first.mday, 1);
    EXPECT_EQ(first.wday, 6);

    // The C library is the reference as far as its time_t reaches: the whole
    // range on 64-bit hosts, up to 2038 on the 32-bit board.
    const int last_day = (int)(UINT32_MAX / 86400) + 1;
    for (int day = 1; day <= last_day; ++day) {
        const int64_t wide = (int64_t)(day - 1) * 86400 + kUnix2000;
        const time_t t = (time_t)wide;
        if ((int64_t)t != wide) break;
        struct tm tm;
        gmtime_r(&t, &tm);
        BrokenDownTime d;
        date_of_day_number(day, &d);
        ASSERT_EQ(d.year, tm.tm_year + 1900) << day;
        ASSERT_EQ(d.month, tm.tm_mon + 1) << day;
        ASSERT_EQ(d.mday, tm.tm_mday) << day;
        ASSERT_EQ(d.wday, tm.tm_wday) << day;
        ASSERT_EQ(day_number(d.year, d.month, d.mday), day);
        ASSERT_EQ(month_length(d.year, d.month) >= d.mday, true);
    }
    // Seconds both ways at scattered instants.
    for (uint64_t s = 0; s <= UINT32_MAX; s += 86400ull * 37 + 3671) {
        const int64_t wide = (int64_t)s + kUnix2000;
        const time_t t = (time_t)wide;
        if ((int64_t)t != wide) break;
        struct tm tm;
        gmtime_r(&t, &tm);
        BrokenDownTime b;
        broken_down_of((uint32_t)s, &b);
        ASSERT_EQ(b.year, tm.tm_year + 1900);
        ASSERT_EQ(b.month, tm.tm_mon + 1);
        ASSERT_EQ(b.mday, tm.tm_mday);
        ASSERT_EQ(b.hour, tm.tm_hour);
        ASSERT_EQ(b.min, tm.tm_min);
        ASSERT_EQ(b.sec, tm.tm_sec);
        ASSERT_EQ(seconds_of(b.year, b.month, b.mday, b.hour, b.min, b.sec), (uint32_t)s);
    }
}

TEST(DayArithmetic, LeapYearsMonthLengthsAndWeekdaysOfMonths) {
    EXPECT_TRUE(is_leap_year(2000));
    EXPECT_FALSE(is_leap_year(2100));
    EXPECT_TRUE(is_leap_year(2024));
    EXPECT_FALSE(is_leap_year(2023));
    EXPECT_EQ(month_length(2024, 2), 29);
    EXPECT_EQ(month_length(2100, 2), 28);
    EXPECT_EQ(month_length(2021, 4), 30);
    EXPECT_EQ(month_length(2021, 13), 0);
    // Second Sunday of March 2021, first Sunday of November 2021, last
    // Sunday of March 2021 (week 5), last Friday of October 2021.
    EXPECT_EQ(nth_weekday_of_month(2021, 3, 2, 0), 14);
    EXPECT_EQ(nth_weekday_of_month(2021, 11, 1, 0), 7);
    EXPECT_EQ(nth_weekday_of_month(2021, 3, 5, 0), 28);
    EXPECT_EQ(nth_weekday_of_month(2021, 10, 5, 5), 29);
    // A month with five Sundays keeps the fifth.
    EXPECT_EQ(nth_weekday_of_month(2021, 10, 5, 0), 31);
}

TEST(DayArithmetic, HostileYearsCostNothingAndDoNotOverflow) {
    // Rule dates arrive from requests with any year; these must return at
    // once and stay ordered.
    EXPECT_EQ(day_number(INT_MAX, 12, 31), INT_MAX);
    EXPECT_EQ(day_number(INT_MIN, 1, 1), INT_MIN);
    EXPECT_LT(day_number(1999, 12, 31), 1);
    EXPECT_EQ(day_number(1999, 12, 31), 0);
    BrokenDownTime d;
    date_of_day_number(0, &d);
    EXPECT_EQ(d.year, 1999);
    EXPECT_EQ(d.wday, 5);
    date_of_day_number(INT_MIN, &d);   // no crash, some valid calendar date
    EXPECT_GE(d.month, 1);
    EXPECT_LE(d.month, 12);
}

TEST(DayArithmetic, ValidDateTime) {
    struct {
        int y, mo, d, h, mi, s;
        bool ok;
    } cases[] = {
        {2021, 6, 15, 12, 30, 30, true},
        {2015, 1, 1, 0, 0, 0, true},
        {2014, 12, 31, 23, 59, 59, false},
        {2021, 2, 29, 0, 0, 0, false},
        {2024, 2, 29, 0, 0, 0, true},
        {2021, 4, 31, 0, 0, 0, false},
        {2021, 0, 1, 0, 0, 0, false},
        {2021, 13, 1, 0, 0, 0, false},
        {2021, 1, 0, 0, 0, 0, false},
        {2021, 1, 1, 24, 0, 0, true},
        {2021, 1, 1, 24, 1, 0, false},
        {2021, 1, 1, 24, 0, 1, false},
        {2021, 1, 1, 25, 0, 0, false},
        {2021, 1, 1, -1, 0, 0, false},
        {2021, 1, 1, 0, 60, 0, false},
        {2021, 1, 1, 0, 0, 60, false},
        {2021, 1, 1, 0, -1, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_date_time(c.y, c.mo, c.d, c.h, c.mi, c.s), c.ok)
            << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
    }
}

std::atomic<int> g_time_events{0};
void on_time_event(const BusEvent* ev) {
    if (ev->id == EV_TIME_SET && ev->param == 0) ++g_time_events;
}

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        time_reset_for_test();
        static bool bus_started = false;
        if (!bus_started) {
            ASSERT_EQ(bus_init(), 0);
            bus_started = true;
        }
        bus_reset_for_test();
        g_time_events = 0;
        bus_subscriber_init(&subscriber_, on_time_event);
        bus_subscribe(&subscriber_, EV_TIME_SET);
        bus_register(&subscriber_);
    }
    void TearDown() override {
        bus_reset_for_test();
        time_reset_for_test();
    }
    bool wait_time_events(int n) {
        for (int i = 0; i < 200 && g_time_events.load() < n; ++i) osal_sleep_ms(10);
        return g_time_events.load() == n;
    }
    BusSubscriber subscriber_;
};

uint32_t local_seconds(const BrokenDownTime& t) {
    return seconds_of(t.year, t.month, t.mday, t.hour, t.min, t.sec);
}

TEST_F(ClockTest, BeforeSynchronisationLocalTimeIsTheStartBasePlusUptime) {
    zone_index_store(0);   // UTC-12
    const uint64_t up_ms = osal_time_ms();
    BrokenDownTime t;
    local_now(&t);
    EXPECT_FALSE(time_is_valid());
    // 2000-01-02 00:00 UTC is 2000-01-01 12:00 in zone 0, plus uptime.
    const int64_t expected = 12 * 3600 + (int64_t)(up_ms / 1000);
    EXPECT_LE(llabs((int64_t)local_seconds(t) - expected), 1);
    EXPECT_NEAR(now_unix_ms() / 1000, kUnix2000 + 86400 + (int64_t)(up_ms / 1000), 1);
}

TEST_F(ClockTest, SettingLocalTimeMovesTheClockAndPostsTheEvent) {
    ASSERT_EQ(zone_index(), 6);
    BrokenDownTime set = {2021, 7, 4, 0, 12, 0, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(set_local_time(&set), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Year:2021, month:7, mday:4, hour:12, min:0, sec:0\n"), std::string::npos);
    EXPECT_TRUE(time_is_valid());
    EXPECT_TRUE(wait_time_events(1));

    BrokenDownTime now;
    local_now(&now);
    EXPECT_LE(local_seconds(now) - local_seconds(set), 1u);
    EXPECT_EQ(now.wday, 0);   // a Sunday
    // 12:00 daylight time in zone 6 is 19:00 UTC.
    struct tm tm = {};
    tm.tm_year = 121;
    tm.tm_mon = 6;
    tm.tm_mday = 4;
    tm.tm_hour = 19;
    EXPECT_LE(llabs(now_unix_s() - (int64_t)timegm(&tm)), 1);

    // Relative helpers.
    BrokenDownTime later;
    local_now_plus(3600 * 13, &later);
    EXPECT_EQ(later.mday, 5);
    EXPECT_EQ(later.hour, 1);
    BrokenDownTime target = {2021, 7, 4, 0, 13, 0, 0};
    EXPECT_NEAR(seconds_until(&target), 3600, 1);
    target.hour = 11;
    EXPECT_NEAR(seconds_until(&target), -3600, 1);
    EXPECT_EQ(days_from_today(2021, 7, 4), 0);
    EXPECT_EQ(days_from_today(2021, 8, 1), 28);
    EXPECT_EQ(days_from_today(2020, 7, 4), -365);
    BrokenDownTime d;
    date_after_days(30, &d);
    EXPECT_EQ(d.year, 2021);
    EXPECT_EQ(d.month, 8);
    EXPECT_EQ(d.mday, 3);
    EXPECT_EQ(d.wday, 2);
}

// ---- "tz" tick ------------------------------------------------------------

int g_starts = 0;
int fake_start() {
    ++g_starts;
    return 0;
}

class TzTickTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { bus_init(); }
protected:
    void SetUp() override {
        time_reset_for_test();
        tz_reset_for_test();
        tz_set_ntp_starter_for_test(fake_start);
        ntp_result_set_for_test(0, 0);
        g_starts = 0;
    }
    void TearDown() override {
        tz_set_ntp_starter_for_test(nullptr);
        tz_set_mono_for_test(nullptr);
        tz_reset_for_test();
        ntp_result_set_for_test(0, 0);
        time_reset_for_test();
    }
    // Ticks until the tick acts (countdown run out); returns its output.
    std::string tick_until_action(int max_ticks = 1000) {
        testing::internal::CaptureStdout();
        for (int i = 0; i < max_ticks; ++i) {
            const int before = tz_countdown();
            tz_tick();
            if (before <= 0) break;
        }
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(TzTickTest, NothingHappensWhileTheNetworkIsDown) {
    testing::internal::CaptureStdout();
    for (int i = 0; i < 10; ++i) tz_tick();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(tz_state(), TZ_IDLE);
    EXPECT_EQ(g_starts, 0);
}

TEST_F(TzTickTest, TakesTheNtpAnswerAndRefreshesEveryHalfHour) {
    tz_set_network_up(true);
    EXPECT_EQ(tick_until_action(), "tz state: 1\n");
    EXPECT_EQ(g_starts, 1);
    EXPECT_EQ(tz_countdown(), 5);
    // No answer yet: the countdown of 5 runs out after three more ticks and
    // the state is re-checked every fourth tick.
    std::string out = tick_until_action();
    EXPECT_EQ(out, "tz state: 1\n");
    EXPECT_FALSE(time_is_valid());

    // An answer: 2021-03-04 05:06:07 UTC, received now.
    struct tm tm = {};
    tm.tm_year = 121;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    const uint32_t answer = (uint32_t)timegm(&tm);
    ntp_result_set_for_test(answer, (uint32_t)osal_time_sec());
    out = tick_until_action();
    EXPECT_EQ(out, "time sync 2021-3-4 5:6:7\ntz state: 2\n");
    EXPECT_TRUE(time_is_valid());
    EXPECT_EQ(tz_state(), TZ_SYNCED);
    EXPECT_EQ(tz_countdown(), 1800);
    EXPECT_LE(llabs(now_unix_s() - (int64_t)answer), 1);

    // 1800 s later (900 ticks) back to 0; an already synchronised clock then
    // waits 20 s before it re-reads the answer.
    int ticks = 0;
    testing::internal::CaptureStdout();
    while (tz_state() == TZ_SYNCED && ticks < 2000) {
        tz_tick();
        ++ticks;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tz state: 0\n");
    EXPECT_EQ(ticks, 901);   // 900 ticks count 1800 down to 0, the next one acts
    EXPECT_EQ(tick_until_action(), "tz state: 1\n");
    EXPECT_EQ(tz_countdown(), 20);
    EXPECT_EQ(g_starts, 2);   // the real starter creates the thread only once
}

uint64_t g_fake_mono_s = 1000;
uint64_t fake_mono_s() { return g_fake_mono_s; }

TEST_F(TzTickTest, WithoutAnAnswerForTwentySecondsItRestartsTheWait) {
    tz_set_mono_for_test(fake_mono_s);
    g_fake_mono_s = 1000;
    tz_set_network_up(true);
    EXPECT_EQ(tick_until_action(), "tz state: 1\n");   // waiting since 1000
    g_fake_mono_s = 1019;
    EXPECT_EQ(tick_until_action(), "tz state: 1\n");
    g_fake_mono_s = 1020;
    EXPECT_EQ(tick_until_action(), "restart ntp\ntz state: 0\n");
    EXPECT_EQ(tz_state(), TZ_IDLE);
    // The next pass starts over (the real starter creates the thread once).
    EXPECT_EQ(tick_until_action(), "tz state: 1\n");
    EXPECT_EQ(g_starts, 2);
    EXPECT_FALSE(time_is_valid());
    // An answer (monotonic seconds on the same clock) still ends the wait.
    ntp_result_set_for_test(1700000000u, (uint32_t)g_fake_mono_s);
    EXPECT_EQ(tick_until_action(), "time sync 2023-11-14 22:13:20\ntz state: 2\n");
    EXPECT_TRUE(time_is_valid());
}

TEST_F(TzTickTest, FollowsTheNetworkStateEvent) {
    bus_reset_for_test();
    timezone_module_hooks.init();
    auto publish = [](int code) {
        BusEvent ev = {};
        ev.id = EV_NETWORK;
        ev.param = code;
        bus_publish_sync(&ev);
    };
    publish(0);   // connected
    testing::internal::CaptureStdout();
    tz_tick();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tz state: 1\n");
    publish(3);   // an intermediate step changes nothing
    tz_tick();
    EXPECT_EQ(tz_state(), TZ_WAIT_NTP);
    publish(1);   // disconnected
    tz_tick();
    EXPECT_EQ(tz_state(), TZ_IDLE);
    bus_reset_for_test();
}

TEST_F(TzTickTest, NetworkLossWhileWaitingOrSynchronised) {
    tz_set_network_up(true);
    tick_until_action();
    ASSERT_EQ(tz_state(), TZ_WAIT_NTP);
    // Down while waiting: back to 0 with the countdown cleared.
    tz_set_network_up(false);
    tz_tick();
    EXPECT_EQ(tz_state(), TZ_IDLE);
    EXPECT_EQ(tz_countdown(), 0);

    // Up again, synchronise, then lose the network: state 3, and state 0
    // once it is back and the countdown has run out.
    tz_set_network_up(true);
    tick_until_action();
    ntp_result_set_for_test(1700000000u, (uint32_t)osal_time_sec());
    tick_until_action();
    ASSERT_EQ(tz_state(), TZ_SYNCED);
    tz_set_network_up(false);
    tz_tick();
    EXPECT_EQ(tz_state(), TZ_NET_DOWN);
    tz_set_network_up(true);
    const std::string out = tick_until_action();
    EXPECT_EQ(out, "tz state: 0\n");
}

// ---- data set -------------------------------------------------------------

TEST_F(ClockTest, ZoneIndexDataSet) {
    ASSERT_NE(&timezone_module_hooks, nullptr);
    const RuntimeModuleHooks& h = timezone_module_hooks;
    h.load("{\"index\":21}");
    EXPECT_EQ(zone_index(), 21);
    int32_t len = 0;
    char* text = static_cast<char*>(h.save(&len));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "{\"index\":21}");
    EXPECT_EQ(len, (int32_t)strlen(text));
    free(text);
    h.set_defaults(0);
    EXPECT_EQ(zone_index(), 6);
    // A stored index outside the table, of the wrong type, or damaged text
    // leaves the default zone.
    for (const char* bad : {"{\"index\":110}", "{\"index\":-1}", "{\"index\":\"7\"}", "{", "", "[]"}) {
        h.load("{\"index\":9}");
        h.load(bad);
        EXPECT_EQ(zone_index(), 6) << bad;
    }
    EXPECT_EQ(set_zone_index(110), -1);
    EXPECT_EQ(set_zone_index(-1), -1);
    EXPECT_EQ(zone_index(), 6);
}

}  // namespace
