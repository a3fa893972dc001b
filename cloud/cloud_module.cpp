// The runtime module "cloud": its hooks (lock and subscription, start of the
// tls client and "cloud_fsm", the persisted "cloud" data set, defaults and
// the reset hook), the network handler, the views other modules read, and
// the "cloud" status reporter.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/bus.h"
#include "app/registry.h"
#include "board/board.h"
#include "cloud/cloud_internal.h"
#include "cloud/tls_client.h"
#include "device/dset.h"
#include "device/profile.h"
#include "local/json.h"
#include "maint/monitor.h"

// Built-in servers (the vendor's endpoints).
const char* const CLOUD_ENTRY_HOST = "n-sef.corvane-cloud.com";
// Device server used by cloud_device_server whenever npdevs is empty. CLOUD_ENTRY_HOST plays the
// same part for npsef in cloud_entry_server.
const char* const CLOUD_DEVICE_HOST = "n-devs.corvane-cloud.com";

// The single context shared by both machines and the link. cloud_load zeroes all of it while the
// machine does not yet exist, so every field starts at 0 before the persisted fields are filled
// in.
CloudContext g_cloud;
// Set to 1 only after fsm_create succeeds in cloud_start. Posts and state views check it first, so
// anything posted earlier is dropped instead of reaching a machine that is not there.
int g_cloud_created = 0;


namespace {

BusSubscriber g_network_subscriber;

// Posts a message that carries only its type. `wait` goes straight to fsm_post, and a failed post
// is ignored.
void post(int32_t type, int wait) {
    if (!g_cloud_created) return;
    CloudMsg m;
    memset(&m, 0, sizeof m);
    m.type = type;
    fsm_post(&g_cloud.fsm, &m, sizeof m, wait);
}

// Bus callback: param 0 posts EV_START and param 1 posts EV_STOP, both without waiting for queue
// room. Any other param is ignored.
void network_event(const BusEvent* ev) {
    if (!ev || ev->id != EV_NETWORK) return;
    if (ev->param == 0) post(EV_START, 0);
    else if (ev->param == 1) post(EV_STOP, 0);
}

// Copies a JSON string into a fixed field, truncated to cap - 1 characters; a 70-character value
// in a 65-byte field keeps 64. A missing or non-string value leaves the field as it was.
void copy_field(char* dst, size_t cap, const JsonValue* v) {
    const char* s = json_string_value(v);
    if (s) snprintf(dst, cap, "%s", s);
}

// ---- hooks --------------------------------------------------------------

void cloud_init() {
    cloud_link_init();
    bus_subscriber_init(&g_network_subscriber, network_event);
    bus_subscribe(&g_network_subscriber, EV_NETWORK);
    bus_register(&g_network_subscriber);
    // The diagnose list does not exist yet; once it does, register
    // cloud_status_report with it here.
}

// The tls client is initialised before the machine is created. The created flag must be set before
// the first post, since post drops messages until it is. EV_START waits for queue room so it is
// not lost to a full queue.
void cloud_start() {
    tls_client_init();
    if (fsm_create(&g_cloud.fsm, "cloud", CLOUD_INIT, &g_cloud, kCloudStates, CLOUD_STATE_COUNT, CLOUD_MSG_SIZE,
                   1) != 0) {
        printf("cloud: create fsm failed\n");
        return;
    }
    g_cloud_created = 1;
    post(EV_START, 1);
    g_cloud_ssl_watch.timeout = -1;
    monitor_register(&g_cloud_ssl_watch);
}

// Server overrides are always cleared, so both servers fall back to the built-in hosts. Only
// reason 0 also clears the bound flag and the pending user and password. user and account_id are
// kept in both cases.
void cloud_set_defaults(int reason) {
    g_cloud.npdevs[0] = '\0';
    g_cloud.npsef[0] = '\0';
    if (reason == 0) {
        g_cloud.bound = 0;
        g_cloud.puser[0] = '\0';
        g_cloud.pwd[0] = '\0';
    }
}

void cloud_load(const char* text) {
    // The data set is read at start-up, before the machine exists: the
    // whole context starts from zero.
    if (!g_cloud_created) memset(&g_cloud, 0, sizeof g_cloud);
    // Text that is missing or does not parse to an object leaves the context as it stands. Each
    // field present as a string overwrites its counterpart.
    JsonValue* doc = text ? json_parse(text) : nullptr;
    if (!json_is_object(doc)) {
        json_delete(doc);
        return;
    }
    copy_field(g_cloud.npdevs, sizeof g_cloud.npdevs, json_object_get(doc, "npdevs"));
    copy_field(g_cloud.npsef, sizeof g_cloud.npsef, json_object_get(doc, "npsef"));
    copy_field(g_cloud.user, sizeof g_cloud.user, json_object_get(doc, "user"));
    copy_field(g_cloud.account_id, sizeof g_cloud.account_id, json_object_get(doc, "aId"));
    copy_field(g_cloud.puser, sizeof g_cloud.puser, json_object_get(doc, "puser"));
    copy_field(g_cloud.pwd, sizeof g_cloud.pwd, json_object_get(doc, "pwd"));
    // bind is accepted as an integer, taken as is, or as a JSON boolean turned into 1 or 0. Any
    // other type leaves bound unchanged.
    JsonValue* bind = json_object_get(doc, "bind");
    if (json_is_int(bind)) g_cloud.bound = bind->value.i;
    else if (json_type(bind) == JSON_TRUE || json_type(bind) == JSON_FALSE) g_cloud.bound = json_type(bind) == JSON_TRUE;
    json_delete(doc);
}

// Writes npdevs and npsef only when set, and the account fields and bind always. The text from
// json_print passes to the caller. length is written only when printing succeeded.
void* cloud_save(int32_t* length) {
    JsonValue* doc = json_create_object();
    if (!doc) return nullptr;
    if (g_cloud.npdevs[0]) json_object_add(doc, "npdevs", json_create_string(g_cloud.npdevs));
    if (g_cloud.npsef[0]) json_object_add(doc, "npsef", json_create_string(g_cloud.npsef));
    json_object_add(doc, "user", json_create_string(g_cloud.user));
    json_object_add(doc, "aId", json_create_string(g_cloud.account_id));
    json_object_add(doc, "puser", json_create_string(g_cloud.puser));
    json_object_add(doc, "pwd", json_create_string(g_cloud.pwd));
    json_object_add(doc, "bind", json_create_int(g_cloud.bound));
    char* text = json_print(doc);
    json_delete(doc);
    if (text && length) *length = (int32_t)strlen(text);
    return text;
}

// Posts EV_UNBIND with reset set to 1, waiting for room in the queue. Nothing is posted before the
// machine exists.
void cloud_after_reset() {
    if (!g_cloud_created) return;
    CloudMsg m;
    memset(&m, 0, sizeof m);
    m.type = EV_UNBIND;
    m.u.reset = 1;
    fsm_post(&g_cloud.fsm, &m, sizeof m, 1);
}

// CLOUD_INIT, CLOUD_OFFLINE and any unknown value all read as offline.
const char* state_text(int s) {
    switch (s) {
        case CLOUD_ENTRY_CONNECT: return "connecting entry";
        case CLOUD_ENTRY_HELLO: return "hello entry";
        case CLOUD_SERVER_CONNECT: return "connecting";
        case CLOUD_SERVER_HELLO: return "hello";
        case CLOUD_ONLINE: return "online";
        default: return "offline";
    }
}

}  // namespace

extern const RuntimeModuleHooks cloud_module_hooks = {cloud_init, cloud_start, cloud_set_defaults,
                                                      cloud_load, cloud_save, cloud_after_reset};

void cloud_persist_locked() { dset_save(0); }

// Shows a summary only on a simulated board. It uses the target state rather than the current one.
// It appends the connect host for the connecting, hello and online states, and the user when
// bound, e.g. "online <host> bound <user>".
void cloud_show_state(const CloudContext* c) {
    if (!board_is_simulated()) return;
    int s = g_cloud_created ? fsm_target_state(&c->fsm) : 0;
    char text[200];
    int n = snprintf(text, sizeof text, "%s", state_text(s));
    if (s >= CLOUD_ENTRY_CONNECT && s <= CLOUD_ONLINE && c->connect_host[0])
        n += snprintf(text + n, sizeof text - (size_t)n, " %s", c->connect_host);
    if (c->bound && c->user[0]) snprintf(text + n, sizeof text - (size_t)n, " bound %s", c->user);
    board_show_state("cloud", text);
}

// Publishes EV_CLOUD_BIND without waiting for subscribers, then refreshes the shown state.
void cloud_publish_bind(int param) {
    BusEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.id = EV_CLOUD_BIND;
    ev.param = param;
    bus_publish_async(&ev);
    cloud_show_state(&g_cloud);
}

// ---- views --------------------------------------------------------------

int cloud_state() { return g_cloud_created ? fsm_current_state(&g_cloud.fsm) : 0; }

// The network manager's cloud watch and the automatic update ask this.
int cloud_is_online() { return cloud_state() == CLOUD_ONLINE ? 1 : 0; }

// Ownership of doc passes here: it is deleted on both failure paths, and after a successful post
// it is not touched here again. The return value only says whether the request was queued; the
// callbacks report the outcome.
int cloud_send_request(JsonValue* doc, void* user, CloudStatusCallback status, CloudResponseCallback response) {
    if (!g_cloud_created) {
        json_delete(doc);
        return -1;
    }
    CloudMsg m;
    memset(&m, 0, sizeof m);
    m.type = EV_SEND_REQUEST;
    m.u.req.doc = doc;
    m.u.req.user = user;
    m.u.req.status = status;
    m.u.req.response = response;
    if (fsm_post(&g_cloud.fsm, &m, sizeof m, 1) != 0) {
        json_delete(doc);
        return -1;
    }
    return 0;
}

// Returns -1 only for a null alias. Being offline or a failed allocation still returns 0. The
// request carries no callbacks, so its outcome is never reported.
int cloud_update_alias(const char* alias) {
    if (!alias) return -1;
    if (cloud_state() != CLOUD_ONLINE) return 0;
    JsonValue* doc = json_create_object();
    JsonValue* params = json_create_object();
    if (!doc || !params) {
        json_delete(doc);
        json_delete(params);
        return 0;
    }
    char id[48] = {0};
    device_id(id, 40);
    json_object_add(params, "deviceId", json_create_string(id));
    json_object_add(params, "alias", json_create_string(alias));
    json_object_add(doc, "method", json_create_string("updateAlias"));
    json_object_add(doc, "params", params);
    cloud_send_request(doc, nullptr, nullptr, nullptr);
    return 0;
}

void cloud_user_name(char* out, size_t cap) {
    if (out && cap) snprintf(out, cap, "%s", g_cloud.user);
}

// Picks one code in priority order. A positive illegal_type comes first, then a name-lookup or
// connect failure of the last open, otherwise the general code.
int cloud_connect_error() {
    if (g_cloud.illegal_type > 0) return -22;
    if (g_cloud.last_open_result == TLS_OPEN_DNS) return -47;
    if (g_cloud.last_open_result == TLS_OPEN_CONNECT) return -48;
    return -21;
}

void cloud_entry_server(char* out, size_t cap) {
    snprintf(out, cap, "%s", g_cloud.npsef[0] ? g_cloud.npsef : CLOUD_ENTRY_HOST);
}

void cloud_device_server(char* out, size_t cap) {
    snprintf(out, cap, "%s", g_cloud.npdevs[0] ? g_cloud.npdevs : CLOUD_DEVICE_HOST);
}

void cloud_cached_server(char* out, size_t cap) { snprintf(out, cap, "%s", g_cloud.cached_host); }

// Adds a "cloud" object with the link's failure counters and both machines' states. Nothing is
// added when the object cannot be created.
void cloud_status_report(JsonValue* doc) {
    JsonValue* o = json_create_object();
    if (!o) return;
    json_object_add(o, "send_fail", json_create_int(g_cloud.send_fail));
    json_object_add(o, "hb_timeout", json_create_int(g_cloud.hb_timeout));
    json_object_add(o, "recv_eof", json_create_int(g_cloud.recv_eof));
    json_object_add(o, "cloud_fsm", json_create_int(cloud_state()));
    json_object_add(o, "acc_fsm", json_create_int(g_cloud.acc_state));
    json_object_add(doc, "cloud", o);
}
