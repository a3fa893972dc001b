// Shared state of the IoT API client ("iot_api"): device contexts, the event
// queue, messages.  Only cloud/iot_*.cpp include this.
#pragma once
#include <stdint.h>

#include <atomic>

#include "app/fsm.h"
#include "app/osal.h"
#include "cloud/httpc.h"
#include "cloud/iot_api.h"
#include "maint/temp_protect.h"

struct JsonValue;

// Messages of "iot_api" (16 bytes).
enum IotMsgType : int32_t {
    IOT_EV_START = 0,
    IOT_EV_STOP = 1,
    IOT_EV_BINDING = 2,
    IOT_EV_TOKEN_TIMER = 4,
    IOT_EV_TOKEN_OK = 5,
    IOT_EV_TOKEN_FAIL = 6,
    IOT_EV_HELLO_NEXT = 8,
    IOT_EV_HELLO = 9,
    IOT_EV_HELLO_OK = 10,
    IOT_EV_HELLO_REFUSED = 11,
    IOT_EV_HELLO_NETFAIL = 12,
    IOT_EV_REFRESH = 13,
    IOT_EV_REFRESH_FAIL = 14,
    IOT_EV_REFRESH_NETFAIL = 15,
    IOT_EV_REFRESH_OK = 16,
    IOT_EV_POST_ALL = 17,
    IOT_EV_POST_RETRY = 18,
    IOT_EV_POST_OK = 19,
    IOT_EV_POST_NETFAIL = 20,
    IOT_EV_POST_FAIL = 21,
    // From an HTTP callback: the answer of the device's request is in its
    // buffer (param: the HTTP status, or -4 when the body was too long).
    // The machine reads it on its own task and turns it into one of the
    // messages above.
    IOT_EV_ANSWER = 22,
};

static const int32_t IOT_MSG_FROM_HTTP = 1;   // flags bit 0: sent by an HTTP callback
static const int32_t IOT_MSG_DAY_DELAY = 2;   // a hello refused for a day (-99121)
static const int32_t IOT_HELLO_LATER_MS = 86400000;

struct IotMsg {
    int32_t type;
    int32_t device;   // index into the device table, -1 none
    int32_t param;    // delay in ms, or the HTTP status
    int32_t flags;
};
static_assert(sizeof(IotMsg) == 16, "iot_api messages are 16 bytes");

enum IotRequestKind { IOT_REQ_NONE = 0, IOT_REQ_HELLO = 1, IOT_REQ_REFRESH = 2, IOT_REQ_POST = 3 };

struct IotDevice {
    int key;              // 0, 256, 257
    int parent;           // index of the parent, -1 none
    char id[IOT_ID_MAX + 1];
    char token[IOT_TOKEN_MAX + 1];
    char refresh_token[IOT_TOKEN_MAX + 1];
    char events_url[IOT_URL_MAX + 1];
    // Request body and answer: separate buffers, so that a request sent
    // again on a fresh connection still has its body.
    char body[IOT_BUF_SIZE + 1];
    char answer[IOT_BUF_SIZE + 1];
    int answer_len;
    char url[IOT_URL_MAX + 1];
    HttpRequest req;
    int request_kind;     // IotRequestKind of the request in flight
    std::atomic<int> hello_done;   // read by the alias hook on other tasks
    int busy;             // a request of this device is in flight
    int restart_hello;    // the machine restarted while it was busy
    int retry;            // 0..8
    int waiting;          // a hello or refresh retry is armed
    int parent_refreshed; // this outlet's refusal has refreshed its parent
    IotMsg timer_msg;
    FsmTimeout timer;
    // The post in progress: its events (array, owned), callback and retried flag.
    JsonValue* events;
    int has_alias;        // an ALIAS_CHANGE is among them
    char alias_text[IOT_ALIAS_MAX + 1];
    IotDone post_done;
    int post_retried;
};

// One queued event.
struct IotEvent {
    int key;
    int type;
    char alias[IOT_ALIAS_MAX + 1];
    NtcReport temps;
    char source[IOT_SOURCE_MAX + 1];
    IotDone done;
    uint64_t due_ms;      // board monotonic time (osal_time_ms) it may go out
    int64_t stamp_ms;     // UTC milliseconds sent as its "timestamp"
};

// --- event queue (iot_queue.cpp) ------------------------------------------
int iot_queue_init();
// Queues an event (coalesced types replace a record of the same device and
// type).  0, or -1 when dropped (no connection, queue full).
int iot_queue_event(const IotEvent* ev);
// Takes up to 2 due records of `key` into out (queue order) under the
// callback rule; returns how many.
int iot_queue_take(int key, IotEvent out[2]);
// Records still queued.
int iot_queue_count();
// Test view: copies the queue in order; returns the count.
int iot_queue_snapshot(IotEvent* out, int cap);
void iot_queue_clear_for_test();
// Hooks the queue reads (the network manager's connection; tests replace).
void iot_queue_set_connected_fn(int (*fn)());

// --- request bodies (iot_body.cpp) ----------------------------------------
// The common body of "helloIotCloud" / "refreshDeviceToken"; null when it
// cannot be made.  `service_token` is the cloud's token (hello of the device).
JsonValue* iot_build_common_body(const IotDevice* devs, int index, const char* method,
                                 const char* service_token);
// One taken event as its JSON object.
JsonValue* iot_event_json(const IotEvent* ev);
// The "postEvent" body with `events` (an array) as its "data"; the caller
// prints it and then takes the array back with json_object_detach.
JsonValue* iot_build_post_body(const IotDevice* devs, int index, JsonValue* events, const char* alias_override);
