// Over-temperature protection: trimmed averages, comparison modes, the
// per-sensor hysteresis and the global state, fed from a scripted sensor.
#include <gtest/gtest.h>

#include <string.h>

#include "maint/temp_protect.h"

namespace {

// Index 0 is never read or written, because fake_read rejects any channel outside 1 and 2.
int g_raw[3];           // by channel
bool g_fail[3];
int g_reads[3];

// Reads are counted even when they fail. A failed read returns -1 and leaves *raw untouched.
int fake_read(int channel, int* raw) {
    if (channel < 1 || channel > 2) return -1;
    g_reads[channel]++;
    if (g_fail[channel]) return -1;
    *raw = g_raw[channel];
    return 0;
}

class TempProtectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 25 * 16 = 400 raw is the starting level on both channels. ntc_fill then reads each
        // sensor 64 times to fill its ring.
        ntc_board_setup();
        cfg = *ntc_config();
        g_raw[1] = g_raw[2] = 25 * 16;
        g_fail[1] = g_fail[2] = false;
        g_reads[1] = g_reads[2] = 0;
        ntc_fill(&cfg, fake_read);
    }
    // Runs n ticks; returns the changes seen (1 entered, 2 left), in order.
    std::string run(int n) {
        std::string seen;
        for (int i = 0; i < n; i++) {
            // tick keeps counting across run calls within one test, so subsampling and period
            // checks see ticks 0, 1, 2 and so on from the start of that test.
            int c = ntc_step(&cfg, tick++, fake_read, &last);
            if (c) seen += char('0' + c);
        }
        return seen;
    }
    NtcConfig cfg;
    NtcReport last;
    uint32_t tick = 0;
};

// Take 32 samples of 1600 and 32 of 1601. The sum is 102432; less the smallest and largest it is
// 99231, and 99231 / 62 = 1600.5, which truncates to 1600. At full scale the sum 4095 * 64 =
// 262080 still fits in 32 bits.
TEST(TempAverage, DropsTheSmallestAndTheLargestSample) {
    int32_t ring[64];
    for (int32_t& v : ring) v = 1000;
    ring[17] = 4000;
    EXPECT_EQ(1000, ntc_trimmed_average(ring, 64));
    ring[40] = 0;
    EXPECT_EQ(1000, ntc_trimmed_average(ring, 64));
    for (int i = 0; i < 64; i++) ring[i] = 1600 + (i % 2);   // 32 of 1601
    EXPECT_EQ(1600, ntc_trimmed_average(ring, 64));           // (sum - 1600 - 1601) / 62
    for (int32_t& v : ring) v = 4095;                         // no overflow at full scale
    EXPECT_EQ(4095, ntc_trimmed_average(ring, 64));
}

TEST(TempCompare, ModesAndUnknownModes) {
    // Each mode is checked just either side of the 1280 limit. Any mode outside the four gives 0.
    struct Case { int mode; int32_t avg; int expect; } cases[] = {
        {NTC_BELOW, 1279, 1}, {NTC_BELOW, 1280, 0},
        {NTC_AT_MOST, 1280, 1}, {NTC_AT_MOST, 1281, 0},
        {NTC_ABOVE, 1281, 1}, {NTC_ABOVE, 1280, 0},
        {NTC_AT_LEAST, 1280, 1}, {NTC_AT_LEAST, 1279, 0},
        {4, 9999, 0}, {-1, -9999, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expect, ntc_compare(c.mode, c.avg, 1280)) << "mode " << c.mode << " avg " << c.avg;
}

TEST_F(TempProtectTest, BoardSensorsAsConfigured) {
    // Sensor slot 0 reads channel 2 and slot 1 reads channel 1, so g_raw[2] drives average[0].
    ASSERT_EQ(2, cfg.sensor_count);
    EXPECT_EQ(2, cfg.sensors[0].channel);
    EXPECT_EQ(1, cfg.sensors[1].channel);
    EXPECT_EQ(1280, cfg.sensors[0].recover_raw);
    EXPECT_EQ(1200, cfg.sensors[1].recover_raw);
    // The rings start full of readings: one read per place and sensor.
    EXPECT_EQ(64, g_reads[1]);
    EXPECT_EQ(64, g_reads[2]);
}

TEST_F(TempProtectTest, EntersOnceAboveTheThresholdAndLeavesOnlyBelowRecover) {
    g_raw[2] = 1601;
    // 64 ticks replace the whole ring, so the trimmed average climbs to 1601 and the entry is
    // reported once on the way. The reported degrees are raw / 16: 1600 gives 100, 1280 gives 80
    // and 1200 gives 75.
    std::string seen = run(64);
    EXPECT_EQ("1", seen);   // entered exactly once
    EXPECT_EQ(1601, last.average[0]);
    EXPECT_EQ(2, last.count);
    EXPECT_EQ(100, last.overheat_c[0]);
    EXPECT_EQ(80, last.recover_c[0]);
    EXPECT_EQ(75, last.recover_c[1]);

    g_raw[2] = 1599;   // below the overheat threshold, above recover
    EXPECT_EQ("", run(200));
    g_raw[2] = 1280;   // at recover: mode "below" does not hold
    EXPECT_EQ("", run(200));
    g_raw[2] = 1279;
    // 1279 is strictly below recover_raw 1280, and 64 ticks are enough for the average to reach
    // it.
    EXPECT_EQ("2", run(64));
    EXPECT_EQ(1279, last.average[0]);
}

TEST_F(TempProtectTest, ChangedFlagMarksOnlyTheTickOfTheChange) {
    g_raw[2] = 2000;
    int changed_ticks = 0;
    for (int i = 0; i < 80; i++) {
        int c = ntc_step(&cfg, tick++, fake_read, &last);
        if (last.changed[0]) {
            changed_ticks++;
            EXPECT_EQ(1, c);
        }
        EXPECT_EQ(0, last.changed[1]);
    }
    EXPECT_EQ(1, changed_ticks);
}

TEST_F(TempProtectTest, ProtectionLastsWhileAnySensorIsHot) {
    // The global state clears only when every hot sensor has fallen below its own recover level.
    g_raw[1] = g_raw[2] = 2000;
    EXPECT_EQ("1", run(64));
    g_raw[2] = 1000;   // sensor 0 recovers, sensor 1 stays hot
    EXPECT_EQ("", run(64));
    EXPECT_EQ(1, cfg.overheated);
    // 1250 / 16 is about 78 degrees: under sensor 0's 80 but not under sensor 1's 75.
    g_raw[1] = 1250;   // below 80 degrees but not below sensor 1's 75
    EXPECT_EQ("", run(64));
    g_raw[1] = 1199;
    EXPECT_EQ("2", run(64));
}

TEST_F(TempProtectTest, FailedReadsAddNoSamples) {
    g_fail[2] = true;
    // Every read on channel 2 fails, so its ring keeps the 400 values from setup despite the raw
    // 4000.
    g_raw[2] = 4000;
    EXPECT_EQ("", run(100));
    EXPECT_EQ(25 * 16, last.average[0]);
}

TEST_F(TempProtectTest, SubsamplingSensorTakesOnlyItsTicks) {
    cfg.sensors[0].sampling = NTC_SAMPLE_SUBSET;
    cfg.sensors[0].divisor = 4;
    cfg.sensors[0].phase = 1;
    cfg.sensors[0].pos = 0;
    g_raw[2] = 1000;
    // With divisor 4 and phase 1, only ticks 1 and 5 sample. They write ring slots 0 and 1, and
    // slot 2 keeps its fill value.
    run(8);   // ticks 0..7: samples at 1 and 5 only
    EXPECT_EQ(1000, cfg.sensors[0].ring[0]);
    EXPECT_EQ(1000, cfg.sensors[0].ring[1]);
    EXPECT_EQ(25 * 16, cfg.sensors[0].ring[2]);
    EXPECT_EQ(2, cfg.sensors[0].pos);
}

TEST_F(TempProtectTest, SamplesOnlyOnPeriodTicks) {
    // With period 3, sampling happens only on ticks 0 and 3, so pos advances twice in 6 ticks.
    cfg.period = 3;
    g_raw[2] = 1000;
    run(6);   // ticks 0 and 3
    EXPECT_EQ(2, cfg.sensors[0].pos);
}

}  // namespace
