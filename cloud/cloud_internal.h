// Shared state of the cloud connection ("cloud_fsm"), its link and its
// account machine ("acc_fsm").  Only cloud/ includes this.
#pragma once
#include <stdint.h>

#include "app/fsm.h"
#include "app/osal.h"
#include "cloud/cloud.h"
#include "cloud/cloud_frame.h"

struct JsonValue;
struct TlsSession;

// Message types of the "cloud" queue.
enum CloudMsgType : int32_t {
    EV_START = 0,
    EV_STOP = 1,
    EV_ENTRY_TIMER = 2,
    EV_CONNECT_TIMER = 3,
    EV_TICK = 4,
    EV_MESSAGE = 5,
    EV_CLOSED = 6,
    EV_SEND_REQUEST = 7,
    EV_HELLO_TIMER = 8,
    EV_BIND = 9,
    EV_UNBIND = 10,
    EV_SET_SERVER = 11,
    EV_SET_ENTRY_SERVER = 12,
};

// States of "cloud_fsm".
enum CloudState : uint8_t {
    CLOUD_INIT = 0,
    CLOUD_OFFLINE = 1,
    CLOUD_ENTRY_CONNECT = 2,
    CLOUD_ENTRY_HELLO = 3,
    CLOUD_SERVER_CONNECT = 4,
    CLOUD_SERVER_HELLO = 5,
    CLOUD_ONLINE = 6,
    CLOUD_STATE_COUNT = 7,
};

// States of "acc_fsm".
enum AccState : int {
    ACC_UNBOUND = 0,
    ACC_UNBIND_PENDING = 1,
    ACC_CHECK_ACCOUNT = 2,
    ACC_BINDING = 3,
    ACC_BOUND = 4,
};

static const int CLOUD_MSG_SIZE = 124;
static const int CLOUD_NAME_LEN = 64;
static const int CLOUD_PWD_LEN = 32;
static const int CLOUD_MSG_TEXT_LEN = 32;

// Packed to 4-byte alignment so the record is exactly 124 bytes on 64-bit
// hosts too (it holds pointers).
#pragma pack(push, 4)
struct CloudMsg {
    int32_t type;
    union {
        struct {
            char user[CLOUD_NAME_LEN + 1];
            char password[CLOUD_PWD_LEN + 1];
        } bind;
        char host[CLOUD_NAME_LEN + 1];
        int32_t reset;
        struct {
            JsonValue* doc;
            void* user;
            CloudStatusCallback status;
            CloudResponseCallback response;
        } req;
        uint8_t pad[CLOUD_MSG_SIZE - 4];
    } u;
};
#pragma pack(pop)
static_assert(sizeof(CloudMsg) == CLOUD_MSG_SIZE, "cloud messages are 124 bytes");

struct PendingRequest {
    uint16_t id;
    int remaining;   // seconds
    void* user;
    CloudStatusCallback status;
    CloudResponseCallback response;
    PendingRequest* next;
};

struct CloudContext {
    Fsm fsm;   // first member; its user pointer points back here
    uint16_t next_id;
    int hb_interval;
    int hb_countdown;
    int hb_unanswered;
    int hb_outstanding;
    uint16_t hb_last_id;
    int hb_answered;
    int short_sessions;
    uint64_t short_since;   // monotonic seconds; 0 = not shortened
    uint64_t last_tick;     // monotonic seconds; 0 = none

    // Account (acc_fsm); user, account id, pending user/password and the
    // bound flag are the persisted data set.
    char user[CLOUD_NAME_LEN + 1];
    char account_id[CLOUD_NAME_LEN + 1];
    char puser[CLOUD_NAME_LEN + 1];
    char pwd[CLOUD_PWD_LEN + 1];
    int bound;
    int bind_result_present;
    int bind_result_code;
    char bind_result_msg[CLOUD_MSG_TEXT_LEN + 1];
    int acc_state;
    int acc_countdown;
    uint16_t acc_req_id;
    int acc_outstanding;
    int bind_check_needed;

    char npdevs[CLOUD_NAME_LEN + 1];
    char npsef[CLOUD_NAME_LEN + 1];
    char cached_host[CLOUD_NAME_LEN + 1];
    uint16_t cached_port;
    uint64_t valid_until;   // monotonic seconds; 0 = no valid answer
    char connect_host[CLOUD_NAME_LEN + 1];
    uint16_t server_attempts;
    uint16_t entry_failures;
    int ncsp_status;
    int illegal_type;
    int stop_reason;
    int reconnect_time;
    uint16_t hello_id;
    TlsSession* session;
    int last_open_result;
    PendingRequest* pending;
    int send_fail;
    int hb_timeout;
    int recv_eof;
    uint64_t last_disconnect;   // monotonic seconds; 0 = never

    // The machine's one timer and the message it delivers.
    FsmTimeout timer;
    CloudMsg timer_msg;
};

extern CloudContext g_cloud;
extern const FsmState kCloudStates[CLOUD_STATE_COUNT];   // cloud_fsm.cpp
struct MonitorEntry;
extern MonitorEntry g_cloud_ssl_watch;                   // "cloud_ssl"

extern int g_cloud_created;   // the machine exists (posts go to it)

// Link (cloud_link.cpp): transfer buffer and reassembly under trx_buf_lock.
int cloud_link_init();                      // creates "trx_buf_lock"
void cloud_link_reset_rx();                 // reassembly back to a header
void cloud_link_receive(const uint8_t* bytes, int length, void* user);   // tls callback
// Adds "error_code" 0 (when neither "method" nor "error_code") and "id",
// frames and writes the document.  0, or the failed write's result (<= 0 /
// -1), and "send_fail" counts it.
int cloud_send(CloudContext* c, JsonValue* doc, uint16_t id);
// The streamed "passthrough" reply (requestData given as text).
int cloud_passthrough_text(CloudContext* c, const char* text, uint16_t id);

// Machine (cloud_fsm.cpp).
uint16_t cloud_next_id(CloudContext* c);
void cloud_arm_timer(CloudContext* c, int32_t type, uint32_t ms);
void cloud_stop_timer(CloudContext* c);
void cloud_request_close(CloudContext* c);
int cloud_run_tick(CloudContext* c);   // tick and re-arm; <0 = failure

// Tracked requests (cloud_pending.cpp).
static const int CLOUD_REQUEST_SECONDS = 5;
int pending_add(CloudContext* c, uint16_t id, void* user, CloudStatusCallback status,
                CloudResponseCallback response);   // 0 or -1
// Completes every pending request with this id; how many.
int pending_complete(CloudContext* c, uint16_t id, JsonValue* reply);
// Counts the pending requests down by `elapsed` seconds; those that run out
// report CLOUD_REQ_NO_REPLY ("CREQ %d tmo").  The smallest remaining time,
// 0 when none is left.
int pending_expire(CloudContext* c, int elapsed);
// Reports `status` to every pending request and forgets them.
void pending_fail_all(CloudContext* c, int status);

// Pushed methods (cloud_pushed.cpp): the handler's result, or -1 for an
// unknown method.
int cloud_pushed_method(CloudContext* c, const char* method, uint16_t id, JsonValue* msg);

// Account machine (account_fsm.cpp).
int acc_initial_state(const CloudContext* c);
void acc_online_start(CloudContext* c);
int acc_step(CloudContext* c, int elapsed);   // 0, or a failed send
int acc_reply(CloudContext* c, JsonValue* msg);   // 0, or -1 protocol error
void acc_on_bind(CloudContext* c, const CloudMsg* m);
void acc_on_unbind(CloudContext* c, const CloudMsg* m);
int acc_pushed_unbind(CloudContext* c, uint16_t id);
int acc_pushed_update_relation(CloudContext* c, JsonValue* params, uint16_t id);

// Persisting (cloud_module.cpp): saves the image; call under dset_lock.
void cloud_persist_locked();
void cloud_publish_bind(int param);
void cloud_show_state(const CloudContext* c);

static const uint16_t CLOUD_PORT = 443;

// Limits where the link would otherwise wait without end.
static const uint32_t CLOUD_HALF_FRAME_WAIT_MS = 10000;   // sender waiting for a half frame
