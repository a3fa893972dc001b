// Runtime module "temp_detect": the over-temperature protection on the
// health monitor's 2-second tick.  The tick, the rings and the flags belong
// to "tMonitor"; other tasks read only the global state (is_overheated).
#include "maint/temp_protect.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "app/bus.h"
#include "app/registry.h"
#include "board/board.h"
#include "device/sysinfo_sources.h"
#include "maint/monitor.h"

namespace {

// Sensor 0 on channel 2 and sensor 1 on channel 1; both overheat above
// 100 degrees (raw 1600) and recover below 80 and 75 degrees.
const NtcSensor kBoardSensors[NTC_MAX_SENSORS] = {
    {NTC_SAMPLE_EVERY_TICK, 2, NTC_ABOVE, 1600, 100, NTC_BELOW, 1280, 80, {}, 0, 1, 0, 0},
    {NTC_SAMPLE_EVERY_TICK, 1, NTC_ABOVE, 1600, 100, NTC_BELOW, 1200, 75, {}, 0, 1, 0, 0},
};

// Copied from kBoardSensors by ntc_board_setup, or read and replaced by tests through ntc_config;
// ntc_fill and ntc_step update its rings, positions and flags.
NtcConfig g_config;
// Mirror of g_config.overheated for other tasks; ntc_fill and ntc_step store to it only when they
// work on g_config, so steps on a test configuration leave it alone.
std::atomic<int> g_overheated{0};
// Counts monitor ticks from 0 after start and wraps at 2^32; it drives both the period test and
// each sensor's subset phase.
uint32_t g_tick = 0;
MonitorEntry g_entry = {"temp_detect", -1, nullptr, nullptr};

// Subset sampling with divisor 4 and phase 1 samples on ticks 1, 5, 9 and so on; a divisor of 0 or
// less, or any other sampling value, never samples.
bool takes_sample(const NtcSensor& s, uint32_t tick) {
    if (s.sampling == NTC_SAMPLE_EVERY_TICK) return true;
    if (s.sampling != NTC_SAMPLE_SUBSET || s.divisor <= 0) return false;
    return (int)(tick % (uint32_t)s.divisor) == s.phase;
}

// Clamps the configured length into 3..NTC_RING_LEN, so a zeroed configuration averages 3 samples
// and a length of 100 averages 64.
int ring_len(const NtcConfig* cfg) {
    int n = cfg->ring_len;
    if (n > NTC_RING_LEN) n = NTC_RING_LEN;
    return n < 3 ? 3 : n;
}

// Negative counts give no sensors; larger ones are cut to the array size.
int sensor_count(const NtcConfig* cfg) {
    int n = cfg->sensor_count;
    if (n > NTC_MAX_SENSORS) n = NTC_MAX_SENSORS;
    return n < 0 ? 0 : n;
}

int board_read(int channel, int* raw) { return board_read_temperature(channel, raw); }

// Parameter 0 announces protection and 1 recovery; the report is copied over the zeroed payload.
void publish(int param, const NtcReport& report) {
    BusEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.id = EV_OVERHEAT;
    ev.param = param;
    memcpy(ev.payload, &report, sizeof report);
    bus_publish_sync(&ev);
}

// Each monitor tick advances g_tick; ntc_step's 1 and 2 become the printed line and the event and
// 0 produces nothing, so the event fires once per change of the global state, not once per sensor.
void tick(void*, MonitorEntry*) {
    NtcReport report;
    int change = ntc_step(&g_config, g_tick++, board_read, &report);
    if (change == 1) {
        printf("overheat\n");
        fflush(stdout);
        publish(0, report);
    } else if (change == 2) {
        printf("recover\n");
        fflush(stdout);
        publish(1, report);
    }
}

void temp_detect_init() {
    // Without a board set-up the device still protects itself with this
    // board's sensors.
    if (g_config.sensor_count == 0) ntc_board_setup();
}

// Prefills the rings before the callback is registered, so the first averages come from current
// readings rather than zeros, and restarts the tick count so subset phases begin at tick 0.
void temp_detect_start() {
    ntc_fill(&g_config, board_read);
    g_tick = 0;
    g_entry.callback = tick;
    monitor_register_periodic(&g_entry);
}

}  // namespace

void ntc_board_setup() {
    memset(&g_config, 0, sizeof g_config);
    g_config.ring_len = NTC_RING_LEN;
    g_config.period = 1;
    g_config.sensor_count = NTC_MAX_SENSORS;
    for (int i = 0; i < NTC_MAX_SENSORS; i++) g_config.sensors[i] = kBoardSensors[i];
}

NtcConfig* ntc_config() { return &g_config; }

int ntc_compare(int mode, int32_t average, int32_t threshold) {
    switch (mode) {
    case NTC_BELOW: return average < threshold;
    case NTC_AT_MOST: return average <= threshold;
    case NTC_ABOVE: return average > threshold;
    case NTC_AT_LEAST: return average >= threshold;
    default: return 0;
    }
}

// Drops one copy of the minimum and one of the maximum: for 10, 20, 30 the result is (60 - 10 -
// 30) / 1 = 20; with 64 samples the remaining sum is divided by 62. Below 3 samples it returns 0.
int32_t ntc_trimmed_average(const int32_t* ring, int n) {
    if (n < 3) return 0;
    int64_t sum = 0;
    int32_t lo = ring[0], hi = ring[0];
    for (int i = 0; i < n; i++) {
        sum += ring[i];
        if (ring[i] < lo) lo = ring[i];
        if (ring[i] > hi) hi = ring[i];
    }
    return (int32_t)((sum - lo - hi) / (n - 2));
}

void ntc_fill(NtcConfig* cfg, NtcReadFn read) {
    int n = ring_len(cfg);
    for (int i = 0; i < sensor_count(cfg); i++) {
        NtcSensor& s = cfg->sensors[i];
        int raw = 0;
        // A failed first reading leaves the ring at 0 (cool) rather than
        // at whatever it held.
        for (int k = 0; k < n; k++) {
            // A failed read reuses the last good value, so readings 500, failed, 520 fill the ring
            // with 500, 500, 520.
            int v = raw;
            if (read(s.channel, &v) == 0) raw = v;
            s.ring[k] = raw;
        }
        s.pos = 0;
        s.overheated = 0;
    }
    cfg->overheated = 0;
    if (cfg == &g_config) g_overheated.store(0);
}

int ntc_step(NtcConfig* cfg, uint32_t tick, NtcReadFn read, NtcReport* report) {
    memset(report, 0, sizeof *report);
    int count = sensor_count(cfg);
    int n = ring_len(cfg);
    report->count = count;

    // With period 1, as ntc_board_setup sets it, this samples every tick; a period of 0 or less
    // never samples, but averages and flags are still recomputed below.
    if (cfg->period > 0 && tick % (uint32_t)cfg->period == 0) {
        // Each distinct channel is read once per tick and shared by the
        // sensors on it; a failed read adds no sample.
        int channels[NTC_MAX_SENSORS];
        int values[NTC_MAX_SENSORS];
        bool ok[NTC_MAX_SENSORS];
        int distinct = 0;
        for (int i = 0; i < count; i++) {
            int ch = cfg->sensors[i].channel;
            int j = 0;
            while (j < distinct && channels[j] != ch) j++;
            if (j < distinct) continue;
            channels[distinct] = ch;
            values[distinct] = 0;
            ok[distinct] = read(ch, &values[distinct]) == 0;
            distinct++;
        }
        for (int j = 0; j < distinct; j++) {
            if (!ok[j]) continue;
            for (int i = 0; i < count; i++) {
                NtcSensor& s = cfg->sensors[i];
                if (s.channel != channels[j] || !takes_sample(s, tick)) continue;
                // A position left outside the current ring length restarts at 0.
                if (s.pos < 0 || s.pos >= n) s.pos = 0;
                s.ring[s.pos] = values[j];
                s.pos = (s.pos + 1) % n;
            }
        }
    }

    bool any = false;
    for (int i = 0; i < count; i++) {
        NtcSensor& s = cfg->sensors[i];
        int32_t avg = ntc_trimmed_average(s.ring, n);
        report->average[i] = avg;
        report->overheat_c[i] = s.overheat_c;
        report->recover_c[i] = s.recover_c;
        int before = s.overheated;
        // Hysteresis: for board sensor 0 an average of 1601 sets the flag, and it stays set until
        // the average falls below 1280; an unknown compare mode never changes the flag.
        if (!s.overheated && ntc_compare(s.overheat_cmp, avg, s.overheat_raw))
            s.overheated = 1;
        else if (s.overheated && ntc_compare(s.recover_cmp, avg, s.recover_raw))
            s.overheated = 0;
        report->changed[i] = s.overheated != before;
        if (s.overheated) any = true;
    }

    // Returns 1 only when the first sensor overheats and 2 only when the last one recovers; a
    // second sensor overheating while already protected returns 0.
    if (!cfg->overheated && any) {
        cfg->overheated = 1;
        if (cfg == &g_config) g_overheated.store(1);
        return 1;
    }
    if (cfg->overheated && !any) {
        cfg->overheated = 0;
        if (cfg == &g_config) g_overheated.store(0);
        return 2;
    }
    return 0;
}

int is_overheated() { return g_overheated.load(); }

// System information reports the protection state as "ntc_state".
int ntc_state() { return is_overheated(); }

extern const RuntimeModuleHooks temp_detect_module_hooks = {temp_detect_init, temp_detect_start, nullptr,
                                                            nullptr, nullptr, nullptr};
