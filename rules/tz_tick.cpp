// The "tz" tick: every 2 seconds (periodic list of "tMonitor") it carries
// the NTP thread's last answer over into the system's time base.
//
// State table (acting only while the network is up and the countdown has
// run out; every action sets the countdown to 5 first and logs
// "tz state: %d" with the new state):
//
//   state            action                                      next
//   0 TZ_IDLE        start the NTP thread once, note wait start;  1
//                    countdown 20 when already synchronised
//   1 TZ_WAIT_NTP    NTP answer newer than 2016: take it as the   2  (countdown 1800)
//                    time base, mark synchronised
//                    no answer, already synchronised             2  (countdown 1800)
//                    no answer, waited < 20 s                    1
//                    no answer, waited >= 20 s: "restart ntp"    0
//   2 TZ_SYNCED      -                                           0
//   3 TZ_NET_DOWN    -                                           0
//
// Network going down (seen on the next tick): 1 -> 0 with countdown 0,
// 2 -> 3; states 0 and 3 stay.
#include <stdio.h>

#include <atomic>

#include "app/osal.h"
#include "rules/ntp.h"
#include "rules/time_internal.h"

namespace {

struct TzRow {
    int state;
    int (*act)();
    int on_network_down;   // next state when the network goes down
    bool clear_countdown_on_down;
};

int act_idle();
int act_wait_ntp();
int act_synced();
int act_net_down();

const TzRow kTzTable[] = {
    {TZ_IDLE, act_idle, TZ_IDLE, false},
    {TZ_WAIT_NTP, act_wait_ntp, TZ_IDLE, true},
    {TZ_SYNCED, act_synced, TZ_NET_DOWN, false},
    {TZ_NET_DOWN, act_net_down, TZ_NET_DOWN, false},
};

const int kCountdownRetry = 5;
const int kCountdownAlreadySynced = 20;
const int kCountdownRefresh = 1800;
const uint32_t kWaitSeconds = 20;
const int kTickSeconds = 2;

std::atomic<bool> g_network_up{false};
bool g_last_network_up = false;
int g_state = TZ_IDLE;
int g_countdown = 0;
uint32_t g_wait_start_s = 0;
TzNtpStarter g_starter = nullptr;
TzMonoSeconds g_mono = nullptr;

uint64_t mono_seconds() { return g_mono ? g_mono() : osal_time_sec(); }

int act_idle() {
    const int rc = g_starter ? g_starter() : ntp_thread_start();
    (void)rc;   // a failed start is retried after the next "restart ntp"
    g_wait_start_s = (uint32_t)mono_seconds();
    if (time_synced_by_ntp()) g_countdown = kCountdownAlreadySynced;
    return TZ_WAIT_NTP;
}

int act_wait_ntp() {
    uint32_t unix_s, mono_s;
    ntp_result(&unix_s, &mono_s);
    const int64_t now_unix = (int64_t)unix_s + ((int64_t)mono_seconds() - mono_s);
    const int64_t since_2000 = now_unix - UNIX_MS_AT_2000 / 1000;
    if (since_2000 >= 0 && since_2000 <= (int64_t)UINT32_MAX) {
        BrokenDownTime utc;
        broken_down_of((uint32_t)since_2000, &utc);
        if (utc.year > 2016) {
            printf("time sync %d-%d-%d %d:%d:%d\n", utc.year, utc.month, utc.mday, utc.hour,
                   utc.min, utc.sec);
            fflush(stdout);
            const uint32_t s =
                seconds_of(utc.year, utc.month, utc.mday, utc.hour, utc.min, utc.sec);
            time_base_set((int64_t)s * 1000, (int64_t)osal_time_ms());
            time_mark_synced_by_ntp();
            g_countdown = kCountdownRefresh;
            return TZ_SYNCED;
        }
    }
    if (time_synced_by_ntp()) {
        g_countdown = kCountdownRefresh;
        return TZ_SYNCED;
    }
    if ((uint32_t)mono_seconds() - g_wait_start_s < kWaitSeconds) return TZ_WAIT_NTP;
    printf("restart ntp\n");
    fflush(stdout);
    return TZ_IDLE;
}

int act_synced() { return TZ_IDLE; }
int act_net_down() { return TZ_IDLE; }

}  // namespace

void tz_set_network_up(bool up) { g_network_up.store(up); }

void tz_tick_reset() { g_countdown = 0; }

void tz_tick() {
    const bool up = g_network_up.load();
    if (up != g_last_network_up) {
        if (!up) {
            const TzRow& row = kTzTable[g_state];
            g_state = row.on_network_down;
            if (row.clear_countdown_on_down) g_countdown = 0;
        }
        g_last_network_up = up;
    }
    if (g_countdown > 0) {
        g_countdown -= kTickSeconds;
        return;
    }
    if (!up) return;
    g_countdown = kCountdownRetry;
    g_state = kTzTable[g_state].act();
    printf("tz state: %d\n", g_state);
    fflush(stdout);
}

int tz_state() { return g_state; }
int tz_countdown() { return g_countdown; }

void tz_set_ntp_starter_for_test(TzNtpStarter fn) { g_starter = fn; }
void tz_set_mono_for_test(TzMonoSeconds fn) { g_mono = fn; }

void tz_reset_for_test() {
    g_network_up.store(false);
    g_last_network_up = false;
    g_state = TZ_IDLE;
    g_countdown = 0;
    g_wait_start_s = 0;
}
