// "get_all_log": uploads the whole log store area with an HTTP POST to the
// URL the caller names.  One upload at a time: the request record is
// static, so a second call while the first is still queued or running is
// refused (-44) rather than resubmitting a record the client still holds.
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "app/logstore.h"
#include "cloud/httpc.h"
#include "local/errors.h"
#include "local/json.h"
#include "maint/debug.h"

namespace {

const int kUrlMax = 128;
const int kTimeoutS = 5;

HttpRequest g_req;
char g_url[kUrlMax + 1];
char g_body[LOG_AREA_SIZE];
std::atomic<int> g_busy{0};

// The answer is not looked at; the upload ends with the end mark or with a
// failure (a negative status).
int on_data(HttpRequest*, int status, const uint8_t* data, int len) {
    if (status < 0 || (!data && len == 0)) g_busy.store(0);
    return 0;
}

}  // namespace

int log_upload_start(const char* url) {
    if (!url || strlen(url) > (size_t)kUrlMax) return ERR_INVALID_ARGUMENT;
    int expected = 0;
    if (!g_busy.compare_exchange_strong(expected, 1)) return ERR_IN_USE;
    snprintf(g_url, sizeof g_url, "%s", url);
    // A snapshot of the area: entries written during the upload do not
    // change the body being sent.
    memcpy(g_body, log_area(), sizeof g_body);
    memset(&g_req, 0, sizeof g_req);
    g_req.url = g_url;
    g_req.method = HTTP_POST;
    g_req.body = g_body;
    g_req.body_len = (int)sizeof g_body;
    g_req.timeout_s = kTimeoutS;
    g_req.on_data = on_data;
    httpc_submit(&g_req);
    return 0;
}

int log_upload_busy() { return g_busy.load(); }

int m_get_all_log(JsonValue* params, JsonValue*, JsonValue*) {
    const JsonValue* url = json_is_object(params) ? json_object_get(params, "url") : nullptr;
    if (!json_is_string(url)) return ERR_INVALID_ARGUMENT;
    return log_upload_start(json_string_value(url));
}
