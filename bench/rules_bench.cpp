// Rules and statistics bench.
//
// 1. Flash wear of a simulated week of typical use: two outlets switched a
//    dozen times a day in all (schedules at fixed minutes), the usage tick
//    every 32 s and the rule tick every 2 s on a simulated clock.  Counts the
//    erases and byte writes of the statistics region (2) and the saves of
//    the configuration image (region 0) made by the rules.
// 2. Cost of rebuilding the running lists with 32 rules on both outlets
//    (24 schedules with start and end, 8 away rules of 10 moments), and of an
//    add_rule conflict check against 31 stored rules.
//
//   build/bench/rules_bench [DAYS] [REBUILDS]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "app/bus.h"
#include "device/nvram.h"
#include "device/outlets.h"
#include "rules/rule_runner.h"
#include "rules/rule_store.h"
#include "rules/timekeeping.h"
#include "rules/usage.h"

namespace {

// ---- simulated flash and clock ----------------------------------------------

uint8_t g_stats[0x10000];
long g_erases = 0, g_writes = 0, g_written_bytes = 0;
long g_config_saves = 0;

int flash_read(int, uint32_t off, void* buf, uint32_t len) {
    if (off + len > sizeof g_stats) return -1;
    memcpy(buf, g_stats + off, len);
    return (int)len;
}
int flash_write(int, uint32_t off, const void* data, uint32_t len) {
    if (off + len > sizeof g_stats) return -1;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < len; i++) g_stats[off + i] &= p[i];
    g_writes++;
    g_written_bytes += len;
    return (int)len;
}
int flash_erase(int) {
    memset(g_stats, 0xFF, sizeof g_stats);
    g_erases++;
    return (int)sizeof g_stats;
}

const int START_DAY = day_number(2021, 6, 14);   // a Monday
long g_now = 0;               // simulated seconds since the start

uint32_t mono_s() { return (uint32_t)(1000 + g_now); }
bool valid() { return true; }
void today(int* y, int* m, int* d) {
    BrokenDownTime b;
    date_of_day_number(START_DAY + (int)(g_now / 86400), &b);
    *y = b.year;
    *m = b.month;
    *d = b.mday;
}

RuleClock clock_at(long now) {
    RuleClock c;
    memset(&c, 0, sizeof c);
    c.valid = 1;
    int day = START_DAY + (int)(now / 86400);
    c.second = (int)(now % 86400);
    c.minute = c.second / 60;
    for (int i = 0; i < RULE_DAYS; i++) {
        BrokenDownTime b;
        date_of_day_number(day + i, &b);
        c.days[i] = RuleDate{b.year, b.month, b.mday, b.wday};
    }
    c.sun[1] = 330;
    c.sun[2] = 1230;
    return c;
}

int count_save(int) {
    g_config_saves++;
    return 0;
}

// Rule actions switch the outlet: the usage statistics see the relay event.
int g_state[2] = {0, 0};
long g_switches = 0;
void on_action(int outlet_id, int, const uint8_t action[RULE_ACTION_BYTES]) {
    int o = outlet_id - 0x100;
    if (o < 0 || o > 1 || action[0] > 1 || g_state[o] == action[0]) return;
    g_state[o] = action[0];
    g_switches++;
    BusEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.id = EV_OUTLET;
    ev.param = OUTLET_EV_CHANGED;
    ItemRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.id = (uint32_t)outlet_id;
    rec.changed = ITEM_CHANGED_RELAY;
    rec.value = g_state[o];
    rec.flags = ITEM_F_STATE;
    memcpy(ev.payload, &rec, sizeof rec);
    usage_on_event(&ev);
}

// An enabled rule of `type` for every day of the week, every week, from
// minute smin; the callers add the end and the actions.
Rule every_day(uint8_t type, int smin) {
    Rule r;
    rule_clear(&r);
    r.type = type;
    r.in_use = 1;
    r.enable = 1;
    for (int i = 0; i < 7; i++) r.wday[i] = 1;
    r.stime_opt = TIME_OPT_MINUTE;
    r.smin = (int16_t)smin;
    r.repeat = 1;
    return r;
}

Rule make_schedule(int smin, int emin) {
    Rule r = every_day(RULE_SCHEDULE, smin);
    r.sact[0] = 1;
    r.etime_opt = emin < 0 ? TIME_OPT_NONE : TIME_OPT_MINUTE;
    r.emin = (int16_t)(emin < 0 ? 0 : emin);
    r.eact[0] = emin < 0 ? 0xFF : 0;
    return r;
}

Rule make_away(int smin, int emin) {
    Rule r = every_day(RULE_AWAY, smin);
    r.etime_opt = TIME_OPT_MINUTE;
    r.emin = (int16_t)emin;
    r.frequency = RULE_FREQ_MAX;
    return r;
}

void put(int outlet, int slot, Rule r) {
    snprintf(r.id, sizeof r.id, "%032d", outlet * 100 + slot);
    rule_encode(r, rule_slot(outlet, slot));
}

double now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Console output of the rules goes to /dev/null while measuring.
struct QuietStdout {
    QuietStdout() {
        fflush(stdout);
        saved = dup(1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    ~QuietStdout() {
        fflush(stdout);
        if (saved >= 0) {
            dup2(saved, 1);
            close(saved);
        }
    }
    int saved = -1;
};

void flash_wear(int days) {
    static const UsageFlashOps ops = {flash_read, flash_write, flash_erase};
    static const UsageClock clk = {mono_s, valid, today};
    memset(g_stats, 0xFF, sizeof g_stats);
    usage_set_flash_ops(&ops);
    usage_set_clock(&clk);
    usage_reset_for_test();
    OnTimeCounter counters[2] = {};
    register_usage_node(&counters[0], 0x100);
    register_usage_node(&counters[1], 0x101);
    usage_init();
    usage_start();

    // A dozen switches a day: outlet 0 on 06:30-07:15, 12:00-13:00,
    // 18:30-23:00; outlet 1 on 07:00-08:00, 17:00-19:30, 20:00-22:45.
    rule_storage_setup();
    rule_set_save_fn(count_save);
    runner_set_action_sink(on_action);
    overall_enable_store(0, RULE_SCHEDULE, 1);
    overall_enable_store(1, RULE_SCHEDULE, 1);
    const int plan[2][3][2] = {{{390, 435}, {720, 780}, {1110, 1380}}, {{420, 480}, {1020, 1170}, {1200, 1365}}};
    for (int o = 0; o < 2; o++) {
        for (int i = 0; i < 3; i++) put(o, i, make_schedule(plan[o][i][0], plan[o][i][1]));
    }

    long erases_before_day2 = 0;
    {
        QuietStdout quiet;
        runner_rebuild_at(clock_at(0));
        for (g_now = 0; g_now < 86400L * days; g_now += 2) {
            runner_tick_at(clock_at(g_now));
            usage_tick();
            if (g_now == 86400 - 2) erases_before_day2 = g_erases;
        }
    }
    printf("flash wear over %d simulated days (2 outlets, %ld switches = %.1f a day):\n", days, g_switches,
           (double)g_switches / days);
    printf("  statistics region: %ld erases (%.2f a day; %ld on the first day, which dates the empty records)\n",
           g_erases, (double)g_erases / days, erases_before_day2);
    printf("  statistics region: %ld one-byte writes of minute bits and records, %ld bytes\n", g_writes,
           g_written_bytes);
    printf("  configuration image saves by the rules: %ld\n", g_config_saves);
    usage_reset_for_test();
    usage_set_flash_ops(nullptr);
    usage_set_clock(nullptr);
    rule_set_save_fn(nullptr);
    runner_set_action_sink(nullptr);
}

void rebuild_cost(int rounds) {
    rule_storage_setup();
    rule_set_save_fn(count_save);
    for (int o = 0; o < 2; o++) {
        overall_enable_store(o, RULE_SCHEDULE, 1);
        overall_enable_store(o, RULE_AWAY, 1);
        for (int s = 0; s < 24; s++) put(o, s, make_schedule(10 + s * 50, 30 + s * 50));
        for (int s = 24; s < 32; s++) put(o, s, make_away(20 + (s - 24) * 170, 100 + (s - 24) * 170));
    }
    RuleClock c = clock_at(60);   // 00:01, so every entry lies ahead
    double best = 1e30, total = 0;
    int entries = 0;
    {
        QuietStdout quiet;
        for (int i = 0; i < rounds; i++) {
            double t0 = now_us();
            runner_rebuild_at(c);
            double dt = now_us() - t0;
            total += dt;
            if (dt < best) best = dt;
        }
        entries = (int)(running_list(0)->count + running_list(1)->count);
    }
    printf("rebuild of both running lists, 32 rules per outlet (%d entries): best %.1f us, mean %.1f us (%d rounds)\n",
           entries, best, total / rounds, rounds);

    // Conflict check of an add against 31 stored rules (the add succeeds,
    // then the rule is freed again).
    rule_rec_set_in_use(rule_slot(0, 31), 0);
    best = 1e30;
    total = 0;
    {
        QuietStdout quiet;
        for (int i = 0; i < rounds; i++) {
            Rule r = make_schedule(1439, -1);
            char conflict[RULE_ID_LEN + 1];
            double t0 = now_us();
            int rc = store_add_rule(0, &r, c, conflict);
            double dt = now_us() - t0;
            if (rc != 0) break;
            rule_rec_set_in_use(rule_slot(0, 31), 0);
            total += dt;
            if (dt < best) best = dt;
        }
    }
    printf("add_rule with 31 rules stored (tables, conflict check, store, rebuild; save not counted): best %.1f us, "
           "mean %.1f us\n",
           best, total / rounds);
    rule_set_save_fn(nullptr);
    rule_storage_setup();
}

}  // namespace

int main(int argc, char** argv) {
    int days = argc > 1 ? atoi(argv[1]) : 7;
    int rounds = argc > 2 ? atoi(argv[2]) : 2000;
    if (days < 1 || days > 366) days = 7;
    if (rounds < 1 || rounds > 1000000) rounds = 2000;
    flash_wear(days);
    rebuild_cost(rounds);
    return 0;
}
