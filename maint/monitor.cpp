// Health monitor "tMonitor": every 2 seconds it checks free memory and
// visits the registered entries in registration order.  Periodic entries
// (timeout -1) have their callback run; count-down entries lose 2 seconds
// and, once at or below 0, run their callback or, without one, reboot the
// device.  Free memory below 102400 bytes for 120 seconds also reboots.
#include "maint/monitor.h"

#include <stdio.h>

#include "app/osal.h"
#include "app/registry.h"
#include "board/board.h"

namespace {

struct MonitorState {
    MonitorEntry* entries[MONITOR_MAX_ENTRIES];
    int count = 0;
    OsalMutex* lock = nullptr;
    OsalTask* task = nullptr;
    int low_memory_seconds = 0;   // touched only by the ticking task
    MonitorRebootFn reboot_hook = nullptr;
    MonitorFreeMemoryFn free_memory_hook = nullptr;
};

MonitorState g_mon;

// Reboots through the board's reboot file directly: a delayed reboot that a
// request has scheduled (which makes later delayed reboots do nothing) must
// not hold back the watchdog's.
void reboot_now(const char* cause) {
    osal_sleep_ms(1000);
    if (g_mon.reboot_hook) {
        g_mon.reboot_hook();
    } else {
        board_note_restart_cause(cause);
        board_reboot();
    }
}

long free_memory_bytes() {
    if (g_mon.free_memory_hook) return g_mon.free_memory_hook();
    long kb = board_free_memory_kb();
    return kb < 0 ? -1 : kb * 1024;
}

void append(MonitorEntry* e) {
    OsalLock hold(g_mon.lock);
    if (g_mon.count >= MONITOR_MAX_ENTRIES) return;
    g_mon.entries[g_mon.count++] = e;
}

void check_memory() {
    long bytes = free_memory_bytes();
    // An unknown figure counts as enough memory.
    if (bytes < 0 || bytes >= MONITOR_LOW_MEMORY_BYTES) {
        g_mon.low_memory_seconds = 0;
        return;
    }
    g_mon.low_memory_seconds += MONITOR_TICK_SECONDS;
    if (g_mon.low_memory_seconds >= MONITOR_LOW_MEMORY_SECONDS) {
        printf("Freemem low\n");
        fflush(stdout);
        reboot_now("health monitor: free memory low");
    }
}

void visit_entries() {
    OsalLock hold(g_mon.lock);
    for (int i = 0; i < g_mon.count; i++) {
        MonitorEntry* e = g_mon.entries[i];
        if (e->timeout == -1) {
            if (e->callback) e->callback(e->user_data, e);
            continue;
        }
        e->timeout -= MONITOR_TICK_SECONDS;
        if (e->timeout > 0) continue;
        if (e->callback) {
            e->callback(e->user_data, e);
        } else {
            printf("monitor:%s tmo,reboot\n", e->name ? e->name : "");
            fflush(stdout);
            char cause[64];
            snprintf(cause, sizeof cause, "health monitor: %s timed out", e->name ? e->name : "");
            reboot_now(cause);
        }
    }
}

void monitor_task(void*) {
    for (;;) {
        osal_sleep_ms(MONITOR_TICK_MS);
        monitor_tick();
    }
}

}  // namespace

void monitor_tick() {
    check_memory();
    visit_entries();
}

void monitor_register_periodic(MonitorEntry* e) {
    if (!e) return;
    {
        OsalLock hold(g_mon.lock);
        e->timeout = -1;
    }
    append(e);
}

void monitor_register(MonitorEntry* e) {
    if (e) append(e);
}

void monitor_feed(MonitorEntry* e, int seconds) {
    if (!e) return;
    OsalLock hold(g_mon.lock);
    e->timeout = seconds;
}

void monitor_init() {
    if (g_mon.lock) return;
    if (osal_mutex_create(&g_mon.lock) != 0) {
        printf("monitor: create mutex failed\n");
        fflush(stdout);
    }
}

void monitor_start() {
    if (g_mon.task) return;
    if (!g_mon.lock) return;   // no lock: the monitor stays inert
    if (osal_task_create(&g_mon.task, "tMonitor", monitor_task, nullptr) != 0) {
        printf("monitor: create task fail\n");
        fflush(stdout);
    }
}

void monitor_set_test_hooks(MonitorRebootFn reboot, MonitorFreeMemoryFn free_memory) {
    OsalLock hold(g_mon.lock);
    g_mon.reboot_hook = reboot;
    g_mon.free_memory_hook = free_memory;
}

void monitor_reset_for_test() {
    OsalLock hold(g_mon.lock);
    g_mon.count = 0;
    g_mon.low_memory_seconds = 0;
    g_mon.reboot_hook = nullptr;
    g_mon.free_memory_hook = nullptr;
}

extern const RuntimeModuleHooks monitor_module_hooks = {
    monitor_init, monitor_start, nullptr, nullptr, nullptr, nullptr,
};
