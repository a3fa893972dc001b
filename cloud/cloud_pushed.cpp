// Methods the cloud pushes to the device while online.  Each answers through
// cloud_send with the server's id; a missing required parameter returns -1
// without a reply, which drops the connection.
#include <stdio.h>
#include <string.h>

#include "cloud/cloud_internal.h"
#include "device/outlets.h"
#include "local/dispatcher.h"
#include "local/json.h"

namespace {

typedef int (*PushedHandler)(CloudContext* c, uint16_t id, JsonValue* params);

// Answers with just an error_code, and cloud_send adds the id. The document is freed here whatever
// the send returned.
int reply_code(CloudContext* c, uint16_t id, int code) {
    JsonValue* r = json_create_object();
    if (!r) return -1;
    json_object_add(r, "error_code", json_create_int(code));
    int rc = cloud_send(c, r, id);
    json_delete(r);
    return rc;
}

// A string requestData goes to the streamed text path. An object is dispatched directly and its
// reply wrapped as result.responseData. A dispatch failure is returned without any reply, and so
// is any other type, as -1.
int passthrough(CloudContext* c, uint16_t id, JsonValue* params) {
    JsonValue* data = json_object_get(params, "requestData");
    if (json_is_string(data)) return cloud_passthrough_text(c, json_string_value(data), id);
    if (!json_is_object(data)) return -1;
    JsonValue* response = json_create_object();
    if (!response) return -1;
    int rc = dispatch_request(data, response, 0, 0);
    if (rc != 0) {
        json_delete(response);
        return rc;
    }
    JsonValue* doc = json_create_object();
    JsonValue* result = json_create_object();
    if (!doc || !result) {
        json_delete(doc);
        json_delete(result);
        json_delete(response);
        return -1;
    }
    // From here response belongs to result, so the one json_delete of doc below frees all three.
    json_object_add(result, "responseData", response);
    json_object_add(doc, "result", result);
    json_object_add(doc, "error_code", json_create_int(0));
    rc = cloud_send(c, doc, id);
    json_delete(doc);
    return rc;
}

// An alias longer than ITEM_ALIAS_MAX is not stored, yet the server is still answered with code 0.
int set_alias(CloudContext* c, uint16_t id, JsonValue* params) {
    const char* alias = json_string_value(json_object_get(params, "alias"));
    if (!alias) return -1;
    if (strlen(alias) <= (size_t)ITEM_ALIAS_MAX) {
        ItemRecord rec;
        memset(&rec, 0, sizeof rec);
        rec.id = ITEM_DEVICE;
        rec.flags = ITEM_F_ALIAS;   // not ITEM_F_CLOUD: the cloud already knows it
        snprintf(rec.alias, sizeof rec.alias, "%s", alias);
        item_set(ITEM_DEVICE, &rec);
    }
    return reply_code(c, id, 0);
}

int unbind_device(CloudContext* c, uint16_t id, JsonValue*) { return acc_pushed_unbind(c, id); }

// stopConnect records the reason and a positive reconnectTime. heartBeatInterval takes a positive
// interval. Any other event is only acknowledged. Either known event with a malformed attribute
// returns -1 unanswered.
int notify_event(CloudContext* c, uint16_t id, JsonValue* params) {
    const char* event = json_string_value(json_object_get(params, "event"));
    if (!event) return -1;
    JsonValue* attr = json_object_get(params, "attribute");
    if (!strcmp(event, "stopConnect")) {
        JsonValue* reason = json_object_get(attr, "reason");
        if (!json_is_object(attr) || !json_is_int(reason)) return -1;
        JsonValue* rt = json_object_get(attr, "reconnectTime");
        if (json_is_int(rt) && rt->value.i > 0) c->reconnect_time = rt->value.i;
        c->stop_reason = reason->value.i;
    } else if (!strcmp(event, "heartBeatInterval")) {
        JsonValue* interval = json_object_get(attr, "interval");
        if (!json_is_object(attr) || !json_is_int(interval)) return -1;
        if (interval->value.i > 0) c->hb_interval = interval->value.i;
    }
    int rc = reply_code(c, id, 0);
    if (rc != 0) return rc;
    // After the acknowledgement, a nonzero stop_reason returns -1, which drops the connection. The
    // reason may have been set now or by an earlier stopConnect.
    return c->stop_reason != 0 ? -1 : 0;
}

int update_bind_relation(CloudContext* c, uint16_t id, JsonValue* params) {
    return acc_pushed_update_relation(c, params, id);
}

struct PushedMethod {
    const char* name;
    PushedHandler handler;
};

// Searched in order with strcmp; the first matching name handles the message.
const PushedMethod kPushed[] = {
    {"passthrough", passthrough},
    {"setAlias", set_alias},
    {"unbindDevice", unbind_device},
    {"notifyEvent", notify_event},
    {"updateBindRelation", update_bind_relation},
};

}  // namespace

// method must not be null. An unknown method returns -1 without a reply.
int cloud_pushed_method(CloudContext* c, const char* method, uint16_t id, JsonValue* msg) {
    JsonValue* params = json_object_get(msg, "params");
    for (const PushedMethod& m : kPushed)
        if (!strcmp(m.name, method)) return m.handler(c, id, params);
    return -1;
}
