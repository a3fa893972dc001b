// Runtime module "iot_api": device contexts, event-bus subscriptions, the
// alias hook of the "system" methods and the service-token request through
// the cloud session.
#include <stdio.h>
#include <string.h>

#include "app/bus.h"
#include "app/registry.h"
#include "cloud/cloud.h"
#include "cloud/iot_fsm.h"
#include "device/outlets.h"
#include "device/profile.h"
#include "local/json.h"
#include "net/netif.h"
#include "rules/timekeeping.h"

namespace {

// Bus subscriber of the module; iot_init registers it once, with on_bus_event as its callback.
BusSubscriber g_subscriber;

// Linear scan of the device table for a context key; the first match wins, and -1 means no device
// has that key.
int index_of_key(uint32_t key) {
    for (int i = 0; i < IOT_DEVICE_COUNT; i++)
        if (g_iot.dev[i].key == (int)key) return i;
    return -1;
}

// Zeroing the record leaves alias, temps, done and due_ms empty; iot_queue_event later sets
// due_ms. A null or empty source becomes "unknown".
void fill_event(IotEvent* e, int key, int type, const char* source) {
    memset(e, 0, sizeof *e);
    e->key = key;
    e->type = type;
    snprintf(e->source, sizeof e->source, "%s", source && source[0] ? source : "unknown");
    e->stamp_ms = now_unix_ms();
}

// Runs on the event-bus task and does nothing until iot_start has created the machine; it only
// posts messages or queues events for the machine's own task.
void on_bus_event(const BusEvent* ev) {
    if (!g_iot.created) return;
    switch (ev->id) {
        case EV_NETWORK:
            if (ev->param == NETIF_NOTE_CONNECTED) iot_post_nowait(IOT_EV_START);
            else if (ev->param == NETIF_NOTE_LEFT_CONNECTED) iot_post_nowait(IOT_EV_STOP);
            return;
        case EV_CLOUD_BIND:
            // Binding params 0 and 1 both post the same message; any other value is ignored.
            if (ev->param == 0 || ev->param == 1) iot_post_nowait(IOT_EV_BINDING);
            return;
        case EV_OUTLET: {
            if (ev->param != OUTLET_EV_CHANGED) return;
            ItemRecord rec;
            item_record_from_event(ev, &rec);
            // Only relay changes of a known outlet count; other changes to the same item are
            // dropped here.
            if (outlet_index(rec.id) < 0 || !(rec.changed & ITEM_CHANGED_RELAY)) return;
            if (!(rec.flags & (ITEM_F_STATE | ITEM_F_CLOUD))) return;
            // Terminates the source text before it is copied, so fill_event never reads past the
            // field.
            rec.u.source[sizeof rec.u.source - 1] = '\0';
            IotEvent e;
            fill_event(&e, (int)rec.id, rec.value ? IOT_EVT_ON : IOT_EVT_OFF, rec.u.source);
            // The machine is woken only when the record was queued; a dropped record (no
            // connection, queue full) posts nothing.
            if (iot_queue_event(&e) == 0) iot_post_nowait(IOT_EV_POST_ALL);
            return;
        }
        case EV_OVERHEAT: {
            if (ev->param != 0 && ev->param != 1) return;
            IotEvent e;
            // Param 0 means overheat and 1 means recover, both keyed to the device itself; the
            // payload is copied as the report's temperatures.
            fill_event(&e, IOT_KEY_DEVICE, ev->param == 0 ? IOT_EVT_TEMP_OVERHEAT : IOT_EVT_TEMP_RECOVER, "hardware");
            memcpy(&e.temps, ev->payload, sizeof e.temps);
            if (iot_queue_event(&e) == 0) iot_post_nowait(IOT_EV_POST_ALL);
            return;
        }
        default:
            return;
    }
}

// The token lock is created only once; if creation fails it stays null and init continues with the
// queue and the four subscriptions.
void iot_init() {
    if (!g_iot.token_lock && osal_mutex_create(&g_iot.token_lock) != 0) {
        printf("lock create fail\n");
        g_iot.token_lock = nullptr;
    }
    iot_queue_init();
    bus_subscriber_init(&g_subscriber, on_bus_event);
    bus_subscribe(&g_subscriber, EV_NETWORK);
    bus_subscribe(&g_subscriber, EV_OUTLET);
    bus_subscribe(&g_subscriber, EV_CLOUD_BIND);
    bus_subscribe(&g_subscriber, EV_OVERHEAT);
    bus_register(&g_subscriber);
}

void iot_start() {
    if (g_iot.created) return;
    // The machine gets 16-byte messages and room for one per device plus one. On failure created
    // stays 0, so a later call can try again.
    if (fsm_create(&g_iot.fsm, "iot_api", IOT_INIT, &g_iot, kIotStates, IOT_STATE_COUNT, sizeof(IotMsg),
                   IOT_DEVICE_COUNT + 1) != 0)
        return;
    g_iot.created = 1;
    iot_post_nowait(IOT_EV_START);
    // The network may have come up before the machine existed: its event
    // then found nobody to tell.
    if (netif_state() == NETIF_CONNECTED) iot_post_nowait(IOT_EV_START);
}

// ---- service token --------------------------------------------------------

void token_status(int, void* user) { iot_post_token_result(IOT_EV_TOKEN_FAIL, (uint32_t)(uintptr_t)user); }

// A parsed answer is stored in fetched under token_lock before the result is posted; the user
// pointer carries the generation of the request it answers.
void token_response(JsonValue* reply, void* user) {
    IotTokenResult r;
    int rc = iot_parse_token_answer(reply, &r);
    if (rc == 0) {
        OsalLock hold(g_iot.token_lock);
        g_iot.fetched = r;
    }
    iot_post_token_result(rc == 0 ? IOT_EV_TOKEN_OK : IOT_EV_TOKEN_FAIL, (uint32_t)(uintptr_t)user);
}

}  // namespace

// Only the init and start hooks are set.
extern const RuntimeModuleHooks iot_api_module_hooks = {iot_init, iot_start, nullptr, nullptr, nullptr, nullptr};

// Index 0 is the device itself, with no parent; index i >= 1 is outlet OUTLET_ID_BASE + i - 1,
// with parent 0 and the device id plus a two-digit suffix (i = 1 gives "...00").
void iot_register_contexts() {
    char id[41] = {0};   // the 40-character device id
    device_id(id, 40);
    for (int i = 0; i < IOT_DEVICE_COUNT; i++) {
        IotDevice& d = g_iot.dev[i];
        d.key = i == 0 ? IOT_KEY_DEVICE : (int)(OUTLET_ID_BASE + (uint32_t)(i - 1));
        d.parent = i == 0 ? -1 : 0;
        if (i == 0) snprintf(d.id, sizeof d.id, "%s", id);
        else snprintf(d.id, sizeof d.id, "%s%02d", id, i - 1);
    }
}

// Sends {"method":"getDeviceTokenWithServices","params":{"deviceId":...,
// "serviceIds":["iot.api"]}}. If any allocation fails, all four are deleted and -1 is returned.
int iot_request_token(IotContext* c) {
    JsonValue* doc = json_create_object();
    JsonValue* params = json_create_object();
    JsonValue* ids = json_create_array();
    JsonValue* sid = json_create_string("iot.api");
    if (!doc || !params || !ids || !sid) {
        json_delete(doc);
        json_delete(params);
        json_delete(ids);
        json_delete(sid);
        return -1;
    }
    json_array_append(ids, sid);
    json_object_add(params, "deviceId", json_create_string(c->dev[0].id));
    json_object_add(params, "serviceIds", ids);
    json_object_add(doc, "method", json_create_string("getDeviceTokenWithServices"));
    json_object_add(doc, "params", params);
    // The generation rises with every request sent, so the third request carries 3.
    c->token_generation++;
    return cloud_send_request(doc, (void*)(uintptr_t)c->token_generation, token_status, token_response);
}

// An empty fetched token means there is nothing to take. The store is cleared afterwards, so one
// answer is taken only once.
int iot_take_token(IotContext* c) {
    OsalLock hold(c->token_lock);
    if (!c->fetched.token[0]) return -1;
    snprintf(c->service_token, sizeof c->service_token, "%s", c->fetched.token);
    snprintf(c->base_url, sizeof c->base_url, "%s", c->fetched.base_url);
    uint64_t now = osal_time_sec();
    // Without an expiry the token is due at once; because 0 means none, a result of 0 is raised to
    // 1.
    c->valid_until = c->fetched.has_expires ? now + (uint64_t)c->fetched.expires_s : now;
    if (c->valid_until == 0) c->valid_until = 1;
    memset(&c->fetched, 0, sizeof c->fetched);
    return 0;
}

// Returns -1 for an unknown key or a null alias. The change is queued with its callback only when
// the machine is online and this device's hello is done; otherwise done(1) runs at once and 0 is
// returned.
int iot_alias_changed(uint32_t key, const char* alias, const char* source, IotDone done) {
    int i = index_of_key(key);
    if (i < 0 || !alias) return -1;
    if (g_iot.created && fsm_current_state(&g_iot.fsm) == IOT_ONLINE && g_iot.dev[i].hello_done.load()) {
        IotEvent e;
        fill_event(&e, (int)key, IOT_EVT_ALIAS_CHANGE, source);
        snprintf(e.alias, sizeof e.alias, "%s", alias);
        e.done = done;
        // A refused queue returns -1 without calling done.
        if (iot_queue_event(&e) != 0) return -1;
        iot_post_nowait(IOT_EV_POST_ALL);
        return 0;
    }
    if (done) done(1);
    return 0;
}
