// Firmware commands: start a download and follow it.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "local/json.h"
#include "tools/plugctl/plugctl.h"

namespace {

// Maps get_download_state status codes to text; codes not listed, such as 7 or 8, show "unknown".
const char* status_text(int status) {
    switch (status) {
    case 0: return "no download since start-up";
    case 1: return "downloading";
    case 2: return "installed, reboot pending";
    case 3: return "magic err";
    case 4: return "hwid err";
    case 5: return "checksum fail";
    case 6: return "transfer error";
    case 9: return "flash error";
    case 10: return "image too big";
    default: return "unknown";
    }
}

// One get_download_state: status and ratio, or false.
bool download_state(const PlugctlOptions& opt, int* status, int* ratio, std::string* error) {
    std::string reply =
        plugctl_request(opt, "{\"system\":{\"get_download_state\":{}}}", error);
    if (reply.empty()) return false;
    PlugctlJson tree(json_parse(reply.c_str()));
    const JsonValue* r = plugctl_member(plugctl_member(tree.root, "system"), "get_download_state");
    const JsonValue* s = plugctl_member(r, "status");
    const JsonValue* q = plugctl_member(r, "ratio");
    // Both status and ratio must be present; otherwise the whole reply is quoted in the error.
    if (!s || !q) {
        *error = "unexpected reply: " + reply;
        return false;
    }
    *status = s->value.i;
    *ratio = q->value.i;
    return true;
}

// The monotonic clock keeps the --wait deadline unaffected by changes to the wall clock.
long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int cmd_firmware(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    std::string url;
    // -1 means no --wait was given. The request is then sent once and its reply printed like any
    // other command.
    int wait_s = -1;
    for (size_t i = 0; i < args.size(); i++) {
        // The first word not starting with '-' is the URL. A second URL, or an unknown option, is
        // a usage error.
        if (args[i] == "--wait" && i + 1 < args.size()) wait_s = atoi(args[++i].c_str());
        else if (url.empty() && args[i][0] != '-') url = args[i];
        else return plugctl_fail(EXIT_USAGE, "usage: firmware URL [--wait SECONDS]");
    }
    if (url.empty()) return plugctl_fail(EXIT_USAGE, "usage: firmware URL [--wait SECONDS]");
    JsonValue* params = json_create_object();
    json_object_add(params, "url", json_create_string(url.c_str()));
    if (wait_s < 0) return plugctl_run_tree(opt, plugctl_build("system", "download_firmware", params, {}));

    // The request is sent with plugctl_request directly, so the download_firmware reply is not
    // printed; only the progress lines appear.
    PlugctlOptions quiet = opt;
    std::string error;
    PlugctlJson req(plugctl_build("system", "download_firmware", params, {}));
    char* text = json_print(req.root);
    std::string reply = text ? plugctl_request(quiet, text, &error) : std::string();
    free(text);
    if (reply.empty()) return plugctl_fail(EXIT_NO_REPLY, error.empty() ? "no reply" : error);
    // Follow the download; the state request that sees the image complete
    // also tells the plug to reboot into it at once.
    long long end = now_ms() + (long long)wait_s * 1000;
    // Starting both values at -1 makes the first poll always print a line.
    int last_status = -1, last_ratio = -1;
    for (;;) {
        int status, ratio;
        if (!download_state(opt, &status, &ratio, &error)) return plugctl_fail(EXIT_NO_REPLY, error);
        // A line is printed only when status or ratio changes, so a stalled download prints
        // nothing new.
        if (status != last_status || ratio != last_ratio) {
            printf("firmware: %s, %d%%\n", status_text(status), ratio);
            fflush(stdout);
            last_status = status;
            last_ratio = ratio;
        }
        // Status 1 means the download is still running. Status 2 ends with EXIT_OK, and any other
        // status ends with EXIT_DEVICE.
        if (status != 1) return status == 2 ? EXIT_OK : EXIT_DEVICE;
        // The deadline is checked after each poll, so "--wait 0" still polls once.
        if (now_ms() >= end) return plugctl_fail(EXIT_NO_REPLY, "download still running");
        // Polls every 200 ms.
        usleep(200 * 1000);
    }
}

int cmd_firmware_state(const PlugctlOptions& opt, const std::vector<std::string>& args) {
    if (!args.empty()) return plugctl_fail(EXIT_USAGE, "usage: firmware-state");
    int status, ratio;
    std::string error;
    if (!download_state(opt, &status, &ratio, &error)) return plugctl_fail(EXIT_NO_REPLY, error);
    // Also prints the raw status number, which helps when the text is "unknown".
    printf("firmware: %s, %d%% (status %d)\n", status_text(status), ratio, status);
    return EXIT_OK;
}

}  // namespace

PLUGCTL_COMMAND("firmware", "URL [--wait SECONDS]",
                "download a firmware image; --wait follows it to the end", cmd_firmware);
PLUGCTL_COMMAND("firmware-state", "", "show the firmware download state", cmd_firmware_state);
