// What the dashboard takes from a request before it acts: board names, the
// Host header, and the JSON bodies of the actions.  Pure functions of the
// request (no boards, no server), so that they can be fuzzed alone.
#include <ctype.h>
#include <stdlib.h>

#include "local/json.h"
#include "tools/plugsim/dashboard.h"

namespace {

// The body as a JSON object (an empty body is an empty object), or null.
JsonValue* body_object(const std::string& body) {
    // A blank body, such as a start or stop sent with no content, counts as an empty object, so it
    // reaches the action checks instead of failing as bad JSON. The caller owns the returned
    // object and frees it with json_delete.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return json_create_object();
    // The body goes to the parser as a C string, which would end at an embedded NUL and leave the
    // rest unparsed, so such a body is refused outright.
    if (body.find('\0') != std::string::npos) return nullptr;
    JsonValue* v = json_parse_ex(body.c_str(), nullptr, 1);
    if (json_is_object(v)) return v;
    json_delete(v);
    return nullptr;
}

bool int_member(const JsonValue* o, const char* name, int* out) {
    const JsonValue* v = json_object_get(o, name);
    if (!json_is_int(v)) return false;
    *out = v->value.i;
    return true;
}

bool number_member(const JsonValue* o, const char* name, double* out) {
    const JsonValue* v = json_object_get(o, name);
    if (json_is_int(v)) {
        *out = v->value.i;
        return true;
    }
    // A decimal is held as an integer mantissa plus a count of decimal places, and dividing by ten
    // once per place gives the value: mantissa 255 with 1 decimal becomes 25.5.
    if (v && json_type(v) == JSON_DECIMAL) {
        double d = v->value.dec->mantissa;
        for (int i = 0; i < v->value.dec->decimals; i++) d /= 10;
        *out = d;
        return true;
    }
    return false;
}

// Fills out for the named action and returns a default-constructed result when every field passes.
// A refusal is a 400 with text for the page, except an unknown action, which gets 404.
DashResult parse_object(const std::string& what, const JsonValue* o, DashRequest* out) {
    if (what == "press") {
        out->kind = DashRequest::PRESS;
        const JsonValue* h = json_object_get(o, "hold");
        const char* hold = json_string_value(h);
        // A missing hold means a click. The check below tells an absent member from one that is
        // present but not a string, and refuses the latter.
        std::string text = hold ? hold : "click";
        if (!int_member(o, "button", &out->button) || (out->button != 1 && out->button != 2))
            return DashResult::fail(400, "button is 1 or 2");
        if ((h && !hold) || (text != "click" && text != "5s" && text != "10s"))
            return DashResult::fail(400, "hold is click, 5s or 10s");
        out->hold = text == "5s" ? DashHold::HOLD_5S : text == "10s" ? DashHold::HOLD_10S : DashHold::CLICK;
    } else if (what == "temp") {
        out->kind = DashRequest::TEMP;
        if (!int_member(o, "channel", &out->channel) || (out->channel != 1 && out->channel != 2))
            return DashResult::fail(400, "sensor channel is 1 or 2");
        if (!number_member(o, "celsius", &out->celsius)) return DashResult::fail(400, "celsius is a number");
        // Written as a negated range so that NaN fails too. The bounds are the ones plugsim temp
        // checks on the command line.
        if (!(out->celsius >= 0 && out->celsius <= 255.9375))
            return DashResult::fail(400, "temperature is 0 to 255.9 C");
    } else if (what == "start" || what == "stop") {
        out->kind = what == "start" ? DashRequest::START : DashRequest::STOP;
    } else if (what == "create") {
        out->kind = DashRequest::CREATE;
        const char* name = json_string_value(json_object_get(o, "name"));
        const JsonValue* sp = json_object_get(o, "speed");
        const JsonValue* ob = json_object_get(o, "onboarding");
        if (!name) return DashResult::fail(400, "name is missing");
        out->name = name;
        if (!Dashboard::name_ok(out->name)) return DashResult::fail(400, "bad board name (letters, digits, '_', '-', '.')");
        int speed = 1;
        if (sp && (!int_member(o, "speed", &speed) || speed < 1 || speed > (int)BOARD_TIME_SPEED_MAX))
            return DashResult::fail(400, "speed is a whole number from 1 to " + std::to_string(BOARD_TIME_SPEED_MAX));
        out->speed = (unsigned)speed;
        if (ob && json_type(ob) != JSON_TRUE && json_type(ob) != JSON_FALSE)
            return DashResult::fail(400, "onboarding is true or false");
        out->onboarding = ob && json_type(ob) == JSON_TRUE;
    } else {
        return DashResult::fail(404, "no such action: " + what);
    }
    return {};
}

}  // namespace

// Accepts 1 to 64 letters, digits, '_', '-' and '.', not starting with '.'. So "board-1.a" passes,
// while ".", "..", ".x" and "a/b" are refused. The cast to unsigned char keeps isalnum defined for
// bytes above 127.
bool Dashboard::name_ok(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char ch : name)
        if (!isalnum((unsigned char)ch) && ch != '_' && ch != '-' && ch != '.') return false;
    return true;
}

// Resets out first so that no field survives from an earlier request. The body is checked before
// the action name, so an unknown action with a malformed body gets 400, not 404.
DashResult dashboard_parse_request(const std::string& what, const std::string& body, DashRequest* out) {
    *out = DashRequest();
    JsonValue* o = body_object(body);
    if (!o) return DashResult::fail(400, "the request body is not a JSON object");
    DashResult r = parse_object(what, o, out);
    json_delete(o);
    return r;
}

bool dashboard_loopback_host(const std::string& host_header) {
    std::string host = host_header;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        if (host.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
        host.erase(colon);
    }
    if (host == "localhost") return true;
    uint32_t a;
    return sim_parse_loopback(host.c_str(), &a) == 0;
}
