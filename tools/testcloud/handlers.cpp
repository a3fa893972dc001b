// testcloud's answers: the entry server's signed hello, and the device
// server's hello, heartbeats, account requests, firmware list and token.
#include <stdio.h>
#include <string.h>

#include <mbedtls/md5.h>

#include "local/json.h"
#include "tools/testcloud/testcloud.h"
#include "tools/testcloud/conn.h"

namespace {


// Yields "" whenever json_string_value gives null, as for a missing member or a member that is not
// a string.
std::string str(JsonValue* o, const char* name) {
    const char* s = json_string_value(json_object_get(o, name));
    return s ? s : "";
}

// The result is spliced in as raw JSON text and msg is quoted. For example, reply(7, 0,
// "{\"a\":1}") gives {"result":{"a":1},"error_code":0,"id":7}, and reply(7, -1, "", "x") gives
// {"error_code":-1,"msg":"x","id":7}.
std::string reply(int id, int code, const std::string& result = "", const std::string& msg = "") {
    std::string r = "{";
    if (!result.empty()) r += "\"result\":" + result + ",";
    r += "\"error_code\":" + std::to_string(code);
    if (!msg.empty()) r += ",\"msg\":" + testcloud_json_quote(msg);
    return r + ",\"id\":" + std::to_string(id) + "}";
}

// The entry hello's signature, computed from the text as received: the
// plug signed the same text with an empty "authCode".
bool auth_ok(const std::string& payload, const std::string& hw_id) {
    const std::string key = "\"authCode\":\"";
    // Only the first occurrence of the key is used.
    size_t at = payload.find(key);
    if (at == std::string::npos) return false;
    size_t v = at + key.size();
    size_t end = payload.find('"', v);
    // The value must be exactly 32 characters, the length of an MD5 digest in hex. Any other
    // length fails before hashing.
    if (end == std::string::npos || end - v != 32) return false;
    std::string given = payload.substr(v, 32);
    // Only the value is cut out and both quotes stay, so the text reads "authCode":"" as it did
    // when signed.
    std::string signed_text = payload.substr(0, v) + payload.substr(end);
    // The signed text is inserted after the first 20 characters of hw_id, or after all of it if
    // shorter. A 24-character hw_id gives its first 20 characters, then the text, then its last 4.
    size_t head = hw_id.size() < 20 ? hw_id.size() : 20;
    std::string all = hw_id.substr(0, head) + signed_text + hw_id.substr(head);
    unsigned char d[16];
    if (mbedtls_md5_ret((const unsigned char*)all.data(), all.size(), d) != 0) return false;
    char hex[33];
    // The digest is written as lowercase hex, so a digest sent in uppercase does not match.
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return given == hex;
}

}  // namespace

// A JSON string literal of s (quotes, backslashes and control characters escaped).
std::string testcloud_json_quote(const std::string& s) {
    std::string o = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            o += '\\';
            o += (char)ch;
        } else if (ch < 32) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", ch);
            o += b;
        } else {
            o += (char)ch;
        }
    }
    return o + "\"";
}

// Every payload is recorded in c->messages under mu_ before any answer. A frame with a method is
// answered by the entry or device handler unless the connection is stalled. The answer is written
// after doc is freed and outside mu_. The final notify wakes waiters after every frame, answered
// or not.
void TestCloud::handle(const std::shared_ptr<Conn>& c, const std::string& payload) {
    JsonValue* doc = json_parse(payload.c_str());
    std::string method = str(doc, "method");
    JsonValue* idv = json_object_get(doc, "id");
    // The id is -1 when missing or not an integer, and is still echoed in any reply.
    int id = json_is_int(idv) ? idv->value.i : -1;
    std::string answer;
    bool stalled;
    {
        std::lock_guard<std::mutex> g(mu_);
        c->messages.push_back(payload);
        stalled = c->stalled;
        if (method.empty() && id >= 0) {   // a reply to a pushed request
            c->replies[id] = payload;
            cv_.notify_all();
        }
    }
    if (!method.empty() && !stalled) {
        if (c->role == "entry") answer = handle_entry(c, method, id, payload, doc);
        else answer = handle_device(c, method, id, doc);
    }
    json_delete(doc);
    if (!answer.empty()) write_frame(c, answer);
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
}

std::string TestCloud::handle_entry(const std::shared_ptr<Conn>& c, const std::string& method, int id,
                                    const std::string& payload, void* d) {
    JsonValue* doc = (JsonValue*)d;
    if (method != "helloCloud") return reply(id, -1, "", "entry server answers helloCloud only");
    JsonValue* params = json_object_get(doc, "params");
    std::lock_guard<std::mutex> g(mu_);
    // The hello count and device_id are recorded before the refusal and signature checks, so
    // refused and badly signed hellos are counted too.
    hellos_entry_++;
    c->device_id = str(params, "deviceId");
    if (refuse_hello_) return reply(id, -1, "", "hello refused");
    if (!auth_ok(payload, str(params, "hwId"))) {
        auth_failures_++;
        // A bad signature still gets error_code 0; the refusal is carried by illegalType 1.
        return reply(id, 0, "{\"illegalType\":1}");
    }
    c->hello_done = true;
    return reply(id, 0,
                 "{\"cachedSvr\":" + testcloud_json_quote(opt_.cached_server) + ",\"validTimeOnDevice\":" +
                     std::to_string(opt_.valid_time) + ",\"illegalType\":0}");
}

// Runs entirely under mu_ and dispatches on the method name. An unmatched method gets error -1
// "method not supported".
std::string TestCloud::handle_device(const std::shared_ptr<Conn>& c, const std::string& method, int id, void* d) {
    JsonValue* doc = (JsonValue*)d;
    JsonValue* params = json_object_get(doc, "params");
    std::lock_guard<std::mutex> g(mu_);
    if (method == "helloCloud") {
        hellos_device_++;
        c->device_id = str(params, "deviceId");
        c->alias = str(params, "alias");
        if (refuse_hello_) return reply(id, -1, "", "hello refused");
        c->hello_done = true;
        c->hello_at = std::chrono::steady_clock::now();
        return reply(id, 0, "{\"ncspStatus\":1,\"illegalType\":0,\"stopConnect\":0}");
    }
    if (method == "heartBeat") {
        // Only the first heartbeat on a connection, and only after a successful hello, records the
        // time since that hello.
        if (c->heartbeats++ == 0 && c->hello_done)
            c->first_heartbeat_after =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - c->hello_at).count();
        // When heartbeats are not to be answered, the empty string makes handle write nothing.
        return answer_heartbeats_ ? reply(id, 0) : std::string();
    }
    std::string dev = str(params, "deviceId");
    // A deviceId in params overrides the one saved from this connection's hello.
    if (dev.empty()) dev = c->device_id;
    if (method == "getCloudAccountStatus") {
        bool known = accounts_.count(str(params, "cloudUserName")) > 0;
        return reply(id, 0, std::string("{\"status\":") + (known ? "1" : "0") + "}");
    }
    if (method == "bindDevice") {
        std::string user = str(params, "cloudUserName");
        auto it = accounts_.find(user);
        if (it == accounts_.end()) return reply(id, -20600, "", "account not found");
        JsonValue* pw = json_object_get(params, "cloudPassword");
        auto bound = bindings_.find(dev);
        if (!pw) {   // the plug checking an old binding by user name
            if (bound == bindings_.end() || bound->second != user) return reply(id, -20506, "", "device not bound");
            return reply(id, 0, "{\"accountId\":" + testcloud_json_quote(it->second.account_id) + "}");
        }
        // With a password present, the password is checked first, then the device must not belong
        // to another user. Binding again to the same user succeeds.
        if (it->second.password != str(params, "cloudPassword")) return reply(id, -20601, "", "wrong password");
        if (bound != bindings_.end() && bound->second != user) return reply(id, -20580, "", "bound to another account");
        bindings_[dev] = user;
        return reply(id, 0, "{\"accountId\":" + testcloud_json_quote(it->second.account_id) + "}");
    }
    if (method == "checkDeviceBindStatus") {
        auto bound = bindings_.find(dev);
        if (bound == bindings_.end()) return reply(id, -20506, "", "device not bound");
        auto acc = accounts_.find(bound->second);
        // A binding counts only if the bound user's accountId equals the accountId sent.
        if (acc == accounts_.end() || acc->second.account_id != str(params, "accountId"))
            return reply(id, -20506, "", "device not bound");
        return reply(id, 0);
    }
    if (method == "unbindDevice" || method == "unbindDeviceWithAccountId") {
        // Either method name removes the binding, whichever account asks.
        auto bound = bindings_.find(dev);
        if (bound == bindings_.end()) return reply(id, -20507, "", "device not bound");
        bindings_.erase(bound);
        return reply(id, 0);
    }
    if (method == "updateAlias") {
        c->alias = str(params, "alias");
        return reply(id, 0);
    }
    // A list set through set_fw_list_json takes precedence over the generated one.
    if (method == "getIntlFwList" && !fw_list_json_.empty()) return reply(id, 0, "{\"fwList\":" + fw_list_json_ + "}");
    if (method == "getIntlFwList") {
        std::string list = "[";
        // Generated entries are numbered from i. For i=0 this gives fwType 1, fwVer "1.0.16 Build
        // 210110 Rel.0" and fw0.bin. A count of zero gives [].
        for (int i = 0; i < fw_list_count_; ++i) {
            char e[512];
            snprintf(e, sizeof e,
                     "%s{\"fwType\":%d,\"fwVer\":\"1.0.%d Build 2101%02d Rel.0\",\"fwReleaseDate\":\"2021-01-%02d\","
                     "\"fwUrl\":\"http://fw.testcloud.invalid/fw%d.bin\",\"fwReleaseLog\":\"release %d\","
                     "\"fwReleaseLogUrl\":\"http://fw.testcloud.invalid/log%d\",\"fwLocation\":%d}",
                     i ? "," : "", i + 1, 16 + i, 10 + i, 10 + i, i, i, i, i);
            list += e;
        }
        list += "]";
        return reply(id, 0, "{\"fwList\":" + list + "}");
    }
    if (method == "getDeviceTokenWithServices") {
        // serviceUrls stays an empty object until set_iot_url supplies the IoT endpoint.
        std::string urls = iot_url_.empty() ? "{}" : "{\"iot.api\":" + testcloud_json_quote(iot_url_) + "}";
        // The token embeds the first 8 characters of the device id, or fewer if the id is shorter.
        return reply(id, 0,
                     "{\"deviceToken\":\"testcloud-token-" + dev.substr(0, 8) + "\",\"expiresIn\":86400,\"serviceUrls\":" +
                         urls + "}");
    }
    return reply(id, -1, "", "method not supported");
}

void TestCloud::set_iot_url(const std::string& url) {
    std::lock_guard<std::mutex> g(mu_);
    iot_url_ = url;
}

void TestCloud::set_fw_list_json(const std::string& array_text) {
    // array_text is spliced into replies unquoted, so it must already be JSON array text.
    std::lock_guard<std::mutex> g(mu_);
    fw_list_json_ = array_text;
}
