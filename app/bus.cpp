// Event bus.  Every dispatch runs under the registry lock, taken by the
// outermost publisher (a synchronous publisher, or "tNotify" for queued
// events).  A callback runs inside a dispatch, so what it publishes is
// handled on the same task without taking the lock again:
//   - synchronously: dispatched at once (nested), before the outer event
//     reaches its next subscriber;
//   - asynchronously: held in the deferred slots and dispatched as soon as
//     the callback returns, again before the next subscriber.
// Whether a caller is inside a dispatch is a property of its own task, so
// publishers on other tasks are never mistaken for callbacks.
#include "app/bus.h"

#include <stdio.h>
#include <string.h>

#include "app/osal.h"

namespace {

// Events published asynchronously by callbacks wait here until the callback
// returns; they are delivered in the order published.  Each dispatch level
// delivers only the events deferred by its own callbacks (those above the
// count it started with), so a nested dispatch never takes over events that
// belong to an outer one.
const int DEFERRED_SLOTS = 8;

struct BusState {
    BusSubscriber* subscribers = nullptr;   // most recently registered first
    OsalMutex* lock = nullptr;
    OsalMsgq* queue = nullptr;
    OsalTask* task = nullptr;
    BusEvent deferred[DEFERRED_SLOTS];
    int deferred_count = 0;
};

BusState g_bus;
thread_local bool t_dispatching = false;

bool wants(const BusSubscriber* s, int32_t id) {
    if (id < 0 || id >= 32) return false;
    return (s->mask[id / 8] >> (7 - id % 8)) & 1;
}

// Takes the oldest event deferred above `base`.
bool take_deferred(int base, BusEvent* out) {
    if (g_bus.deferred_count <= base) return false;
    *out = g_bus.deferred[base];
    memmove(&g_bus.deferred[base], &g_bus.deferred[base + 1],
            static_cast<size_t>(g_bus.deferred_count - base - 1) * sizeof(BusEvent));
    g_bus.deferred_count--;
    return true;
}

// Caller holds the registry lock (directly or through an outer dispatch).
void dispatch(const BusEvent* ev) {
    BusEvent copy;
    memcpy(&copy, ev, sizeof copy);
    const int base = g_bus.deferred_count;
    for (BusSubscriber* s = g_bus.subscribers; s; s = s->next) {
        if (!wants(s, copy.id) || !s->callback) continue;
        s->callback(&copy);
        BusEvent deferred;
        while (take_deferred(base, &deferred)) dispatch(&deferred);
    }
}

void dispatch_locked(const BusEvent* ev) {
    OsalLock hold(g_bus.lock);
    t_dispatching = true;
    dispatch(ev);
    t_dispatching = false;
}

void notify_task(void*) {
    BusEvent ev;
    for (;;) {
        if (osal_msgq_recv(g_bus.queue, &ev, sizeof ev, -1) != 1) continue;
        dispatch_locked(&ev);
    }
}

}  // namespace

int bus_init() {
    int rc = 0;
    if (!g_bus.lock && osal_mutex_create(&g_bus.lock) != 0) rc = -1;
    {
        OsalLock hold(g_bus.lock);
        g_bus.subscribers = nullptr;
        g_bus.deferred_count = 0;
    }
    // The queue exists before the task that reads it.
    if (!g_bus.queue && osal_msgq_create(&g_bus.queue) != 0) {
        printf("notify: create message queue fail\n");
        fflush(stdout);
        return -1;
    }
    if (!g_bus.task && osal_task_create(&g_bus.task, "tNotify", notify_task, nullptr) != 0) {
        printf("notify: create task fail\n");
        fflush(stdout);
        return -1;
    }
    return rc;
}

void bus_subscriber_init(BusSubscriber* s, BusCallback cb) {
    if (!s) return;
    s->next = nullptr;
    s->callback = cb;
    memset(s->mask, 0, sizeof s->mask);
}

void bus_subscribe(BusSubscriber* s, int id) {
    if (!s || id < 0 || id >= 32) return;
    s->mask[id / 8] = static_cast<uint8_t>(s->mask[id / 8] | (1u << (7 - id % 8)));
}

void bus_register(BusSubscriber* s) {
    if (!s) return;
    OsalLock hold(g_bus.lock);
    s->next = g_bus.subscribers;
    g_bus.subscribers = s;
}

void bus_publish_sync(const BusEvent* ev) {
    if (!ev) return;
    if (t_dispatching) {
        dispatch(ev);
        return;
    }
    dispatch_locked(ev);
}

int bus_publish_async(const BusEvent* ev) {
    if (!ev) return -1;
    if (t_dispatching) {
        if (g_bus.deferred_count == DEFERRED_SLOTS) {
            printf("notify:snd err %d %d\n", ev->id, ev->param);
            fflush(stdout);
            return -1;
        }
        memcpy(&g_bus.deferred[g_bus.deferred_count], ev, sizeof *ev);
        g_bus.deferred_count++;
        return 1;
    }
    if (osal_msgq_send_wait(g_bus.queue, ev, sizeof *ev) != 0) {
        printf("notify:snd err %d %d\n", ev->id, ev->param);
        fflush(stdout);
        return -1;
    }
    return 0;
}

void bus_reset_for_test() {
    OsalLock hold(g_bus.lock);
    g_bus.subscribers = nullptr;
    g_bus.deferred_count = 0;
}
