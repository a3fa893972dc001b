// Runtime module "timezone" (zone index data set, network-state subscriber,
// the "tz" tick) and request module "time" (get_timezone, set_timezone,
// get_time, set_time).
//
// The data set is the JSON text {"index":N}.
#include <stdio.h>
#include <stdlib.h>

#include "app/bus.h"
#include "app/registry.h"
#include "device/dset.h"
#include "local/errors.h"
#include "local/json.h"
#include "maint/monitor.h"
#include "rules/ntp.h"
#include "rules/time_internal.h"

namespace {

// Subscriber for the network-state event; it is set up and registered in timezone_init.
BusSubscriber g_network_subscriber;
// Periodic monitor entry "tz"; its callback is filled in by timezone_start before registration.
MonitorEntry g_tz_entry = {"tz", -1, nullptr, nullptr};

void tz_entry_tick(void*, MonitorEntry*) { tz_tick(); }

// Network-state event: 0 connected, 1 disconnected; other codes are steps
// in between and change nothing.
void on_network_event(const BusEvent* ev) {
    if (ev->param == 0) tz_set_network_up(true);
    else if (ev->param == 1) tz_set_network_up(false);
}

// The network starts out as down, so the tick treats the network as unavailable until a connected
// event (parameter 0) arrives.
void timezone_init() {
    ntp_servers_init();
    bus_subscriber_init(&g_network_subscriber, on_network_event);
    bus_subscribe(&g_network_subscriber, EV_NETWORK);
    bus_register(&g_network_subscriber);
    tz_set_network_up(false);
}

// The countdown is reset before the entry is registered, so the first periodic tick starts from
// countdown 0.
void timezone_start() {
    tz_tick_reset();
    g_tz_entry.callback = tz_entry_tick;
    monitor_register_periodic(&g_tz_entry);
}

// Factory value: the default zone, kept in memory only, because zone_index_store does not save.
void timezone_set_defaults(int) { zone_index_store(TIME_ZONE_DEFAULT); }

// A stored index outside the table (a damaged or foreign data set) would
// select no zone; the default is kept instead.
void timezone_load(const char* text) {
    JsonValue* root = text ? json_parse(text) : nullptr;
    JsonValue* index = json_object_get(root, "index");
    // The unsigned comparison also rejects negative values: -1 becomes a huge number and fails the
    // check, so the default zone is stored.
    if (json_is_int(index) && (unsigned)index->value.i < (unsigned)TIME_ZONE_COUNT)
        zone_index_store(index->value.i);
    else
        zone_index_store(TIME_ZONE_DEFAULT);
    // The index node belongs to the parsed tree, so it must not be used after this delete.
    json_delete(root);
}

void* timezone_save(int32_t* length) {
    // 24 bytes fit the longest text: 9 characters of {"index": plus up to 11 for a 32-bit integer,
    // the closing brace and the terminating zero make 22.
    char* text = static_cast<char*>(malloc(24));
    if (!text) {
        if (length) *length = 0;
        return nullptr;
    }
    const int n = snprintf(text, 24, "{\"index\":%d}", zone_index());
    // The reported length is the snprintf count, which excludes the terminating zero.
    if (length) *length = n;
    return text;
}

// Reads an integer member; false when it is missing or not an integer.
bool int_member(JsonValue* params, const char* name, int* out) {
    JsonValue* v = json_object_get(params, name);
    if (!json_is_int(v)) return false;
    *out = v->value.i;
    return true;
}

// The six members are read in order and && stops at the first one missing or not an integer;
// fields read before it stay set.
bool date_time_members(JsonValue* params, BrokenDownTime* t) {
    *t = BrokenDownTime();
    return int_member(params, "year", &t->year) && int_member(params, "month", &t->month) &&
           int_member(params, "mday", &t->mday) && int_member(params, "hour", &t->hour) &&
           int_member(params, "min", &t->min) && int_member(params, "sec", &t->sec);
}

bool valid(const BrokenDownTime& t) {
    return valid_date_time(t.year, t.month, t.mday, t.hour, t.min, t.sec);
}

int add_int(JsonValue* result, const char* name, int value) {
    JsonValue* v = json_create_int(value);
    if (!v) return ERR_NO_MEMORY;
    json_object_add(result, name, v);
    return 0;
}

int get_timezone(JsonValue*, JsonValue*, JsonValue* result) {
    return add_int(result, "index", zone_index());
}

// The index and all six date-time members must be present, and the date must be valid before the
// zone changes, so a rejected request leaves both the zone and the clock as they were.
int set_timezone(JsonValue* params, JsonValue*, JsonValue*) {
    BrokenDownTime t;
    int index = 0;
    if (!int_member(params, "index", &index) || !date_time_members(params, &t))
        return ERR_INVALID_ARGUMENT;
    if (!valid(t)) return ERR_INVALID_ARGUMENT;
    if (set_zone_index(index) != 0) return ERR_INVALID_ARGUMENT;
    set_local_time(&t);
    return 0;
}

// Members are added in order; the first allocation failure returns ERR_NO_MEMORY and leaves the
// earlier members in the result.
int get_time(JsonValue*, JsonValue*, JsonValue* result) {
    BrokenDownTime t;
    local_now(&t);
    int rc = add_int(result, "year", t.year);
    if (rc == 0) rc = add_int(result, "month", t.month);
    if (rc == 0) rc = add_int(result, "mday", t.mday);
    if (rc == 0) rc = add_int(result, "hour", t.hour);
    if (rc == 0) rc = add_int(result, "min", t.min);
    if (rc == 0) rc = add_int(result, "sec", t.sec);
    return rc;
}

int set_time(JsonValue* params, JsonValue*, JsonValue*) {
    BrokenDownTime t;
    if (!date_time_members(params, &t) || !valid(t)) return ERR_INVALID_ARGUMENT;
    set_local_time(&t);
    return 0;
}

}  // namespace

// The unsigned check rejects negative and too-large indexes with -1; the data-set lock is held
// across both the store and the save.
int set_zone_index(int index) {
    if ((unsigned)index >= (unsigned)TIME_ZONE_COUNT) return -1;
    DsetLock lock;
    zone_index_store(index);
    dset_save(0);
    return 0;
}

// The entry with an empty name and a null handler ends the table.
extern const MethodEntry time_methods[] = {
    {"get_timezone", get_timezone},
    {"set_timezone", set_timezone},
    {"get_time", get_time},
    {"set_time", set_time},
    {"", nullptr},
};

// The after-reset hook is null: the data set needs no work after a reset.
extern const RuntimeModuleHooks timezone_module_hooks = {
    timezone_init, timezone_start, timezone_set_defaults, timezone_load, timezone_save, nullptr,
};
