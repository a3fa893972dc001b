// plugctl commands for the cloud account: cloud (connection and account
// status), bind, unbind, servers.
#include <string>
#include <vector>

#include "local/json.h"
#include "tools/plugctl/plugctl.h"

namespace {

// bind and unbind wait up to 5 s for the cloud's answer.
PlugctlOptions patient(const PlugctlOptions& opt) {
    PlugctlOptions o = opt;
    // The timeout is only ever raised, never lowered. For example, the default 3000 ms becomes
    // 8000 ms, while 10000 ms stays as it is.
    if (o.timeout_ms < 8000) o.timeout_ms = 8000;
    return o;
}

int cmd_cloud(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    if (!args.empty()) return plugctl_fail(EXIT_USAGE, "cloud takes no arguments");
    // Both methods go in one request, so a single reply carries both the connection state and the
    // server names.
    return plugctl_run_text(opt, R"({"cnCloud":{"get_info":{},"get_sefinfo":{}}})");
}

int cmd_bind(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    if (args.size() != 2) return plugctl_fail(EXIT_USAGE, "usage: bind USER PASSWORD");
    // The params object is handed on to plugctl_build, which takes it over. No delete is needed
    // here.
    JsonValue* p = json_create_object();
    if (!p) return plugctl_fail(EXIT_USAGE, "out of memory");
    json_object_add(p, "username", json_create_string(args[0].c_str()));
    json_object_add(p, "password", json_create_string(args[1].c_str()));
    // Uses the longer timeout, because bind waits on the cloud's answer.
    return plugctl_run_tree(patient(opt), plugctl_build("cnCloud", "bind", p, {}));
}

int cmd_unbind(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    if (!args.empty()) return plugctl_fail(EXIT_USAGE, "unbind takes no arguments");
    return plugctl_run_tree(patient(opt), plugctl_build("cnCloud", "unbind", nullptr, {}));
}

int cmd_servers(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    // With no arguments this only reads the server names; with two it sets one of them.
    if (args.empty()) return plugctl_run_tree(opt, plugctl_build("cnCloud", "get_sefinfo", nullptr, {}));
    if (args.size() != 2 || (args[0] != "device" && args[0] != "entry"))
        return plugctl_fail(EXIT_USAGE, "usage: servers [device HOST | entry HOST]");
    JsonValue* p = json_create_object();
    if (!p) return plugctl_fail(EXIT_USAGE, "out of memory");
    json_object_add(p, "server", json_create_string(args[1].c_str()));
    // "device" selects set_n_server_url and "entry" selects set_n_sefserver_url. Either one gets
    // the host in the "server" member.
    const char* method = args[0] == "device" ? "set_n_server_url" : "set_n_sefserver_url";
    return plugctl_run_tree(opt, plugctl_build("cnCloud", method, p, {}));
}

}  // namespace

// Each line adds a row to the shared command table while static objects are initialised. Within
// this file, the rows keep the order written here.
PLUGCTL_COMMAND("cloud", "", "cloud connection and account status", cmd_cloud);
PLUGCTL_COMMAND("bind", "USER PASSWORD", "bind the plug to a cloud account", cmd_bind);
PLUGCTL_COMMAND("unbind", "", "unbind the plug from its cloud account", cmd_unbind);
PLUGCTL_COMMAND("servers", "[device HOST | entry HOST]", "show or set the cloud server names", cmd_servers);
