// Automatic firmware update ("auto_update"): once a day, at a random moment
// of the update window (update_time .. update_time + update_duration seconds
// after local midnight), the device asks the cloud for its firmware list and,
// when the best entry is a forced update (type 3 or more), downloads it and
// reboots into it as soon as no outlet is on, within the window.
//
// The monitor entry "auto_update" counts down to the next step.  The cloud
// query can take up to 15 s, so it does not run on "tMonitor" (where it would
// hold the monitor lock and stall rules, statistics and the over-temperature
// check): the tick hands it to the task "tAutoUpd" and goes on.
#pragma once
#include <stddef.h>
#include <stdint.h>

static const int AU_DAY_SECONDS = 86400;
static const int AU_DEFAULT_TIME = 10800;      // 03:00
static const int AU_DEFAULT_DURATION = 3600;   // one hour
static const int AU_CLOCK_WAIT_S = 30;
static const int AU_BUSY_WAIT_S = 6;
static const int AU_MIN_FORCED_TYPE = 3;

enum AuState {
    AU_WAIT_CLOCK = 1,    // waiting for a valid clock
    AU_WAIT_TIME = 2,     // waiting for the update time
    AU_DOWNLOADING = 3,   // download running or done
};

// What the update needs from the rest of the system; tests give their own.
struct AutoUpdateEnv {
    int (*clock_valid)();
    int (*seconds_of_day)();          // local seconds after midnight
    int (*random)();                  // non-negative
    int (*cloud_online)();
    // Asks the cloud for the firmware list; the caller deletes the list.
    // Null when there is none.
    struct JsonValue* (*fetch_fw_list)();
    int (*fota_start)(const char* url, void (*done)(int ok));   // 0 started
    int (*is_idle)();
    void (*reboot)();
};

// Window settings (not stored).  set: -3 when either is outside 0..86400 or
// their sum is above 86400; otherwise both are taken, the state returns to
// AU_WAIT_CLOCK and the monitor entry becomes periodic again.
int auto_update_set_time(int32_t update_time, int32_t update_duration);
void auto_update_get_time(int32_t* update_time, int32_t* update_duration);

// From a "fw_list" array: the entry with the largest "fwType" (the first of
// equal ones) when that type is at least 3 and it has a non-empty "fwUrl":
// 1 and the URL in out; else 0.
int auto_update_pick(const struct JsonValue* fw_list, char* url, size_t cap);

// --- steps, driven by the monitor entry (and by tests) --------------------
struct MonitorEntry;
// The entry's callback: runs the step of the current state and sets the
// entry's count-down.  A cloud check is handed to auto_update_check.
void auto_update_tick(MonitorEntry* entry);
// The cloud check of AU_WAIT_TIME (on "tAutoUpd"); returns the next
// count-down in seconds.
int auto_update_check();
int auto_update_state();
int auto_update_busy();

// Tests: replace the environment (null restores the system's) and reset the
// settings and state.
void auto_update_set_env(const AutoUpdateEnv* env);
void auto_update_reset_for_test();
