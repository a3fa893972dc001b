// The IoT event queue: at most 10 records in arrival order, filled by the
// event-bus task and the alias method, drained by the "iot_api" task.
//
// Coalesced types (alias and light changes) replace a queued record of the
// same device AND type, so one outlet's change never drops another's.  Due
// times are kept on the board's monotonic clock: a wall clock that steps
// back (NTP) cannot hold events back.
#include <stdio.h>
#include <string.h>

#include "cloud/iot_internal.h"
#include "net/netif.h"

namespace {

OsalMutex* g_lock = nullptr;
IotEvent g_events[IOT_QUEUE_LEN];
int g_count = 0;

int network_connected() { return netif_state() == NETIF_CONNECTED ? 1 : 0; }
int (*g_connected)() = network_connected;

struct TypeRule {
    int coalesced;
    uint32_t delay_ms;
};
const TypeRule kRules[IOT_EVT_TYPE_COUNT] = {
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 1500}, {1, 1500}, {1, 1500}, {0, 0}, {1, 0}, {0, 0}, {0, 0},
};

void remove_at(int i) {
    memmove(&g_events[i], &g_events[i + 1], sizeof(IotEvent) * (size_t)(g_count - i - 1));
    g_count--;
}

}  // namespace

int iot_queue_init() {
    if (g_lock) return 0;
    if (osal_mutex_create(&g_lock) != 0) {
        printf("lock create fail\n");
        g_lock = nullptr;
        return -1;
    }
    return 0;
}

void iot_queue_set_connected_fn(int (*fn)()) { g_connected = fn ? fn : network_connected; }

int iot_queue_event(const IotEvent* ev) {
    if (!ev || ev->type < 0 || ev->type >= IOT_EVT_TYPE_COUNT) return -1;
    if (!g_connected()) return -1;
    const TypeRule& rule = kRules[ev->type];
    IotEvent rec = *ev;
    rec.due_ms = osal_time_ms() + rule.delay_ms;
    OsalLock hold(g_lock);
    if (rule.coalesced) {
        for (int i = 0; i < g_count; i++) {
            if (g_events[i].key == ev->key && g_events[i].type == ev->type) {
                // The replaced record's waiter learns that its change was
                // overtaken rather than waiting for ever.
                IotDone old = g_events[i].done;
                g_events[i] = rec;
                if (old && old != rec.done) old(0);
                return 0;
            }
        }
    }
    if (g_count >= IOT_QUEUE_LEN) {
        printf("iot meg q full\n");
        fflush(stdout);
        return -1;
    }
    g_events[g_count++] = rec;
    return 0;
}

int iot_queue_take(int key, IotEvent out[2]) {
    OsalLock hold(g_lock);
    uint64_t now = osal_time_ms();
    int taken = 0;
    bool have_done = false;
    for (int i = 0; i < g_count && taken < 2;) {
        IotEvent& e = g_events[i];
        if (e.key == key && e.due_ms <= now && !(e.done && have_done)) {
            if (e.done) have_done = true;
            out[taken++] = e;
            remove_at(i);
            continue;
        }
        i++;
    }
    return taken;
}

int iot_queue_count() {
    OsalLock hold(g_lock);
    return g_count;
}

int iot_queue_snapshot(IotEvent* out, int cap) {
    OsalLock hold(g_lock);
    int n = g_count < cap ? g_count : cap;
    memcpy(out, g_events, sizeof(IotEvent) * (size_t)n);
    return n;
}

void iot_queue_clear_for_test() {
    OsalLock hold(g_lock);
    g_count = 0;
}

const char* iot_event_name(int type) {
    static const char* const kNames[IOT_EVT_TYPE_COUNT] = {
        "ON", "OFF", "ON", "OFF", "COLOR", "COLOR_TEMPERATURE", "BRIGHTNESS", "DOUBLE_CLICK",
        "ALIAS_CHANGE", "TEMP_OVERHEAT", "TEMP_RECOVER"};
    return (type >= 0 && type < IOT_EVT_TYPE_COUNT) ? kNames[type] : "";
}
