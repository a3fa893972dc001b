// libFuzzer entry point for what plugsim's dashboard reads from a request:
// the first line is taken as a Host header and as a board name, the first
// byte of the rest chooses the action and the remainder is its JSON body.
// Besides the sanitizers it checks that an accepted request holds only
// values the dashboard may act on.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tools/plugsim/dashboard.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "dashboard_request_fuzz: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t nl = in.find('\n');
    std::string line = in.substr(0, nl), rest = nl == std::string::npos ? "" : in.substr(nl + 1);
    dashboard_loopback_host(line);
    if (Dashboard::name_ok(line))
        check(line.find('/') == std::string::npos && line != "." && line != "..", "name leaves the directory");
    static const char* const ACTIONS[] = {"press", "temp", "start", "stop", "create"};
    const char* what = ACTIONS[rest.empty() ? 0 : (unsigned char)rest[0] % 5];
    std::string body = rest.empty() ? rest : rest.substr(1);
    DashRequest r;
    DashResult res = dashboard_parse_request(what, body, &r);
    check(res.status == 200 || (res.status >= 400 && !res.error.empty()), "refusal without a reason");
    if (res.status != 200) return 0;
    switch (r.kind) {
    case DashRequest::PRESS: check(r.button == 1 || r.button == 2, "button"); break;
    case DashRequest::TEMP:
        check(r.channel == 1 || r.channel == 2, "channel");
        check(r.celsius >= 0 && r.celsius <= 255.9375, "celsius");
        break;
    case DashRequest::CREATE:
        check(Dashboard::name_ok(r.name), "name");
        check(r.speed >= 1 && r.speed <= BOARD_TIME_SPEED_MAX, "speed");
        break;
    default: break;
    }
    return 0;
}
