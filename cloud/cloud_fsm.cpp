// "cloud_fsm": the cloud connection's state machine on the task "cloud".
// Entry server hello -> device server hello -> online with heartbeats,
// tracked requests, pushed methods and the account machine's requests.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/osal.h"
#include "cloud/cloud_internal.h"
#include "cloud/tls_client.h"
#include "device/dset.h"
#include "device/outlets.h"
#include "device/profile.h"
#include "local/json.h"
#include "maint/monitor.h"

namespace {

void init_entry(void* u);
int init_handler(void* u, const void* msg, int len);
void offline_entry(void* u);
int offline_handler(void* u, const void* msg, int len);
void entry_connect_entry(void* u);
int entry_connect_handler(void* u, const void* msg, int len);
void hello_entry(void* u);
void entry_hello_exit(void* u);
int entry_hello_handler(void* u, const void* msg, int len);
void server_connect_entry(void* u);
int server_connect_handler(void* u, const void* msg, int len);
int server_hello_handler(void* u, const void* msg, int len);
void online_entry(void* u);
void online_exit(void* u);
int online_handler(void* u, const void* msg, int len);
void stop_timer_exit(void* u);

}  // namespace

// State table of "cloud_fsm".
const FsmState kCloudStates[CLOUD_STATE_COUNT] = {
    {CLOUD_INIT, init_entry, nullptr, init_handler},
    {CLOUD_OFFLINE, offline_entry, nullptr, offline_handler},
    {CLOUD_ENTRY_CONNECT, entry_connect_entry, stop_timer_exit, entry_connect_handler},
    {CLOUD_ENTRY_HELLO, hello_entry, entry_hello_exit, entry_hello_handler},
    {CLOUD_SERVER_CONNECT, server_connect_entry, stop_timer_exit, server_connect_handler},
    {CLOUD_SERVER_HELLO, hello_entry, stop_timer_exit, server_hello_handler},
    {CLOUD_ONLINE, online_entry, online_exit, online_handler},
};

// This entry is fed 600 just before the blocking TLS open to the device server and -1 right after
// it.
MonitorEntry g_cloud_ssl_watch = {"cloud_ssl", -1, nullptr, nullptr};

namespace {

// The heartbeat values are seconds, because the countdown is reduced by elapsed seconds in
// cloud_tick.
const int kHeartbeatDefault = 200;
const int kHeartbeatShort = 55;
// After each heartbeat is sent, the countdown is 10 s. Unanswered heartbeats go out at 0, 10 and
// 20 s, and at 30 s, with three unanswered, the link is dropped.
const int kHeartbeatRetry = 10;
const uint32_t kHelloTimeoutMs = 5000;
// Failed entry opens are retried after 5,000 ms and then 10,000 ms; the third failure moves on to
// the device server.
const int kEntryRetries = 3;
const int kServerAttempts = 8;

CloudContext* ctx(void* u) { return (CloudContext*)u; }
const CloudMsg* as_msg(const void* m) { return (const CloudMsg*)m; }
uint64_t now_sec() { return osal_time_sec(); }

void transition(CloudContext* c, uint8_t next) { fsm_transition(&c->fsm, next); }

// This applies only to messages that carry a document (EV_MESSAGE, EV_SEND_REQUEST).
void free_doc(const CloudMsg* m) { json_delete(m->u.req.doc); }

// ---- common rules -------------------------------------------------------

void store_server(CloudContext* c, char* field, const char* host) {
    // The write and the persist happen while the lock is held; the host is cut to CLOUD_NAME_LEN
    // characters.
    DsetLock hold;
    snprintf(field, CLOUD_NAME_LEN + 1, "%s", host);
    (void)c;
    cloud_persist_locked();
}

// Rules every state applies first; 1 when the message was handled.
int common_rules(CloudContext* c, const CloudMsg* m) {
    uint8_t state = fsm_current_state(&c->fsm);
    switch (m->type) {
        case EV_STOP:
            // A stop while already offline does nothing, so offline_entry is not run again.
            if (state != CLOUD_OFFLINE) transition(c, CLOUD_OFFLINE);
            return 1;
        case EV_MESSAGE:
            // Only the hello states and the online state read messages; in all other states the
            // reply document is freed here.
            if (state == CLOUD_ENTRY_HELLO || state == CLOUD_SERVER_HELLO || state == CLOUD_ONLINE) return 0;
            free_doc(m);
            return 1;
        case EV_SEND_REQUEST:
            if (state == CLOUD_ONLINE) return 0;
            // Outside the online state a request is refused at once, so its caller still gets
            // exactly one outcome.
            if (m->u.req.status) m->u.req.status(CLOUD_REQ_NOT_SENT, m->u.req.user);
            free_doc(m);
            return 1;
        case EV_BIND:
            acc_on_bind(c, m);
            return 1;
        case EV_UNBIND:
            acc_on_unbind(c, m);
            return 1;
        case EV_SET_SERVER:
            store_server(c, c->npdevs, m->u.host);
            // A new server name restarts the connection from the matching state, but an offline
            // machine waits for EV_START.
            if (state != CLOUD_OFFLINE) transition(c, CLOUD_SERVER_CONNECT);
            return 1;
        case EV_SET_ENTRY_SERVER:
            store_server(c, c->npsef, m->u.host);
            if (state != CLOUD_OFFLINE) transition(c, CLOUD_ENTRY_CONNECT);
            return 1;
        default:
            return 0;
    }
}

void stop_timer_exit(void* u) { cloud_stop_timer(ctx(u)); }

// ---- hello --------------------------------------------------------------

JsonValue* build_hello(CloudContext* c) {
    JsonValue* doc = json_create_object();
    JsonValue* p = json_create_object();
    if (!doc || !p) {
        json_delete(doc);
        json_delete(p);
        return nullptr;
    }
    char id[48] = {0};
    // Only 40 bytes of the 48-byte buffer are offered, so the id is always terminated.
    device_id(id, 40);
    uint8_t mac[6];
    device_mac(mac);
    char mac_text[16];
    snprintf(mac_text, sizeof mac_text, "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
             mac[5]);
    ItemRecord dev;
    memset(&dev, 0, sizeof dev);
    item_get(ITEM_DEVICE, &dev);
    json_object_add(doc, "method", json_create_string("helloCloud"));
    json_object_add(p, "ncspVer", json_create_string("1.2"));
    json_object_add(p, "deviceId", json_create_string(id));
    json_object_add(p, "cloudUserName", json_create_string(c->user));
    json_object_add(p, "deviceName", json_create_string(profile_device_name()));
    json_object_add(p, "alias", json_create_string(dev.alias));
    json_object_add(p, "deviceMac", json_create_string(mac_text));
    json_object_add(p, "hwId", json_create_string(profile_hw_id()));
    json_object_add(p, "deviceModel", json_create_string(profile_model()));
    json_object_add(p, "deviceHwVer", json_create_string(profile_hw_ver()));
    json_object_add(p, "fwId", json_create_string("00000000000000000000000000000000"));
    json_object_add(p, "oemId", json_create_string(profile_oem_id()));
    json_object_add(p, "fwVer", json_create_string(fw_version()));
    json_object_add(doc, "params", p);
    return doc;
}

// Signs the entry server's hello: MD5 over the first 20 characters of the
// hwId, the printed document (with its id and an empty "authCode"), then the
// rest of the hwId, as 32 lower-case hex digits in "authCode".
int sign_hello(JsonValue* doc, uint16_t id) {
    JsonValue* p = json_object_get(doc, "params");
    // The id and an empty authCode are added before printing so that the hash covers them; after
    // hashing, the real code replaces the empty one and the id is removed again.
    json_object_add(doc, "id", json_create_int(id));
    json_object_add(p, "authCode", json_create_string(""));
    char* text = json_print(doc);
    if (!text) return -1;
    const char* hw = profile_hw_id();
    // The hash input is split around the printed text at up to 20 characters: a 32-character hwId
    // puts its first 20 before the text and its last 12 after it, and a 12-character hwId puts all
    // of it before and nothing after.
    size_t hl = strlen(hw), head = hl < 20 ? hl : 20;
    Md5Context* md = md5_create();
    if (!md) {
        free(text);
        return -1;
    }
    md5_update(md, hw, head);
    md5_update(md, text, strlen(text));
    md5_update(md, hw + head, hl - head);
    uint8_t digest[16];
    md5_finish(md, digest);
    free(text);
    char hex[33];
    // Each call writes two digits and a terminator, and the last terminator lands in hex[32].
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    json_object_remove(p, "authCode");
    json_object_add(p, "authCode", json_create_string(hex));
    json_object_remove(doc, "id");
    return 0;
}

// Sends the hello (signed for the entry server); 0 or -1.
int send_hello(CloudContext* c, bool sign) {
    // Each hello gets a fresh id, so hello_reply rejects a late reply to an earlier hello.
    c->hello_id = cloud_next_id(c);
    JsonValue* doc = build_hello(c);
    int rc = doc ? 0 : -1;
    if (rc == 0 && sign) rc = sign_hello(doc, c->hello_id);
    if (rc == 0) rc = cloud_send(c, doc, c->hello_id) == 0 ? 0 : -1;
    // The document is deleted on every path, whether or not it was sent.
    json_delete(doc);
    // The 5 s EV_TICK is the no-reply case, which both hello handlers treat as a failure.
    if (rc == 0) cloud_arm_timer(c, EV_TICK, kHelloTimeoutMs);
    return rc;
}

// The hello reply check: the "result" object of the reply to the hello, or
// null.  "illegalType" is -1 unless the reply gives it.
JsonValue* hello_reply(CloudContext* c, JsonValue* msg) {
    // These are reset before the checks, so a rejected reply leaves illegal_type at -1, which both
    // hello handlers treat as a failure.
    c->illegal_type = -1;
    c->stop_reason = 0;
    JsonValue* id = json_object_get(msg, "id");
    JsonValue* ec = json_object_get(msg, "error_code");
    JsonValue* result = json_object_get(msg, "result");
    // The range test keeps an id such as 65,537 from matching hello id 1 after the 16-bit cast.
    if (!json_is_int(id) || (uint16_t)id->value.i != c->hello_id || id->value.i < 0 || id->value.i > 0xFFFF)
        return nullptr;
    if (!json_is_int(ec) || ec->value.i != 0 || !json_is_object(result)) return nullptr;
    JsonValue* it = json_object_get(result, "illegalType");
    if (json_is_int(it)) c->illegal_type = it->value.i;
    return result;
}

// The hello is sent from EV_HELLO_TIMER 100 ms after entry, not from the entry action itself.
void hello_entry(void* u) { cloud_arm_timer(ctx(u), EV_HELLO_TIMER, 100); }

// ---- states 0 and 1 -----------------------------------------------------

void init_entry(void* u) {
    CloudContext* c = ctx(u);
    c->next_id = 1;
    c->hb_interval = kHeartbeatDefault;
    // Any request still waiting is reported as lost, and ids restart at 1.
    pending_fail_all(c, CLOUD_REQ_LOST);
    c->short_since = 0;
    c->acc_state = acc_initial_state(c);
    cloud_show_state(c);
}

int init_handler(void* u, const void* msg, int) {
    CloudContext* c = ctx(u);
    const CloudMsg* m = as_msg(msg);
    if (common_rules(c, m)) return 1;
    if (m->type != EV_START) return 0;
    transition(c, CLOUD_OFFLINE);
    return 1;
}

void offline_entry(void* u) {
    CloudContext* c = ctx(u);
    c->server_attempts = 0;
    c->entry_failures = 0;
    cloud_show_state(c);
    // Going offline always closes the session and drops any half frame.
    cloud_request_close(c);
}

int offline_handler(void* u, const void* msg, int) {
    CloudContext* c = ctx(u);
    const CloudMsg* m = as_msg(msg);
    if (common_rules(c, m)) return 1;
    if (m->type != EV_START) return 0;
    // While the entry server's validity has not run out, the device server is tried directly.
    bool cached = c->valid_until != 0 && now_sec() < c->valid_until;
    transition(c, cached ? CLOUD_SERVER_CONNECT : CLOUD_ENTRY_CONNECT);
    return 1;
}

// ---- states 2 and 3: entry server ---------------------------------------

uint32_t backoff_ms(int n) { return n > 5 ? 64000u : 1000u << n; }

void entry_connect_entry(void* u) {
    CloudContext* c = ctx(u);
    c->server_attempts = 0;
    // Clearing the validity means state 4 checks no expiry until a new entry hello sets one.
    c->valid_until = 0;
    snprintf(c->connect_host, sizeof c->connect_host, "%s", c->npsef[0] ? c->npsef : CLOUD_ENTRY_HOST);
    cloud_show_state(c);
    // The first try waits 100 ms. After hello failures the back-off doubles from 1,000 ms (1
    // failure gives 2,000 ms, 5 gives 32,000 ms) and is capped at 64,000 ms from 6 failures on.
    cloud_arm_timer(c, EV_ENTRY_TIMER, c->entry_failures == 0 ? 100 : backoff_ms(c->entry_failures));
}

int entry_connect_handler(void* u, const void* msg, int) {
    CloudContext* c = ctx(u);
    const CloudMsg* m = as_msg(msg);
    if (common_rules(c, m)) return 1;
    if (m->type != EV_ENTRY_TIMER) return 0;
    const char* host = c->npsef[0] ? c->npsef : CLOUD_ENTRY_HOST;
    snprintf(c->connect_host, sizeof c->connect_host, "%s", host);
    int rc = tls_session_open(&c->session, host, CLOUD_PORT, cloud_link_receive, c);
    c->last_open_result = rc;
    if (rc == 0) {
        transition(c, CLOUD_ENTRY_HELLO);
        return 1;
    }
    c->entry_failures++;
    // Open failures and failed hellos share entry_failures, so an open failure can also shorten
    // the retries left.
    if (c->entry_failures < kEntryRetries) cloud_arm_timer(c, EV_ENTRY_TIMER, c->entry_failures * 5000u);
    else transition(c, CLOUD_SERVER_CONNECT);
    return 1;
}

void entry_hello_exit(void* u) {
    CloudContext* c = ctx(u);
    cloud_stop_timer(c);
    // A failure is counted only when the hello state falls back to the entry connect state, not
    // when it goes on to the device server or offline.
    if (fsm_target_state(&c->fsm) == CLOUD_ENTRY_CONNECT) c->entry_failures++;
}

// "cachedSvr": a host, optionally ":port".
void take_cached_server(CloudContext* c, const char* text) {
    // The last colon splits off the port: "h:8443" gives host "h" and port 8443. With no colon, or
    // a port that is not a plain number from 1 to 65535, cached_port keeps its earlier value.
    const char* colon = strrchr(text, ':');
    size_t n = colon ? (size_t)(colon - text) : strlen(text);
    if (n > CLOUD_NAME_LEN) n = CLOUD_NAME_LEN;
    memcpy(c->cached_host, text, n);
    c->cached_host[n] = '\0';
    if (colon) {
        char* end = nullptr;
        long port = strtol(colon + 1, &end, 10);
        if (end != colon + 1 && *end == '\0' && port > 0 && port < 65536) c->cached_port = (uint16_t)port;
    }
}

int entry_hello_handler(void* u, const void* msg, int) {
    CloudContext* c = ctx(u);
    const CloudMsg* m = as_msg(msg);
    if (common_rules(c, m)) return 1;
    switch (m->type) {
        case EV_HELLO_TIMER:
            if (send_hello(c, true) < 0) {
                cloud_request_close(c);
                transition(c, CLOUD_ENTRY_CONNECT);
            }
            return 1;
        case EV_TICK:
        case EV_CLOSED:
            cloud_request_close(c);
            transition(c, CLOUD_ENTRY_CONNECT);
            return 1;
        case EV_MESSAGE: {
            JsonValue* result = hello_reply(c, m->u.req.doc);
            bool cached = false;
            if (result) {
                JsonValue* valid = json_object_get(result, "validTimeOnDevice");
                // A validity of zero or less sets valid_until to now, which state 4 treats as
                // already expired and sends back to the entry server.
                if (json_is_int(valid)) c->valid_until = now_sec() + (valid->value.i > 0 ? valid->value.i : 0);
                const char* svr = json_string_value(json_object_get(result, "cachedSvr"));
                if (svr && svr[0]) {
                    take_cached_server(c, svr);
                    cached = c->cached_host[0] != '\0';
                }
            }
            free_doc(m);
            cloud_request_close(c);
            // The device server is tried only with a usable cachedSvr and an illegalType of 0;
            // otherwise the entry server is asked again and the hello exit counts a failure.
            transition(c, cached && c->illegal_type == 0 ? CLOUD_SERVER_CONNECT : CLOUD_ENTRY_CONNECT);
            return 1;
        }
        default:
            return 0;
    }
}

// ---- states 4 and 5: device server --------------------------------------

const char* configured_device_host(const CloudContext* c) { return c->npdevs[0] ? c->npdevs : CLOUD_DEVICE_HOST; }

void server_connect_entry(void* u) {
    CloudContext* c = ctx(u);
    c->entry_failures = 0;
    // The host from the entry server is preferred over the configured device host.
    const char* host = c->cached_host[0] ? c->cached_host : configured_device_host(c);
    snprintf(c->connect_host, sizeof c->connect_host, "%s", host);
    cloud_show_state(c);
    uint32_t ms;
    // A server that told the device to stop and gave a reconnect time is waited out once; the time
    // is cleared so that later waits use the back-off.
    if (c->stop_reason && c->reconnect_time) {
        ms = (uint32_t)c->reconnect_time * 1000u;
        c->reconnect_time = 0;
    } else {
        ms = c->server_attempts == 0 ? 100 : backoff_ms(c->server_attempts);
    }
    cloud_arm_timer(c, EV_CONNECT_TIMER, ms);
}

int server_connect_handler(void* u, const void* msg, int) {
    CloudContext* c = ctx(u);
    const CloudMsg* m = as_msg(msg);
    if (common_rules(c, m)) return 1;
    if (m->type != EV_CONNECT_TIMER) return 0;
    // An expired entry-server validity sends the machine back to the entry server before any
    // connect.
    if (c->valid_until != 0 && now_sec() >= c->valid_until) {
        transition(c, CLOUD_ENTRY_CONNECT);
        return 1;
    }
    uint16_t port = CLOUD_PORT;
    // Odd attempts use the cached port when one is known: attempt 0 uses CLOUD_PORT, attempt 1
    // uses the cached port, and so on.
    if ((c->server_attempts & 1) && c->cached_port) port = c->cached_port;
    monitor_feed(&g_cloud_ssl_watch, 600);
    int rc = tls_session_open(&c->session, c->connect_host, port, cloud_link_receive, c);
    monitor_feed(&g_cloud_ssl_watch, -1);
    c->last_open_result = rc;
    if (rc == 0) {
        transition(c, CLOUD_SERVER_HELLO);
        return 1;
    }
    c->server_attempts++;
    if (c->server_attempts < kServerAttempts) {
        cloud_arm_timer(c, EV_CONNECT_TIMER, backoff_ms(c->server_attempts));
    } else if (strcmp(c->connect_host, c->cached_host) != 0) {
        transition(c, CLOUD_ENTRY_CONNECT);
    } else {
        c->server_attempts = 0;
        snprintf(c->connect_host, sizeof c->connect_host, "%s", configured_device_host(c));
        cloud_arm_timer(c, EV_CONNECT_TIMER, 1000);
    }
    return 1;
}

// A device server that accepts the connection but refuses or ignores the
// hello counts as a failed attempt, so it is retried with the back-off and,
// after 8 attempts, the entry server is asked again (else the plug would
// come back every 100 ms for ever).
void server_hello_failed(CloudContext* c) {
    cloud_request_close(c);
    c->server_attempts++;
    transition(c, c->server_attempts < kServerAttempts ? CLOUD_SERVER_CONNECT : CLOUD_ENTRY_CONNECT);
}

int server_hello_handler(void* u, const void* msg, int) {
    CloudContext* c = ctx(u);
    const CloudMsg* m = as_msg(msg);
    if (common_rules(c, m)) return 1;
    switch (m->type) {
        case EV_HELLO_TIMER:
            if (send_hello(c, false) < 0) server_hello_failed(c);
            return 1;
        case EV_TICK:
        case EV_CLOSED:
            server_hello_failed(c);
            return 1;
        case EV_MESSAGE: {
            JsonValue* result = hello_reply(c, m->u.req.doc);
            if (result) {
                JsonValue* v = json_object_get(result, "ncspStatus");
                if (json_is_int(v)) c->ncsp_status = v->value.i;
                v = json_object_get(result, "stopConnect");
                if (json_is_int(v)) c->stop_reason = v->value.i;
                v = json_object_get(result, "reconnectTime");
                if (json_is_int(v) && v->value.i > 0) c->reconnect_time = v->value.i;
            }
            free_doc(m);
            // A reply that is missing or rejected leaves illegal_type at -1, so it fails here as
            // well.
            if (!result || c->illegal_type != 0) {
                server_hello_failed(c);
            } else if (c->stop_reason != 0) {
                // Told to stay away: state 4 waits the reconnect time.
                cloud_request_close(c);
                transition(c, CLOUD_SERVER_CONNECT);
            } else {
                transition(c, CLOUD_ONLINE);
            }
            return 1;
        }
        default:
            return 0;
    }
}

// ---- state 6: online ----------------------------------------------------

void disconnect(CloudContext* c) {
    // The exit action requests the close and resets the reassembly.
    transition(c, CLOUD_SERVER_CONNECT);
}

// Tick of the online state: the seconds until the next one, 0 for none, or
// -1 (or a failed send's result) when the link must be dropped.
int cloud_tick(CloudContext* c) {
    uint64_t now = now_sec();
    // Elapsed time is measured from the last armed tick; it is 0 when no tick was armed, because
    // last_tick is 0 then.
    int elapsed = c->last_tick ? (int)(now - c->last_tick) : 0;
    int next = pending_expire(c, elapsed);
    // INT_MAX stands for no deadline, so any real countdown replaces it below.
    if (next == 0) next = INT_MAX;
    c->hb_countdown -= elapsed;
    if (c->hb_countdown <= 0) {
        if (c->hb_outstanding && c->hb_unanswered > 2) {
            c->hb_timeout++;
            return -1;
        }
        JsonValue* hb = json_create_object();
        if (!hb) return -1;
        json_object_add(hb, "method", json_create_string("heartBeat"));
        c->hb_last_id = cloud_next_id(c);
        int rc = cloud_send(c, hb, c->hb_last_id);
        json_delete(hb);
        if (rc != 0) return -1;
        c->hb_countdown = kHeartbeatRetry;
        c->hb_unanswered++;
        c->hb_outstanding = 1;
    }
    if (c->hb_countdown < next) next = c->hb_countdown;
    int rc = acc_step(c, elapsed);
    if (rc < 0) return rc;
    // The next tick is the nearest of the request expiry, the heartbeat countdown and the account
    // countdown.
    if (c->acc_countdown > 0 && c->acc_countdown < next) next = c->acc_countdown;
    return next == INT_MAX ? 0 : next;
}

void heartbeat_reply(CloudContext* c, uint16_t id) {
    // The 16-bit distance from the newest heartbeat id accepts any of the last hb_unanswered ids:
    // with hb_last_id 12 and 3 unanswered, ids 10, 11 and 12 (distance 2, 1, 0) match. It also
    // works across wrap-around.
    uint16_t back = (uint16_t)(c->hb_last_id - id);
    if (c->hb_unanswered <= 0 || back >= (uint16_t)c->hb_unanswered) return;
    c->hb_unanswered = 0;
    c->hb_outstanding = 0;
    c->hb_answered++;
    // After a day on the 55 s interval, an answered heartbeat restores the 200 s interval.
    if (c->short_since && now_sec() - c->short_since > 86400) {
        c->hb_interval = kHeartbeatDefault;
        c->short_since = 0;
        c->short_sessions = 0;
    }
    c->hb_countdown = c->hb_interval;
}

void online_entry(void* u) {
    CloudContext* c = ctx(u);
    c->server_attempts = 0;   // the server works: the next drop retries at once
    c->hb_countdown = c->hb_interval;
    c->last_tick = 0;
    c->hb_unanswered = 0;
    c->hb_outstanding = 0;
    c->hb_answered = 0;
    c->acc_countdown = 0;
    c->acc_outstanding = 0;
    acc_online_start(c);
    cloud_show_state(c);
    if (cloud_run_tick(c) < 0) disconnect(c);
}

void online_exit(void* u) {
    CloudContext* c = ctx(u);
    // A session that ends with a heartbeat outstanding and fewer than 2 answered counts as short.
    // Three short sessions in a row switch to the 55 s interval.
    if (c->hb_outstanding && c->hb_answered < 2) c->short_sessions++;
    else c->short_sessions = 0;
    if (c->short_sessions > 2) {
        c->hb_interval = kHeartbeatShort;
        c->short_sessions = 0;
        // 1 stands in for a clock of 0, because 0 means unset here.
        c->short_since = now_sec() ? now_sec() : 1;
    }
    cloud_request_close(c);
    cloud_link_reset_rx();
    pending_fail_all(c, CLOUD_REQ_LOST);
    cloud_stop_timer(c);
    c->last_disconnect = now_sec() ? now_sec() : 1;
}

// A message from the server: pushed request or reply.  0, or non-zero when
// the link must be dropped.
int online_message(CloudContext* c, JsonValue* doc) {
    JsonValue* idv = json_object_get(doc, "id");
    // A message without an integer id drops the link.
    if (!json_is_int(idv)) return -1;
    uint16_t id = (uint16_t)idv->value.i;
    const char* method = json_string_value(json_object_get(doc, "method"));
    // The mere presence of a "method" key makes the message a pushed request; a method that is not
    // a string drops the link.
    if (json_object_get(doc, "method")) {
        if (!method) return -1;
        return cloud_pushed_method(c, method, id, doc);
    }
    pending_complete(c, id, doc);   // every one with this id
    heartbeat_reply(c, id);
    // A reply is matched against pending requests, heartbeats and the account request, in that
    // order.
    if (c->acc_outstanding && id == c->acc_req_id) return acc_reply(c, doc);
    return 0;
}

int online_handler(void* u, const void* msg, int) {
    CloudContext* c = ctx(u);
    const CloudMsg* m = as_msg(msg);
    if (common_rules(c, m)) {
        // Rules such as bind may start account work, so the tick is rerun; this is skipped when
        // the rules moved the machine out of the online state.
        if (fsm_current_state(&c->fsm) == CLOUD_ONLINE && cloud_run_tick(c) < 0) disconnect(c);
        return 1;
    }
    switch (m->type) {
        case EV_TICK:
            if (cloud_run_tick(c) < 0) disconnect(c);
            return 1;
        case EV_MESSAGE: {
            int rc = online_message(c, m->u.req.doc);
            free_doc(m);
            // A pushed method may already have moved the machine out of the online state; then no
            // tick is run.
            if (fsm_current_state(&c->fsm) != CLOUD_ONLINE) return 1;
            if (rc != 0 || cloud_run_tick(c) < 0) disconnect(c);
            return 1;
        }
        case EV_CLOSED:
            c->recv_eof++;
            // A stopConnect value of 4 sends the machine back to the entry server instead of the
            // device server.
            transition(c, c->stop_reason == 4 ? CLOUD_ENTRY_CONNECT : CLOUD_SERVER_CONNECT);
            return 1;
        case EV_SEND_REQUEST: {
            uint16_t id = cloud_next_id(c);
            int rc = cloud_send(c, m->u.req.doc, id);
            // The tick runs right after the send to find the next deadline; a failing tick drops
            // the link just as a failed send does.
            int next = rc == 0 ? cloud_tick(c) : -1;
            free_doc(m);
            if (rc != 0 || next < 0) {
                if (m->u.req.status) m->u.req.status(CLOUD_REQ_NOT_SENT, m->u.req.user);
                disconnect(c);
                return 1;
            }
            // If the request cannot be tracked, it was still sent, but the caller is told
            // NOT_SENT.
            if (pending_add(c, id, m->u.req.user, m->u.req.status, m->u.req.response) < 0 && m->u.req.status)
                m->u.req.status(CLOUD_REQ_NOT_SENT, m->u.req.user);
            // The timer is capped at CLOUD_REQUEST_SECONDS so the new request's deadline is
            // checked; when there is no deadline (next 0), the cap itself is used.
            int secs = next > 0 && next < CLOUD_REQUEST_SECONDS ? next : CLOUD_REQUEST_SECONDS;
            c->last_tick = now_sec();
            cloud_arm_timer(c, EV_TICK, (uint32_t)secs * 1000u);
            return 1;
        }
        default:
            return 0;
    }
}

}  // namespace

// ---- shared helpers -----------------------------------------------------

uint16_t cloud_next_id(CloudContext* c) {
    // Id 0 is never returned: from 65535 the counter wraps to 0 and is set to 1, so the next id
    // after 65535 is 1.
    uint16_t id = c->next_id++;
    if (c->next_id == 0) c->next_id = 1;
    if (id == 0) id = c->next_id++;
    return id;
}

// There is one timer record and one message per context; every arm overwrites its type and delay.
void cloud_arm_timer(CloudContext* c, int32_t type, uint32_t ms) {
    c->timer_msg.type = type;
    c->timer.remaining = (int32_t)ms;
    c->timer.message = &c->timer_msg;
    c->timer.length = sizeof c->timer_msg;
    fsm_timeout_add(&c->fsm, &c->timer);
}

void cloud_stop_timer(CloudContext* c) { fsm_timeout_remove(&c->fsm, &c->timer); }

void cloud_request_close(CloudContext* c) {
    // The reassembly is reset along with the close, so a half frame does not carry into the next
    // session.
    tls_session_close(c->session);
    cloud_link_reset_rx();
}

int cloud_run_tick(CloudContext* c) {
    int next = cloud_tick(c);
    if (next < 0) return next;
    if (next > 0) {
        c->last_tick = now_sec();
        cloud_arm_timer(c, EV_TICK, (uint32_t)next * 1000u);
    } else {
        // A last_tick of 0 marks that no tick is armed, so the next cloud_tick counts 0 s elapsed.
        c->last_tick = 0;
    }
    return next;
}
