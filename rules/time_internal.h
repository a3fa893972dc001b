// Internals shared by the time-keeping files (clock, NTP client, "tz" tick,
// "time" module).  Other subsystems use rules/timekeeping.h only.
#pragma once
#include <stdint.h>

#include "rules/timekeeping.h"

// ---- Time base (clock.cpp) -----------------------------------------------

// Start-up base: 2000-01-02 00:00:00 UTC at monotonic 0, so that local times
// west of UTC never fall before day 1.
static const int64_t TIME_BASE_START_UTC_MS = 86400000;

void time_base_set(int64_t sync_utc_ms, int64_t sync_mono_ms);
void time_base_get(int64_t* sync_utc_ms, int64_t* sync_mono_ms);
void time_mark_synced_by_ntp();
bool time_synced_by_ntp();
bool time_manually_set();
// Stores the zone index in memory only (no save); out-of-range is ignored.
void zone_index_store(int index);
// Back to the start-up base, both flags cleared, zone 6 (tests).
void time_reset_for_test();

// ---- "tz" tick (tz_tick.cpp) -----------------------------------------------

enum TzState { TZ_IDLE = 0, TZ_WAIT_NTP = 1, TZ_SYNCED = 2, TZ_NET_DOWN = 3 };

void tz_set_network_up(bool up);   // from the network-state event
void tz_tick_reset();              // countdown 0 (start hook)
void tz_tick();                    // one 2-second tick
int tz_state();
int tz_countdown();
// Replaces the NTP thread starter (null restores it); tests only.
typedef int (*TzNtpStarter)();
void tz_set_ntp_starter_for_test(TzNtpStarter fn);
void tz_reset_for_test();          // state 0, countdown 0, network down
// Replaces the tick's monotonic seconds (null restores osal_time_sec); tests
// only.
typedef uint64_t (*TzMonoSeconds)();
void tz_set_mono_for_test(TzMonoSeconds fn);
