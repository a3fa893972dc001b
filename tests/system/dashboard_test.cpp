// plugsim dashboard against real plugs: its JSON and event stream follow
// what plugd does on the boards (switched by plugctl, pressed through the
// page's endpoint, restarted, rebooted), boards added later show up, and
// bad requests are refused without touching anything outside the boards
// directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "tests/system/dashboard_helpers.h"

using namespace dash;

namespace {

class DashboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dashboard-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        root_ = top_ + "/boards";
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (!getenv("KEEP_BOARDS")) remove_tree(top_);
    }
    std::string board(const std::string& name) const { return root_ + "/" + name; }
    std::string top_, root_;
};

int run(const std::string& cmd) { return system(("timeout -s KILL 30 " + cmd + " >/dev/null 2>&1").c_str()); }

// Waits until plugd on addr answers plugctl.
bool plug_answers(const std::string& addr) {
    return wait_until([&] {
        int st;
        plugctl(addr, "--timeout 500 info", &st);
        return st == 0;
    }, 20000);
}

double decimal_at(const JsonValue* v, const std::string& path) {
    const JsonValue* x = at(v, path);
    if (json_is_int(x)) return x->value.i;
    if (!x || json_type(x) != JSON_DECIMAL) return -1;
    double d = x->value.dec->mantissa;
    for (int i = 0; i < x->value.dec->decimals; i++) d /= 10;
    return d;
}

TEST_F(DashboardTest, StreamFollowsPlugsAndPagePressesReachPlugd) {
    DashboardProcess dash(root_, top_ + "/dashboard.log");
    ASSERT_GT(dash.port(), 0) << dash.output();
    int port = dash.port();

    HttpReply r = http(port, "POST", "/api/boards", "{\"name\":\"a\"}");
    ASSERT_EQ(r.status, 201) << r.body;
    EventStream es(port);
    ASSERT_TRUE(es.wait_board("a", [](const JsonValue* b) { return int_at(b, "plugd.running") == 0; }, 5000));

    r = http(port, "POST", "/api/boards/a/start", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string addr;
    int first_pid = 0;
    ASSERT_TRUE(es.wait_board("a", [&](const JsonValue* b) {
        addr = str_at(b, "address");
        first_pid = int_at(b, "plugd.pid");
        return int_at(b, "plugd.running") == 1 && int_at(b, "managed") == 1;
    }, 10000));
    ASSERT_TRUE(plug_answers(addr)) << slurp(board("a") + "/sim/console.log");

    // plugd shows its state on the board; the card carries it.
    EXPECT_TRUE(es.wait_board("a", [](const JsonValue* b) {
        return str_at(b, "states.network").compare(0, 9, "connected") == 0 && !str_at(b, "alias").empty() &&
               str_at(b, "booted.slot") == "A";
    }, 10000));

    // A relay switched by plugctl shows in the stream, as the board has it.
    auto as_on_board = [&](const JsonValue* b) {
        std::string now = relays(board("a"));
        return now.size() == 2 && int_at(b, "relays.0") == now[0] - '0' &&
               int_at(b, "relays.1") == now[1] - '0';
    };
    int st;
    std::string out = plugctl(addr, "on 1", &st);
    ASSERT_EQ(st, 0) << out;
    ASSERT_TRUE(wait_until([&] { return relays(board("a")) == "10"; }, 3000)) << relays(board("a"));
    EXPECT_TRUE(es.wait_board("a", [&](const JsonValue* b) {
        return int_at(b, "relays.0") == 1 && as_on_board(b);
    }, 5000));

    // A click of button 1 on the page reaches plugd: it toggles an outlet.
    std::string before = relays(board("a"));
    r = http(port, "POST", "/api/boards/a/press", "{\"button\":1,\"hold\":\"click\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(wait_until([&] {
        std::string now = relays(board("a"));
        return !now.empty() && now != before;
    }, 5000));
    EXPECT_TRUE(es.wait_board("a", as_on_board, 5000));
    EXPECT_TRUE(wait_until([&] {
        return slurp(board("a") + "/sim/console.log").find("button1 press") != std::string::npos;
    }, 3000));
    // The finger is lifted after the click.
    EXPECT_TRUE(wait_until([&] { return slurp(board("a") + "/proc/smart_home/switch_ctrl_in1") == "1"; }, 3000));

    // A sensor set from the page; `plugsim status` reads the same board.
    r = http(port, "POST", "/api/boards/a/temp", "{\"channel\":2,\"celsius\":31.5}");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string alias;
    EXPECT_TRUE(es.wait_board("a", [&](const JsonValue* b) {
        alias = str_at(b, "alias");
        return decimal_at(b, "temperatures.1") == 31.5;
    }, 3000));
    FILE* p = popen((std::string(PLUGSIM_BIN) + " status " + board("a")).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string status;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) status.append(buf, n);
    pclose(p);
    EXPECT_NE(status.find("31.50 C"), std::string::npos) << status;
    EXPECT_NE(status.find("alias        " + alias), std::string::npos) << status;

    // A reboot asked of plugd: the board restarts, the stream goes on and
    // shows the new plugd and the reboot with its cause.
    out = plugctl(addr, "'{\"system\":{\"reboot\":{\"delay\":1}}}'", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_TRUE(es.wait_board("a", [&](const JsonValue* b) {
        const JsonValue* reboots = at(b, "reboots");
        return int_at(b, "plugd.running") == 1 && int_at(b, "plugd.pid") != first_pid &&
               json_array_size(reboots) == 1 &&
               std::string(json_string_value(json_array_get(reboots, 0))).find("reboot #1: reboot request") !=
                   std::string::npos;
    }, 15000));

    // Stop and start again from the page.
    r = http(port, "POST", "/api/boards/a/stop", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(es.wait_board("a", [](const JsonValue* b) {
        return int_at(b, "plugd.running") == 0 && int_at(b, "managed") == 0;
    }, 5000));
    r = http(port, "POST", "/api/boards/a/press", "{\"button\":2}");
    EXPECT_EQ(r.status, 409) << r.body;   // nobody takes the report
    EXPECT_EQ(slurp(board("a") + "/proc/smart_home/switch_ctrl_in2"), "1");
    r = http(port, "POST", "/api/boards/a/start", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(es.wait_board("a", [](const JsonValue* b) { return int_at(b, "plugd.running") == 1; }, 10000));
    r = http(port, "POST", "/api/boards/a/start", "{}");
    EXPECT_EQ(r.status, 409) << r.body;

    // Boards added later, from the page and beside it, join the stream.
    r = http(port, "POST", "/api/boards", "{\"name\":\"b\",\"speed\":10,\"onboarding\":true}");
    ASSERT_EQ(r.status, 201) << r.body;
    std::string addr_b;
    EXPECT_TRUE(es.wait_board("b", [&](const JsonValue* b) {
        addr_b = str_at(b, "address");
        return int_at(b, "time_speed") == 10;
    }, 3000));
    // Holds are timed on the board's clock: at ten times speed a 10 s hold
    // from the page takes about a second and plugd resets the plug.
    r = http(port, "POST", "/api/boards/b/start", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(plug_answers(addr_b)) << slurp(board("b") + "/sim/console.log");
    // A new plug offers its soft AP and blinks its status LED: the card
    // carries the pattern, not each change of colour.
    EXPECT_TRUE(es.wait_board("b", [&](const JsonValue* b) {
        return str_at(b, "states.network").compare(0, 7, "soft AP") == 0 && int_at(b, "status_led.blinking") == 1 &&
               json_array_size(at(b, "status_led.pattern")) == 2 && int_at(b, "status_led.pattern.0.ms") > 0;
    }, 5000));
    size_t seen = es.count();
    usleep(1000 * 1000);
    std::set<std::string> leds;
    std::vector<EventStream::Event> later = es.events();
    for (size_t i = seen; i < later.size(); i++) {
        Json j(later[i].data);
        if (later[i].name != "board" || str_at(j.v, "name") != "b") continue;
        char* t = json_print(at(j.v, "status_led"));
        leds.insert(t ? t : "");
        free(t);
    }
    EXPECT_LE(leds.size(), 1u);
    r = http(port, "POST", "/api/boards/b/press", "{\"button\":2,\"hold\":\"10s\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(es.wait_board("b", [](const JsonValue* b) {
        const char* last = json_string_value(json_array_get(at(b, "reboots"), 0));
        return last && strstr(last, "reboot #1: factory reset (button held 10 s)");
    }, 6000)) << slurp(board("b") + "/sim/console.log");
    ASSERT_EQ(run(std::string(PLUGSIM_BIN) + " create " + board("c")), 0);
    EXPECT_TRUE(es.wait_board("c", [](const JsonValue* b) { return int_at(b, "plugd.running") == 0; }, 5000));
    r = http(port, "GET", "/api/boards");
    Json all(r.body);
    EXPECT_EQ(json_array_size(at(all.v, "boards")), 3) << r.body;
    // Every board got an address of its own.
    std::set<std::string> addrs;
    for (int i = 0; i < 3; i++) addrs.insert(str_at(all.v, "boards." + std::to_string(i) + ".address"));
    EXPECT_EQ(addrs.size(), 3u) << r.body;

    // A removed board leaves the stream.
    remove_tree(board("c"));
    EXPECT_TRUE(wait_until([&] {
        for (const EventStream::Event& e : es.events())
            if (e.name == "removed" && e.data == "{\"name\":\"c\"}") return true;
        return false;
    }, 5000));

    // Stopping the dashboard stops the plugsim it started, and plugd with it.
    std::string pid_file = board("a") + "/sim/plugd.pid";
    int plugd_pid = atoi(slurp(pid_file).c_str());
    ASSERT_GT(plugd_pid, 0);
    EXPECT_EQ(dash.stop(), 0) << dash.output();
    EXPECT_TRUE(wait_until([&] { return kill(plugd_pid, 0) != 0; }, 5000));
}

// Refusals: each bad request gets its status and a JSON error, and nothing
// outside the boards directory changes (a board beside it, reachable only
// through a link or a path with "..", stays untouched).
TEST_F(DashboardTest, BadRequestsAreRefusedAndTouchNothingOutside) {
    ASSERT_EQ(run(std::string(PLUGSIM_BIN) + " create " + top_ + "/outside"), 0);
    ASSERT_EQ(run(std::string(PLUGSIM_BIN) + " create " + board("a")), 0);
    ASSERT_EQ(symlink((top_ + "/outside").c_str(), board("link").c_str()), 0);
    DashboardProcess dash(root_, top_ + "/dashboard.log");
    int port = dash.port();
    ASSERT_GT(port, 0) << dash.output();

    auto listing = [&](const std::string& dir) {
        std::set<std::string> names;
        DIR* d = opendir(dir.c_str());
        while (struct dirent* e = d ? readdir(d) : nullptr) names.insert(e->d_name);
        if (d) closedir(d);
        return names;
    };
    std::set<std::string> top_before = listing(top_), outside_before = listing(top_ + "/outside");
    std::string outside_temp = slurp(top_ + "/outside/sim/i2c_regs");

    struct Case {
        const char* method;
        const char* path;
        const char* body;
        const char* type;
        int status;
        const char* error;   // part of the error text
    } cases[] = {
        {"GET", "/api/boards/nope", "", "", 404, "unknown board: nope"},
        {"GET", "/api/boards/link", "", "", 404, "unknown board: link"},
        {"POST", "/api/boards/link/temp", "{\"channel\":1,\"celsius\":99}", "application/json", 404, "unknown board"},
        {"POST", "/api/boards/../press", "{\"button\":1}", "application/json", 400, "bad board name"},
        {"POST", "/api/boards/..%2Foutside/press", "{\"button\":1}", "application/json", 0, ""},
        {"POST", "/api/boards/%2E%2E/temp", "{\"channel\":1,\"celsius\":99}", "application/json", 400, "bad board name"},
        {"GET", "/api/boards/..", "", "", 400, "bad board name"},
        {"POST", "/api/boards", "{\"name\":\"../outside2\"}", "application/json", 400, "bad board name"},
        {"POST", "/api/boards", "{\"name\":\".hidden\"}", "application/json", 400, "bad board name"},
        {"POST", "/api/boards", "{\"name\":\"x/y\"}", "application/json", 400, "bad board name"},
        {"POST", "/api/boards", "{\"name\":\"a\"}", "application/json", 409, "already exists"},
        {"POST", "/api/boards", "{\"name\":\"link\"}", "application/json", 409, "already exists"},
        {"POST", "/api/boards", "{\"name\":\"n\",\"speed\":0}", "application/json", 400, "speed"},
        {"POST", "/api/boards", "{\"name\":\"n\",\"speed\":\"fast\"}", "application/json", 400, "speed"},
        {"POST", "/api/boards", "{\"speed\":2}", "application/json", 400, "name is missing"},
        {"POST", "/api/boards", "[1,2]", "application/json", 400, "not a JSON object"},
        {"POST", "/api/boards/a/press", "{\"button\":1", "application/json", 400, "not a JSON object"},
        {"POST", "/api/boards/a/press", "{\"button\":3}", "application/json", 400, "button is 1 or 2"},
        {"POST", "/api/boards/a/press", "{\"button\":1,\"hold\":\"forever\"}", "application/json", 400, "hold"},
        {"POST", "/api/boards/a/press", "{\"button\":1}", "text/plain", 415, "application/json"},
        {"POST", "/api/boards/a/press", "{\"button\":1}", "", 415, "application/json"},
        {"POST", "/api/boards/a/press", "{\"button\":1}", "application/json", 409, "no plugd listens"},
        {"POST", "/api/boards/a/temp", "{\"channel\":1,\"celsius\":300}", "application/json", 400, "0 to 255.9"},
        {"POST", "/api/boards/a/temp", "{\"channel\":3,\"celsius\":20}", "application/json", 400, "channel"},
        {"POST", "/api/boards/a/temp", "{\"channel\":1}", "application/json", 400, "celsius"},
        {"POST", "/api/boards/a/stop", "{}", "application/json", 409, "not running"},
        {"POST", "/api/boards/a/explode", "{}", "application/json", 404, "no such action"},
        {"POST", "/api/boards/a/create", "{\"name\":\"x\"}", "application/json", 404, "no such action"},
        {"GET", "/etc/passwd", "", "", 404, "no such page"},
        {"GET", "/../../etc/passwd", "", "", 0, ""},
    };
    for (const Case& c : cases) {
        HttpReply r = http(port, c.method, c.path, c.body, c.type);
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
        if (c.status == 0) {
            // Whatever the library makes of such a path, it is no success.
            EXPECT_GE(r.status, 400);
            continue;
        }
        EXPECT_EQ(r.status, c.status) << r.body;
        Json j(r.body);
        EXPECT_NE(str_at(j.v, "error").find(c.error), std::string::npos) << r.body;
    }

    // Malformed HTTP, a foreign Host name, an oversized body.
    HttpReply r = http_raw(port, "GARBAGE\r\n\r\n");
    EXPECT_EQ(r.status, 400) << r.headers;
    r = http_raw(port, "GET /api/boards HTTP/1.1\r\nHost: evil.example:80\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("loopback"), std::string::npos);
    std::string big(8192, ' ');
    r = http(port, "POST", "/api/boards/a/temp", "{\"channel\":1,\"celsius\":20}" + big);
    EXPECT_EQ(r.status, 413) << r.body;
    r = http_raw(port, "POST /api/boards/a/press HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Content-Length: 99999999999999999999\r\nConnection: close\r\n\r\n{}");
    EXPECT_GE(r.status, 400);

    // The server is still there and the boards are as they were.
    r = http(port, "GET", "/api/boards");
    ASSERT_EQ(r.status, 200);
    Json all(r.body);
    ASSERT_EQ(json_array_size(at(all.v, "boards")), 1) << r.body;
    EXPECT_EQ(str_at(all.v, "boards.0.name"), "a");
    EXPECT_EQ(listing(top_), top_before);
    EXPECT_EQ(listing(top_ + "/outside"), outside_before);
    EXPECT_EQ(slurp(top_ + "/outside/sim/i2c_regs"), outside_temp);
    EXPECT_EQ(slurp(top_ + "/outside/proc/smart_home/switch_ctrl_in1"), "1");
    std::set<std::string> inside = listing(root_);
    EXPECT_EQ(inside, (std::set<std::string>{".", "..", "a", "link"}));
    EXPECT_EQ(dash.stop(), 0) << dash.output();   // a clean exit after all that
}

}  // namespace
