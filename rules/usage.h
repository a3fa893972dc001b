// Usage statistics: relay-on minutes per outlet for the last 30 days and the
// last 12 months, kept in flash region 2 (NVRAM_STATS).
//
// Node n (registration order, at most 4) owns 2048 bytes of the region: its
// 344-byte record at 2048 * n and its 1024-byte minute bitmap at
// 2048 * n + 1024.  A counted minute clears the next bit of the bitmap (NOR
// flash clears bits without an erase); the bitmap is folded into the day and
// month rings, and the region erased and rewritten, only at a day change, a
// full bitmap, an erase request or factory defaults.
#pragma once
#include <stdint.h>

struct JsonValue;
struct BusEvent;

static const int USAGE_NODES_MAX = 4;
static const int USAGE_DAYS = 30;
static const int USAGE_MONTHS = 12;
static const int USAGE_RECORD_SIZE = 344;
static const uint32_t USAGE_NODE_SPAN = 2048;
static const uint32_t USAGE_BITMAP_OFFSET = 1024;
static const int USAGE_BITMAP_BYTES = 1024;
static const int USAGE_BITMAP_BITS = USAGE_BITMAP_BYTES * 8;   // 8192

// Relay-on time of one outlet (monotonic seconds).
struct OnTimeCounter {
    uint32_t total_on_s;      // on-time counted so far
    uint32_t on_since_s;      // start of the current on period (or last bookkeeping point)
    uint32_t minute_mark_s;   // part of the on-time already turned into minutes
    int running;              // 1 while the relay is on
};

struct UsageDay {
    int16_t year;
    int8_t month;
    int8_t day;
    int32_t minutes;
};

struct UsageMonth {
    int16_t year;
    int8_t month;
    uint8_t reserved;
    int32_t minutes;
};

// The persistent record of a node.
struct UsageRecord {
    int16_t day_index;     // slot of the current day entry, -1 empty
    int16_t month_index;   // slot of the current month entry, -1 empty
    UsageDay days[USAGE_DAYS];
    UsageMonth months[USAGE_MONTHS];
    int16_t year;          // day being counted, -1 after a reset
    int8_t month;
    int8_t day;
};

// ---- record, rings and bitmap (usage_stats.cpp) -----------------------------
void usage_record_reset(UsageRecord* r);
// 344 bytes, big-endian.  Decoding brings ring indexes outside their range
// back to -1, and treats an erased (all 0xFF) record as a reset one.
void usage_record_encode(const UsageRecord& r, uint8_t out[USAGE_RECORD_SIZE]);
void usage_record_decode(const uint8_t in[USAGE_RECORD_SIZE], UsageRecord* r);
// Adds m minutes to the entries of the record's day and month (creating
// them, merging duplicates).  Nothing when m is 0 or the date is unset.
void usage_fold(UsageRecord* r, uint32_t minutes);
// Minutes recorded in a bitmap: zero bits before the first one bit.
int usage_count_bitmap(const uint8_t* bitmap, int bytes);

// ---- nodes (usage.cpp) -------------------------------------------------------
// Adds a node for an outlet key; 0, or -1 when 4 nodes exist.
int register_usage_node(OnTimeCounter* counter, int key);
// Start-up step: nodes of outlets 256 and 257 with their counters.
void usage_register_outlets();

// Seconds since the outlet's relay was last switched on, 0 when off/unknown.
uint32_t outlet_on_time(int key);

// Read access used by the methods (callers hold the usage lock).
int usage_node_index(int key);   // -1 when no node has the key
const UsageRecord* usage_node_record(int node);
// Minutes in the bitmap (counted from flash) plus, with a valid time, the
// whole minutes of on-time not yet recorded.
uint32_t pending_minutes(int node);

// Module hooks' work.
void usage_init();
void usage_start();
void usage_set_defaults(int reason);
// One 2-second tick of "usage_monitor_node" (its own countdown inside).
void usage_tick();
// One accounting pass over every node for the given clock: valid flag and
// local date; saves all when a node asks for it.
void usage_run(bool valid, int year, int month, int day);
// Minute accounting of one node: -1 time not valid, 0 nothing, 1 minutes
// written to the bitmap, 2 rings changed (the caller saves all).
int usage_account_node(int node, bool valid, int year, int month, int day);
// Erase region 2, fold every bitmap, write every record.  Caller holds the lock.
void usage_save_all_locked();
// Resets the nodes of the listed outlet keys (both when n is 0) and saves
// all once.
void usage_erase(const int* keys, int n);
// Event handler (types 2 and 7).
void usage_on_event(const BusEvent* ev);

// Lock around node access (methods hold it while they read).
void usage_lock();
void usage_unlock();

// ---- test seams ---------------------------------------------------------------
struct UsageFlashOps {
    int (*read)(int region, uint32_t offset, void* buffer, uint32_t length);
    int (*write)(int region, uint32_t offset, const void* data, uint32_t length);
    int (*erase)(int region);
};
// Flash access (null restores osal_nvram_*).
void usage_set_flash_ops(const UsageFlashOps* ops);
// Clock: monotonic seconds, time validity and the local date (null restores
// the system's own).
struct UsageClock {
    uint32_t (*mono_s)();
    bool (*valid)();
    void (*today)(int* year, int* month, int* day);
};
void usage_set_clock(const UsageClock* clock);
// Forgets every node (tests).
void usage_reset_for_test();

// ---- "schedule" methods (usage_stats.cpp) -------------------------------------
int usage_get_daystat(JsonValue* params, JsonValue* context, JsonValue* result);
int usage_get_monthstat(JsonValue* params, JsonValue* context, JsonValue* result);
int usage_erase_runtime_stat(JsonValue* params, JsonValue* context, JsonValue* result);
