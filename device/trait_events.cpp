// Event handler of the "trait" module: button toggles, rule actions, the
// over-temperature lock, outlet resets and the reset ordered by the cloud.
#include <string.h>

#include <atomic>

#include "app/bus.h"
#include "device/dset.h"
#include "device/outlets.h"
#include "device/trait_internal.h"

namespace {

// Dispatch hook that trait_events_subscribe registers with the bus.
BusSubscriber g_trait_subscriber;
// Non-zero after an over-temperature event (param 0) until it is cleared (param 1). While it is
// set, clicks and rule actions are ignored.
std::atomic<int> g_hw_lock{0};

// Builds a state-only request. The memset leaves the source terminated even when it fills the
// field. The result of item_set is not checked.
void set_outlet_state(uint32_t id, int state, const char* source) {
    ItemRecord rec;
    memset(&rec, 0, sizeof rec);
    rec.id = id;
    rec.value = state;
    rec.flags = ITEM_F_STATE;
    strncpy(rec.u.source, source, sizeof rec.u.source - 1);
    item_set(id, &rec);
}

// Unknown codes give null, and on_rule_action then drops the action.
const char* rule_source(uint32_t code) {
    switch (code) {
    case RULE_SRC_SCHEDULE: return "schedule";
    case RULE_SRC_TIMER: return "timer";
    case RULE_SRC_AWAY: return "away";
    default: return nullptr;
    }
}

void on_click(const BusEvent* ev) {
    if (g_hw_lock.load()) return;
    ButtonClickPayload p;
    memcpy(&p, ev->payload, sizeof p);
    // A negative state means the id is no registered outlet, so the click is ignored.
    int state = outlet_state(p.outlet_id);
    if (state < 0) return;
    set_outlet_state(p.outlet_id, !state, "manual");
}

void on_rule_action(const BusEvent* ev) {
    if (g_hw_lock.load()) return;
    RuleActionPayload p;
    memcpy(&p, ev->payload, sizeof p);
    const char* source = rule_source(p.source);
    // Only outlet targets with action 0 or 1 and a known source are applied.
    if (item_type(p.outlet_id) != ITEM_TYPE_OUTLET || p.action[0] > 1 || !source) return;
    set_outlet_state(p.outlet_id, p.action[0], source);
}

void on_overheat() {
    // The lock is set before switching off, so a click arriving meanwhile cannot turn an outlet
    // back on.
    g_hw_lock.store(1);
    for (int slot = 0; slot < OUTLET_COUNT; slot++) {
        uint32_t id = 0;
        if (outlet_for_slot(slot, &id)) set_outlet_state(id, 0, "hardware");
    }
}

// Every setting back to its factory value without a reboot.  The outlets'
// reset announcements wait until the configuration lock is released.
void reset_all() {
    // Deferral must start before the lock is taken: outlet_defaults then only records bits, and
    // the synchronous announcements go out after the lock is released.
    trait_defer_reset_announcements(true);
    {
        DsetLock config;
        dset_defaults_all(1);
        dset_save(1);
    }
    trait_flush_reset_announcements();
    dset_after_reset_all();
}

// The outlet's alias and state back to their defaults, kept over a restart.
void reset_outlet(uint32_t id) {
    if (outlet_index(id) < 0) return;
    trait_defer_reset_announcements(true);
    {
        DsetLock config;
        // The image is saved only when the reset succeeded.
        if (item_reset_locked(id) == 0) dset_save(1);
    }
    trait_flush_reset_announcements();
}

void trait_event(const BusEvent* ev) {
    switch (ev->id) {
    case EV_BUTTON:
        if (ev->param == BUTTON_EV_CLICK) on_click(ev);
        break;
    case EV_RULE_ACTION:
        if (ev->param == 0) on_rule_action(ev);
        break;
    case EV_OVERHEAT:
        if (ev->param == 0) on_overheat();
        else if (ev->param == 1) g_hw_lock.store(0);
        break;
    case EV_CLOUD_BIND:
        if (ev->param == CLOUD_BIND_REMOVED) reset_all();
        break;
    case EV_RESET:
        if (ev->param == 0) {
            OutletResetPayload p;
            memcpy(&p, ev->payload, sizeof p);
            reset_outlet(p.outlet_id);
        }
        break;
    default:
        break;
    }
}

}  // namespace

// The handler is registered only after all five subscriptions are added.
void trait_events_subscribe() {
    bus_subscriber_init(&g_trait_subscriber, trait_event);
    bus_subscribe(&g_trait_subscriber, EV_BUTTON);
    bus_subscribe(&g_trait_subscriber, EV_RULE_ACTION);
    bus_subscribe(&g_trait_subscriber, EV_OVERHEAT);
    bus_subscribe(&g_trait_subscriber, EV_RESET);
    bus_subscribe(&g_trait_subscriber, EV_CLOUD_BIND);
    bus_register(&g_trait_subscriber);
}

int hardware_locked() { return g_hw_lock.load(); }
