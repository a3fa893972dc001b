// "iot_api": the IoT API client's state machine on its own task.
//   0 init -> 1 offline -> 2 get token (through the cloud session)
//   -> 3 online: hello for the device, then its outlets; events posted two
//   at a time; tokens refreshed when the service asks.
// HTTP answers come back from the "httpc" task as IOT_EV_ANSWER and are read
// here, on this task, which alone touches the device contexts.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board/board.h"
#include "cloud/cloud.h"
#include "cloud/iot_fsm.h"
#include "local/json.h"

namespace {

void init_entry(void*) {}
int init_handler(void* u, const void* msg, int len);
int offline_handler(void* u, const void* msg, int len);
void token_entry(void* u);
int token_handler(void* u, const void* msg, int len);
void online_entry(void* u);
int online_handler(void* u, const void* msg, int len);
void offline_entry(void* u);

}  // namespace

// State table of "iot_api".
const FsmState kIotStates[IOT_STATE_COUNT] = {
    {IOT_INIT, init_entry, nullptr, init_handler},
    {IOT_OFFLINE, offline_entry, nullptr, offline_handler},
    {IOT_GET_TOKEN, token_entry, nullptr, token_handler},
    {IOT_ONLINE, online_entry, nullptr, online_handler},
};

// The single context of the machine; on_data, running on the HTTP task, finds the device entries
// through this global.
IotContext g_iot;

namespace {

// Delay before the first step after a state is entered.
const uint32_t kFirstStepMs = 100;
// Poll interval while the cloud session is not online.
const uint32_t kTokenPollMs = 1000;
// Caps the token back-off exponent: at most 1000 << 10 = 1024000 ms.
const int kTokenRetryMax = 10;
// Caps the device back-off exponent: at most 1000 << 8 = 256000 ms.
const int kDeviceRetryMax = 8;
const uint32_t kPostRetryMs = 5000;
const uint32_t kPostAgainMs = 1000;
const int kHttpTimeoutS = 5;
// Status passed on when an answer outgrows the buffer; read_answer treats it like any other
// non-200 status.
const int32_t kAnswerTooLong = -4;

IotContext* ctx(void* u) { return (IotContext*)u; }
uint8_t state_of(IotContext* c) { return fsm_current_state(&c->fsm); }
// Being in IOT_ONLINE while a transition is still flagged does not count, so no request is started
// from a state on its way in or out.
bool online(IotContext* c) { return state_of(c) == IOT_ONLINE && !(c->fsm.flags & FSM_FLAG_TRANSITION); }

const HttpHeader kJsonHeader[] = {{"Content-Type", "application/json"}};

// ---- timers ------------------------------------------------------------

void arm(IotContext* c, FsmTimeout* t, IotMsg* stored, int32_t type, int device, uint32_t ms) {
    // Removed first, so re-arming a pending timer replaces it rather than adding it twice; the
    // message is kept in the context so it outlives this call.
    fsm_timeout_remove(&c->fsm, t);
    stored->type = type;
    stored->device = device;
    stored->param = 0;
    stored->flags = 0;
    t->remaining = (int32_t)ms;
    t->message = stored;
    t->length = sizeof *stored;
    fsm_timeout_add(&c->fsm, t);
}

void arm_global(IotContext* c, int32_t type, uint32_t ms) { arm(c, &c->timer, &c->timer_msg, type, -1, ms); }

void arm_device(IotContext* c, int i, int32_t type, uint32_t ms) {
    IotDevice& d = c->dev[i];
    arm(c, &d.timer, &d.timer_msg, type, i, ms);
}

// Hello or refresh again later: the given delay, or 2^n s after the n-th try.
void device_retry(IotContext* c, int i, int32_t type, int32_t delay_ms) {
    IotDevice& d = c->dev[i];
    if (d.retry < kDeviceRetryMax) d.retry++;
    uint32_t ms = delay_ms > 0 ? (uint32_t)delay_ms : 1000u << d.retry;
    d.waiting = 1;
    arm_device(c, i, type, ms);
}

// ---- requests ----------------------------------------------------------

void post_to_self(int32_t type, int device, int32_t param) {
    // IOT_MSG_FROM_HTTP makes common clear the device's busy flag and decode the answer.
    IotMsg m = {type, device, param, IOT_MSG_FROM_HTTP};
    fsm_post(&g_iot.fsm, &m, sizeof m, 1);
}

// Runs on the HTTP task: it only fills the device's answer buffer and posts messages, and all
// decoding happens on this machine's task. A negative status is posted at once. Each data chunk is
// appended and NUL-terminated. A call without data marks the end, and its status is posted.
int on_data(HttpRequest* req, int status, const uint8_t* data, int len) {
    IotDevice* d = (IotDevice*)req->user;
    // req->user is the device entry set in submit, so its index is the pointer difference from
    // g_iot.dev.
    int index = (int)(d - g_iot.dev);
    if (status < 0) {
        post_to_self(IOT_EV_ANSWER, index, status);
        return 0;
    }
    if (data && len > 0) {
        printf("req status %d,len %d\n", status, len);
        if (d->answer_len + len > IOT_BUF_SIZE) {
            printf("resp len err\n");
            fflush(stdout);
            post_to_self(IOT_EV_ANSWER, index, kAnswerTooLong);
            return -1;   // stop reading; no end mark follows
        }
        memcpy(d->answer + d->answer_len, data, (size_t)len);
        d->answer_len += len;
        d->answer[d->answer_len] = '\0';
        return 0;
    }
    printf("total http resp len: %d\n", d->answer_len);
    fflush(stdout);
    post_to_self(IOT_EV_ANSWER, index, status);
    return 0;
}

// Prints doc into the device's body buffer and queues the request.
int submit(IotContext* c, int i, int kind, JsonValue* doc, const char* base, const char* path) {
    IotDevice& d = c->dev[i];
    if (!doc) return -1;
    char* text = json_print_into(doc, d.body, sizeof d.body);
    // A body too long for the buffer comes back as separate text, which is freed, and the request
    // fails.
    if (text != d.body) {
        free(text);
        return -1;   // too long for the buffer
    }
    if (!iot_url_acceptable(base)) return -1;
    httpc_build_url(d.url, sizeof d.url, base, path);
    if (strlen(d.url) >= (size_t)IOT_URL_MAX) return -1;
    memset(&d.req, 0, sizeof d.req);
    d.req.url = d.url;
    d.req.headers = kJsonHeader;
    d.req.header_count = 1;
    d.req.method = HTTP_POST;
    d.req.body = d.body;
    d.req.body_len = (int)strlen(d.body);
    d.req.timeout_s = kHttpTimeoutS;
    d.req.on_data = on_data;
    d.req.user = &d;
    // Cleared before submitting, because on_data appends to whatever is already there.
    d.answer_len = 0;
    d.answer[0] = '\0';
    d.request_kind = kind;
    // busy keeps send_hello, refresh_or_retry and post_for_device from starting a second request
    // on this device until the answer message clears it in common.
    d.busy = 1;
    httpc_submit(&d.req);
    return 0;
}

int send_hello(IotContext* c, int i) {
    IotDevice& d = c->dev[i];
    // Returns 0 and schedules no retry while a request is out or once the hello has succeeded.
    if (d.busy || d.hello_done.load()) return 0;
    JsonValue* doc = iot_build_common_body(c->dev, i, "helloIotCloud", c->service_token);
    int rc = submit(c, i, IOT_REQ_HELLO, doc, c->base_url, "device/helloIotCloud");
    json_delete(doc);
    return rc;
}

int send_refresh(IotContext* c, int i) {
    JsonValue* doc = iot_build_common_body(c->dev, i, "refreshDeviceToken", c->service_token);
    int rc = submit(c, i, IOT_REQ_REFRESH, doc, c->base_url, "device/refreshDeviceToken");
    json_delete(doc);
    return rc;
}

void hello_or_retry(IotContext* c, int i) {
    if (send_hello(c, i) < 0) device_retry(c, i, IOT_EV_HELLO, 0);
}

void refresh_or_retry(IotContext* c, int i) {
    if (c->dev[i].busy) return;
    if (send_refresh(c, i) < 0) device_retry(c, i, IOT_EV_REFRESH, 0);
}

// The device comes first: an outlet's hello carries the parent's token, so outlets wait until the
// device's hello has succeeded. The loop includes device 0 again, and send_hello skips it because
// its hello is done.
void hello_next(IotContext* c) {
    if (!c->dev[0].hello_done.load()) {
        if (!c->dev[0].waiting) hello_or_retry(c, 0);
        return;
    }
    for (int i = 0; i < IOT_DEVICE_COUNT; i++)
        if (!c->dev[i].waiting) hello_or_retry(c, i);
}

// ---- posting -----------------------------------------------------------

void complete_post(IotDevice& d, int ok) {
    // Every field of the post is cleared before the callback is called, so the callback runs only
    // once per post.
    json_delete(d.events);
    d.events = nullptr;
    d.post_retried = 0;
    d.has_alias = 0;
    IotDone done = d.post_done;
    d.post_done = nullptr;
    if (done) done(ok);
}

// Takes up to two due records of the device into a new post.  0 when there
// was nothing to take.
int take_events(IotDevice& d) {
    // iot_queue_take fills at most two records, which matches the size of this array.
    IotEvent taken[2];
    int n = iot_queue_take(d.key, taken);
    if (n == 0) return 0;
    JsonValue* arr = json_create_array();
    for (int k = 0; k < n; k++) {
        const IotEvent& e = taken[k];
        printf("base id:0x%X\n", (unsigned)e.key);
        // Only the first completion callback among the taken records is kept.
        if (e.done && !d.post_done) d.post_done = e.done;
        if (e.type == IOT_EVT_ALIAS_CHANGE) {
            d.has_alias = 1;
            snprintf(d.alias_text, sizeof d.alias_text, "%s", e.alias);
        }
        JsonValue* ev = iot_event_json(&e);
        if (arr && ev) json_array_append(arr, ev);
        else json_delete(ev);
    }
    fflush(stdout);
    d.events = arr;
    // If the array could not be allocated, the post completes as failed at once.
    if (!arr) {
        complete_post(d, 0);
        return 0;
    }
    return n;
}

void post_for_device(IotContext* c, int i) {
    IotDevice& d = c->dev[i];
    if (!d.hello_done.load()) {
        // A device waiting out a back-off keeps waiting, and an outlet waits
        // for its parent's hello: its events stay queued meanwhile.
        bool parent_done = d.parent < 0 || c->dev[d.parent].hello_done.load();
        if (!d.busy && !d.waiting && parent_done) hello_or_retry(c, i);
        return;
    }
    if (d.busy) return;
    // A post that has not completed (its answer asked for a new token, or
    // the machine restarted meanwhile) goes out again with the same events.
    if (d.events || take_events(d) > 0) {
        JsonValue* doc = iot_build_post_body(c->dev, i, d.events, d.has_alias ? d.alias_text : nullptr);
        int rc = -1;
        if (doc) {
            char url_base[IOT_URL_MAX + 1];
            // The events URL taken from the hello answer is the base, and "postEvent" is appended
            // to it.
            snprintf(url_base, sizeof url_base, "%s", d.events_url);
            rc = submit(c, i, IOT_REQ_POST, doc, url_base, "postEvent");
            // Detached once submit has printed the body, so the events stay in d.events for a
            // resend or for complete_post to free.
            json_object_detach(doc, "data");
            json_delete(doc);
        }
        // A body that cannot be built or sent completes the post with 0.
        if (rc < 0) complete_post(d, 0);
    }
}

void post_all(IotContext* c) {
    for (int i = 0; i < IOT_DEVICE_COUNT; i++) post_for_device(c, i);
    // Posts take two records at a time, so while records remain, another round is armed; e.g. five
    // queued records for one device need three rounds.
    if (iot_queue_count() > 0) arm_global(c, IOT_EV_POST_ALL, kPostAgainMs);
}

// ---- answers -----------------------------------------------------------

// Turns the answer in the device's buffer into the message it stands for.
IotMsg read_answer(IotContext* c, int i, int32_t status) {
    IotDevice& d = c->dev[i];
    IotMsg out = {0, i, 0, 0};
    const bool net = status == HTTPC_ERR_CONNECTION || status == HTTPC_ERR_CONNECT || status == HTTPC_ERR_SEND;
    const bool body = status == 200 && d.answer_len > 0;
    switch (d.request_kind) {
        case IOT_REQ_HELLO: {
            if (net) {
                out.type = IOT_EV_HELLO_NETFAIL;
                break;
            }
            out.type = IOT_EV_HELLO_REFUSED;
            if (!body) break;
            // Static because the result is large; only this task calls read_answer.
            static IotHelloResult r;   // large; this task only
            iot_parse_hello(d.answer, &r);
            if (r.kind == IOT_HELLO_LATER) {
                out.param = IOT_HELLO_LATER_MS;
                out.type = IOT_EV_HELLO_REFUSED;
                out.flags = IOT_MSG_DAY_DELAY;
            } else if (r.kind == IOT_HELLO_REDIRECT) {
                snprintf(c->base_url, sizeof c->base_url, "%s", r.base_url);
                printf("iot redirect to %s\n", c->base_url);
                fflush(stdout);
                out.type = IOT_EV_HELLO_NEXT;
            } else if (r.kind == IOT_HELLO_OK) {
                memcpy(d.token, r.token, sizeof d.token);
                memcpy(d.refresh_token, r.refresh_token, sizeof d.refresh_token);
                memcpy(d.events_url, r.events_url, sizeof d.events_url);
                out.type = IOT_EV_HELLO_OK;
            }
            break;
        }
        case IOT_REQ_REFRESH: {
            if (net) {
                out.type = IOT_EV_REFRESH_NETFAIL;
                break;
            }
            out.type = IOT_EV_REFRESH_FAIL;
            if (!body) break;
            static IotRefreshResult r;
            iot_parse_refresh(d.answer, &r);
            if (r.has_token) memcpy(d.token, r.token, sizeof d.token);
            if (r.kind == IOT_REFRESH_OK) {
                memcpy(d.refresh_token, r.refresh_token, sizeof d.refresh_token);
                out.type = IOT_EV_REFRESH_OK;
            }
            break;
        }
        case IOT_REQ_POST: {
            if (net) {
                out.type = IOT_EV_POST_NETFAIL;
                break;
            }
            // An unauthorized answer becomes IOT_EV_REFRESH, so the device fetches a new token and
            // its events stay in place to be sent again.
            int kind = body ? iot_parse_post(d.answer) : IOT_POST_REFUSED;
            out.type = kind == IOT_POST_OK ? IOT_EV_POST_OK
                       : kind == IOT_POST_UNAUTHORIZED ? IOT_EV_REFRESH : IOT_EV_POST_FAIL;
            break;
        }
        default:
            out.type = -1;
    }
    // Reset so that a second answer for the same request gives type -1 and is dropped.
    d.request_kind = IOT_REQ_NONE;
    return out;
}

void show(IotContext* c) {
    // Shows state only on a simulated board.
    if (!board_is_simulated()) return;
    char text[256];
    uint8_t s = fsm_target_state(&c->fsm);
    if (s == IOT_ONLINE) {
        int done = 0;
        for (int i = 0; i < IOT_DEVICE_COUNT; i++) done += c->dev[i].hello_done.load() ? 1 : 0;
        snprintf(text, sizeof text, "online %s hello %d/%d posted %d", c->base_url[0] ? c->base_url : "-", done,
                 IOT_DEVICE_COUNT, c->posted);
    } else {
        snprintf(text, sizeof text, "%s", s == IOT_GET_TOKEN ? "getting token" : "offline");
    }
    board_show_state("iot", text);
}

// Handling shared by states 1-3; 1 when the message was handled.
int common(IotContext* c, const IotMsg& in) {
    IotMsg m = in;
    // A message with an out-of-range device is dropped but still counts as handled.
    if (m.device < -1 || m.device >= IOT_DEVICE_COUNT) return 1;
    if (m.flags & IOT_MSG_FROM_HTTP) {
        if (m.device < 0) return 1;
        IotDevice& d = c->dev[m.device];
        d.busy = 0;
        // restart_hello is set by token_entry for a device whose request was still out when the
        // machine went to get a new token.
        if (d.restart_hello) {
            // The machine restarted while this request was out: its answer
            // belongs to the old session, so the hellos start afresh.  A
            // post's definite answer still completes it (its events were
            // delivered, or refused); otherwise they go out again later.
            d.restart_hello = 0;
            if (m.type == IOT_EV_ANSWER && d.request_kind == IOT_REQ_POST) {
                IotMsg r = read_answer(c, m.device, m.param);
                if (r.type == IOT_EV_POST_OK || r.type == IOT_EV_POST_FAIL) {
                    if (r.type == IOT_EV_POST_OK) c->posted++;
                    complete_post(d, r.type == IOT_EV_POST_OK);
                }
            }
            d.request_kind = IOT_REQ_NONE;
            if (online(c)) hello_next(c);
            return 1;
        }
        if (m.type == IOT_EV_ANSWER) m = read_answer(c, m.device, m.param);
        // An answer to no known request (type -1) is dropped.
        if (m.type < 0) return 1;
        // Checked before the switch below, because IOT_EV_HELLO_NEXT from an answer must trigger a
        // hello in the same way as the online state's own timer.
        if (m.type == IOT_EV_HELLO_NEXT) {   // redirected: hello again at the new address
            if (online(c)) hello_next(c);
            return 1;
        }
    }
    const int i = m.device;
    IotDevice* d = i >= 0 ? &c->dev[i] : nullptr;
    switch (m.type) {
        case IOT_EV_STOP:
            if (state_of(c) != IOT_OFFLINE) fsm_transition(&c->fsm, IOT_OFFLINE);
            return 1;
        case IOT_EV_BINDING:
            // The service token belongs to the binding: a new binding needs a
            // new token even while the old one has time left.
            if (state_of(c) == IOT_ONLINE) {
                // Clearing valid_until makes the token state request a new token instead of
                // reusing the old one.
                c->valid_until = 0;
                fsm_transition(&c->fsm, IOT_GET_TOKEN);
            } else if (state_of(c) == IOT_OFFLINE) {
                c->valid_until = 0;
            }
            return 1;
        case IOT_EV_HELLO_OK:
        case IOT_EV_REFRESH_OK:
            if (!d) return 1;
            // A successful refresh also marks the device ready, because its token is valid again;
            // the back-off and the one-time parent refresh are reset.
            d->hello_done.store(1);
            d->retry = 0;
            d->waiting = 0;
            d->parent_refreshed = 0;
            show(c);
            if (online(c)) {
                post_all(c);
                // The device's own success starts the outlets' hellos.
                if (d->parent < 0) hello_next(c);
            }
            return 1;
        case IOT_EV_HELLO_REFUSED: {
            if (!d) return 1;
            IotDevice* p = d->parent >= 0 ? &c->dev[d->parent] : nullptr;
            // An outlet refused while its parent is in good standing: the
            // parent's token may be stale, so refresh it once.  A refusal
            // that asks for a day's pause, or a second refusal, waits out
            // its delay instead of refreshing again.
            if (p && !(m.flags & IOT_MSG_DAY_DELAY) && !d->parent_refreshed && p->hello_done.load() && !p->busy) {
                d->parent_refreshed = 1;
                // Cleared so that the parent's posts and its outlets' hellos wait until the
                // refresh answers.
                p->hello_done.store(0);
                if (online(c)) refresh_or_retry(c, d->parent);
            } else {
                device_retry(c, i, IOT_EV_HELLO, m.param);
            }
            return 1;
        }
        case IOT_EV_HELLO_NETFAIL:
            if (d) device_retry(c, i, IOT_EV_HELLO, m.param);
            return 1;
        case IOT_EV_HELLO:   // a hello retry came due (in any state)
            if (!d) return 1;
            d->waiting = 0;
            if (online(c)) hello_or_retry(c, i);
            return 1;
        case IOT_EV_REFRESH:   // the service wants a new token, or a refresh retry came due
            if (!d) return 1;
            d->waiting = 0;
            d->hello_done.store(0);
            if (!d->busy && online(c)) refresh_or_retry(c, i);
            return 1;
        case IOT_EV_REFRESH_FAIL:
            if (!d) return 1;
            // A failed refresh fails any pending post, and the device goes back to a hello after
            // the back-off.
            complete_post(*d, 0);
            device_retry(c, i, IOT_EV_HELLO, 0);
            return 1;
        case IOT_EV_REFRESH_NETFAIL:
            if (!d) return 1;
            complete_post(*d, 0);
            device_retry(c, i, IOT_EV_REFRESH, 0);
            return 1;
        case IOT_EV_POST_OK:
        case IOT_EV_POST_FAIL:
            if (!d) return 1;
            if (m.type == IOT_EV_POST_OK) c->posted++;
            complete_post(*d, m.type == IOT_EV_POST_OK);
            show(c);
            if (online(c)) post_for_device(c, i);
            return 1;
        case IOT_EV_POST_NETFAIL:
            if (!d) return 1;
            // A post that fails on the network is sent once more after 5000 ms; a second failure,
            // or one that arrives when the machine is not online, completes it with 0.
            if (d->post_retried || !online(c)) {
                complete_post(*d, 0);
                if (online(c)) post_for_device(c, i);
            } else {
                arm_device(c, i, IOT_EV_POST_RETRY, kPostRetryMs);
            }
            return 1;
        default:
            return 0;
    }
}

const IotMsg& as_msg(const void* m) { return *(const IotMsg*)m; }

// ---- states ------------------------------------------------------------

int init_handler(void* u, const void* msg, int) {
    // Only IOT_EV_START leaves the init state; every other message is swallowed.
    if (as_msg(msg).type == IOT_EV_START) fsm_transition(&ctx(u)->fsm, IOT_OFFLINE);
    return 1;
}

void offline_entry(void* u) { show(ctx(u)); }

int offline_handler(void* u, const void* msg, int) {
    IotContext* c = ctx(u);
    IotMsg m = as_msg(msg);
    if (m.type == IOT_EV_START) {
        // A nonzero valid_until goes straight online with the old token; IOT_EV_BINDING clears it
        // to force a new one.
        fsm_transition(&c->fsm, c->valid_until ? IOT_ONLINE : IOT_GET_TOKEN);
        return 1;
    }
    return common(c, m);
}

// A new service token invalidates every device's hello, so all device state and timers are reset.
// Devices with a request still out are marked, so that their answer is discarded when it arrives.
void token_entry(void* u) {
    IotContext* c = ctx(u);
    for (int i = 0; i < IOT_DEVICE_COUNT; i++) {
        IotDevice& d = c->dev[i];
        d.hello_done.store(0);
        d.retry = 0;
        d.waiting = 0;
        d.parent_refreshed = 0;
        fsm_timeout_remove(&c->fsm, &d.timer);
        if (d.busy) d.restart_hello = 1;
    }
    c->global_retry = 0;
    arm_global(c, IOT_EV_TOKEN_TIMER, kFirstStepMs);
    show(c);
}

void token_failed(IotContext* c) {
    if (c->global_retry < kTokenRetryMax) c->global_retry++;
    // Token back-off: 2000 ms after the first failure, doubling up to 1000 << 10 ms.
    arm_global(c, IOT_EV_TOKEN_TIMER, 1000u << c->global_retry);
}

int token_handler(void* u, const void* msg, int) {
    IotContext* c = ctx(u);
    IotMsg m = as_msg(msg);
    switch (m.type) {
        case IOT_EV_TOKEN_TIMER:
            // A token that is still within valid_until skips the request.
            if (c->valid_until && osal_time_sec() < c->valid_until) {
                fsm_transition(&c->fsm, IOT_ONLINE);
            } else if (cloud_state() != CLOUD_STATE_ONLINE) {
                arm_global(c, IOT_EV_TOKEN_TIMER, kTokenPollMs);
            } else if (iot_request_token(c) < 0) {
                token_failed(c);
            }
            return 1;
        case IOT_EV_TOKEN_OK:
            // Only the answer to the latest request (matching token_generation) counts.
            if ((uint32_t)m.param != c->token_generation) return 1;   // an older request's answer
            if (iot_take_token(c) == 0) fsm_transition(&c->fsm, IOT_ONLINE);
            else token_failed(c);
            return 1;
        case IOT_EV_TOKEN_FAIL:
            if ((uint32_t)m.param == c->token_generation) token_failed(c);
            return 1;
        default:
            return common(c, m);
    }
}

void online_entry(void* u) {
    IotContext* c = ctx(u);
    char url[IOT_URL_MAX + 1];
    // When iot_override_url returns 1, its URL replaces the base URL.
    if (iot_override_url(url, sizeof url) == 1) snprintf(c->base_url, sizeof c->base_url, "%s", url);
    bool all_done = true;
    for (int i = 0; i < IOT_DEVICE_COUNT; i++) all_done = all_done && c->dev[i].hello_done.load();
    // If every hello is still done (for example after a stop and start with a valid token),
    // posting resumes; otherwise the hellos run first.
    arm_global(c, all_done ? IOT_EV_POST_ALL : IOT_EV_HELLO_NEXT, kFirstStepMs);
    show(c);
}

int online_handler(void* u, const void* msg, int) {
    IotContext* c = ctx(u);
    IotMsg m = as_msg(msg);
    switch (m.type) {
        case IOT_EV_HELLO_NEXT:
            hello_next(c);
            return 1;
        case IOT_EV_POST_ALL:
            post_all(c);
            return 1;
        case IOT_EV_POST_RETRY:
            // Checked because the device index arrives in a timer message.
            if (m.device >= 0 && m.device < IOT_DEVICE_COUNT) {
                c->dev[m.device].post_retried = 1;
                post_for_device(c, m.device);
            }
            return 1;
        default:
            return common(c, m);
    }
}

}  // namespace

// Ignored until the machine exists.
void iot_post_nowait(int32_t type) {
    if (!g_iot.created) return;
    IotMsg m = {type, -1, 0, 0};
    fsm_post(&g_iot.fsm, &m, sizeof m, 0);
}

// The generation travels in param, so token_handler can drop answers to older token requests.
void iot_post_token_result(int32_t type, uint32_t generation) {
    if (!g_iot.created) return;
    IotMsg m = {type, -1, (int32_t)generation, 0};
    fsm_post(&g_iot.fsm, &m, sizeof m, 1);
}

// Returns 0 before the machine is created, otherwise the state the machine is in.
int iot_state() { return g_iot.created ? fsm_current_state(&g_iot.fsm) : 0; }
