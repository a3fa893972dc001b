// Answers of the IoT service ({"status": word, "code": number, "data": {...}})
// and the cloud's token answer, read into fixed records.  Every member is
// checked for its type; anything missing or of the wrong type is a refusal.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "cloud/iot_api.h"
#include "local/json.h"

namespace {

// Owns the parsed tree and deletes it when it leaves scope. Copying is deleted so that one tree is
// never deleted twice. A null text yields a null value, which the checks below treat as a refusal.
struct Doc {
    JsonValue* v;
    explicit Doc(const char* text) : v(text ? json_parse(text) : nullptr) {}
    ~Doc() { json_delete(v); }
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;
};

// A non-object, null included, gives nullptr, so lookups can be chained, as in member(member(doc,
// "data"), "account").
const JsonValue* member(const JsonValue* o, const char* name) {
    return json_is_object(o) ? json_object_get(o, name) : nullptr;
}

// Only string members count; a number or an object under `name` gives nullptr.
const char* text_member(const JsonValue* o, const char* name) {
    const JsonValue* v = member(o, name);
    return json_is_string(v) ? json_string_value(v) : nullptr;
}

// The returned index is compared with the IOT_STATUS_ constants, so the word order here must match
// their values. Matching is case-sensitive: "success" counts as IOT_STATUS_OTHER.
int status_of(const JsonValue* doc) {
    static const char* const kWords[] = {"SUCCESS", "ERROR", "FAILED", "UNAUTHORIZED", "FORBIDDEN"};
    const char* s = text_member(doc, "status");
    if (!s) return IOT_STATUS_OTHER;
    for (int i = 0; i < 5; i++)
        if (strcmp(s, kWords[i]) == 0) return i;
    return IOT_STATUS_OTHER;
}

// Only an integer member matches; a code sent as a string never does.
bool code_is(const JsonValue* doc, int32_t code) {
    const JsonValue* c = member(doc, "code");
    return json_is_int(c) && c->value.i == code;
}

// Copies a text of at most `max` characters (longer ones are cut).
void copy_text(char* out, int max, const char* text) { snprintf(out, (size_t)max + 1, "%s", text ? text : ""); }

}  // namespace

bool iot_url_acceptable(const char* url) {
    if (!url) return false;
    size_t n = strlen(url);
    return n > 8 && n <= (size_t)IOT_URL_MAX && strncasecmp(url, "https://", 8) == 0 && url[8] != '/';
}

// The record is zeroed and marked refused first, so every early return leaves a refusal. A
// non-success answer becomes LATER only with the matching code. A `redirectTo` object takes
// precedence over the account data.
void iot_parse_hello(const char* body, IotHelloResult* out) {
    memset(out, 0, sizeof *out);
    out->kind = IOT_HELLO_REFUSED;
    Doc doc(body);
    if (!json_is_object(doc.v)) return;
    int status = status_of(doc.v);
    if (status != IOT_STATUS_SUCCESS) {
        if (code_is(doc.v, IOT_CODE_HELLO_LATER)) out->kind = IOT_HELLO_LATER;
        return;
    }
    const JsonValue* data = member(doc.v, "data");
    const JsonValue* redirect = member(data, "redirectTo");
    if (json_is_object(redirect)) {
        const char* endpoint = text_member(redirect, "endpoint");
        const char* prefix = text_member(redirect, "pathPrefix");
        if (!endpoint || !prefix) return;
        char url[2 * IOT_URL_MAX + 2];
        int n = snprintf(url, sizeof url, "%s%s", endpoint, prefix);
        // n is the full joined length even if snprintf had to cut it, so only a joined URL of at
        // most IOT_URL_MAX characters is copied, together with its NUL.
        if (n < 0 || n > IOT_URL_MAX || !iot_url_acceptable(url)) return;
        memcpy(out->base_url, url, (size_t)n + 1);
        out->kind = IOT_HELLO_REDIRECT;
        return;
    }
    const JsonValue* account = member(data, "account");
    const char* token = text_member(account, "token");
    const char* refresh = text_member(account, "refreshToken");
    const JsonValue* services = member(data, "services");
    // The token must be non-empty; the refresh token only has to be present as a string, so an
    // empty one is accepted here.
    if (!token || !refresh || !token[0] || !json_is_array(services)) return;
    const char* events = nullptr;
    // The first service named "events" decides the outcome: if it has no usable url, the answer is
    // refused even when a later entry has one.
    for (int i = 0; i < json_array_size(services); i++) {
        const JsonValue* s = json_array_get(services, i);
        const char* name = text_member(s, "name");
        if (name && strcmp(name, "events") == 0) {
            events = text_member(s, "url");
            break;
        }
    }
    if (!iot_url_acceptable(events)) return;
    copy_text(out->token, IOT_TOKEN_MAX, token);
    copy_text(out->refresh_token, IOT_TOKEN_MAX, refresh);
    copy_text(out->events_url, IOT_URL_MAX, events);
    out->kind = IOT_HELLO_OK;
}

// A token without a refresh token sets has_token while the kind stays REFUSED; only both together
// give REFRESH_OK.
void iot_parse_refresh(const char* body, IotRefreshResult* out) {
    memset(out, 0, sizeof *out);
    out->kind = IOT_REFRESH_REFUSED;
    Doc doc(body);
    if (status_of(doc.v) != IOT_STATUS_SUCCESS) return;
    const JsonValue* account = member(member(doc.v, "data"), "account");
    const char* token = text_member(account, "token");
    const char* refresh = text_member(account, "refreshToken");
    if (!token || !token[0]) return;
    out->has_token = 1;
    copy_text(out->token, IOT_TOKEN_MAX, token);
    if (refresh && refresh[0]) {
        copy_text(out->refresh_token, IOT_TOKEN_MAX, refresh);
        out->kind = IOT_REFRESH_OK;
    }
}

// The UNAUTHORIZED status and the token-expired code are checked before success, so a SUCCESS
// answer that carries the expired code still counts as unauthorized.
int iot_parse_post(const char* body) {
    Doc doc(body);
    int status = status_of(doc.v);
    if (status == IOT_STATUS_UNAUTHORIZED || code_is(doc.v, IOT_CODE_TOKEN_EXPIRED)) return IOT_POST_UNAUTHORIZED;
    return status == IOT_STATUS_SUCCESS ? IOT_POST_OK : IOT_POST_REFUSED;
}

// error_code must be the integer 0. "iot.api" is optional, but if it is present and unusable the
// result is -1, even though the token has already been copied into `out`. expiresIn is clamped to
// 0 .. 316224000 s (10 × 366 days); a JSON_UINT64 value gets that cap directly.
int iot_parse_token_answer(const JsonValue* reply, IotTokenResult* out) {
    memset(out, 0, sizeof *out);
    const JsonValue* ec = member(reply, "error_code");
    if (!json_is_int(ec) || ec->value.i != 0) return -1;
    const JsonValue* result = member(reply, "result");
    const char* token = text_member(result, "deviceToken");
    const JsonValue* urls = member(result, "serviceUrls");
    if (!token || !token[0] || !json_is_object(urls)) return -1;
    copy_text(out->token, IOT_SERVICE_TOKEN_MAX, token);
    const JsonValue* url = json_object_get(urls, "iot.api");
    if (url) {
        // The service URL must be an https one: a plain or malformed one is
        // not a usable answer (the request is repeated after a back-off).
        const char* u = json_is_string(url) ? json_string_value(url) : nullptr;
        if (!iot_url_acceptable(u)) return -1;
        copy_text(out->base_url, IOT_URL_MAX, u);
    }
    const JsonValue* exp = member(result, "expiresIn");
    if (json_is_int(exp)) {
        out->has_expires = 1;
        int64_t v = exp->value.i;
        const int64_t kMax = 10LL * 366 * 86400;
        out->expires_s = v < 0 ? 0 : (v > kMax ? kMax : v);
    } else if (json_type(exp) == JSON_UINT64) {
        out->has_expires = 1;
        out->expires_s = 10LL * 366 * 86400;
    }
    return 0;
}
