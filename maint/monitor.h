// Health monitor "tMonitor": the shared 2-second ticker (periodic entries)
// and a software watchdog (count-down entries that reboot the device when
// they run out without a callback), plus the low-memory reboot.
#pragma once
#include <stdint.h>

struct MonitorEntry;
typedef void (*MonitorCallback)(void* user_data, MonitorEntry* entry);

// Owned by the registering module, static, never removed.
struct MonitorEntry {
    const char* name;           // named in the time-out message
    int timeout;                // seconds left; -1 marks a periodic entry
    MonitorCallback callback;   // optional
    void* user_data;
};

static const int MONITOR_MAX_ENTRIES = 16;
static const int MONITOR_TICK_MS = 2000;
static const int MONITOR_TICK_SECONDS = 2;
static const long MONITOR_LOW_MEMORY_BYTES = 102400;
static const int MONITOR_LOW_MEMORY_SECONDS = 120;

// Callbacks run on "tMonitor" with the monitor lock held: they must not
// register or feed entries and should return quickly.
void monitor_register_periodic(MonitorEntry* e);   // sets timeout to -1, appends
void monitor_register(MonitorEntry* e);            // appends with its timeout
void monitor_feed(MonitorEntry* e, int seconds);   // -1 disarms the count-down

// Life-cycle steps of the runtime module "monitor" (also in
// monitor_module_hooks): create the lock, start "tMonitor".
void monitor_init();
void monitor_start();

// One tick of the monitor's work (without the 2-second sleep).
void monitor_tick();

// Test support: replace the reboot action and the free-memory source (bytes,
// or -1 when unknown); null restores the defaults.  monitor_reset_for_test
// forgets every entry and the low-memory counter and drops the hooks.
typedef void (*MonitorRebootFn)();
typedef long (*MonitorFreeMemoryFn)();
void monitor_set_test_hooks(MonitorRebootFn reboot, MonitorFreeMemoryFn free_memory);
void monitor_reset_for_test();
