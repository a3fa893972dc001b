// plugctl commands for rules and statistics, in readable form: list an
// outlet's rules, add a schedule or an away rule, start a count-down, turn
// the rule kinds on or off, delete a rule, show the next action, and the
// day and month tables of on-time.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "local/errors.h"
#include "local/json.h"
#include "tools/plugctl/plugctl.h"

namespace {

// Two-letter day names indexed from Sunday = 0, matching the seven slots of a rule's wday array;
// days_text prints them and parse_days matches user input against them case-insensitively.
const char* const DAY_NAMES[7] = {"Su", "Mo", "Tu", "We", "Th", "Fr", "Sa"};

// Returns fallback when the object or the member is missing or is not an integer; the -999 default
// keeps an absent field apart from a real 0 or 1.
int int_of(const JsonValue* obj, const char* name, int fallback = -999) {
    const JsonValue* v = plugctl_member(obj, name);
    return json_is_int(v) ? v->value.i : fallback;
}

// One method call.  On success *tree holds the reply and *out the method's
// object.  Returns an exit status (errors are printed).
int request(const PlugctlOptions& opt, const char* module, const char* method, JsonValue* params,
            const std::vector<std::string>& children, PlugctlJson* tree, const JsonValue** out) {
    // The request is built as module, then method, then params, and is addressed to the given
    // child ids; params go into the built tree.
    PlugctlJson req(plugctl_build(module, method, params, children));
    if (!req.root) return plugctl_fail(EXIT_USAGE, "out of memory");
    char* text = json_print(req.root);
    std::string error;
    std::string reply = plugctl_request(opt, text ? text : "", &error);
    free(text);
    // An empty reply string is how plugctl_request reports failure, with the reason already in
    // error.
    if (reply.empty()) return plugctl_fail(EXIT_NO_REPLY, error);
    // In raw mode every call prints its reply here, so callers only have to skip their own
    // formatted output.
    if (opt.raw) plugctl_print_reply(opt, reply);
    // The parsed tree is kept in *tree because *out points into it, so the caller must keep tree
    // alive while it uses *out.
    tree->root = json_parse(reply.c_str());
    *out = plugctl_member(plugctl_member(tree->root, module), method);
    // int_of returns the fallback 0 for a null *out, so reading err_code before the null check is
    // harmless; a method object without err_code counts as success.
    int code = int_of(*out, "err_code", 0);
    if (!*out) return plugctl_fail(EXIT_DEVICE, "unexpected reply: " + reply);
    if (code == 0) return EXIT_OK;
    std::string detail = plugctl_failure_text(std::string(module) + "." + method, code);
    // When the device names conflicting rules, each of these id fields that it filled in is
    // appended to the message.
    for (const char* name : {"conflict_id", "conflict_id1", "conflict_id2"}) {
        if (!plugctl_text(*out, name).empty()) detail += "; " + std::string(name) + " " + plugctl_text(*out, name);
    }
    return plugctl_fail(EXIT_DEVICE, detail);
}

// Outlet argument (INDEX or CHILD_ID) into a child id list; empty arg: none.
int outlet_arg(const PlugctlOptions& opt, const std::string& arg, std::vector<std::string>* children) {
    // Cleared first so a reused vector never keeps ids from an earlier outlet; an empty argument
    // leaves it empty, and the request then carries no child ids.
    children->clear();
    return arg.empty() ? EXIT_OK : plugctl_add_child(opt, arg, children);
}

// One method call for the outlet named by `outlet` (see outlet_arg); params
// are consumed either way.
int outlet_request(const PlugctlOptions& opt, const std::string& outlet, const char* module, const char* method,
                   JsonValue* params, PlugctlJson* tree, const JsonValue** out) {
    std::vector<std::string> children;
    int rc = outlet_arg(opt, outlet, &children);
    // On a bad outlet the request is never built, so params is deleted here to keep the rule that
    // the caller gives up params on every path.
    if (rc) {
        json_delete(params);
        return rc;
    }
    return request(opt, module, method, params, children, tree, out);
}

// Negative minutes print as 00:00. Minute 1440 would wrap to 00:00 through the modulo, so it is
// shown as 24:00 instead: 1440/60%24 = 0, plus 24. Minute 450 gives "07:30".
std::string clock_text(int minute) {
    char buf[16];
    if (minute < 0) minute = 0;
    snprintf(buf, sizeof buf, "%02d:%02d", minute / 60 % 24 + (minute == 1440 ? 24 : 0), minute % 60);
    return buf;
}

// Hours are not wrapped at 24, so 90000 gives "25:00:00"; 3725 gives "01:02:05".
std::string seconds_text(int sec) {
    char buf[16];
    snprintf(buf, sizeof buf, "%02d:%02d:%02d", sec / 3600, sec / 60 % 60, sec % 60);
    return buf;
}

// 1 is on and 0 is off; any other value, including the -999 of a missing field, prints as "none".
std::string action_text(int act) { return act == 1 ? "on" : act == 0 ? "off" : "none"; }

// Lists the days whose wday slot holds exactly 1, so a missing or short array just yields fewer
// days. All seven collapse to "daily" and none to "-"; slots 1 to 5 give "Mo Tu We Th Fr".
std::string days_text(const JsonValue* rule) {
    const JsonValue* w = plugctl_member(rule, "wday");
    std::string out;
    int count = 0;
    for (int i = 0; i < 7; i++) {
        const JsonValue* v = json_array_get(w, i);
        if (!json_is_int(v) || v->value.i != 1) continue;
        out += (out.empty() ? "" : " ") + std::string(DAY_NAMES[i]);
        count++;
    }
    return count == 7 ? "daily" : count == 0 ? "-" : out;
}

// "07:30", or "sunset-10 (20:25)".
std::string when_text(const JsonValue* rule, const char* opt_name, const char* min_name, const char* off_name) {
    // Option 0 is a clock time, 1 sunrise and 2 sunset; anything else, including a missing option
    // (-999), prints "-".
    int opt = int_of(rule, opt_name);
    int minute = int_of(rule, min_name);
    if (opt == 0) return clock_text(minute);
    if (opt != 1 && opt != 2) return "-";
    // A missing or zero offset adds no suffix. Option 2 with offset -10 and minute 1225 gives
    // "sunset-10 (20:25)"; the bracketed clock time is the minute the device reports.
    int off = int_of(rule, off_name, 0);
    std::string s = opt == 1 ? "sunrise" : "sunset";
    if (off) s += (off > 0 ? "+" : "") + std::to_string(off);
    return s + " (" + clock_text(minute) + ")";
}

std::string repeat_text(const JsonValue* rule) {
    // Any nonzero repeat, and also a missing one (-999), counts as weekly; only repeat 0 prints
    // the one-off date.
    if (int_of(rule, "repeat") != 0) return "weekly";
    char buf[40];
    snprintf(buf, sizeof buf, "until %04d-%02d-%02d", int_of(rule, "year"), int_of(rule, "month"),
             int_of(rule, "day"));
    return buf;
}

void print_schedules(const JsonValue* reply) {
    // The overall enable tells whether this kind of rule runs at all, separate from each rule's
    // own enabled flag.
    printf("Schedules (%s)\n", int_of(reply, "enable") ? "running" : "switched off");
    const JsonValue* list = plugctl_member(reply, "rule_list");
    if (json_array_size(list) == 0) printf("  none\n");
    for (int i = 0; i < json_array_size(list); i++) {
        const JsonValue* r = json_array_get(list, i);
        std::string start = "-", end = "-";
        // Start and end are filled in only when the rule carries the option field; an end added as
        // "none" has option -1 and no action, so it prints as "- none".
        if (plugctl_member(r, "stime_opt")) {
            start = when_text(r, "stime_opt", "smin", "soffset") + " " + action_text(int_of(r, "sact"));
        }
        if (plugctl_member(r, "etime_opt")) {
            end = when_text(r, "etime_opt", "emin", "eoffset") + " " + action_text(int_of(r, "eact"));
        }
        printf("  %s  %-16s %-8s %-20s start %-22s end %-22s %s\n", plugctl_text(r, "id").c_str(),
               plugctl_text(r, "name").c_str(), int_of(r, "enable") ? "enabled" : "disabled", days_text(r).c_str(),
               start.c_str(), end.c_str(), repeat_text(r).c_str());
    }
}

void print_away(const JsonValue* reply) {
    printf("Away rules (%s)\n", int_of(reply, "enable") ? "running" : "switched off");
    const JsonValue* list = plugctl_member(reply, "rule_list");
    if (json_array_size(list) == 0) printf("  none\n");
    for (int i = 0; i < json_array_size(list); i++) {
        const JsonValue* r = json_array_get(list, i);
        // Both ends are always shown, as a window from start to end.
        std::string window = when_text(r, "stime_opt", "smin", "soffset") + " - " +
                             when_text(r, "etime_opt", "emin", "eoffset");
        printf("  %s  %-16s %-8s %-20s %-30s %2d switches  %s\n", plugctl_text(r, "id").c_str(),
               plugctl_text(r, "name").c_str(), int_of(r, "enable") ? "enabled" : "disabled", days_text(r).c_str(),
               window.c_str(), int_of(r, "frequency"), repeat_text(r).c_str());
    }
}

void print_countdown(const JsonValue* reply) {
    printf("Count-down\n");
    // Only the first entry of rule_list is shown, since cmd_countdown keeps a single count-down
    // per outlet.
    const JsonValue* cd = json_array_get(plugctl_member(reply, "rule_list"), 0);
    if (!cd) {
        printf("  none\n");
        return;
    }
    const std::string id = plugctl_text(cd, "id"), name = plugctl_text(cd, "name");
    const std::string act = action_text(int_of(cd, "act"));
    // A running count-down shows the seconds left out of the configured delay; a stopped one shows
    // only the delay.
    if (int_of(cd, "enable")) {
        printf("  %s  %-16s running: %s in %d s (of %d s)\n", id.c_str(), name.c_str(), act.c_str(),
               int_of(cd, "remain"), int_of(cd, "delay"));
    } else {
        printf("  %s  %-16s stopped (%s after %d s)\n", id.c_str(), name.c_str(), act.c_str(), int_of(cd, "delay"));
    }
}

int cmd_rules(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    if (args.size() > 1) return plugctl_fail(EXIT_USAGE, "usage: rules [INDEX|CHILD_ID]");
    std::vector<std::string> children;
    // The outlet is resolved once and the same child list is used for all three queries.
    int rc = outlet_arg(opt, args.empty() ? "" : args[0], &children);
    if (rc) return rc;
    // Each reply needs its own tree because s, a and c point into them and are printed only after
    // all three calls.
    PlugctlJson t1, t2, t3;
    const JsonValue *s = nullptr, *a = nullptr, *c = nullptr;
    // The calls run in order and the first failure ends the command, so nothing is printed from
    // partial results.
    if ((rc = request(opt, "schedule", "get_rules", nullptr, children, &t1, &s))) return rc;
    if ((rc = request(opt, "anti_theft", "get_rules", nullptr, children, &t2, &a))) return rc;
    if ((rc = request(opt, "count_down", "get_rules", nullptr, children, &t3, &c))) return rc;
    // Raw replies were already printed inside request.
    if (opt.raw) return EXIT_OK;
    print_schedules(s);
    print_away(a);
    print_countdown(c);
    fflush(stdout);
    return EXIT_OK;
}

// "07:30", "1440", "sunrise", "sunset-15" -> option and minute/offset.
bool parse_when(const std::string& text, int* opt, int* value) {
    int h = 0, m = 0;
    char tail = 0;
    // sun[3] is 'r' in "sunrise" and 's' in "sunset", which gives option 1 or 2; bare "sunrise"
    // means offset 0.
    for (const char* sun : {"sunrise", "sunset"}) {
        size_t n = strlen(sun);
        if (text.compare(0, n, sun) != 0) continue;
        *opt = sun[3] == 'r' ? 1 : 2;
        *value = 0;
        if (text.size() == n) return true;
        char* end = nullptr;
        long off = strtol(text.c_str() + n, &end, 10);
        // The tail must start with an explicit sign, parse to its end and lie between -119 and
        // 119: "sunset-15" gives option 2 and value -15, while "sunset15" and "sunset+120" fail.
        if (*end || (text[n] != '+' && text[n] != '-') || off < -119 || off > 119) return false;
        *value = (int)off;
        return true;
    }
    // The %c must stay unmatched, so text after the minutes such as "07:30x" is rejected, as is
    // text without a colon; "07:30" gives option 0 and minute 450.
    if (sscanf(text.c_str(), "%d:%d%c", &h, &m, &tail) != 2 || h < 0 || h > 24 || m < 0 || m > 59) return false;
    // Hour 24 is allowed only as 24:00, which is minute 1440.
    if (h == 24 && m != 0) return false;
    *opt = 0;
    *value = h * 60 + m;
    return true;
}

// Fills seven Sunday-first slots from daily, weekdays (Mo to Fr), weekend (Su and Sa) or a comma
// list of day names in any case. Empty text or an empty piece, as in "mo,,fr", matches no name and
// fails; a repeated day is harmless.
bool parse_days(const std::string& text, JsonValue** out) {
    int32_t w[7] = {0, 0, 0, 0, 0, 0, 0};
    if (text == "daily") {
        for (int& x : w) x = 1;
    } else if (text == "weekdays") {
        for (int i = 1; i <= 5; i++) w[i] = 1;
    } else if (text == "weekend") {
        w[0] = w[6] = 1;
    } else {
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t comma = text.find(',', pos);
            std::string d = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            int found = -1;
            for (int i = 0; i < 7; i++) {
                if (strcasecmp(d.c_str(), DAY_NAMES[i]) == 0) found = i;
            }
            if (found < 0) return false;
            w[found] = 1;
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
    *out = json_create_int_array(w, 7);
    return *out != nullptr;
}

// Options shared by the add commands; the rest are positional.
struct AddOptions {
    // days defaults to daily, an empty date makes a weekly rule, and an empty outlet sends no
    // child ids.
    std::string days = "daily", date, name, outlet;
    std::vector<std::string> positional;
};

// Options and positional arguments may come in any order, and a repeated option keeps its last
// value. A value option given as the last argument has nothing to take, so it falls through to the
// unknown-option error.
bool parse_add_options(const std::vector<std::string>& args, AddOptions* o, std::string* error) {
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        if ((a == "--days" || a == "--date" || a == "--name" || a == "--outlet") && i + 1 < args.size()) {
            (a == "--days" ? o->days : a == "--date" ? o->date : a == "--name" ? o->name : o->outlet) = args[++i];
        } else if (a.compare(0, 2, "--") == 0) {
            *error = "unknown option " + a;
            return false;
        } else {
            o->positional.push_back(a);
        }
    }
    return true;
}

// Adds name, enable, wday, repeat and the date to params.
bool common_fields(const AddOptions& o, JsonValue* params, std::string* error) {
    JsonValue* wday = nullptr;
    // The days are parsed first, so a bad --days fails before anything is added to params.
    if (!parse_days(o.days, &wday)) {
        *error = "bad --days (daily, weekdays, weekend or e.g. mo,we,fr): " + o.days;
        return false;
    }
    json_object_add(params, "name", json_create_string(o.name.c_str()));
    json_object_add(params, "enable", json_create_int(1));
    json_object_add(params, "wday", wday);
    int y = 0, m = 0, d = 0;
    char tail = 0;
    // No date makes the rule repeat weekly; a date makes it a one-off with year, month and day.
    if (o.date.empty()) {
        json_object_add(params, "repeat", json_create_int(1));
        return true;
    }
    // Exactly three numbers with nothing after them are required; their ranges are not checked
    // here.
    if (sscanf(o.date.c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) != 3) {
        *error = "bad --date (YYYY-MM-DD): " + o.date;
        return false;
    }
    json_object_add(params, "repeat", json_create_int(0));
    json_object_add(params, "year", json_create_int(y));
    json_object_add(params, "month", json_create_int(m));
    json_object_add(params, "day", json_create_int(d));
    return true;
}

// A time as its option and, after it, the minute of a clock time or the
// offset from sunrise or sunset.
void add_when(JsonValue* params, const char* opt_name, const char* min_name, const char* off_name, int opt,
              int value) {
    // Only one of the minute and offset fields is written: option 0 gets the minute, sunrise or
    // sunset the offset, so an end of "sunset-10" becomes etime_opt 2 and eoffset -10.
    json_object_add(params, opt_name, json_create_int(opt));
    json_object_add(params, opt == 0 ? min_name : off_name, json_create_int(value));
}

// "07:30=on", "sunset-10=off", "none".
bool schedule_end(const std::string& text, JsonValue* params, const char* opt_name, const char* min_name,
                  const char* off_name, const char* act_name) {
    // "none" writes only option -1, with no time and no action fields.
    if (text == "none") {
        json_object_add(params, opt_name, json_create_int(-1));
        return true;
    }
    size_t eq = text.find('=');
    // A time and an action are both required: "sunset-10=off" for the end gives etime_opt 2,
    // eoffset -10 and eact 0.
    if (eq == std::string::npos) return false;
    std::string act = text.substr(eq + 1);
    int opt = 0, value = 0;
    if (!parse_when(text.substr(0, eq), &opt, &value) || (act != "on" && act != "off")) return false;
    add_when(params, opt_name, min_name, off_name, opt, value);
    json_object_add(params, act_name, json_create_int(act == "on" ? 1 : 0));
    return true;
}

// Parses the options of an add command, checks that it has min_pos to
// max_pos positional arguments and starts *params with the shared fields.
// EXIT_OK, or the exit status with the failure printed.
int begin_add(const std::vector<std::string>& args, size_t min_pos, size_t max_pos, const char* usage,
              AddOptions* o, PlugctlJson* params) {
    std::string error;
    if (!parse_add_options(args, o, &error)) return plugctl_fail(EXIT_USAGE, error);
    // Only positional arguments are counted, since the options were already taken out.
    if (o->positional.size() < min_pos || o->positional.size() > max_pos) return plugctl_fail(EXIT_USAGE, usage);
    // The object is created before the shared fields are added; if they fail, it stays in *params.
    params->root = json_create_object();
    if (!common_fields(*o, params->root, &error)) return plugctl_fail(EXIT_USAGE, error);
    return EXIT_OK;
}

// Sends add_rule with *params (taken over) for the --outlet and prints the
// new rule's id.
int send_add(const PlugctlOptions& opt, const AddOptions& o, PlugctlJson* params, const char* module,
             const char* what) {
    PlugctlJson t;
    const JsonValue* reply = nullptr;
    // The root is detached before the call because outlet_request takes over params on every path,
    // so *params must not hold it as well.
    JsonValue* p = params->root;
    params->root = nullptr;
    int rc = outlet_request(opt, o.outlet, module, "add_rule", p, &t, &reply);
    if (rc) return rc;
    // The new rule's id comes from the add_rule reply.
    if (!opt.raw) printf("%s added: %s\n", what, plugctl_text(reply, "id").c_str());
    fflush(stdout);
    return EXIT_OK;
}

int cmd_schedule_add(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    const char* usage = "usage: schedule-add START=on|off|none [END=on|off] [--days D] [--date YYYY-MM-DD] "
                        "[--name N] [--outlet INDEX|CHILD_ID]";
    AddOptions o;
    PlugctlJson params;
    int rc = begin_add(args, 1, 2, usage, &o, &params);
    if (rc) return rc;
    // START may itself be "none", and a missing END is treated as "none".
    if (!schedule_end(o.positional[0], params.root, "stime_opt", "smin", "soffset", "sact") ||
        !schedule_end(o.positional.size() > 1 ? o.positional[1] : "none", params.root, "etime_opt", "emin",
                      "eoffset", "eact")) {
        return plugctl_fail(EXIT_USAGE, "bad time or action (e.g. 07:30=on, sunset-10=off, none)");
    }
    return send_add(opt, o, &params, "schedule", "schedule");
}

int cmd_away_add(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    const char* usage = "usage: away-add START END [SWITCHES] [--days D] [--date YYYY-MM-DD] [--name N] "
                        "[--outlet INDEX|CHILD_ID]";
    AddOptions o;
    PlugctlJson params;
    int rc = begin_add(args, 2, 3, usage, &o, &params);
    if (rc) return rc;
    int sopt = 0, s = 0, eopt = 0, e = 0;
    // Both times are required and, unlike schedule ends, carry no action.
    if (!parse_when(o.positional[0], &sopt, &s) || !parse_when(o.positional[1], &eopt, &e)) {
        return plugctl_fail(EXIT_USAGE, "bad time (e.g. 18:00, sunset, sunrise+30)");
    }
    // Three switches unless a count is given; text that is not a number becomes 0 through atoi.
    int freq = o.positional.size() > 2 ? atoi(o.positional[2].c_str()) : 3;
    add_when(params.root, "stime_opt", "smin", "soffset", sopt, s);
    add_when(params.root, "etime_opt", "emin", "eoffset", eopt, e);
    json_object_add(params.root, "frequency", json_create_int(freq));
    return send_add(opt, o, &params, "anti_theft", "away rule");
}

int cmd_countdown(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3 || (args[1] != "on" && args[1] != "off")) {
        return plugctl_fail(EXIT_USAGE, "usage: countdown SECONDS on|off [INDEX|CHILD_ID]");
    }
    char* end = nullptr;
    long delay = strtol(args[0].c_str(), &end, 10);
    // An empty or partly numeric delay is rejected; its range is handled when params is built.
    if (args[0].empty() || *end) return plugctl_fail(EXIT_USAGE, "SECONDS must be a number");
    std::vector<std::string> children;
    int rc = outlet_arg(opt, args.size() > 2 ? args[2] : "", &children);
    if (rc) return rc;
    // One count-down per outlet: replace an existing one.
    PlugctlJson existing;
    const JsonValue* list = nullptr;
    // The lookup uses a copy with raw turned off, so in raw mode only the reply of the add or edit
    // call is printed.
    PlugctlOptions quiet = opt;
    quiet.raw = false;
    if ((rc = request(quiet, "count_down", "get_rules", nullptr, children, &existing, &list))) return rc;
    // The id of the first existing count-down, or empty when there is none.
    std::string id = plugctl_text(json_array_get(plugctl_member(list, "rule_list"), 0), "id");
    JsonValue* params = json_create_object();
    // With an id the existing rule is changed through edit_rule; without one a new rule is added.
    if (!id.empty()) json_object_add(params, "id", json_create_string(id.c_str()));
    json_object_add(params, "name", json_create_string("plugctl"));
    json_object_add(params, "enable", json_create_int(1));
    // A negative delay or one above 86401 is sent as 86401; values from 0 to 86401 go as given.
    json_object_add(params, "delay", json_create_int((int32_t)(delay < 0 || delay > 86401 ? 86401 : delay)));
    json_object_add(params, "act", json_create_int(args[1] == "on" ? 1 : 0));
    PlugctlJson t;
    const JsonValue* reply = nullptr;
    if ((rc = request(opt, "count_down", id.empty() ? "add_rule" : "edit_rule", params, children, &t, &reply))) {
        return rc;
    }
    // A new rule's id comes from the add_rule reply; an edited one keeps the id found above.
    if (!opt.raw) printf("count-down %s: %s in %ld s\n", id.empty() ? plugctl_text(reply, "id").c_str() : id.c_str(),
                         args[1].c_str(), delay);
    fflush(stdout);
    return EXIT_OK;
}

int cmd_rules_enable(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3 || (args[0] != "schedule" && args[0] != "away") ||
        (args[1] != "on" && args[1] != "off")) {
        return plugctl_fail(EXIT_USAGE, "usage: rules-enable schedule|away on|off [INDEX|CHILD_ID]");
    }
    JsonValue* params = json_create_object();
    json_object_add(params, "enable", json_create_int(args[1] == "on" ? 1 : 0));
    PlugctlJson t;
    const JsonValue* reply = nullptr;
    // "away" selects the anti_theft module; this sets the overall enable that the rules command
    // shows as running or switched off, not any single rule.
    const char* module = args[0] == "schedule" ? "schedule" : "anti_theft";
    int rc = outlet_request(opt, args.size() > 2 ? args[2] : "", module, "set_overall_enable", params, &t, &reply);
    if (rc) return rc;
    if (!opt.raw) printf("%s rules %s\n", args[0].c_str(), args[1] == "on" ? "running" : "switched off");
    return EXIT_OK;
}

int cmd_rule_delete(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3 ||
        (args[0] != "schedule" && args[0] != "away" && args[0] != "countdown")) {
        return plugctl_fail(EXIT_USAGE, "usage: rule-delete schedule|away|countdown ID|all [INDEX|CHILD_ID]");
    }
    // Maps the kind to its module: away is anti_theft and countdown is count_down.
    const char* module = args[0] == "schedule" ? "schedule" : args[0] == "away" ? "anti_theft" : "count_down";
    // The word all sends delete_all_rules with no id; any other text is taken as the rule id.
    bool all = args[1] == "all";
    JsonValue* params = json_create_object();
    if (!all) json_object_add(params, "id", json_create_string(args[1].c_str()));
    PlugctlJson t;
    const JsonValue* reply = nullptr;
    int rc = outlet_request(opt, args.size() > 2 ? args[2] : "", module, all ? "delete_all_rules" : "delete_rule",
                            params, &t, &reply);
    if (rc) return rc;
    if (!opt.raw) printf("deleted\n");
    return EXIT_OK;
}

int cmd_next(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    if (args.size() > 1) return plugctl_fail(EXIT_USAGE, "usage: next [INDEX|CHILD_ID]");
    PlugctlJson t;
    const JsonValue* reply = nullptr;
    int rc = outlet_request(opt, args.empty() ? "" : args[0], "schedule", "get_next_action", nullptr, &t, &reply);
    if (rc) return rc;
    if (opt.raw) return EXIT_OK;
    // Type -1 means nothing is planned; 1, 2 and 3 name the rule kind, and any other value prints
    // as "rule".
    int type = int_of(reply, "type");
    if (type == -1) {
        printf("no action planned\n");
    } else {
        const char* kind = type == 1 ? "schedule" : type == 2 ? "count-down" : type == 3 ? "away rule" : "rule";
        // schd_time goes through seconds_text, so 27000 prints as 07:30:00.
        printf("next: %s at %s: %s (rule %s)\n", action_text(int_of(reply, "action")).c_str(),
               seconds_text(int_of(reply, "schd_time")).c_str(), kind, plugctl_text(reply, "id").c_str());
    }
    fflush(stdout);
    return EXIT_OK;
}

// Hours are not wrapped: 125 gives "  2 h 05 min" and 1500 gives " 25 h 00 min".
std::string minutes_text(int minutes) {
    char buf[32];
    snprintf(buf, sizeof buf, "%3d h %02d min", minutes / 60, minutes % 60);
    return buf;
}

int stat_table(const PlugctlOptions& opt, const char* method, JsonValue* params, const std::string& outlet,
               const char* list_name) {
    PlugctlJson t;
    const JsonValue* reply = nullptr;
    int rc = outlet_request(opt, outlet, "schedule", method, params, &t, &reply);
    if (rc) return rc;
    if (opt.raw) return EXIT_OK;
    const JsonValue* list = plugctl_member(reply, list_name);
    // The list name picks the layout: day_list rows print year, month and day, any other list year
    // and month.
    bool days = strcmp(list_name, "day_list") == 0;
    printf("%-12s %s\n", days ? "DAY" : "MONTH", "ON TIME");
    // Summed in a long over all rows, then printed in the same format as the rows.
    long total = 0;
    for (int i = 0; i < json_array_size(list); i++) {
        const JsonValue* e = json_array_get(list, i);
        char date[24];
        if (days) {
            snprintf(date, sizeof date, "%04d-%02d-%02d", int_of(e, "year"), int_of(e, "month"), int_of(e, "day"));
        } else {
            snprintf(date, sizeof date, "%04d-%02d", int_of(e, "year"), int_of(e, "month"));
        }
        // A row without time counts as 0 minutes in the row and in the total.
        int minutes = int_of(e, "time", 0);
        total += minutes;
        printf("%-12s %s\n", date, minutes_text(minutes).c_str());
    }
    printf("%-12s %s\n", "total", minutes_text((int)total).c_str());
    fflush(stdout);
    return EXIT_OK;
}

// YEAR and MONTH go through atoi unchecked, so text that is not a number is sent as 0.
int cmd_daystat(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3) return plugctl_fail(EXIT_USAGE, "usage: daystat YEAR MONTH [INDEX|CHILD_ID]");
    JsonValue* params = json_create_object();
    json_object_add(params, "year", json_create_int(atoi(args[0].c_str())));
    json_object_add(params, "month", json_create_int(atoi(args[1].c_str())));
    return stat_table(opt, "get_daystat", params, args.size() > 2 ? args[2] : "", "day_list");
}

int cmd_monthstat(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return plugctl_fail(EXIT_USAGE, "usage: monthstat YEAR [INDEX|CHILD_ID]");
    JsonValue* params = json_create_object();
    json_object_add(params, "year", json_create_int(atoi(args[0].c_str())));
    return stat_table(opt, "get_monthstat", params, args.size() > 1 ? args[1] : "", "month_list");
}

// Each entry gives a command word, its argument summary, its help line and its handler; the
// summaries restate what the handlers check, so changing a handler's arguments means changing its
// entry too.
PLUGCTL_COMMAND("rules", "[INDEX|CHILD_ID]", "list an outlet's schedules, away rules and count-down", cmd_rules);
PLUGCTL_COMMAND("schedule-add", "START=on|off|none [END=on|off] [--days D] [--date YYYY-MM-DD] [--name N] [--outlet O]",
                "add a schedule (times HH:MM, sunrise[+-N], sunset[+-N])", cmd_schedule_add);
PLUGCTL_COMMAND("away-add", "START END [SWITCHES] [--days D] [--date YYYY-MM-DD] [--name N] [--outlet O]",
                "add an away rule: random switching inside a window", cmd_away_add);
PLUGCTL_COMMAND("countdown", "SECONDS on|off [INDEX|CHILD_ID]", "start (or restart) the outlet's count-down",
                cmd_countdown);
PLUGCTL_COMMAND("rules-enable", "schedule|away on|off [INDEX|CHILD_ID]", "run or stop a kind of rules",
                cmd_rules_enable);
PLUGCTL_COMMAND("rule-delete", "schedule|away|countdown ID|all [INDEX|CHILD_ID]", "delete one rule or all of a kind",
                cmd_rule_delete);
PLUGCTL_COMMAND("next", "[INDEX|CHILD_ID]", "show the outlet's next planned action", cmd_next);
PLUGCTL_COMMAND("daystat", "YEAR MONTH [INDEX|CHILD_ID]", "on-time per day of a month", cmd_daystat);
PLUGCTL_COMMAND("monthstat", "YEAR [INDEX|CHILD_ID]", "on-time per month of a year", cmd_monthstat);

}  // namespace
