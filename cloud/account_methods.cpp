// Request module "cnCloud": account status, bind and unbind, server names
// and the firmware list query.  The methods only post messages to
// "cloud_fsm" and poll fields it changes.
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "app/osal.h"
#include "app/registry.h"
#include "cloud/cloud_internal.h"
#include "device/dset.h"
#include "device/profile.h"
#include "local/errors.h"
#include "local/json.h"

namespace {

// 50 polls of 100 ms give a 5-s wait for bind and unbind. 151 polls give about 15.1 s for the
// firmware list.
const int kBindPolls = 50;
const int kFwPolls = 151;
const uint32_t kPollMs = 100;

// An acquire load, because the fields are written by the cloud machine's thread.
int load_int(const int* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

bool online() { return cloud_state() == CLOUD_ONLINE; }

// Returns -1 when the cloud machine has not been created.
int post(CloudMsg* m) { return g_cloud_created ? fsm_post(&g_cloud.fsm, m, sizeof *m, 1) : -1; }

// Used after a poll timeout so that the current cloud data is saved.
void persist() {
    DsetLock hold;
    cloud_persist_locked();
}

// The fields are read straight from g_cloud. fwDlPage, ncspInfo and fwNotifyType are fixed values.
int get_info(JsonValue*, JsonValue*, JsonValue* result) {
    json_object_add(result, "username", json_create_string(g_cloud.user));
    json_object_add(result, "server", json_create_string(g_cloud.connect_host));
    json_object_add(result, "binded", json_create_int(g_cloud.bound));
    json_object_add(result, "cld_connection", json_create_int(online() ? 1 : 0));
    json_object_add(result, "illegalType", json_create_int(g_cloud.illegal_type));
    json_object_add(result, "stopConnect", json_create_int(g_cloud.stop_reason));
    json_object_add(result, "ncspStatus", json_create_int(g_cloud.ncsp_status));
    json_object_add(result, "fwDlPage", json_create_string(""));
    json_object_add(result, "ncspInfo", json_create_string(""));
    json_object_add(result, "fwNotifyType", json_create_int(-1));
    return 0;
}

// The one buffer is reused for each of the three server names.
int get_sefinfo(JsonValue*, JsonValue*, JsonValue* result) {
    char text[CLOUD_NAME_LEN + 1];
    cloud_entry_server(text, sizeof text);
    json_object_add(result, "sefServer", json_create_string(text));
    cloud_device_server(text, sizeof text);
    json_object_add(result, "defaultServer", json_create_string(text));
    cloud_cached_server(text, sizeof text);
    json_object_add(result, "cachedServer", json_create_string(text));
    return 0;
}

int bind(JsonValue* params, JsonValue*, JsonValue* result) {
    // Refused once an account check, binding or bound state is reached: ERR_ALREADY_BIND when
    // online, the connect error otherwise.
    if (load_int(&g_cloud.acc_state) >= ACC_CHECK_ACCOUNT) return online() ? ERR_ALREADY_BIND : cloud_connect_error();
    const char* user = json_string_value(json_object_get(params, "username"));
    const char* pwd = json_string_value(json_object_get(params, "password"));
    if (!user || !pwd) return ERR_INVALID_ARGUMENT;
    CloudMsg m;
    memset(&m, 0, sizeof m);
    m.type = EV_BIND;
    snprintf(m.u.bind.user, sizeof m.u.bind.user, "%s", user);
    snprintf(m.u.bind.password, sizeof m.u.bind.password, "%s", pwd);
    // A result of an earlier bind must not answer this one.
    __atomic_store_n(&g_cloud.bind_result_present, 0, __ATOMIC_RELEASE);
    if (post(&m) != 0) return ERR_UNKNOWN;
    // When offline, the bind message has already been posted when the connect error is returned.
    if (!online()) return cloud_connect_error();
    for (int i = 0; i < kBindPolls; ++i) {
        osal_sleep_ms(kPollMs);
        if (load_int(&g_cloud.acc_state) == ACC_BOUND) return 0;
        // Any negative bind reply ends the wait with ERR_CLOUD, including the codes that send the
        // machine back to checking the account.
        if (load_int(&g_cloud.bind_result_present) && g_cloud.bind_result_code < 0) {
            json_object_add(result, "cloud_err_code", json_create_int(g_cloud.bind_result_code));
            json_object_add(result, "cloud_err_msg", json_create_string(g_cloud.bind_result_msg));
            return ERR_CLOUD;
        }
    }
    persist();
    return ERR_NO_REPLY;
}

int unbind(JsonValue*, JsonValue*, JsonValue*) {
    // Refused in UNBOUND and in UNBIND_PENDING.
    if (load_int(&g_cloud.acc_state) < ACC_CHECK_ACCOUNT) return ERR_NOT_BIND;
    CloudMsg m;
    memset(&m, 0, sizeof m);
    m.type = EV_UNBIND;
    m.u.reset = 0;
    if (post(&m) != 0) return ERR_UNKNOWN;
    if (!online()) return ERR_CONNECT_SERVER;
    for (int i = 0; i < kBindPolls; ++i) {
        osal_sleep_ms(kPollMs);
        // Success is seen only once the state reaches ACC_UNBOUND.
        if (load_int(&g_cloud.acc_state) == ACC_UNBOUND) return 0;
    }
    persist();
    return ERR_NO_REPLY;
}

// These older set methods are accepted and do nothing.
int set_server_noop(JsonValue*, JsonValue*, JsonValue*) { return 0; }

int set_server(JsonValue* params, int32_t type) {
    const char* host = json_string_value(json_object_get(params, "server"));
    if (!host) return ERR_INVALID_ARGUMENT;
    CloudMsg m;
    memset(&m, 0, sizeof m);
    m.type = type;
    snprintf(m.u.host, sizeof m.u.host, "%s", host);
    // The post result is ignored, so any request carrying a server string returns 0.
    post(&m);
    return 0;
}

int set_n_server_url(JsonValue* params, JsonValue*, JsonValue*) { return set_server(params, EV_SET_SERVER); }

int set_n_sefserver_url(JsonValue* params, JsonValue*, JsonValue*) {
    return set_server(params, EV_SET_ENTRY_SERVER);
}

// ---- firmware list ------------------------------------------------------

enum { FW_OK = 0, FW_NO_LIST = 4, FW_CLOUD_ERROR = 5 };

// Filled by the callbacks and read by the poll loop under g_fw_lock. When status is
// FW_CLOUD_ERROR, fw_type holds the cloud error code instead. Text is truncated to the buffer
// sizes.
struct FwListRecord {
    int status;
    int done;
    int valid;
    int fw_type;
    char fw_ver[33];
    char release_date[17];
    char url[257];
    char release_log[65];
    char release_log_url[257];
    int location;
    char msg[33];
};

pthread_mutex_t g_fw_busy = PTHREAD_MUTEX_INITIALIZER;   // one query at a time
pthread_mutex_t g_fw_lock = PTHREAD_MUTEX_INITIALIZER;   // the record
FwListRecord g_fw;
// Passed to the request as its user pointer. A callback whose pointer differs from the current
// value belongs to an abandoned query.
uintptr_t g_fw_generation = 0;   // callbacks of an abandoned query are ignored

// A missing or non-string value becomes an empty string.
void copy_text(char* dst, size_t cap, const JsonValue* v) {
    const char* s = json_string_value(v);
    snprintf(dst, cap, "%s", s ? s : "");
}

// A missing or non-integer member reads as 0.
int int_member(const JsonValue* o, const char* name) {
    const JsonValue* v = json_object_get(o, name);
    return json_is_int(v) ? v->value.i : 0;
}

// The request layer's own outcome, such as CLOUD_REQ_NO_REPLY, ends the wait with that status.
void fw_status(int status, void* user) {
    pthread_mutex_lock(&g_fw_lock);
    if ((uintptr_t)user == g_fw_generation) {
        g_fw.status = status;
        g_fw.done = 1;
    }
    pthread_mutex_unlock(&g_fw_lock);
}

void fw_response(JsonValue* resp, void* user) {
    pthread_mutex_lock(&g_fw_lock);
    if ((uintptr_t)user != g_fw_generation) {
        pthread_mutex_unlock(&g_fw_lock);
        return;
    }
    // The record is cleared, then filled. A nonzero error_code is a cloud error. A zero code with
    // a non-empty fwList keeps only the first entry. A zero code with an empty list gives FW_OK
    // with no entry. A zero code with no list gives FW_NO_LIST.
    memset(&g_fw, 0, sizeof g_fw);
    JsonValue* ec = json_object_get(resp, "error_code");
    JsonValue* list = json_object_get(json_object_get(resp, "result"), "fwList");
    if (json_is_int(ec) && ec->value.i != 0) {
        g_fw.status = FW_CLOUD_ERROR;
        g_fw.fw_type = ec->value.i;   // kept for the reply
        copy_text(g_fw.msg, sizeof g_fw.msg, json_object_get(resp, "msg"));
    } else if (json_is_int(ec) && json_is_array(list) && json_array_size(list) > 0) {
        JsonValue* first = json_array_get(list, 0);
        g_fw.valid = 1;
        g_fw.fw_type = int_member(first, "fwType");
        copy_text(g_fw.fw_ver, sizeof g_fw.fw_ver, json_object_get(first, "fwVer"));
        copy_text(g_fw.release_date, sizeof g_fw.release_date, json_object_get(first, "fwReleaseDate"));
        copy_text(g_fw.url, sizeof g_fw.url, json_object_get(first, "fwUrl"));
        copy_text(g_fw.release_log, sizeof g_fw.release_log, json_object_get(first, "fwReleaseLog"));
        copy_text(g_fw.release_log_url, sizeof g_fw.release_log_url, json_object_get(first, "fwReleaseLogUrl"));
        g_fw.location = int_member(first, "fwLocation");
        g_fw.status = FW_OK;
    } else if (json_is_int(ec)) {
        g_fw.status = json_is_array(list) ? FW_OK : FW_NO_LIST;   // an empty list is an answer
    } else {
        g_fw.status = -1;   // no "error_code": the wait ends without a result
    }
    g_fw.done = 1;
    pthread_mutex_unlock(&g_fw_lock);
}

int get_intl_fw_list(JsonValue*, JsonValue* context, JsonValue* result) {
    JsonValue* src = json_object_get(context, "__h_src");
    // A request whose __h_src is 1 is refused.
    if (json_is_int(src) && src->value.i == 1) return ERR_LOCAL_ONLY;
    // A second query arriving while one runs fails at once instead of waiting.
    if (pthread_mutex_trylock(&g_fw_busy) != 0) return ERR_UNKNOWN;
    JsonValue* doc = json_create_object();
    JsonValue* params = json_create_object();
    if (!doc || !params) {
        json_delete(doc);
        json_delete(params);
        pthread_mutex_unlock(&g_fw_busy);
        return ERR_NO_MEMORY;
    }
    json_object_add(params, "hwId", json_create_string(profile_hw_id()));
    json_object_add(params, "oemId", json_create_string(profile_oem_id()));
    json_object_add(params, "devFwCurrentVer", json_create_string(fw_version_short()));
    json_object_add(doc, "method", json_create_string("getIntlFwList"));
    json_object_add(doc, "params", params);
    uintptr_t gen;
    pthread_mutex_lock(&g_fw_lock);
    // The reset and the new generation come before the send, so a callback that fires inside
    // cloud_send_request already matches.
    memset(&g_fw, 0, sizeof g_fw);
    gen = ++g_fw_generation;
    pthread_mutex_unlock(&g_fw_lock);
    int rc = ERR_NO_REPLY;
    bool done = false;
    // A failed send skips the polling.
    if (cloud_send_request(doc, (void*)gen, fw_status, fw_response) != 0) {
        rc = ERR_UNKNOWN;
        done = true;
    }
    for (int i = 0; !done && i < kFwPolls; ++i) {
        osal_sleep_ms(kPollMs);
        pthread_mutex_lock(&g_fw_lock);
        if (g_fw.done) {
            done = true;
            // The reply is built while the lock is held, so a late callback cannot change the
            // record halfway. Statuses other than the three handled end as ERR_UNKNOWN.
            if (g_fw.status == FW_OK) {
                JsonValue* list = json_create_array();
                if (g_fw.valid) {
                    JsonValue* e = json_create_object();
                    json_object_add(e, "fwType", json_create_int(g_fw.fw_type));
                    json_object_add(e, "fwVer", json_create_string(g_fw.fw_ver));
                    json_object_add(e, "fwReleaseDate", json_create_string(g_fw.release_date));
                    json_object_add(e, "fwUrl", json_create_string(g_fw.url));
                    json_object_add(e, "fwReleaseLog", json_create_string(g_fw.release_log));
                    json_object_add(e, "fwReleaseLogUrl", json_create_string(g_fw.release_log_url));
                    json_object_add(e, "fwLocation", json_create_int(g_fw.location));
                    json_array_append(list, e);
                }
                json_object_add(result, "fw_list", list);
                rc = 0;
            } else if (g_fw.status == CLOUD_REQ_NO_REPLY) {
                rc = ERR_NO_REPLY;
            } else if (g_fw.status == FW_CLOUD_ERROR) {
                json_object_add(result, "cloud_errcode", json_create_int(g_fw.fw_type));
                json_object_add(result, "cloud_errmsg", json_create_string(g_fw.msg));
                rc = ERR_CLOUD;
            } else {
                rc = ERR_UNKNOWN;
            }
        }
        pthread_mutex_unlock(&g_fw_lock);
    }
    // A timeout keeps rc at ERR_NO_REPLY.
    if (!done) printf("get_intl_fw_list timeout\n");
    pthread_mutex_lock(&g_fw_lock);
    ++g_fw_generation;   // release the record: late callbacks are ignored
    pthread_mutex_unlock(&g_fw_lock);
    // g_fw_busy is released last, after the generation bump, so the next query starts from a
    // released record.
    pthread_mutex_unlock(&g_fw_busy);
    return rc;
}

}  // namespace

// The table ends with an empty name and a null handler.
extern const MethodEntry cncloud_methods[] = {
    {"get_info", get_info},
    {"get_sefinfo", get_sefinfo},
    {"bind", bind},
    {"unbind", unbind},
    {"set_server_url", set_server_noop},
    {"set_sefserver_url", set_server_noop},
    {"set_n_server_url", set_n_server_url},
    {"set_n_sefserver_url", set_n_sefserver_url},
    {"get_intl_fw_list", get_intl_fw_list},
    {"", nullptr},
};
