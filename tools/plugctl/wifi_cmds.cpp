// plugctl commands of the phone app's onboarding: list the networks the plug
// sees (its soft AP's scan list), hand over a network's credentials, show
// the stored station settings.
#include <stdlib.h>

#include "local/json.h"
#include "tools/plugctl/plugctl.h"

namespace {

int cmd_scan(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    if (args.size() > 1 || (args.size() == 1 && args[0] != "--refresh"))
        return plugctl_fail(EXIT_USAGE, "usage: scan [--refresh]");
    JsonValue* params = json_create_object();
    if (!args.empty()) json_object_add(params, "refresh", json_create_int(1));
    return plugctl_run_tree(opt, plugctl_build("netif", "get_scaninfo", params, {}));
}

// join SSID [--key-type N] [--password TEXT] [--cipher N]
int cmd_join(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    if (args.empty()) return plugctl_fail(EXIT_USAGE, "usage: join SSID [--key-type 0-3] [--password TEXT]");
    JsonValue* params = json_create_object();
    PlugctlJson hold(params);
    json_object_add(params, "ssid", json_create_string(args[0].c_str()));
    int key_type = -1;
    for (size_t i = 1; i < args.size(); i++) {
        if (i + 1 >= args.size()) return plugctl_fail(EXIT_USAGE, "missing value for " + args[i]);
        const std::string& v = args[++i];
        if (args[i - 1] == "--key-type") key_type = atoi(v.c_str());
        else if (args[i - 1] == "--password") json_object_add(params, "password", json_create_string(v.c_str()));
        else if (args[i - 1] == "--cipher") json_object_add(params, "cipher_type", json_create_int(atoi(v.c_str())));
        else return plugctl_fail(EXIT_USAGE, "unknown option " + args[i - 1]);
    }
    // Without a key type: WPA2 when a password is given, else open.
    if (key_type < 0) key_type = json_object_get(params, "password") ? 3 : 0;
    json_object_add(params, "key_type", json_create_int(key_type));
    hold.root = nullptr;
    return plugctl_run_tree(opt, plugctl_build("netif", "set_stainfo", params, {}));
}

int cmd_station(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    if (!args.empty()) return plugctl_fail(EXIT_USAGE, "station takes no arguments");
    return plugctl_run_tree(opt, plugctl_build("netif", "get_stainfo", nullptr, {}));
}

}  // namespace

PLUGCTL_COMMAND("scan", "[--refresh]", "networks the plug sees from its soft AP (rescan with --refresh)", cmd_scan);
PLUGCTL_COMMAND("join", "SSID [--key-type 0-3] [--password TEXT] [--cipher N]",
                "hand the plug a network to join (key type 0 open, 1 WEP, 2 WPA, 3 WPA2)", cmd_join);
PLUGCTL_COMMAND("station", "", "stored network, key type and signal level", cmd_station);
