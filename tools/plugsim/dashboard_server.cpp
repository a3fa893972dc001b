// plugsim dashboard: the HTTP side.  Serves the page (built into plugsim),
// the boards as JSON, a stream of server-sent events, and the actions.
//
//   GET  /  /app.js  /style.css          the page
//   GET  /api/boards                     {"boards_dir":..., "boards":[...]}
//   GET  /api/boards/NAME                one board
//   GET  /api/events                     event stream: "snapshot" (all boards),
//                                        then "board" (one changed), "removed"
//   POST /api/boards                     {"name":..., "speed":N, "onboarding":bool}
//   POST /api/boards/NAME/press          {"button":1|2, "hold":"click"|"5s"|"10s"}
//   POST /api/boards/NAME/temp           {"channel":1|2, "celsius":25.5}
//   POST /api/boards/NAME/start|stop     {}
//
// Answers of the API are JSON; a refusal is {"error":"..."} with a 4xx or
// 5xx status.  Only loopback addresses are served.  Requests whose Host is
// not a loopback name, and actions not sent as application/json (which a
// page of another site cannot send without asking), are refused.
#include <arpa/inet.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "local/json.h"
#include "tools/plugsim/dashboard.h"

namespace {

// Used when --port is not given; if this port is busy, a free one is taken instead (see the bind
// in cmd_dashboard).
const int DEFAULT_PORT = 8470;
// How long one call of next_events may wait for news before the stream sends a keepalive comment
// instead.
const int EVENT_KEEPALIVE_MS = 15000;
// The server refuses longer bodies with status 413, which the error handler turns into a JSON
// error.
const size_t MAX_BODY = 4096;
const int WORKERS = 32;   // each open page holds one for its event stream

int usage() {
    fprintf(stderr, "usage: plugsim dashboard [BOARDS_DIR] [--addr 127.0.0.x] [--port N] [--plugd PATH]\n"
                    "       (BOARDS_DIR default: boards; port 0: any free one)\n");
    return 2;
}

std::string self_path() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "plugsim";
    self[n] = '\0';
    return self;
}

// The message is built through the JSON library, so quotes and backslashes in why are escaped. If
// printing fails, a fixed fallback body is sent.
std::string json_error(const std::string& why) {
    JsonValue* o = json_create_object();
    json_object_add(o, "error", json_create_string(why.c_str()));
    char* t = json_print(o);
    std::string s = t ? t : "{\"error\":\"?\"}";
    free(t);
    json_delete(o);
    return s;
}

// A result without error text sends ok_body under its own status; any error text replaces the body
// with {"error":...}.
void reply(httplib::Response& res, const DashResult& r, const std::string& ok_body = "{\"ok\":true}") {
    res.status = r.status;
    res.set_content(r.error.empty() ? ok_body : json_error(r.error), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& why) { reply(res, DashResult::fail(status, why)); }

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

void routes(httplib::Server& svr, Dashboard* dash) {
    // Runs before any route is matched, so the Host check covers every path, including the page
    // and unknown URLs. The Content-Type test compares the first 16 characters, the length of
    // "application/json", so "application/json; charset=utf-8" passes. Unhandled lets routing go
    // on.
    svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!dashboard_loopback_host(req.get_header_value("Host"))) {
            refuse(res, 403, "this dashboard answers only to loopback host names");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST" &&
            req.get_header_value("Content-Type").compare(0, 16, "application/json") != 0) {
            refuse(res, 415, "actions are sent as application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Refusals already written by refuse or reply keep their body. An empty body, as for an
    // unmatched route or an oversized request, gets a JSON error chosen by its status.
    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        const char* why = res.status == 404 ? "no such page or action"
                          : res.status == 413 ? "request too large"
                                              : "bad request";
        res.set_content(json_error(why), "application/json");
    });

    for (size_t i = 0; i < dashboard_asset_count; i++) {
        const DashAsset* a = &dashboard_assets[i];
        std::string name = a->name;
        const char* type = name.size() > 3 && name.compare(name.size() - 3, 3, ".js") == 0
                               ? "application/javascript; charset=utf-8"
                           : name.size() > 4 && name.compare(name.size() - 4, 4, ".css") == 0
                               ? "text/css; charset=utf-8"
                               : "text/html; charset=utf-8";
        auto serve = [a, type](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(reinterpret_cast<const char*>(a->data), a->size, type);
        };
        svr.Get("/" + name, serve);
        if (name == "index.html") svr.Get("/", serve);
    }

    svr.Get("/api/boards", [dash](const httplib::Request&, httplib::Response& res) {
        res.set_content(dash->boards_json(), "application/json");
    });
    // [^/]* also matches an empty name, and board_json decides which names exist. On success out
    // becomes the body; on failure the error text does.
    svr.Get(R"(/api/boards/([^/]*))", [dash](const httplib::Request& req, httplib::Response& res) {
        std::string out;
        reply(res, dash->board_json(req.matches[1], &out), out);
    });
    svr.Get("/api/events", [dash](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-cache");
        // Each connection gets one cursor, held in a shared_ptr so it lives as long as the
        // provider lambda, which the server keeps and calls again and again.
        auto cursor = std::make_shared<DashCursor>();
        res.set_chunked_content_provider(
            "text/event-stream", [dash, cursor](size_t, httplib::DataSink& sink) {
                std::string out;
                // Read before next_events moves the cursor on, so only the first chunk of a
                // connection carries the retry line.
                bool first = cursor->seen == 0;
                if (!dash->next_events(cursor.get(), &out, EVENT_KEEPALIVE_MS)) {
                    sink.done();
                    return true;
                }
                if (first) out = "retry: 1000\n\n" + out;   // reconnect soon after a restart
                // In the event-stream format a line starting with ':' is a comment, which clients
                // ignore; it keeps an idle connection from looking dead.
                if (out.empty()) out = ": still here\n\n";
                // If the page has gone, the write fails and returning false ends this provider.
                return sink.write(out.data(), out.size());
            });
    });

    svr.Post("/api/boards", [dash](const httplib::Request& req, httplib::Response& res) {
        DashRequest a;
        DashResult r = dashboard_parse_request("create", req.body, &a);
        reply(res, r.status != 200 ? r : dash->create_board(a.name, a.speed, a.onboarding));
    });
    svr.Post(R"(/api/boards/([^/]*)/([a-z]+))", [dash](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.matches[1], what = req.matches[2];
        DashRequest a;
        // Boards are created only through POST /api/boards, so "create" as a per-board action is
        // refused with the same 404 as an unknown action.
        DashResult r = what == "create" ? DashResult::fail(404, "no such action: create")
                                        : dashboard_parse_request(what, req.body, &a);
        if (r.status != 200) return reply(res, r);
        switch (a.kind) {
        case DashRequest::PRESS: return reply(res, dash->press(name, a.button, a.hold));
        case DashRequest::TEMP: return reply(res, dash->set_temperature(name, a.channel, a.celsius));
        case DashRequest::START: return reply(res, dash->start_plug(name));
        case DashRequest::STOP: return reply(res, dash->stop_plug(name));
        default: return reply(res, DashResult::fail(404, "no such action"));
        }
    });
}

}  // namespace

int cmd_dashboard(int argc, char** argv) {
    std::string dir = "boards", addr = "127.0.0.1", plugd;
    int port = DEFAULT_PORT;
    bool port_given = false, dir_given = false;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        // This check runs before any ++i, so an option given last without its value is a usage
        // error instead of a read past argv.
        if ((a == "--addr" || a == "--port" || a == "--plugd") && i + 1 >= argc) return usage();
        if (a == "--addr") {
            addr = argv[++i];
        } else if (a == "--port") {
            char* end;
            long p = strtol(argv[++i], &end, 10);
            // *end is non-zero when text follows the digits. 0 is allowed and means any free port.
            if (*end || p < 0 || p > 65535) return usage();
            port = (int)p;
            port_given = true;
        } else if (a == "--plugd") {
            plugd = argv[++i];
        } else if (a[0] != '-' && !dir_given) {
            dir = a;
            dir_given = true;
        } else {
            return usage();
        }
    }
    uint32_t loop;
    if (sim_parse_loopback(addr.c_str(), &loop) < 0) {
        fprintf(stderr, "plugsim: the dashboard serves only a loopback address (127.x.x.x)\n");
        return 2;
    }
    // The result is not checked: an existing directory is fine, and realpath and stat below catch
    // a path that is missing or is not a directory.
    mkdir(dir.c_str(), 0755);
    char real[PATH_MAX];
    struct stat sb;
    if (!realpath(dir.c_str(), real) || stat(real, &sb) < 0 || !S_ISDIR(sb.st_mode)) {
        fprintf(stderr, "plugsim: %s is not a directory\n", dir.c_str());
        return 1;
    }

    // Signals are taken by the main thread only; threads and children
    // started below inherit the mask (children clear it).
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, writing to a page that closed its event stream returns an error
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // The signals are blocked before any thread starts, so every thread the server and dashboard
    // create inherits the mask, and only the sigsuspend below lets them in.
    sigprocmask(SIG_BLOCK, &stop_set, nullptr);

    Dashboard dash(real, self_path(), plugd);
    httplib::Server svr;
    svr.new_task_queue = [] { return new httplib::ThreadPool(WORKERS); };
    // One server per port: no SO_REUSEPORT sharing with another dashboard.
    svr.set_socket_options([](int sock) {
        int one = 1;
        // SO_REUSEADDR lets a restarted dashboard bind the port while connections from the last
        // run linger.
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    svr.set_payload_max_length(MAX_BODY);
    svr.set_read_timeout(3);   // loopback requests arrive at once
    svr.set_write_timeout(10);
    routes(svr, &dash);
    // Port 0 skips the first try. A busy default port, or port 0, falls back to any free port. A
    // port given explicitly that cannot be bound is an error, for example --port 8470 while
    // another dashboard holds it.
    bool bound = port > 0 && svr.bind_to_port(addr, port);
    if (!bound && (port == 0 || !port_given)) {
        port = svr.bind_to_any_port(addr);
        bound = port > 0;
    }
    if (!bound) {
        fprintf(stderr, "plugsim: cannot listen on %s port %d\n", addr.c_str(), port);
        return 1;
    }
    // Boards start only once the socket is bound, and requests are answered only after they have
    // started.
    if (dash.start() < 0) return 1;
    std::thread server([&svr] { svr.listen_after_bind(); });
    printf("plugsim dashboard: http://%s:%d/ (boards in %s)\n", addr.c_str(), port, real);
    fflush(stdout);

    sigset_t none;
    sigemptyset(&none);
    while (!g_stop) sigsuspend(&none);
    printf("plugsim dashboard: stopping\n");
    fflush(stdout);
    dash.stop();
    svr.stop();
    server.join();
    return 0;
}
