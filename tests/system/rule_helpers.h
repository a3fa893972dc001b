// Helpers of the rule and statistics system tests: requests to the
// "schedule", "anti_theft" and "count_down" modules, the clock, and reading
// the values out of replies.
#pragma once
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "local/json.h"
#include "tests/support/sim_plug.h"
#include "tests/system/plug_requests.h"

// Compact text of a JSON value ("" for none).
inline std::string printed(const JsonValue* v) {
    if (!v) return "";
    char* text = json_print(v);
    std::string out = text ? text : "";
    free(text);
    return out;
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// One module call over TCP (replies of get_rules can be long).
struct Call {
    std::string text;
    JsonPtr root;
    const JsonValue* reply = nullptr;   // the method's object
    int err = -999;

    int integer(const char* name) const {
        const JsonValue* v = reply ? json_object_get(reply, name) : nullptr;
        return json_is_int(v) ? v->value.i : -999;
    }
    std::string string(const char* name) const {
        const char* s = reply ? json_string_value(json_object_get(reply, name)) : nullptr;
        return s ? s : "";
    }
    const JsonValue* member(const char* name) const { return reply ? json_object_get(reply, name) : nullptr; }
};

inline Call call(SimPlug& plug, const std::string& module, const std::string& method,
                 const std::string& params = "{}", const std::vector<std::string>& children = {}) {
    Call c;
    c.text = plug.request_tcp(make_request(module, method, params, children));
    c.root = parse_reply(c.text);
    c.reply = method_reply(c.root.get(), module, method);
    const JsonValue* e = c.reply ? json_object_get(c.reply, "err_code") : nullptr;
    c.err = json_is_int(e) ? e->value.i : -999;
    return c;
}

inline int set_time(SimPlug& plug, int y, int mo, int d, int h, int mi, int s) {
    char p[160];
    snprintf(p, sizeof p, "{\"year\":%d,\"month\":%d,\"mday\":%d,\"hour\":%d,\"min\":%d,\"sec\":%d}", y, mo, d,
             h, mi, s);
    return call(plug, "time", "set_time", p).err;
}

// Seconds of the local day now, or -1.
inline int plug_second_of_day(SimPlug& plug) {
    Call c = call(plug, "time", "get_time");
    if (c.err != 0) return -1;
    return c.integer("hour") * 3600 + c.integer("min") * 60 + c.integer("sec");
}

// Parameters of a schedule rule at fixed minutes (-1: no start / no end).
inline std::string schedule_params(int smin, int sact, int emin = -1, int eact = 0, const std::string& wday = "[1,1,1,1,1,1,1]",
                                   const std::string& extra = "") {
    std::string p = "{\"name\":\"r\",\"enable\":1,\"wday\":" + wday + ",\"repeat\":1";
    if (smin >= 0) {
        p += ",\"stime_opt\":0,\"smin\":" + std::to_string(smin) + ",\"sact\":" + std::to_string(sact);
    } else {
        p += ",\"stime_opt\":-1";
    }
    if (emin >= 0) {
        p += ",\"etime_opt\":0,\"emin\":" + std::to_string(emin) + ",\"eact\":" + std::to_string(eact);
    } else {
        p += ",\"etime_opt\":-1";
    }
    return p + extra + "}";
}

inline std::string away_params(int smin, int emin, int frequency) {
    return "{\"name\":\"away\",\"enable\":1,\"wday\":[1,1,1,1,1,1,1],\"repeat\":1,\"stime_opt\":0,\"smin\":" +
           std::to_string(smin) + ",\"etime_opt\":0,\"emin\":" + std::to_string(emin) +
           ",\"frequency\":" + std::to_string(frequency) + "}";
}

// Lines of the plug's console from `mark` on that contain `text`.
inline std::vector<std::string> output_lines(const SimPlug& plug, size_t mark, const std::string& text) {
    std::string out = plug.output();
    std::vector<std::string> lines;
    size_t pos = mark < out.size() ? mark : out.size();
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        if (line.find(text) != std::string::npos) lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}
