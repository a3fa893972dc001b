// Over-temperature protection ("temp_detect"): every monitor tick each
// sensor's channel is sampled into a 64-sample ring; the ring's average
// without its smallest and largest sample is compared with the sensor's
// overheat and recover thresholds (hysteresis).  When the first sensor
// overheats the device enters protection: "overheat" is printed and event 8
// (parameter 0) is published with the temperature report; when the last one
// recovers, "recover" and event 8 with parameter 1.  While protected the
// outlets are off and relay requests are refused (-46).
#pragma once
#include <stdint.h>

static const int NTC_RING_LEN = 64;
static const int NTC_MAX_SENSORS = 2;

// Comparison of a sensor's average with a raw threshold.
enum NtcCompare {
    NTC_BELOW = 0,      // average < threshold
    NTC_AT_MOST = 1,    // average <= threshold
    NTC_ABOVE = 2,      // average > threshold
    NTC_AT_LEAST = 3,   // average >= threshold
};

// When a sensor takes a sample.
enum NtcSampling {
    NTC_SAMPLE_SUBSET = 1,       // on ticks where tick % divisor == phase
    NTC_SAMPLE_EVERY_TICK = 3,
};

// Raw values are sixteenths of a degree Celsius.
struct NtcSensor {
    int sampling;          // NtcSampling
    int channel;           // temperature channel of the board (1 or 2)
    int overheat_cmp;      // NtcCompare
    int overheat_raw;
    int overheat_c;
    int recover_cmp;
    int recover_raw;
    int recover_c;
    int32_t ring[NTC_RING_LEN];
    int pos;               // next write position in the ring
    int divisor;
    int phase;
    int overheated;
};

struct NtcConfig {
    int ring_len;          // samples averaged (at most NTC_RING_LEN, at least 3)
    int period;            // ticks between samplings
    int sensor_count;      // at most NTC_MAX_SENSORS
    NtcSensor sensors[NTC_MAX_SENSORS];
    int overheated;        // any sensor overheated
};

// Payload of event 8 (36 bytes): per sensor the average raw value, the
// overheat and recover temperatures (degrees) and whether it changed state
// on this tick.
struct NtcReport {
    int32_t count;
    int32_t average[NTC_MAX_SENSORS];
    int32_t overheat_c[NTC_MAX_SENSORS];
    int32_t recover_c[NTC_MAX_SENSORS];
    int32_t changed[NTC_MAX_SENSORS];
};
static_assert(sizeof(NtcReport) == 36, "temperature report is 36 bytes");

// Reads one channel; 0 and the raw value, or -1 when nothing was read.
typedef int (*NtcReadFn)(int channel, int* raw);

// This board's sensors (the profile's board set-up hook calls it).
void ntc_board_setup();
// The configuration in use (tests read and replace it before start).
NtcConfig* ntc_config();

// Pure steps, used by the module and by tests.
int ntc_compare(int mode, int32_t average, int32_t threshold);   // 1 when it holds
// Sum of the samples less the smallest and the largest, over n - 2 (n >= 3).
int32_t ntc_trimmed_average(const int32_t* ring, int n);
// Fills every sensor's ring with readings of its channel and clears the
// overheated flags.
void ntc_fill(NtcConfig* cfg, NtcReadFn read);
// One tick: samples (when tick % period == 0), averages, per-sensor
// hysteresis and the global state.  Fills `report`.  Returns 1 when the
// device entered protection on this tick, 2 when it left it, else 0.
int ntc_step(NtcConfig* cfg, uint32_t tick, NtcReadFn read, NtcReport* report);

// 1 while the protection is active.
int is_overheated();

