// plugctl commands for everyday use: info, on, off, alias, discover; and the
// helpers that every command shares.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "local/errors.h"
#include "local/json.h"
#include "tools/plugctl/plugctl.h"

namespace {

// A function-local static is built on first use. That lets PLUGCTL_COMMAND initialisers in other
// files add rows safely, whatever order the files are initialised in.
std::vector<PlugctlCommand>& table() {
    static std::vector<PlugctlCommand> commands;
    return commands;
}

// json_print returns malloc'd text, which is freed here; a null result gives "".
std::string print_tree(const JsonValue* v) {
    char* text = json_print(v);
    std::string s = text ? text : "";
    free(text);
    return s;
}

// get_sysinfo of the plug named by opt; the inner object is in *tree.
bool fetch_sysinfo(const PlugctlOptions& opt, JsonValue** tree, const JsonValue** info,
                   std::string* error) {
    // An empty reply means the request failed, and plugctl_request has already filled *error.
    std::string reply = plugctl_request(opt, R"({"system":{"get_sysinfo":{}}})", error);
    if (reply.empty()) return false;
    *tree = json_parse(reply.c_str());
    *info = plugctl_member(plugctl_member(*tree, "system"), "get_sysinfo");
    // info is null when the reply did not parse or lacks system.get_sysinfo. *tree is set either
    // way, so the caller must free it whatever the result.
    if (!*info) {
        *error = "unexpected get_sysinfo reply: " + reply;
        return false;
    }
    return true;
}

int cmd_info(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    if (!args.empty()) return plugctl_fail(EXIT_USAGE, "info takes no arguments");
    std::string error;
    JsonValue* tree = nullptr;
    const JsonValue* info = nullptr;
    bool ok = fetch_sysinfo(opt, &tree, &info, &error);
    // Ownership is taken before ok is checked, so the tree is freed on both the failure path and
    // the success path.
    PlugctlJson hold(tree);
    if (!ok) return plugctl_fail(EXIT_NO_REPLY, error);
    plugctl_print_reply(opt, print_tree(info));
    const JsonValue* code = plugctl_member(info, "err_code");
    // A non-zero integer err_code gives EXIT_DEVICE; a missing err_code counts as success.
    return json_is_int(code) && code->value.i != 0 ? EXIT_DEVICE : EXIT_OK;
}

// Without an argument there is no context, and the request switches the whole plug. With one, the
// index or child id is resolved first, which may itself query get_sysinfo.
int switch_relay(const PlugctlOptions& opt, const std::vector<std::string>& args, int state) {
    if (args.size() > 1) return plugctl_fail(EXIT_USAGE, "expected at most one INDEX or CHILD_ID");
    std::vector<std::string> children;
    if (!args.empty()) {
        int rc = plugctl_add_child(opt, args[0], &children);
        if (rc) return rc;
    }
    JsonValue* params = json_create_object();
    json_object_add(params, "state", json_create_int(state));
    return plugctl_run_tree(opt, plugctl_build("system", "set_relay_state", params, children));
}

int cmd_on(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    return switch_relay(opt, args, 1);
}

int cmd_off(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    return switch_relay(opt, args, 0);
}

int cmd_alias(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    // The alias text comes first; the optional second argument names the outlet.
    if (args.empty() || args.size() > 2) return plugctl_fail(EXIT_USAGE, "usage: alias TEXT [INDEX|CHILD_ID]");
    std::vector<std::string> children;
    if (args.size() == 2) {
        int rc = plugctl_add_child(opt, args[1], &children);
        if (rc) return rc;
    }
    JsonValue* params = json_create_object();
    json_object_add(params, "alias", json_create_string(args[0].c_str()));
    return plugctl_run_tree(opt, plugctl_build("system", "set_dev_alias", params, children));
}

bool parse_range(const std::string& text, uint32_t* first, uint32_t* last) {
    size_t dash = text.find('-');
    if (dash == std::string::npos) return false;
    in_addr a, b;
    if (inet_pton(AF_INET, text.substr(0, dash).c_str(), &a) != 1) return false;
    if (inet_pton(AF_INET, text.substr(dash + 1).c_str(), &b) != 1) return false;
    *first = ntohl(a.s_addr);
    *last = ntohl(b.s_addr);
    return *first <= *last;
}

const uint32_t MAX_RANGE = 65536;

int cmd_discover(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    bool broadcast = true;
    uint32_t first = 0, last = 0;
    // Only "--range VALUE" is accepted, and a later --range replaces an earlier one. A --range
    // with no value after it falls through to the usage error.
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--range" && i + 1 < args.size()) {
            if (!parse_range(args[++i], &first, &last)) {
                return plugctl_fail(EXIT_USAGE, "bad range (expected A.B.C.D-E.F.G.H): " + args[i]);
            }
            if (last - first >= MAX_RANGE) return plugctl_fail(EXIT_USAGE, "range larger than 65536 addresses");
            broadcast = false;
        } else {
            return plugctl_fail(EXIT_USAGE, "usage: discover [--range FIRST-LAST]");
        }
    }
    std::vector<DiscoveredPlug> found;
    std::string error;
    // When broadcasting, first and last stay 0 and the probe does not use them.
    if (plugctl_probe(opt, first, last, broadcast, &found, &error) < 0) return plugctl_fail(EXIT_NO_REPLY, error);

    std::sort(found.begin(), found.end(), [](const DiscoveredPlug& x, const DiscoveredPlug& y) {
        return ntohl(inet_addr(x.addr.c_str())) < ntohl(inet_addr(y.addr.c_str()));
    });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const DiscoveredPlug& x, const DiscoveredPlug& y) { return x.addr == y.addr; }),
                found.end());
    // No reply from any plug is reported as EXIT_NO_REPLY, not as an empty table.
    if (found.empty()) return plugctl_fail(EXIT_NO_REPLY, "no plug answered");

    // Raw mode prints no header, only one tab-separated address and reply per line.
    if (!opt.raw) printf("%-15s  %-32s  %-12s  %s\n", "ADDRESS", "ALIAS", "MODEL", "DEVICE ID");
    for (const DiscoveredPlug& p : found) {
        if (opt.raw) {
            printf("%s\t%s\n", p.addr.c_str(), p.reply.c_str());
            continue;
        }
        // Each reply is parsed on its own. A reply that fails to parse, or lacks a field, prints
        // that column empty.
        PlugctlJson tree(json_parse(p.reply.c_str()));
        const JsonValue* info = plugctl_member(plugctl_member(tree.root, "system"), "get_sysinfo");
        printf("%-15s  %-32s  %-12s  %s\n", p.addr.c_str(), plugctl_text(info, "alias").c_str(),
               plugctl_text(info, "model").c_str(), plugctl_text(info, "deviceId").c_str());
    }
    fflush(stdout);
    return EXIT_OK;
}

PLUGCTL_COMMAND("info", "", "show the plug's system information", cmd_info);
PLUGCTL_COMMAND("on", "[INDEX|CHILD_ID]", "switch an outlet (or the whole plug) on", cmd_on);
PLUGCTL_COMMAND("off", "[INDEX|CHILD_ID]", "switch an outlet (or the whole plug) off", cmd_off);
PLUGCTL_COMMAND("alias", "TEXT [INDEX|CHILD_ID]", "name the plug or one outlet", cmd_alias);
PLUGCTL_COMMAND("discover", "[--range FIRST-LAST]",
                "find plugs: UDP broadcast, or probe each address of a range", cmd_discover);

}  // namespace

// The returned size only initialises the unused static int made by PLUGCTL_COMMAND.
int plugctl_add_command(const PlugctlCommand& cmd) {
    table().push_back(cmd);
    return (int)table().size();
}

const std::vector<PlugctlCommand>& plugctl_commands() { return table(); }

int plugctl_fail(int status, const std::string& message) {
    fprintf(stderr, "plugctl: %s\n", message.c_str());
    return status;
}

// For example, where "system.set_relay_state" and code -3 give "system.set_relay_state failed:
// err_code -3", plus " (text)" only when err_msg returns a message.
std::string plugctl_failure_text(const std::string& where, int code) {
    const char* msg = err_msg(code);
    return where + " failed: err_code " + std::to_string(code) + (msg ? std::string(" (") + msg + ")" : std::string());
}

// Passing null to json_delete is relied on here, because PlugctlJson allows a null root.
PlugctlJson::~PlugctlJson() { json_delete(root); }

const JsonValue* plugctl_member(const JsonValue* obj, const char* name) {
    return json_is_object(obj) ? json_object_get(obj, name) : nullptr;
}

std::string plugctl_text(const JsonValue* obj, const char* name) {
    const char* s = json_string_value(plugctl_member(obj, name));
    return s ? s : "";
}

// Searches two levels in document order: err_code directly under a module, then err_code under
// each method of the module. The first non-zero value wins.
int plugctl_first_error(const JsonValue* reply, std::string* where) {
    if (!json_is_object(reply)) return 0;
    for (const JsonValue* m = reply->value.child; m; m = m->next) {
        // The module-level case handles replies such as {"foo":{"err_code":-1}}, where where
        // becomes just "foo".
        const JsonValue* code = plugctl_member(m, "err_code");   // unknown module
        if (json_is_int(code) && code->value.i != 0) {
            if (where) *where = m->name ? m->name : "";
            return code->value.i;
        }
        if (!json_is_object(m)) continue;
        for (const JsonValue* f = m->value.child; f; f = f->next) {
            code = plugctl_member(f, "err_code");
            if (json_is_int(code) && code->value.i != 0) {
                if (where) *where = std::string(m->name ? m->name : "") + "." + (f->name ? f->name : "");
                return code->value.i;
            }
        }
    }
    return 0;
}

int plugctl_run_text(const PlugctlOptions& opt, const std::string& request) {
    std::string error;
    std::string reply = plugctl_request(opt, request, &error);
    if (reply.empty()) return plugctl_fail(EXIT_NO_REPLY, error);
    // The reply is printed before the error check, so the user sees the plug's answer even when
    // the exit status is EXIT_DEVICE.
    plugctl_print_reply(opt, reply);
    // A reply that does not parse leaves root null, so plugctl_first_error returns 0 and the exit
    // status is EXIT_OK.
    PlugctlJson parsed(json_parse(reply.c_str()));
    std::string where;
    int code = plugctl_first_error(parsed.root, &where);
    if (code == 0) return EXIT_OK;
    return plugctl_fail(EXIT_DEVICE, plugctl_failure_text(where, code));
}

int plugctl_run_tree(const PlugctlOptions& opt, JsonValue* request) {
    // Ownership is taken first, so the tree is freed on every path. A null request means
    // plugctl_build ran out of memory.
    PlugctlJson req(request);
    if (!request) return plugctl_fail(EXIT_USAGE, "out of memory");
    return plugctl_run_text(opt, print_tree(request));
}

JsonValue* plugctl_build(const char* module, const char* method, JsonValue* params,
                         const std::vector<std::string>& child_ids) {
    JsonValue* root = json_create_object();
    // params is deleted here too, so the caller's "params consumed" rule also holds on failure.
    if (!root) {
        json_delete(params);
        return nullptr;
    }
    // The context member is added only when child ids are given. The result looks like
    // {"context":{"child_ids":["ID"]},"system":{"set_relay_state":{"state":1}}}.
    if (!child_ids.empty()) {
        JsonValue* context = json_create_object();
        JsonValue* ids = json_create_array();
        for (const std::string& id : child_ids) json_array_append(ids, json_create_string(id.c_str()));
        json_object_add(context, "child_ids", ids);
        json_object_add(root, "context", context);
    }
    JsonValue* m = json_create_object();
    // A null params is replaced by an empty object, so the method always carries {} at the least.
    json_object_add_copy(m, method, params ? params : json_create_object());
    json_object_add_copy(root, module, m);
    return root;
}

bool plugctl_child_id(const PlugctlOptions& opt, const std::string& arg, std::string* child_id,
                      std::string* error) {
    // One or two digits are read as an outlet index; anything else, including "123", is used
    // verbatim as a child id.
    bool index = !arg.empty() && arg.size() <= 2 &&
                 std::all_of(arg.begin(), arg.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!index) {
        *child_id = arg;
        return true;
    }
    // A network request happens only for an index, to learn the device id.
    JsonValue* tree = nullptr;
    const JsonValue* info = nullptr;
    bool ok = fetch_sysinfo(opt, &tree, &info, error);
    PlugctlJson hold(tree);
    if (!ok) return false;
    std::string device_id = plugctl_text(info, "deviceId");
    if (device_id.empty()) {
        *error = "get_sysinfo reply has no deviceId";
        return false;
    }
    char suffix[8];
    // "%02d" pads to two digits. For example, index "3" with deviceId D gives "D03", and "12"
    // gives "D12".
    snprintf(suffix, sizeof(suffix), "%02d", atoi(arg.c_str()));
    *child_id = device_id + suffix;
    return true;
}

int plugctl_add_child(const PlugctlOptions& opt, const std::string& arg, std::vector<std::string>* child_ids) {
    std::string child, error;
    // Resolution failures come from get_sysinfo, so they are reported as EXIT_NO_REPLY.
    if (!plugctl_child_id(opt, arg, &child, &error)) return plugctl_fail(EXIT_NO_REPLY, error);
    child_ids->push_back(child);
    return EXIT_OK;
}
