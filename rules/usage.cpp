// Runtime module "usage": statistics nodes of the outlets, their on-time
// counters, minute accounting into the flash bitmaps, the periodic tick
// "usage_monitor_node", saving, and the relay and reset events.
#include <stdio.h>
#include <string.h>

#include "app/bus.h"
#include "app/osal.h"
#include "app/registry.h"
#include "device/nvram.h"
#include "device/outlets.h"
#include "device/sysinfo_sources.h"
#include "maint/monitor.h"
#include "rules/timekeeping.h"
#include "rules/usage.h"

namespace {

// One statistics node. bit_index is the next bitmap bit to clear, so it also equals the minutes
// written to flash since the last fold. Offsets are byte positions inside region NVRAM_STATS.
struct UsageNode {
    UsageRecord rec;
    int key;
    OnTimeCounter* counter;
    uint32_t record_offset;
    uint32_t bitmap_offset;
    int bitmap_bytes;
    int bit_index;   // minutes recorded in the bitmap, 0-8192
};

// Filled in registration order. Node n's flash offsets are computed from n, so nodes must be
// registered in the same order at every start for each record to be read back into its own node.
UsageNode g_nodes[USAGE_NODES_MAX];
int g_node_count = 0;
// The counters of usage_register_outlets: index 0 for key 0x100, index 1 for key 0x101.
OnTimeCounter g_counters[2];
// Created by usage_init and stays null when creation fails. usage_lock and usage_unlock then do
// nothing.
OsalMutex* g_lock = nullptr;
BusSubscriber g_subscriber;
bool g_subscribed = false;
// usage_start fills in the callback before the entry is registered with the monitor.
MonitorEntry g_entry = {"usage_monitor_node", -1, nullptr, nullptr};
// Seconds left before the next accounting pass. Each monitor tick lowers it by
// MONITOR_TICK_SECONDS.
int g_countdown = 0;

// Flash and clock, replaceable by tests.
int flash_read(int region, uint32_t offset, void* buffer, uint32_t length) {
    return osal_nvram_read(region, offset, buffer, length);
}
int flash_write(int region, uint32_t offset, const void* data, uint32_t length) {
    return osal_nvram_write(region, offset, data, length);
}
int flash_erase(int region) { return osal_nvram_erase(region); }
const UsageFlashOps k_default_flash = {flash_read, flash_write, flash_erase};
// Every flash access of the module goes through this copy, so usage_set_flash_ops can redirect it.
UsageFlashOps g_flash = k_default_flash;

uint32_t sys_mono_s() { return (uint32_t)osal_time_sec(); }
bool sys_valid() { return time_is_valid(); }
void sys_today(int* year, int* month, int* day) {
    BrokenDownTime now;
    local_now(&now);
    *year = now.year;
    *month = now.month;
    *day = now.mday;
}
const UsageClock k_default_clock = {sys_mono_s, sys_valid, sys_today};
// Every clock reading of the module goes through this copy, so usage_set_clock can redirect it.
UsageClock g_clock = k_default_clock;

// On-time so far, including the current on period.
uint32_t on_time_total(const OnTimeCounter& c, uint32_t now) {
    // Unsigned arithmetic. Example: total 120 s, running since 1000, now 1090 gives 120 + 90 =
    // 210.
    return c.total_on_s + (c.running ? now - c.on_since_s : 0);
}

// Linear search that returns the first node with the key, or -1.
int node_of_key(int key) {
    for (int n = 0; n < g_node_count; n++) {
        if (g_nodes[n].key == key) return n;
    }
    return -1;
}

// Read-modify-write of one byte. A failed read counts the byte as 0xFF, so only the target bit is
// written as 0. Example: bit 13 lands in byte 1 with mask ~(1 << 5).
void clear_bit(UsageNode& node, int bit) {
    uint32_t offset = node.bitmap_offset + (uint32_t)(bit / 8);
    uint8_t byte = 0xFF;
    if (g_flash.read(NVRAM_STATS, offset, &byte, 1) != 1) byte = 0xFF;
    byte = (uint8_t)(byte & ~(1u << (bit % 8)));
    g_flash.write(NVRAM_STATS, offset, &byte, 1);
}

// Reads at most USAGE_BITMAP_BYTES. A short read returns -1 so that callers fall back to the
// in-memory bit_index.
int count_bitmap_on_flash(const UsageNode& node) {
    uint8_t bitmap[USAGE_BITMAP_BYTES];
    int n = node.bitmap_bytes > USAGE_BITMAP_BYTES ? USAGE_BITMAP_BYTES : node.bitmap_bytes;
    if (g_flash.read(NVRAM_STATS, node.bitmap_offset, bitmap, (uint32_t)n) != n) return -1;
    return usage_count_bitmap(bitmap, n);
}

// Moves minute_mark_s up to the current on-time so that seconds already accumulated are dropped.
// The record gets no date, so the next save's usage_fold of bit_index adds nothing, and those
// bitmap minutes are discarded.
void reset_node(UsageNode& node) {
    if (node.counter) node.counter->minute_mark_s = on_time_total(*node.counter, g_clock.mono_s());
    usage_record_reset(&node.rec);
}

// Bus callback. It forwards to usage_on_event, which takes the lock itself.
void on_bus_event(const BusEvent* ev) { usage_on_event(ev); }

// The monitor entry and its argument are not used.
void tick_callback(void*, MonitorEntry*) { usage_tick(); }

}  // namespace

// ---- nodes ------------------------------------------------------------------

int register_usage_node(OnTimeCounter* counter, int key) {
    // When the table is full, nothing is changed.
    if (g_node_count >= USAGE_NODES_MAX) return -1;
    UsageNode& node = g_nodes[g_node_count];
    memset(&node, 0, sizeof node);
    usage_record_reset(&node.rec);
    node.key = key;
    node.counter = counter;
    // Each node spans USAGE_NODE_SPAN bytes. Example: node 1 has its record at 2048 and its bitmap
    // at 3072.
    node.record_offset = USAGE_NODE_SPAN * (uint32_t)g_node_count;
    node.bitmap_offset = node.record_offset + USAGE_BITMAP_OFFSET;
    node.bitmap_bytes = USAGE_BITMAP_BYTES;
    g_node_count++;
    return 0;
}

void usage_register_outlets() {
    // Zeroed counters start stopped, with no on-time and a mark of 0.
    memset(g_counters, 0, sizeof g_counters);
    register_usage_node(&g_counters[0], 0x100);
    register_usage_node(&g_counters[1], 0x101);
}

// Measures only the current on period from on_since_s, not total_on_s. Returns 0 for an unknown
// key, a node without a counter, or a relay that is off.
uint32_t outlet_on_time(int key) {
    int n = node_of_key(key);
    if (n < 0 || !g_nodes[n].counter) return 0;
    const OnTimeCounter& c = *g_nodes[n].counter;
    if (!c.running) return 0;
    return g_clock.mono_s() - c.on_since_s;
}

uint32_t usage_on_time(int outlet_id) { return outlet_on_time(outlet_id); }

int usage_node_index(int key) { return node_of_key(key); }

const UsageRecord* usage_node_record(int node) {
    if (node < 0 || node >= g_node_count) return nullptr;
    return &g_nodes[node].rec;
}

// The flash count is used first, and bit_index only when the read fails. Whole minutes since
// minute_mark_s are added when the time is valid. Example: 7 cleared bits, on-time 1000 s, mark
// 880 gives 7 + 2 = 9.
uint32_t pending_minutes(int n) {
    if (n < 0 || n >= g_node_count) return 0;
    UsageNode& node = g_nodes[n];
    int recorded = count_bitmap_on_flash(node);
    uint32_t minutes = recorded < 0 ? (uint32_t)node.bit_index : (uint32_t)recorded;
    if (g_clock.valid() && node.counter) {
        uint32_t a = on_time_total(*node.counter, g_clock.mono_s());
        if (a > node.counter->minute_mark_s) minutes += (a - node.counter->minute_mark_s) / 60;
    }
    return minutes;
}

// ---- accounting ---------------------------------------------------------------

int usage_account_node(int n, bool valid, int year, int month, int day) {
    // An out-of-range index or a node without a counter counts nothing.
    if (n < 0 || n >= g_node_count || !g_nodes[n].counter) return 0;
    UsageNode& node = g_nodes[n];
    OnTimeCounter& c = *node.counter;
    uint32_t a = on_time_total(c, g_clock.mono_s());
    if (!valid) {
        c.minute_mark_s = a;   // on-time while the time is unknown is not counted
        return -1;
    }
    // If the mark is above the on-time, it is pulled down so that a - old cannot wrap.
    if (a < c.minute_mark_s) c.minute_mark_s = a;
    uint32_t old = c.minute_mark_s;
    // Leftover seconds carry over to the next pass. Example: a = 1000, old = 870 gives 130 s, so
    // minutes = 2 and the mark becomes 990.
    c.minute_mark_s = a - ((a - old) % 60);
    uint32_t minutes = (a - old) / 60;

    int result = 0;
    // On a day change or a full bitmap, the recorded minutes are folded under the old date, the
    // bitmap restarts at bit 0 and 2 asks the caller to save, which erases the region. The first
    // valid pass after a reset also lands here, because year is -1.
    if (node.rec.year != year || node.rec.month != month || node.rec.day != day ||
        node.bit_index >= USAGE_BITMAP_BITS) {
        usage_fold(&node.rec, (uint32_t)node.bit_index);
        node.rec.year = (int16_t)year;
        node.rec.month = (int8_t)month;
        node.rec.day = (int8_t)day;
        node.bit_index = 0;
        result = 2;
    }
    // The 64-bit sum cannot overflow. Example: bit_index 8190 with 2 minutes gives 8192, which is
    // not below the limit, so the minutes go straight into the rings instead of the bitmap.
    if ((uint64_t)minutes + (uint64_t)node.bit_index < (uint64_t)USAGE_BITMAP_BITS) {
        for (uint32_t i = 0; i < minutes; i++) clear_bit(node, node.bit_index + (int)i);
        node.bit_index += (int)minutes;
        // Returns 1 only when bits were written and the date did not change.
        return (minutes > 0 && result == 0) ? 1 : result;
    }
    if (minutes > 0) {
        usage_fold(&node.rec, minutes);
        return 2;
    }
    return result;
}

// The erase comes first because a write can only clear bits. Every node's bit_index is folded and
// zeroed so that memory matches the erased bitmaps. All records are rewritten, even unchanged
// ones.
void usage_save_all_locked() {
    g_flash.erase(NVRAM_STATS);
    for (int n = 0; n < g_node_count; n++) {
        UsageNode& node = g_nodes[n];
        usage_fold(&node.rec, (uint32_t)node.bit_index);
        node.bit_index = 0;
        uint8_t buf[USAGE_RECORD_SIZE];
        usage_record_encode(node.rec, buf);
        g_flash.write(NVRAM_STATS, node.record_offset, buf, USAGE_RECORD_SIZE);
    }
}

// The lock is held across all nodes, and the save runs once even when several nodes return 2.
void usage_run(bool valid, int year, int month, int day) {
    OsalLock hold(g_lock);
    bool save = false;
    for (int n = 0; n < g_node_count; n++) {
        if (usage_account_node(n, valid, year, month, day) == 2) save = true;
    }
    if (save) usage_save_all_locked();
}

// The validity flag and the date are read before usage_run takes the lock.
void usage_tick() {
    if (g_countdown > 0) {
        g_countdown -= MONITOR_TICK_SECONDS;
        return;
    }
    // After a pass, the next one comes once 30 s of ticks have elapsed.
    g_countdown = 30;
    bool valid = g_clock.valid();
    int year = 0, month = 0, day = 0;
    g_clock.today(&year, &month, &day);
    usage_run(valid, year, month, day);
}

// n == 0 selects every node. The save runs even when no listed key matches a node.
void usage_erase(const int* keys, int n) {
    OsalLock hold(g_lock);
    for (int i = 0; i < g_node_count; i++) {
        bool listed = n == 0;
        for (int k = 0; k < n && !listed; k++) listed = keys[k] == g_nodes[i].key;
        if (listed) reset_node(g_nodes[i]);
    }
    usage_save_all_locked();
}

// ---- events -------------------------------------------------------------------

void usage_on_event(const BusEvent* ev) {
    // Only this branch holds the lock, and it does so after the event is decoded.
    if (ev->id == EV_OUTLET) {
        ItemRecord rec;
        item_record_from_event(ev, &rec);
        OsalLock hold(g_lock);
        int n = node_of_key((int)rec.id);
        if (n < 0 || !g_nodes[n].counter) return;
        OnTimeCounter& c = *g_nodes[n].counter;
        uint32_t now = g_clock.mono_s();
        // Announce and reset restart counting from now. Total and mark are zeroed, and running
        // follows the relay value.
        if (ev->param == OUTLET_EV_ANNOUNCE || ev->param == OUTLET_EV_RESET) {
            c.total_on_s = 0;
            c.on_since_s = now;
            c.running = rec.value ? 1 : 0;
            c.minute_mark_s = 0;
        } else if (ev->param == OUTLET_EV_CHANGED && (rec.changed & ITEM_CHANGED_RELAY)) {
            if (c.running) c.total_on_s += now - c.on_since_s;
            c.running = rec.value ? 1 : 0;
            c.on_since_s = now;
        }
        return;
    }
    // The payload is copied with memcpy rather than read in place. An unknown outlet is ignored.
    if (ev->id == EV_RESET && ev->param == 0) {
        OutletResetPayload p;
        memcpy(&p, ev->payload, sizeof p);
        OsalLock hold(g_lock);
        int n = node_of_key((int)p.outlet_id);
        if (n >= 0) reset_node(g_nodes[n]);
    }
}

// Lets the statistics methods read records and flash without racing an accounting pass.
void usage_lock() {
    if (g_lock) osal_mutex_lock(g_lock);
}
void usage_unlock() {
    if (g_lock) osal_mutex_unlock(g_lock);
}

// ---- module hooks -------------------------------------------------------------

void usage_init() {
    // The lock is created only once. On failure the module runs without one.
    if (!g_lock && osal_mutex_create(&g_lock) != 0) {
        g_lock = nullptr;
        printf("usage_lock create failed\n");
        fflush(stdout);
    }
    uint32_t now = g_clock.mono_s();
    for (int n = 0; n < g_node_count; n++) {
        UsageNode& node = g_nodes[n];
        // Offsets are recomputed from the node's position, the same way register_usage_node
        // computes them.
        node.record_offset = USAGE_NODE_SPAN * (uint32_t)n;
        node.bitmap_offset = node.record_offset + USAGE_BITMAP_OFFSET;
        node.bitmap_bytes = USAGE_BITMAP_BYTES;
        uint8_t buf[USAGE_RECORD_SIZE];
        // A short read leaves a reset record. An erased record decodes as reset.
        if (g_flash.read(NVRAM_STATS, node.record_offset, buf, USAGE_RECORD_SIZE) == USAGE_RECORD_SIZE) {
            usage_record_decode(buf, &node.rec);
        } else {
            usage_record_reset(&node.rec);
        }
        int recorded = count_bitmap_on_flash(node);
        // Counting resumes at the first uncleared bit, so minutes recorded before a restart are
        // kept. An unreadable bitmap restarts at 0.
        node.bit_index = recorded < 0 ? 0 : recorded;
        // The outlets announced their restored states before this module
        // subscribed: an outlet that is on already counts from now.
        if (node.counter && trait_outlet_state && trait_outlet_state(node.key) == 1) {
            node.counter->running = 1;
            node.counter->on_since_s = now;
        }
    }
    if (!g_subscribed) {   // a subscriber is linked into the bus only once
        g_subscribed = true;
        bus_subscriber_init(&g_subscriber, on_bus_event);
        bus_subscribe(&g_subscriber, EV_OUTLET);
        bus_subscribe(&g_subscriber, EV_RESET);
        bus_register(&g_subscriber);
    }
}

// The first pass runs after the countdown of 5 has been used up. The callback must be set before
// registration.
void usage_start() {
    g_countdown = 5;
    g_entry.callback = tick_callback;
    monitor_register_periodic(&g_entry);
}

// The reason is ignored. Every node is reset and then saved once.
void usage_set_defaults(int) {
    OsalLock hold(g_lock);
    for (int n = 0; n < g_node_count; n++) reset_node(g_nodes[n]);
    usage_save_all_locked();
}

// Only init, start and defaults hooks are provided. The rest are null.
extern const RuntimeModuleHooks usage_module_hooks = {
    usage_init, usage_start, usage_set_defaults, nullptr, nullptr, nullptr,
};

// ---- test seams ---------------------------------------------------------------

void usage_set_flash_ops(const UsageFlashOps* ops) { g_flash = ops ? *ops : k_default_flash; }
// The structure is copied, so the caller's storage need not outlive the call.
void usage_set_clock(const UsageClock* clock) { g_clock = clock ? *clock : k_default_clock; }

// Keeps the lock, the bus subscription and any flash or clock overrides.
void usage_reset_for_test() {
    g_node_count = 0;
    g_countdown = 0;
    memset(g_nodes, 0, sizeof g_nodes);
    memset(g_counters, 0, sizeof g_counters);
}
