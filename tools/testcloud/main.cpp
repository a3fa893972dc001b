// testcloud: plays the plug's cloud (entry and device servers) on loopback
// over TLS, with an operator console on standard input.
//
//   testcloud [--dir DIR] [--addr 127.0.0.x] [--port N] [--user NAME:PASSWORD]...
//             [--valid-time S] [--cached HOST[:PORT]] [--speed N] [--lifetime S]
//
// See tools/testcloud/README.md.
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "tools/common/test_ca.h"
#include "tools/testcloud/iot_service.h"
#include "tools/testcloud/testcloud.h"

namespace {

// Runs the testcloud program: parses the command line into TestCloudOptions, starts the cloud,
// adds the --user accounts, then starts the IoT service next to it, whose failure only leaves the
// iot commands off. The main loop polls standard input every 200 ms, hands each line to command,
// and ends on quit, on a SIGINT or SIGTERM (which set g_stop) or when the lifetime runs out; then
// it stops the IoT service before the cloud. Console commands address a plug by the id that list
// prints.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Printed on stderr, both for --help (exit 0) and for an unknown flag or a flag missing its value
// (exit 2).
void usage() {
    fprintf(stderr,
            "usage: testcloud [--dir DIR] [--addr 127.0.0.x] [--port N] [--user NAME:PASSWORD]...\n"
            "                 [--valid-time S] [--cached HOST[:PORT]] [--speed N] [--lifetime S]\n");
}

void help() {
    printf("commands:\n"
           "  list                         connected plugs\n"
           "  pass PLUG JSON               passthrough (requestData as object), show the reply\n"
           "  passtext PLUG JSON           passthrough with requestData as a string\n"
           "  alias PLUG TEXT              push setAlias\n"
           "  unbind PLUG                  push unbindDevice\n"
           "  stop PLUG REASON [SECONDS]   push notifyEvent stopConnect\n"
           "  interval PLUG SECONDS        push notifyEvent heartBeatInterval\n"
           "  relation PLUG OLD NEWID NEWNAME  push updateBindRelation\n"
           "  heartbeats on|off            answer heartbeats or not\n"
           "  hellos on|off                answer hellos or refuse them\n"
           "  drop PLUG                    close the connection\n"
           "  badheader PLUG               send a frame with a bad header\n"
           "  oversize PLUG                send a frame with a 2000-byte payload\n"
           "  stall PLUG                   send part of a TLS record, then nothing\n"
           "  user NAME PASSWORD           add an account\n"
           "  bindings                     device -> account table\n"
           "  iot events|requests|next ... the IoT service: events posted, requests, next answer\n"
           "  quit\n");
}

// Shows only connections still open; a plug that has not said hello yet has no device id and
// prints "-" in its place.
void list(TestCloud& tc) {
    for (const TestCloudPlug& p : tc.plugs()) {
        if (!p.open) continue;
        printf("%3d %-6s %s %s heartbeats=%d alias=\"%s\"\n", p.id, p.role.c_str(),
               p.device_id.empty() ? "-" : p.device_id.c_str(), p.hello_done ? "online" : "hello pending",
               p.heartbeats, p.alias.c_str());
    }
}

// Takes the rest of the line after the words already read and drops leading spaces only (tabs
// stay), so "alias 3   My Plug" gives "My Plug"; a line with nothing left gives "".
std::string rest_of(std::istringstream& in) {
    std::string r;
    std::getline(in, r);
    size_t s = r.find_first_not_of(' ');
    return s == std::string::npos ? "" : r.substr(s);
}


// rc is the push result: only 0 means a reply arrived within the wait, while -1 covers an unknown
// plug, a failed write and a timeout alike.
void show(int rc, const std::string& reply) {
    if (rc == 0) printf("reply: %s\n", reply.c_str());
    else printf("no reply\n");
}

// Stays null when the IoT service fails to start; command then lets "iot ..." fall through to the
// plug commands, where it ends in "which plug?" or "unknown command".
TestIotService* g_iot = nullptr;

// Starts the IoT service next to the cloud (its port: the cloud's + 1, or
// any) and names it in the token answer and in testcloud.conf, so attached
// boards resolve it too.
int start_iot(TestCloud& tc, TestIotService& iot, const TestCloudOptions& o) {
    TestIotOptions io;
    io.addr = o.addr;
    // Example: the default 20443 gives 20444; a cloud port of 0 stays 0 (any free port), and 65535
    // wraps to 0 through the uint16_t cast.
    io.port = o.port ? (uint16_t)(o.port + 1) : 0;
    // No lifetime of its own: main's loop decides when the process ends and stops the service.
    io.lifetime_s = 0;
    if (iot.start(io, tc.ca()) < 0) return -1;
    // Must follow start, since base_url carries the port, which is only known once the service
    // listens.
    tc.set_iot_url(iot.base_url());
    std::string conf;
    if (!o.dir.empty() && test_ca_read_file(o.dir + "/testcloud.conf", &conf) == 0) {
        // Appends the service's name to the names= line the cloud wrote: "names=E D\n" becomes
        // "names=E D iot.testcloud.invalid\n" with the default name; without a names= line or its
        // newline nothing is inserted, but the file is still written back.
        size_t at = conf.find("names=");
        size_t end = at == std::string::npos ? at : conf.find('\n', at);
        if (end != std::string::npos) conf.insert(end, " " + io.name);
        test_ca_write_file(o.dir + "/testcloud.conf", conf, false);
    }
    printf("testcloud: IoT service at %s\n", iot.base_url().c_str());
    return 0;
}

// Returns 1 only for quit or exit, which ends main's loop; every other line returns 0, with
// problems reported on stdout. Plug commands read the plug id as their second word.
int command(TestCloud& tc, const std::string& line) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) return 0;
    if (cmd == "quit" || cmd == "exit") return 1;
    if (cmd == "help") {
        help();
        return 0;
    }
    if (cmd == "list") {
        list(tc);
        return 0;
    }
    if (cmd == "iot" && g_iot) return iot_console_command(*g_iot, line);
    if (cmd == "heartbeats" || cmd == "hellos") {
        std::string v;
        in >> v;
        // Any word but "off", even none, counts as on; for hellos, on means not refusing them.
        bool on = v != "off";
        if (cmd == "heartbeats") tc.set_answer_heartbeats(on);
        else tc.set_refuse_hello(!on);
        printf("%s %s\n", cmd.c_str(), on ? "on" : "off");
        return 0;
    }
    if (cmd == "user") {
        std::string n, p;
        in >> n >> p;
        // Only the name is checked, so "user bob" adds bob with an empty password.
        if (n.empty()) printf("user NAME PASSWORD\n");
        else tc.add_account(n, p);
        return 0;
    }
    if (cmd == "bindings") {
        // Walks every connection, closed ones too, so a device seen on several connections prints
        // once per connection; an unbound device prints an empty account.
        for (const TestCloudPlug& p : tc.plugs())
            if (!p.device_id.empty()) printf("%s -> %s\n", p.device_id.c_str(), tc.bound_user(p.device_id).c_str());
        return 0;
    }
    int plug = -1;
    in >> plug;
    // A missing or non-numeric id leaves plug at 0 or -1, and both are refused here.
    if (plug <= 0) {
        printf("which plug? (see list)\n");
        return 0;
    }
    std::string reply;
    // Milliseconds to wait for the plug's reply to a push.
    const int wait = 10000;
    if (cmd == "pass" || cmd == "passtext") {
        std::string json = rest_of(in);
        // pass splices the text in as raw JSON, so it must already be valid JSON; passtext quotes
        // it into a JSON string.
        std::string data = cmd == "pass" ? json : testcloud_json_quote(json);
        show(tc.push(plug, "passthrough", "{\"requestData\":" + data + "}", &reply, wait), reply);
    } else if (cmd == "alias") {
        show(tc.push(plug, "setAlias", "{\"alias\":" + testcloud_json_quote(rest_of(in)) + "}", &reply, wait), reply);
    } else if (cmd == "unbind") {
        show(tc.push(plug, "unbindDevice", "{}", &reply, wait), reply);
    } else if (cmd == "stop") {
        // Missing numbers stay 0.
        int reason = 0, secs = 0;
        in >> reason >> secs;
        show(tc.push(plug, "notifyEvent",
                     "{\"event\":\"stopConnect\",\"attribute\":{\"reason\":" + std::to_string(reason) +
                         ",\"reconnectTime\":" + std::to_string(secs) + "}}",
                     &reply, wait),
             reply);
    } else if (cmd == "interval") {
        int secs = 0;
        in >> secs;
        show(tc.push(plug, "notifyEvent",
                     "{\"event\":\"heartBeatInterval\",\"attribute\":{\"interval\":" + std::to_string(secs) + "}}",
                     &reply, wait),
             reply);
    } else if (cmd == "relation") {
        std::string o, i, n;
        in >> o >> i >> n;
        show(tc.push(plug, "updateBindRelation",
                     "{\"oldAccountId\":" + testcloud_json_quote(o) + ",\"newAccountId\":" + testcloud_json_quote(i) +
                         ",\"newAccount\":" + testcloud_json_quote(n) + "}",
                     &reply, wait),
             reply);
    } else if (cmd == "drop") {
        printf("%s\n", tc.drop(plug) == 0 ? "dropped" : "no such plug");
    } else if (cmd == "badheader") {
        // Six bytes written through TLS without the A1 B2 framing that send_frame adds; the
        // explicit length keeps the embedded zero byte that a C string would cut off.
        printf("%s\n", tc.send_raw(plug, std::string("\x12\x34\x00\x02{}", 6)) == 0 ? "sent" : "failed");
    } else if (cmd == "oversize") {
        // The framing is correct, but the alias alone is 2000 bytes, so the whole frame exceeds
        // 2000 bytes.
        std::string big = "{\"method\":\"setAlias\",\"params\":{\"alias\":\"" + std::string(2000, 'x') + "\"},\"id\":1}";
        printf("%s\n", tc.send_frame(plug, big) == 0 ? "sent" : "failed");
    } else if (cmd == "stall") {
        printf("%s\n", tc.stall_mid_record(plug) == 0 ? "stalled" : "failed");
    } else {
        printf("unknown command (help lists them)\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each printed line reach a pipe at once instead of waiting for a full
    // buffer.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    TestCloudOptions o;
    o.dir = "testcloud";
    o.addr = "127.0.0.250";
    o.port = 20443;
    long lifetime = 0;
    std::vector<std::pair<std::string, std::string>> users;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the following argument only if there is one; a flag at the end gets nullptr and
        // falls through to usage with exit 2.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a == "--dir" && (v = next())) {
            o.dir = v;
        } else if (a == "--addr" && (v = next())) {
            o.addr = v;
        } else if (a == "--port" && (v = next())) {
            // atoi gives 0 for non-numeric text, and port 0 makes start bind any free port.
            o.port = (uint16_t)atoi(v);
        } else if (a == "--valid-time" && (v = next())) {
            o.valid_time = atoi(v);
        } else if (a == "--cached" && (v = next())) {
            o.cached_server = v;
        } else if (a == "--speed" && (v = next())) {
            o.speed = (unsigned)atoi(v);
        } else if (a == "--lifetime" && (v = next())) {
            lifetime = atol(v);
        } else if (a == "--user" && (v = next()) && strchr(v, ':')) {
            const char* c = strchr(v, ':');
            users.emplace_back(std::string(v, c), std::string(c + 1));
        } else {
            usage();
            return 2;
        }
    }
    // A failure, for instance because the directory already exists, is ignored; start reports the
    // files it cannot write.
    mkdir(o.dir.c_str(), 0755);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);
    TestCloud tc;
    if (tc.start(o) < 0) return 1;
    for (auto& u : users) tc.add_account(u.first, u.second);
    TestIotService iot;
    // A failed IoT start leaves g_iot null and the cloud running.
    if (start_iot(tc, iot, o) == 0) g_iot = &iot;
    printf("testcloud: entry %s and device %s on %s:%u (port 443 of plugs is redirected here)\n",
           tc.entry_name().c_str(), tc.device_name().c_str(), tc.addr().c_str(), tc.port());
    printf("testcloud: test CA in %s/ca.pem; attach a plug with: plugsim run BOARD --new --cloud %s\n",
           o.dir.c_str(), o.dir.c_str());
    printf("type help for commands\n");
    auto start = std::chrono::steady_clock::now();
    std::string line;
    bool console = true;
    // Each pass takes at most about 200 ms, so a signal or the end of the lifetime is noticed
    // within that time.
    while (!g_stop) {
        // The lifetime is divided by the speed: --lifetime 600 --speed 10 ends after 60 real
        // seconds, while integer division makes --lifetime 5 --speed 10 end at the first check
        // after start. Speed 0 counts as 1.
        if (lifetime > 0 &&
            std::chrono::steady_clock::now() - start > std::chrono::seconds(lifetime / (long)(o.speed ? o.speed : 1)))
            break;
        if (!console) {
            usleep(200000);
            continue;
        }
        struct pollfd p = {0, POLLIN, 0};
        // Waits at most 200 ms for input; a timeout or an error just goes round the loop again.
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        if (!fgets(buf, sizeof buf, stdin)) {
            console = false;   // no console (e.g. started in the background): keep serving
            continue;
        }
        // Cuts the line at its first CR or LF.
        buf[strcspn(buf, "\r\n")] = '\0';
        if (command(tc, buf)) break;
    }
    iot.stop();
    // tc.stop joins every connection thread before main returns.
    tc.stop();
    return 0;
}
