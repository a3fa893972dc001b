// Runtime module "schedule": owns the rule block as its binary data set,
// sanitises it after loading, keeps the running lists up to date on events
// and drives the rule runner from the periodic entry "schedule".
//
// Events (id, parameter):
//   (5, 0)  time set                      -> rebuild
//   (7, 0)  outlet reset, payload outlet  -> zero that outlet's area, rebuild
//   (2, 2)  device item, location flag    -> rebuild (sun times changed)
//   (2, 2)  outlet, flags 2, 8 or 16      -> stop its running count-down
#include <string.h>

#include "app/bus.h"
#include "app/registry.h"
#include "device/outlets.h"
#include "maint/monitor.h"
#include "rules/rule_runner.h"
#include "rules/rule_store.h"

namespace {

BusSubscriber g_subscriber;
MonitorEntry g_entry = {"schedule", -1, nullptr, nullptr};

const uint32_t COUNTDOWN_STOP_FLAGS = 2 | 8 | 16;

void on_event(const BusEvent* ev) {
    if (ev->id == EV_TIME_SET && ev->param == 0) {
        rebuild();
        return;
    }
    if (ev->id == EV_RESET && ev->param == 0) {
        OutletResetPayload p;
        memcpy(&p, ev->payload, sizeof p);
        int outlet = rule_outlet_index((int)p.outlet_id);
        if (outlet < 0) return;
        RuleClock c;
        rule_clock_now(&c);
        store_reset_outlet(outlet, c);
        return;
    }
    if (ev->id != EV_OUTLET || ev->param != OUTLET_EV_CHANGED) return;
    ItemRecord rec;
    item_record_from_event(ev, &rec);
    if (rec.id == ITEM_DEVICE) {
        if (rec.flags & ITEM_F_STATE) rebuild();
        return;
    }
    int outlet = rule_outlet_index((int)rec.id);
    if (outlet < 0 || !(rec.flags & COUNTDOWN_STOP_FLAGS)) return;
    RuleClock c;
    rule_clock_now(&c);
    store_stop_countdown(outlet, c);
}

void tick_callback(void*, MonitorEntry*) { runner_tick(); }

void schedule_init() {
    rule_locks_create();
    rule_store_sanitize();
    bus_subscriber_init(&g_subscriber, on_event);
    bus_subscribe(&g_subscriber, EV_TIME_SET);
    bus_subscribe(&g_subscriber, EV_OUTLET);
    bus_subscribe(&g_subscriber, EV_RESET);
    bus_register(&g_subscriber);
    rebuild();
}

void schedule_start() {
    g_entry.callback = tick_callback;
    monitor_register_periodic(&g_entry);
}

// Factory values: the whole block zero (both switches off, no rule).  Runs
// on the reset paths with the configuration lock held, so it must not take
// the rule lock (the lock order is rule lock before configuration lock).
void schedule_set_defaults(int) { memset(rule_block(), 0, RULE_BLOCK_SIZE); }

void* schedule_save(int32_t* length) {
    if (length) *length = RULE_BLOCK_SIZE;
    return rule_block();
}

void schedule_after_reset() { rebuild(); }

}  // namespace

extern const RuntimeModuleHooks schedule_module_hooks = {
    schedule_init, schedule_start, schedule_set_defaults, nullptr, schedule_save, schedule_after_reset,
};
