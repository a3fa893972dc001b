// Request helpers for the outlet and "system" method tests: build requests,
// read error codes and the system information reply.
#pragma once
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "local/json.h"
#include "tests/support/sim_plug.h"

// Lets std::unique_ptr free a parsed tree with json_delete, so any pointer taken from inside the
// tree with json_object_get is valid only while its JsonPtr lives.
struct JsonDeleter {
    void operator()(JsonValue* v) const { json_delete(v); }
};
using JsonPtr = std::unique_ptr<JsonValue, JsonDeleter>;

inline JsonPtr parse_reply(const std::string& text) { return JsonPtr(json_parse(text.c_str())); }

// {"context":{"child_ids":[...]}, "<module>":{"<method>":<params>}}
inline std::string make_request(const std::string& module, const std::string& method,
                                const std::string& params = "{}",
                                const std::vector<std::string>& child_ids = {}) {
    // Example: make_request("system", "get_sysinfo") gives {"system":{"get_sysinfo":{}}}, and with
    // child_ids {"X00"} it gives {"context":{"child_ids":["X00"]},"system":{"get_sysinfo":{}}}.
    // params is pasted in as it stands, so it must already be JSON text.
    std::string r = "{";
    if (!child_ids.empty()) {
        r += "\"context\":{\"child_ids\":[";
        for (size_t i = 0; i < child_ids.size(); i++) {
            // A comma goes before every id except the first.
            if (i) r += ",";
            r += "\"" + child_ids[i] + "\"";
        }
        // The trailing comma separates the context member from the module member that follows.
        r += "]},";
    }
    r += "\"" + module + "\":{\"" + method + "\":" + params + "}}";
    return r;
}

inline std::string sys_request(const std::string& method, const std::string& params = "{}",
                               const std::vector<std::string>& child_ids = {}) {
    return make_request("system", method, params, child_ids);
}

// The method's reply object, or null.
inline const JsonValue* method_reply(const JsonValue* root, const std::string& module,
                                     const std::string& method) {
    // Each level must be an object. A module or method member that is a string, array or number
    // gives null, just like a missing one.
    const JsonValue* m = json_is_object(root) ? json_object_get(root, module.c_str()) : nullptr;
    const JsonValue* r = json_is_object(m) ? json_object_get(m, method.c_str()) : nullptr;
    return json_is_object(r) ? r : nullptr;
}

// "err_code" of the method's reply; -999 when the reply has none.
inline int err_code(const std::string& reply, const std::string& module, const std::string& method) {
    // The result is -999 if the reply does not parse, has no module or method object, or has an
    // err_code that is not an integer, so callers read -999 as "no usable answer".
    JsonPtr root = parse_reply(reply);
    const JsonValue* r = method_reply(root.get(), module, method);
    const JsonValue* e = r ? json_object_get(r, "err_code") : nullptr;
    return json_is_int(e) ? e->value.i : -999;
}

struct ChildInfo {
    std::string id;
    // Stays -1 unless the child's state was read as an integer.
    int state = -1;
    std::string alias;
};

struct SysInfo {
    // Set only after every required field and every child has been read with the right type.
    bool ok = false;
    std::string alias;
    // led_off keeps -1 and the coordinates keep 0 when parsing stops early.
    int longitude_i = 0, latitude_i = 0, led_off = -1;
    std::vector<ChildInfo> children;
};

inline SysInfo parse_sysinfo(const std::string& reply) {
    SysInfo s;
    JsonPtr root = parse_reply(reply);
    const JsonValue* r = method_reply(root.get(), "system", "get_sysinfo");
    if (!r) return s;
    const char* alias = json_string_value(json_object_get(r, "alias"));
    const JsonValue* lon = json_object_get(r, "longitude_i");
    const JsonValue* lat = json_object_get(r, "latitude_i");
    const JsonValue* led = json_object_get(r, "led_off");
    const JsonValue* children = json_object_get(r, "children");
    // All five members must be present with these types. Otherwise s is returned empty with ok
    // false.
    if (!alias || !json_is_int(lon) || !json_is_int(lat) || !json_is_int(led) || !json_is_array(children)) {
        return s;
    }
    s.alias = alias;
    s.longitude_i = lon->value.i;
    s.latitude_i = lat->value.i;
    s.led_off = led->value.i;
    // A child missing its id, state or alias ends parsing. Children read before it stay in
    // s.children, but ok stays false, so callers check ok before using them.
    for (int i = 0; i < json_array_size(children); i++) {
        const JsonValue* c = json_array_get(children, i);
        ChildInfo ci;
        const char* id = json_string_value(json_object_get(c, "id"));
        const JsonValue* st = json_object_get(c, "state");
        const char* ca = json_string_value(json_object_get(c, "alias"));
        if (!id || !json_is_int(st) || !ca) return s;
        ci.id = id;
        ci.state = st->value.i;
        ci.alias = ca;
        s.children.push_back(ci);
    }
    s.ok = true;
    return s;
}

// The same request and parse over either transport, so tests can compare the TCP and UDP answers
// directly.
inline SysInfo sysinfo_tcp(SimPlug& plug) { return parse_sysinfo(plug.request_tcp(sys_request("get_sysinfo"))); }
inline SysInfo sysinfo_udp(SimPlug& plug) { return parse_sysinfo(plug.request_udp(sys_request("get_sysinfo"))); }

inline std::string child_id(const SimPlug& plug, int index) {
    char digits[8];
    // The index is zero-padded to two digits: index 0 gives device_id + "00", and index 1 gives
    // device_id + "01".
    snprintf(digits, sizeof digits, "%02d", index);
    return plug.device_id() + digits;
}

// Default aliases made from the fifth and sixth MAC bytes.
inline std::string mac_tail(const SimPlug& plug) {
    std::string mac = plug.mac();   // "AA:BB:CC:DD:EE:FF"
    // For "AA:BB:CC:DD:EE:FF", substr(12, 2) is "EE" and substr(15, 2) is "FF", giving "EEFF". Any
    // MAC string not 17 characters long gives "", and the aliases then end in "_".
    return mac.size() == 17 ? mac.substr(12, 2) + mac.substr(15, 2) : "";
}
inline std::string default_device_alias(const SimPlug& plug) {
    return "CORVANE_Smart Plug_" + mac_tail(plug);
}
inline std::string default_outlet_alias(const SimPlug& plug, int index) {
    // Example: a MAC ending EE:FF and index 1 give "Lumo_Smart Plug_EEFF_1".
    return "Lumo_Smart Plug_" + mac_tail(plug) + "_" + std::to_string(index);
}

// Hardware of outlet N in its default slot N: relay, outlet LED, button.
struct SlotFiles {
    // Output file names passed to output_value and wait_value, and the button number passed to
    // press.
    const char* relay;
    const char* led;
    int button;
};
// Indexed by outlet. The wiring is crossed: outlet 0 uses switch_ctrl_out2, switch_led1 and button
// 2, while outlet 1 uses switch_ctrl_out1, switch_led2 and button 1.
static const SlotFiles kSlot[2] = {
    {"switch_ctrl_out2", "switch_led1", 2},
    {"switch_ctrl_out1", "switch_led2", 1},
};

// Status-LED colour code (1-6) as the three files show it, 0 for none.
inline int status_colour(const SimPlug& plug) {
    int r = plug.output_value("tricolor_red");
    int g = plug.output_value("tricolor_green");
    int w = plug.output_value("tricolor_white");
    // Row i is the (red, green, white) pattern of code i + 1. For example, red on and the others
    // off matches row 1, giving 2, and all dark matches row 5, giving 6. An unlisted mix such as
    // green and white on gives 0.
    static const int rows[6][3] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {0, 0, 0}};
    for (int i = 0; i < 6; i++) {
        if (rows[i][0] == r && rows[i][1] == g && rows[i][2] == w) return i + 1;
    }
    return 0;
}

// Waits until the status LED shows some colour (patterns may blink dark).
inline bool status_lit_within(const SimPlug& plug, int timeout_ms) {
    // Polls every 20 ms. Only the sleeps are counted, so the real wait can exceed timeout_ms. A
    // timeout of 100 makes six checks.
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        int c = status_colour(plug);
        // Code 6 is all dark, which a blinking pattern passes through, so it does not count as
        // lit.
        if (c != 6 && c != 0) return true;   // 0: a file was being rewritten
        usleep(20000);
    }
    return false;
}
