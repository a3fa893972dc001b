// One-shot timers served by os_timer_worker_thread on a 100 ms tick.
//
// Armed timers sit in one list ordered by due tick (timers due at the same
// tick keep their start order).  On each tick the worker moves every due
// timer from the list to its batch and runs the batch's callbacks one after
// another outside the list lock.  A timer is `armed` from its start until it
// has been stopped or its callback has returned; `firing` is set only while
// the worker runs its callback, which osal_timer_stop waits out.
//
// Lock order: list lock, then a timer's own lock.
#include "app/osal.h"

#include <pthread.h>
#include <stdio.h>
#include <atomic>
#include <new>

struct OsalTimer {
    OsalTimer* next;     // in the list or in the worker's batch
    uint32_t due;        // tick
    OsalTimerCallback callback;
    pthread_mutex_t lock;   // guards armed and firing
    void* arg;
    int armed;
    int firing;
    int queued;          // 1 in the list, 2 in the batch, 0 neither (list lock)
};

namespace {

const uint32_t TICK_MS = 100;
enum { NOT_QUEUED = 0, IN_LIST = 1, IN_BATCH = 2 };

std::atomic<uint32_t> g_tick{0};
pthread_mutex_t g_list_lock = PTHREAD_MUTEX_INITIALIZER;
OsalTimer* g_list = nullptr;    // ordered by due tick
OsalTimer* g_batch = nullptr;   // due timers the worker has not run yet
OsalTask* g_worker = nullptr;
std::atomic<bool> g_started{false};
thread_local bool t_on_worker = false;

// Removes t from the singly linked list at *head; true when it was there.
bool unlink_from(OsalTimer** head, OsalTimer* t) {
    for (OsalTimer** p = head; *p; p = &(*p)->next) {
        if (*p == t) {
            *p = t->next;
            t->next = nullptr;
            return true;
        }
    }
    return false;
}

// Takes the next batch entry and marks it firing, both under the list lock,
// so that a concurrent stop either removes it first or waits for it.
OsalTimer* next_to_fire() {
    pthread_mutex_lock(&g_list_lock);
    OsalTimer* t = g_batch;
    if (t) {
        g_batch = t->next;
        t->next = nullptr;
        t->queued = NOT_QUEUED;
        pthread_mutex_lock(&t->lock);
        t->firing = 1;
        pthread_mutex_unlock(&t->lock);
    }
    pthread_mutex_unlock(&g_list_lock);
    return t;
}

void worker(void*) {
    printf("os_timer_worker_thread ...\n");
    fflush(stdout);
    t_on_worker = true;
    for (;;) {
        osal_sleep_ms(TICK_MS);
        uint32_t now = g_tick.fetch_add(1) + 1;
        pthread_mutex_lock(&g_list_lock);
        OsalTimer** tail = &g_batch;
        while (*tail) tail = &(*tail)->next;
        while (g_list && g_list->due <= now) {
            OsalTimer* t = g_list;
            g_list = t->next;
            t->next = nullptr;
            t->queued = IN_BATCH;
            *tail = t;
            tail = &t->next;
        }
        pthread_mutex_unlock(&g_list_lock);
        while (OsalTimer* t = next_to_fire()) {
            t->callback(t->arg);
            pthread_mutex_lock(&g_list_lock);
            pthread_mutex_lock(&t->lock);
            t->firing = 0;
            // A callback may have started its timer again.
            if (t->queued == NOT_QUEUED) t->armed = 0;
            pthread_mutex_unlock(&t->lock);
            pthread_mutex_unlock(&g_list_lock);
        }
    }
}

}  // namespace

int osal_timer_service_start() {
    bool expected = false;
    if (!g_started.compare_exchange_strong(expected, true)) return 0;
    if (osal_task_create(&g_worker, "os_timer_worker_thread", worker, nullptr) != 0) {
        g_started.store(false);
        return -1;
    }
    return 0;
}

int osal_timer_create(OsalTimer** out, OsalTimerCallback cb, void* arg) {
    if (!out || !cb) return -1;
    OsalTimer* t = new (std::nothrow) OsalTimer();
    if (!t) return -1;
    if (pthread_mutex_init(&t->lock, nullptr) != 0) {
        delete t;
        return -1;
    }
    t->next = nullptr;
    t->due = 0;
    t->callback = cb;
    t->arg = arg;
    t->armed = 0;
    t->firing = 0;
    t->queued = NOT_QUEUED;
    *out = t;
    return 0;
}

void osal_timer_stop(OsalTimer* t) {
    if (!t) return;
    pthread_mutex_lock(&g_list_lock);
    bool removed = false;
    if (t->queued == IN_LIST) removed = unlink_from(&g_list, t);
    else if (t->queued == IN_BATCH) removed = unlink_from(&g_batch, t);
    t->queued = NOT_QUEUED;
    pthread_mutex_lock(&t->lock);
    if (removed || !t->firing) t->armed = 0;
    pthread_mutex_unlock(&t->lock);
    pthread_mutex_unlock(&g_list_lock);
    // On the worker the only running callback is the caller itself:
    // waiting for it would never end.
    if (t_on_worker) return;
    for (;;) {
        pthread_mutex_lock(&t->lock);
        int busy = t->firing;
        pthread_mutex_unlock(&t->lock);
        if (!busy) return;
        osal_sleep_ms(TICK_MS);
    }
}

void osal_timer_start(OsalTimer* t, uint32_t delay_ms) {
    if (!t) return;
    osal_timer_stop(t);
    uint64_t ticks = (static_cast<uint64_t>(delay_ms) + TICK_MS - 1) / TICK_MS;
    pthread_mutex_lock(&g_list_lock);
    pthread_mutex_lock(&t->lock);
    t->armed = 1;
    pthread_mutex_unlock(&t->lock);
    t->due = g_tick.load() + static_cast<uint32_t>(ticks);
    OsalTimer** p = &g_list;
    while (*p && (*p)->due <= t->due) p = &(*p)->next;
    t->next = *p;
    *p = t;
    t->queued = IN_LIST;
    pthread_mutex_unlock(&g_list_lock);
}
