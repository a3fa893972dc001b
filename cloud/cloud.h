// The cloud connection, as other modules see it: its state, requests sent to
// the cloud with their replies, the alias push, the account's user name and
// server names, and the "cloud" status reporter for the diagnose list.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct JsonValue;

// Status of a tracked request (status callback).
enum {
    CLOUD_REQ_NO_REPLY = 1,    // no reply within 5 s
    CLOUD_REQ_NOT_SENT = 2,    // not online, or the send failed
    CLOUD_REQ_LOST = 3,        // the connection ended before the reply
};
typedef void (*CloudStatusCallback)(int status, void* user);
// The reply document (owned by the cloud; valid during the call).
typedef void (*CloudResponseCallback)(JsonValue* response, void* user);

static const int CLOUD_STATE_ONLINE = 6;

// Built-in entry and device servers (the vendor's endpoints; port 443).
extern const char* const CLOUD_ENTRY_HOST;
extern const char* const CLOUD_DEVICE_HOST;

// Current state of "cloud_fsm" (6 = online); 0 before it exists.
int cloud_state();
// 1 when the session is online, else 0.
int cloud_is_online();
// Sends {"method":...,"params":...} when online and tracks its reply: the
// document is taken (freed by the cloud); exactly one of the callbacks
// reports the outcome.  0 when posted, -1 when the machine does not exist
// (the document is freed and nothing is called).
int cloud_send_request(JsonValue* doc, void* user, CloudStatusCallback status,
                       CloudResponseCallback response);
// Pushes the device alias ("updateAlias") when online; 0 (also offline),
// -1 for a null alias.
int cloud_update_alias(const char* alias);
// The bound user name (empty when none); out holds at least 65 bytes.
void cloud_user_name(char* out, size_t cap);
// The error a local caller gets while the cloud is not reachable:
// -22 invalid device, -47 DNS fail, -48 TCP connect fail, else -21.
int cloud_connect_error();
// Entry server, device server and the entry server's cached answer, as
// "get_sefinfo" reports them; copied into out.
void cloud_entry_server(char* out, size_t cap);
void cloud_device_server(char* out, size_t cap);
void cloud_cached_server(char* out, size_t cap);

// Status reporter of the diagnose list: adds "cloud" {"send_fail",
// "hb_timeout", "recv_eof", "cloud_fsm", "acc_fsm"} to the document.
void cloud_status_report(JsonValue* doc);
