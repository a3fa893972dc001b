// "acc_fsm": the account machine that runs inside the online state of
// "cloud_fsm".  Each tick may send one account request; its reply moves the
// machine on.  The wish (bind or unbind) is kept in the persisted "cloud"
// data set, so an interrupted bind or unbind resumes after a reconnect or a
// restart.
//
// State table (state: request sent when the countdown expires):
//   0 ACC_UNBOUND         none
//   1 ACC_UNBIND_PENDING  "unbindDeviceWithAccountId" / "unbindDevice"
//   2 ACC_CHECK_ACCOUNT   "getCloudAccountStatus"
//   3 ACC_BINDING         "bindDevice"
//   4 ACC_BOUND           "checkDeviceBindStatus" / "bindDevice" when a check is due
#include <stdio.h>
#include <string.h>

#include "app/osal.h"
#include "cloud/cloud_internal.h"
#include "device/dset.h"
#include "device/profile.h"
#include "local/json.h"

namespace {

// After each send the countdown is set to this. If the countdown expires while a request is still
// outstanding, acc_step treats the request as unanswered.
const int kReplySeconds = 5;
// A reconnect this soon after the last disconnect does not re-check the binding.
const uint64_t kRecheckAfter = 7201;
// An error reply with one of these codes is taken to mean the binding no longer exists at the
// cloud.
const int kGoneCodes[] = {-20600, -20507, -20506, -20202, -20200, -20105};

// An account counts as present when either its id or its user name is set.
bool has_account(const CloudContext* c) { return c->account_id[0] || c->user[0]; }

bool account_gone(int e) {
    for (int g : kGoneCodes)
        if (e == g) return true;
    return false;
}

void set_state(CloudContext* c, int s) {
    c->acc_state = s;
}

// Empties only the pending credentials. The callers persist the change while holding DsetLock.
void clear_pending_bind(CloudContext* c) {
    c->puser[0] = '\0';
    c->pwd[0] = '\0';
}

// Sends the request of the current state; 1 sent, 0 nothing to send, <0 a
// failed send.
int send_request(CloudContext* c) {
    // method stays null in UNBOUND, and in BOUND when no check is due. The function then returns
    // 0, and acc_step stops the countdown.
    const char* method = nullptr;
    JsonValue* params = json_create_object();
    if (!params) return -1;
    char dev[48] = {0};
    device_id(dev, 40);
    switch (c->acc_state) {
        case ACC_UNBIND_PENDING:
            json_object_add(params, "deviceId", json_create_string(dev));
            // The account id is preferred. Without one, the unbind names the account by user name.
            if (c->account_id[0]) {
                method = "unbindDeviceWithAccountId";
                json_object_add(params, "accountId", json_create_string(c->account_id));
            } else {
                method = "unbindDevice";
                json_object_add(params, "cloudUserName", json_create_string(c->user));
            }
            break;
        case ACC_CHECK_ACCOUNT:
            method = "getCloudAccountStatus";
            json_object_add(params, "cloudUserName", json_create_string(c->puser));
            break;
        case ACC_BINDING:
            method = "bindDevice";
            json_object_add(params, "deviceId", json_create_string(dev));
            json_object_add(params, "cloudUserName", json_create_string(c->puser));
            json_object_add(params, "cloudPassword", json_create_string(c->pwd));
            break;
        case ACC_BOUND:
            // The flag is cleared before the send, so a check whose send fails is not attempted
            // again until acc_online_start sets the flag again.
            if (!c->bind_check_needed) break;
            c->bind_check_needed = 0;
            json_object_add(params, "deviceId", json_create_string(dev));
            if (c->account_id[0]) {
                method = "checkDeviceBindStatus";
                json_object_add(params, "accountId", json_create_string(c->account_id));
            } else {
                // Without an account id, the check re-sends bindDevice carrying only the user
                // name, with no password.
                method = "bindDevice";
                json_object_add(params, "cloudUserName", json_create_string(c->user));
            }
            break;
        default:
            break;
    }
    if (!method) {
        json_delete(params);
        return 0;
    }
    JsonValue* doc = json_create_object();
    if (!doc) {
        json_delete(params);
        return -1;
    }
    json_object_add(doc, "method", json_create_string(method));
    json_object_add(doc, "params", params);
    // acc_req_id keeps the id of the latest account request; the unbind handlers zero it.
    c->acc_req_id = cloud_next_id(c);
    int rc = cloud_send(c, doc, c->acc_req_id);
    json_delete(doc);
    // A cloud_send result of 0 becomes 1 and a negative result passes through. Any positive result
    // becomes -1.
    return rc == 0 ? 1 : (rc < 0 ? rc : -1);
}

// The account is gone at the cloud: forget it, publish (4, 1), and go on
// with a pending bind if there is one.
void unbound(CloudContext* c) {
    {
        // Clearing and persisting happen under one lock so the data set never sees a half-cleared
        // account. The publish comes after the lock is released.
        DsetLock hold;
        c->user[0] = '\0';
        c->account_id[0] = '\0';
        c->bound = 0;
        cloud_persist_locked();
    }
    cloud_publish_bind(1);
    c->acc_outstanding = 0;
    // A bind that waited behind the unbind starts with an account check 1 s later.
    if (c->puser[0]) {
        set_state(c, ACC_CHECK_ACCOUNT);
        c->acc_countdown = 1;
    } else {
        set_state(c, ACC_UNBOUND);
        c->acc_countdown = 0;
    }
}

}  // namespace

// The order matters. An account held with bound == 0 is an unbind still owed, since acc_on_unbind
// clears bound, so it comes before a pending bind. For example, user set, bound 0 and puser set
// gives UNBIND_PENDING; unbound() then moves on to CHECK_ACCOUNT.
int acc_initial_state(const CloudContext* c) {
    if (has_account(c) && !c->bound) return ACC_UNBIND_PENDING;
    if (c->puser[0]) return ACC_CHECK_ACCOUNT;
    if (has_account(c)) return ACC_BOUND;
    return ACC_UNBOUND;
}

void acc_online_start(CloudContext* c) {
    set_state(c, acc_initial_state(c));
    // UNBOUND stays idle. BOUND waits a random 1 to 30 s on a first connection (last_disconnect is
    // 0), otherwise 1 to 300 s. Every other state sends after 1 s.
    switch (c->acc_state) {
        case ACC_UNBOUND:
            c->acc_countdown = 0;
            break;
        case ACC_BOUND:
            c->acc_countdown = 1 + osal_random() % (c->last_disconnect == 0 ? 30 : 300);
            break;
        default:
            c->acc_countdown = 1;
            break;
    }
    uint64_t now = osal_time_sec();
    // A check is skipped only when this reconnect comes less than kRecheckAfter seconds after the
    // last disconnect. For example, a disconnect at 1000 and a reconnect at 8000 is 7000 s < 7201
    // s, so there is no check. A first connection always checks.
    c->bind_check_needed = !(c->last_disconnect != 0 && now - c->last_disconnect < kRecheckAfter);
}

// elapsed is the number of seconds since the previous call, and a countdown of 0 means idle. With
// countdown 5, elapsed 2 leaves 3; an elapsed of 5 or more fires.
int acc_step(CloudContext* c, int elapsed) {
    if (c->acc_countdown <= 0) return 0;
    if (c->acc_countdown > elapsed) {
        c->acc_countdown -= elapsed;
        return 0;
    }
    // BOUND gives up: the check is made once per online start. Every other state retries after
    // hb_interval.
    if (c->acc_outstanding) {   // no reply within 5 s
        if (c->acc_state == ACC_BOUND) {
            c->acc_countdown = 0;
        } else {
            c->acc_outstanding = 0;
            c->acc_countdown = c->hb_interval;
        }
        return 0;
    }
    int rc = send_request(c);
    // On a failed send, the countdown and acc_outstanding stay as they were, so the next acc_step
    // calls send_request again.
    if (rc < 0) return rc;
    if (rc == 0) {
        c->acc_countdown = 0;
        return 0;
    }
    c->acc_countdown = kReplySeconds;
    c->acc_outstanding = 1;
    return 0;
}

// Handles the reply to the outstanding account request. It returns -1 for a malformed reply, which
// leaves the state unchanged.
int acc_reply(CloudContext* c, JsonValue* msg) {
    JsonValue* ec = json_object_get(msg, "error_code");
    if (!json_is_int(ec)) return -1;   // protocol error: the link drops, the request repeats later
    int e = ec->value.i;
    JsonValue* result = json_object_get(msg, "result");
    switch (c->acc_state) {
        case ACC_UNBIND_PENDING:
            // Both success and an account-gone code count as unbound.
            if (e == 0 || account_gone(e)) {
                unbound(c);
            } else {
                // Any other error retries the unbind after 1 s.
                c->acc_countdown = 1;
                c->acc_outstanding = 0;
            }
            break;
        case ACC_CHECK_ACCOUNT: {
            if (e != 0) break;   // the 5-s wait runs out and the request repeats later
            JsonValue* st = json_object_get(result, "status");
            if (!json_is_int(st)) return -1;
            // Status 1 goes on to binding. Status 3 asks again after hb_interval. Any other status
            // drops the pending bind.
            if (st->value.i == 1) {
                set_state(c, ACC_BINDING);
                c->acc_countdown = 1;
                c->acc_outstanding = 0;
            } else if (st->value.i == 3) {
                c->acc_countdown = c->hb_interval;
                c->acc_outstanding = 0;
            } else {
                {
                    DsetLock hold;
                    clear_pending_bind(c);
                    cloud_persist_locked();
                }
                // Falls back to BOUND when an account is still held, otherwise to UNBOUND.
                set_state(c, has_account(c) ? ACC_BOUND : ACC_UNBOUND);
                c->acc_countdown = 0;
            }
            break;
        }
        case ACC_BINDING: {
            // The message is read before the branches so that every outcome can record it.
            const char* msg_text = json_string_value(json_object_get(msg, "msg"));
            if (e == 0) {
                const char* aid = json_string_value(json_object_get(result, "accountId"));
                // A success reply without an accountId returns -1 before any state change or bind
                // result is recorded.
                if (!aid) return -1;
                {
                    DsetLock hold;
                    // The pending user becomes the bound user.
                    snprintf(c->user, sizeof c->user, "%s", c->puser);
                    snprintf(c->account_id, sizeof c->account_id, "%s", aid);
                    clear_pending_bind(c);
                    c->bound = 1;
                    cloud_persist_locked();
                }
                set_state(c, ACC_BOUND);
                c->acc_countdown = 0;
                cloud_publish_bind(0);
            } else if (e == -20602 || e == -20000) {
                set_state(c, ACC_CHECK_ACCOUNT);
                c->acc_countdown = c->hb_interval;
                c->acc_outstanding = 0;
            } else {
                {
                    DsetLock hold;
                    clear_pending_bind(c);
                    cloud_persist_locked();
                }
                set_state(c, ACC_UNBOUND);
                c->acc_countdown = 0;
            }
            // Recorded last: the "bind" method polls for it.
            snprintf(c->bind_result_msg, sizeof c->bind_result_msg, "%s", msg_text ? msg_text : "");
            c->bind_result_code = e;
            c->bind_result_present = 1;
            break;
        }
        case ACC_BOUND:
            // The account id from a check reply is taken only when none is held yet.
            if (e == 0) {
                const char* aid = json_string_value(json_object_get(result, "accountId"));
                if (!c->account_id[0] && aid) {
                    DsetLock hold;
                    snprintf(c->account_id, sizeof c->account_id, "%s", aid);
                    cloud_persist_locked();
                }
                c->acc_countdown = 0;
            } else if (account_gone(e)) {
                unbound(c);
            }
            break;
        default:
            break;
    }
    // Wherever the countdown stopped, the outstanding flag is cleared too, so a later countdown is
    // not mistaken for a reply wait.
    if (c->acc_countdown == 0) c->acc_outstanding = 0;
    return 0;
}

// Accepted only in UNBOUND or UNBIND_PENDING. The earlier bind result is cleared so that it cannot
// answer this bind.
void acc_on_bind(CloudContext* c, const CloudMsg* m) {
    if (c->acc_state != ACC_UNBOUND && c->acc_state != ACC_UNBIND_PENDING) return;
    {
        // Kept at once: a bind asked for while offline survives a restart.
        DsetLock hold;
        snprintf(c->puser, sizeof c->puser, "%s", m->u.bind.user);
        snprintf(c->pwd, sizeof c->pwd, "%s", m->u.bind.password);
        cloud_persist_locked();
    }
    c->bind_result_present = 0;
    c->bind_result_code = 0;
    c->bind_result_msg[0] = '\0';
    // During a pending unbind the bind waits behind it: unbound() finds puser and moves to
    // CHECK_ACCOUNT. An outstanding request keeps its wait. From UNBOUND, binding starts at once
    // without an account check.
    if (c->acc_state == ACC_UNBIND_PENDING) {
        if (!c->acc_outstanding) c->acc_countdown = 1;
    } else {
        set_state(c, ACC_BINDING);
        c->acc_countdown = 1;
        c->acc_outstanding = 0;
    }
}

void acc_on_unbind(CloudContext* c, const CloudMsg* m) {
    switch (c->acc_state) {
        case ACC_UNBIND_PENDING:
            // An unbind asked for during a pending unbind cancels any queued bind.
            if (c->puser[0]) {
                DsetLock hold;
                clear_pending_bind(c);
                cloud_persist_locked();
            }
            break;
        // The account check is abandoned and the pending credentials are dropped.
        case ACC_CHECK_ACCOUNT: {
            DsetLock hold;
            clear_pending_bind(c);
            cloud_persist_locked();
            c->acc_req_id = 0;
            set_state(c, ACC_UNBOUND);
            c->acc_countdown = 0;
            break;
        }
        // The bind may already have succeeded at the cloud. So the pending user becomes the
        // account to unbind, named by user name because account_id is cleared.
        case ACC_BINDING: {
            DsetLock hold;
            snprintf(c->user, sizeof c->user, "%s", c->puser);
            c->account_id[0] = '\0';
            clear_pending_bind(c);
            c->bound = 0;
            cloud_persist_locked();
            c->acc_countdown = 1;
            c->acc_outstanding = 0;
            set_state(c, ACC_UNBIND_PENDING);
            c->acc_req_id = 0;
            break;
        }
        case ACC_BOUND: {
            DsetLock hold;
            // Persisting bound = 0 with the account still held is what acc_initial_state reads as
            // an unbind to resume.
            c->bound = 0;
            // Kept at once (not only on a reset): an unbind asked for while
            // offline survives a restart and is carried out afterwards.
            (void)m;
            cloud_persist_locked();
            c->acc_countdown = 1;
            c->acc_req_id = 0;
            set_state(c, ACC_UNBIND_PENDING);
            c->acc_outstanding = 0;
            break;
        }
        default:
            break;
    }
}

// A cloud-pushed unbind. When an account is held it is forgotten, and any pending bind survives
// into CHECK_ACCOUNT. Without an account, the pending bind is dropped instead. The state changes
// even when creating the reply fails and -1 is returned.
int acc_pushed_unbind(CloudContext* c, uint16_t id) {
    {
        DsetLock hold;
        if (has_account(c)) {
            c->user[0] = '\0';
            c->account_id[0] = '\0';
            c->bound = 0;
        } else {
            clear_pending_bind(c);
        }
        cloud_persist_locked();
    }
    if (c->puser[0]) {
        set_state(c, ACC_CHECK_ACCOUNT);
        c->acc_countdown = 1;
    } else {
        set_state(c, ACC_UNBOUND);
        c->acc_countdown = 0;
    }
    c->acc_outstanding = 0;
    cloud_publish_bind(1);
    JsonValue* reply = json_create_object();
    if (!reply) return -1;
    json_object_add(reply, "error_code", json_create_int(0));
    int rc = cloud_send(c, reply, id);
    json_delete(reply);
    // The reply is sent between the two publishes, and the second publish comes 500 ms after the
    // first.
    osal_sleep_ms(500);
    cloud_publish_bind(2);
    return rc;
}

// A missing parameter returns -1 with no reply. The error codes are: -8 when not bound, -13 when
// the new id equals the current id, -8 when the old id does not match, and 0 after the swap. The
// comparisons are bounded by CLOUD_NAME_LEN.
int acc_pushed_update_relation(CloudContext* c, JsonValue* params, uint16_t id) {
    const char* old_id = json_string_value(json_object_get(params, "oldAccountId"));
    const char* new_id = json_string_value(json_object_get(params, "newAccountId"));
    const char* new_user = json_string_value(json_object_get(params, "newAccount"));
    if (!old_id || !new_id || !new_user) return -1;
    int e;
    {
        DsetLock hold;
        if (!c->bound) {
            e = -8;
        } else if (!strncmp(new_id, c->account_id, CLOUD_NAME_LEN)) {
            e = -13;
        } else if (strncmp(old_id, c->account_id, CLOUD_NAME_LEN) != 0) {
            e = -8;
        } else {
            snprintf(c->account_id, sizeof c->account_id, "%s", new_id);
            snprintf(c->user, sizeof c->user, "%s", new_user);
            cloud_persist_locked();
            e = 0;
        }
    }
    JsonValue* reply = json_create_object();
    if (!reply) return -1;
    json_object_add(reply, "error_code", json_create_int(e));
    int rc = cloud_send(c, reply, id);
    json_delete(reply);
    // The change is published only when it was made and the reply was sent.
    if (rc == 0 && e == 0) cloud_publish_bind(0);
    return rc;
}
