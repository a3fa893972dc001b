// The system's wall clock: a time base (UTC milliseconds since 2000 paired
// with the monotonic reading taken when it was set) plus the monotonic time
// elapsed since.  The base is written by the "tz" tick (NTP) and by
// set_local_time (request handlers of two tasks).  Readers never block: the
// two halves are published under a sequence counter, so a reader never
// combines a new UTC half with an old monotonic half.
#include <stdio.h>

#include <atomic>
#include <mutex>

#include "app/bus.h"
#include "app/osal.h"
#include "rules/time_internal.h"

namespace {

std::mutex g_base_writer;                 // serialises writers only
std::atomic<uint32_t> g_base_seq{0};      // odd while a write is in progress
std::atomic<int64_t> g_sync_utc_ms{TIME_BASE_START_UTC_MS};
std::atomic<int64_t> g_sync_mono_ms{0};
std::atomic<bool> g_synced_by_ntp{false};
std::atomic<bool> g_manually_set{false};
std::atomic<int> g_zone_index{TIME_ZONE_DEFAULT};

// Every access is sequentially consistent: the second reading of the
// counter then follows both halves in the one total order, so an unchanged
// even counter proves no write overlapped them.
void read_base(int64_t* utc_ms, int64_t* mono_ms) {
    for (;;) {
        const uint32_t before = g_base_seq.load();
        if (before & 1u) continue;
        *utc_ms = g_sync_utc_ms.load();
        *mono_ms = g_sync_mono_ms.load();
        if (g_base_seq.load() == before) return;
    }
}

int64_t utc_ms_since_2000() {
    int64_t utc_ms, mono_ms;
    read_base(&utc_ms, &mono_ms);
    return utc_ms + (int64_t)osal_time_ms() - mono_ms;
}

uint32_t local_seconds_now() {
    return zone_utc_to_local(zone_index(), utc_seconds_now());
}

}  // namespace

void time_base_set(int64_t sync_utc_ms, int64_t sync_mono_ms) {
    std::lock_guard<std::mutex> guard(g_base_writer);
    g_base_seq.fetch_add(1);
    g_sync_utc_ms.store(sync_utc_ms);
    g_sync_mono_ms.store(sync_mono_ms);
    g_base_seq.fetch_add(1);
}

void time_base_get(int64_t* sync_utc_ms, int64_t* sync_mono_ms) {
    read_base(sync_utc_ms, sync_mono_ms);
}

void time_mark_synced_by_ntp() { g_synced_by_ntp.store(true); }
bool time_synced_by_ntp() { return g_synced_by_ntp.load(); }
bool time_manually_set() { return g_manually_set.load(); }
bool time_is_valid() { return time_synced_by_ntp() || time_manually_set(); }

void zone_index_store(int index) {
    if ((unsigned)index < (unsigned)TIME_ZONE_COUNT) g_zone_index.store(index);
}

int zone_index() { return g_zone_index.load(); }

void time_reset_for_test() {
    time_base_set(TIME_BASE_START_UTC_MS, 0);
    g_synced_by_ntp.store(false);
    g_manually_set.store(false);
    g_zone_index.store(TIME_ZONE_DEFAULT);
}

int64_t now_unix_ms() { return utc_ms_since_2000() + UNIX_MS_AT_2000; }
int64_t now_unix_s() { return now_unix_ms() / 1000; }
uint32_t utc_seconds_now() { return (uint32_t)(utc_ms_since_2000() / 1000); }

void local_now(BrokenDownTime* out) { broken_down_of(local_seconds_now(), out); }

void local_now_plus(int32_t seconds, BrokenDownTime* out) {
    broken_down_of(zone_utc_to_local(zone_index(), utc_seconds_now() + (uint32_t)seconds), out);
}

int32_t seconds_until(const BrokenDownTime* local) {
    const uint32_t target =
        seconds_of(local->year, local->month, local->mday, local->hour, local->min, local->sec);
    return (int32_t)(target - local_seconds_now());
}

int days_from_today(int year, int month, int mday) {
    BrokenDownTime today;
    local_now(&today);
    return (int)((int64_t)day_number(year, month, mday) -
                 day_number(today.year, today.month, today.mday));
}

void date_after_days(int n, BrokenDownTime* out) {
    BrokenDownTime today;
    local_now(&today);
    date_of_day_number((int)((int64_t)day_number(today.year, today.month, today.mday) + n), out);
}

int set_local_time(const BrokenDownTime* local) {
    const uint32_t t =
        seconds_of(local->year, local->month, local->mday, local->hour, local->min, local->sec);
    const uint32_t utc = zone_local_to_utc(zone_index(), t);
    printf("Year:%d, month:%d, mday:%d, hour:%d, min:%d, sec:%d\n", local->year, local->month,
           local->mday, local->hour, local->min, local->sec);
    fflush(stdout);
    time_base_set((int64_t)utc * 1000, (int64_t)osal_time_ms());
    g_manually_set.store(true);
    BusEvent ev = {};
    ev.id = EV_TIME_SET;
    ev.param = 0;
    bus_publish_async(&ev);
    return 0;
}
