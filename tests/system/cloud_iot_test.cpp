// The IoT API client end to end: the real plugd on a simulated board, the
// test cloud handing out the service token, and the test IoT service over
// HTTPS on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/sim_board.h"
#include "tests/system/cloud_helpers.h"
#include "tests/support/http_test_server.h"
#include "tests/system/rule_helpers.h"
#include "tools/testcloud/iot_service.h"

namespace {

// Adds the test IoT service to the cloud fixture. The base SetUp has to run first, because the
// service is started on cloud_addr and trusts cloud.ca(), and both come from it. The cloud is then
// given the service's base URL.
struct IotFixture : CloudFixture {
    TestIotService iot;
    void SetUp() override {
        CloudFixture::SetUp();
        TestIotOptions o;
        o.addr = cloud_addr.text();
        o.lifetime_s = 300;
        // An ASSERT in SetUp returns from SetUp on failure, and gtest then skips the test body, so
        // no test runs against a service that did not start.
        ASSERT_EQ(iot.start(o, cloud.ca()), 0);
        // The cloud learns the IoT URL here, before any plug is attached. A plug created
        // afterwards can only reach this service through what the cloud tells it.
        cloud.set_iot_url(iot.base_url());
    }
    // The plug is created with start off, so that both the cloud and the IoT service can attach to
    // its board directory before the process runs. It then starts and waits until ready. EXPECT is
    // used rather than ASSERT because gtest's ASSERT only works in void functions. The pointer is
    // returned even when a check failed. speed becomes the board's time_speed; an empty clock
    // leaves clock_start empty.
    std::unique_ptr<SimPlug> iot_plug(unsigned speed, const std::string& clock = "") {
        SimPlugOptions o;
        o.start = false;
        o.time_speed = speed;
        o.clock_start = clock;
        std::unique_ptr<SimPlug> p(new SimPlug(o));
        EXPECT_TRUE(p->created());
        EXPECT_EQ(cloud.attach_board(p->dir()), 0);
        EXPECT_EQ(iot.attach_board(p->dir()), 0);
        EXPECT_TRUE(p->start()) << p->output();
        EXPECT_TRUE(p->wait_ready()) << p->output();
        return p;
    }
    // Waits until the device and both outlets have said hello.
    bool all_hellos(size_t n = 3, int timeout_ms = 20000) {
        // Counts every recorded helloIotCloud whose answer holds a "token" key, so refused hellos
        // do not count. Earlier hellos stay in the record, so after a second round of three the
        // caller must ask for 6, not 3.
        return eventually(
            [&] {
                size_t ok = 0;
                for (auto& r : iot.requests("helloIotCloud"))
                    ok += r.answer.find("\"token\"") != std::string::npos ? 1 : 0;
                return ok >= n;
            },
            timeout_ms);
    }
    // Returns copies of the matching recorded events, in the order iot.events() lists them.
    std::vector<IotRecordedEvent> events_named(const std::string& name) {
        std::vector<IotRecordedEvent> v;
        for (auto& e : iot.events())
            if (e.name == name) v.push_back(e);
        return v;
    }
};

// Reads the board's "iot" state into a 256-byte buffer. Any nonzero return from the read gives an
// empty string, which no find() in the tests matches.
std::string shown_iot(const SimPlug& p) {
    char t[256];
    return sim_board_read_state(p.dir().c_str(), "iot", t, sizeof t) == 0 ? t : "";
}

// Sends set_relay_state over TCP to the child id of the given outlet and returns the error code of
// the system/set_relay_state answer, 0 on success.
int relay_request(SimPlug& p, int outlet, int state) {
    return err_code(p.request_tcp(sys_request("set_relay_state", "{\"state\":" + std::to_string(state) + "}",
                                              {child_id(p, outlet)})),
                    "system", "set_relay_state");
}

TEST_F(IotFixture, HellosCarryTheServiceTokenAndOutletsFollowTheDevice) {
    auto p = iot_plug(1);
    ASSERT_TRUE(all_hellos()) << p->output();
    std::vector<IotRecordedRequest> hellos = iot.requests("helloIotCloud");
    ASSERT_GE(hellos.size(), 3u);
    // The device first, with the cloud's token; then its outlets with the
    // parent's service token in their parent context.
    EXPECT_EQ(hellos[0].device_id, p->device_id());
    EXPECT_NE(hellos[0].body.find("\"data\":{\"deviceToken\":\"testcloud-token-"), std::string::npos) << hellos[0].body;
    EXPECT_EQ(member_names(hellos[0].body), (std::vector<std::string>{"device", "method", "version", "data"}));
    std::vector<std::string> ids = {hellos[1].device_id, hellos[2].device_id};
    // The two outlet hellos may arrive in either order, so both lists are sorted before comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{child_id(*p, 0), child_id(*p, 1)}));
    for (int i = 1; i < 3; i++) {
        EXPECT_NE(hellos[i].body.find("\"parentDeviceContext\":{"), std::string::npos);
        EXPECT_NE(hellos[i].body.find("\"data\":{}"), std::string::npos) << hellos[i].body;
        EXPECT_EQ(hellos[i].path, "/api/v1/device/helloIotCloud");
    }
    // The board's shown state lags the hellos, so it is polled for up to 3 seconds.
    EXPECT_TRUE(eventually([&] { return shown_iot(*p).find("hello 3/3") != std::string::npos; }, 3000))
        << shown_iot(*p);
}

TEST_F(IotFixture, OutletSwitchesFromARequestAButtonAndAScheduleArriveWithSourceAndTime) {
    auto p = iot_plug(1);
    ASSERT_TRUE(all_hellos()) << p->output();
    // The clock is set to 06:59:55 so that the schedule rule added below fires five board seconds
    // later.
    ASSERT_EQ(set_time(*p, 2021, 6, 14, 6, 59, 55), 0);
    ASSERT_EQ(relay_request(*p, 0, 1), 0);
    ASSERT_TRUE(iot.wait_events(1, 5000)) << p->output();
    // Outlet 1 is still off, so this press turns it on and gives the "manual" event.
    p->press(kSlot[1].button, 200);   // button of outlet 1
    ASSERT_TRUE(iot.wait_events(2, 5000)) << p->output();
    ASSERT_EQ(call(*p, "schedule", "set_overall_enable", "{\"enable\":1}").err, 0);
    // 420 minutes after midnight is 07:00. The rule for outlet 0 produces the OFF event with
    // source "schedule".
    ASSERT_EQ(call(*p, "schedule", "add_rule", schedule_params(420, 0), {child_id(*p, 0)}).err, 0);
    ASSERT_TRUE(iot.wait_events(3, 15000)) << p->output();

    std::vector<IotRecordedEvent> ev = iot.events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].device_id, child_id(*p, 0));
    EXPECT_EQ(ev[0].name, "ON");
    EXPECT_EQ(ev[0].source, "local");
    EXPECT_EQ(ev[1].device_id, child_id(*p, 1));
    EXPECT_EQ(ev[1].name, "ON");
    EXPECT_EQ(ev[1].source, "manual");
    EXPECT_EQ(ev[2].device_id, child_id(*p, 0));
    EXPECT_EQ(ev[2].name, "OFF");
    EXPECT_EQ(ev[2].source, "schedule");
    for (auto& e : ev) EXPECT_EQ(e.data, "{}");
    // Time stamps on the plug's clock: the request at 06:59:55 (whole-hour
    // zones keep the seconds), the schedule at 07:00:00, five seconds on.
    EXPECT_EQ(ev[0].timestamp / 1000 % 60, 55) << ev[0].timestamp;
    // The gap is expected to be about 5000 ms. 4000 to 7000 allows for the request and the
    // delivery delays.
    long long gap = ev[2].timestamp - ev[0].timestamp;
    EXPECT_GE(gap, 4000);
    EXPECT_LE(gap, 7000);
    EXPECT_GE(ev[1].timestamp, ev[0].timestamp);
    EXPECT_LE(ev[1].timestamp, ev[2].timestamp);
    // A second switch to the same state is no change and reports nothing.
    ASSERT_EQ(relay_request(*p, 1, 1), 0);
    // Waits long enough for a stray event to arrive before checking that the count is still 3.
    sleep_ms(1500);
    EXPECT_EQ(iot.events().size(), 3u);
}

TEST_F(IotFixture, UnauthorizedPostRefreshesTheTokenAndTheEventsStillArrive) {
    auto p = iot_plug(1);
    ASSERT_TRUE(all_hellos()) << p->output();
    // Only the next postEvent is answered Unauthorized. The retry after the refresh is answered
    // normally and becomes the recorded event.
    iot.answer_next("postEvent", IotAnswer::Unauthorized);
    ASSERT_EQ(relay_request(*p, 1, 1), 0);
    ASSERT_TRUE(iot.wait_requests("refreshDeviceToken", 1, 8000)) << p->output();
    ASSERT_TRUE(iot.wait_events(1, 8000)) << p->output();
    auto refresh = iot.requests("refreshDeviceToken");
    EXPECT_EQ(refresh[0].device_id, child_id(*p, 1));
    EXPECT_NE(refresh[0].body.find("\"data\":{\"refreshToken\":\"rt-"), std::string::npos) << refresh[0].body;
    EXPECT_EQ(iot.events()[0].device_id, child_id(*p, 1));
    EXPECT_EQ(iot.events()[0].name, "ON");

    // A refused refresh leads to a new hello, after which posts work again.
    size_t hellos = iot.requests("helloIotCloud").size();
    iot.answer_next("postEvent", IotAnswer::Unauthorized);
    iot.answer_next("refreshDeviceToken", IotAnswer::Failed);
    ASSERT_EQ(relay_request(*p, 1, 0), 0);
    ASSERT_TRUE(iot.wait_requests("refreshDeviceToken", 2, 8000)) << p->output();
    ASSERT_TRUE(iot.wait_requests("helloIotCloud", hellos + 1, 10000)) << p->output();
    EXPECT_EQ(iot.requests("helloIotCloud").back().device_id, child_id(*p, 1));
    // The outlet was switched off above, so switching it on is a change and must be posted with
    // the new hello's token.
    ASSERT_EQ(relay_request(*p, 1, 1), 0);
    ASSERT_TRUE(iot.wait_events(2, 8000)) << p->output();
    EXPECT_EQ(iot.events().back().name, "ON");
}

TEST_F(IotFixture, RedirectMovesTheBaseUrl) {
    // Only the first hello is redirected. Every later hello, the outlets' included, must use the
    // moved prefix.
    iot.answer_next("helloIotCloud", IotAnswer::Redirect);
    auto p = iot_plug(1);
    ASSERT_TRUE(all_hellos()) << p->output();
    auto hellos = iot.requests("helloIotCloud");
    EXPECT_EQ(hellos[0].path, "/api/v1/device/helloIotCloud");
    for (size_t i = 1; i < hellos.size(); i++) EXPECT_EQ(hellos[i].path, "/moved/v1/device/helloIotCloud");
}

TEST_F(IotFixture, RefusedForADayTheDeviceSaysNoMoreHellos) {
    iot.answer_always("helloIotCloud", IotAnswer::Later);
    // Runs at 20x so that the back-off waits pass within the real sleep below.
    auto p = iot_plug(20);
    ASSERT_TRUE(iot.wait_requests("helloIotCloud", 1, 15000)) << p->output();
    // 20x: ten real seconds are 200 s on the board, past the first six
    // ordinary back-offs (2 s .. 64 s) together.
    sleep_ms(10000);
    EXPECT_EQ(iot.requests("helloIotCloud").size(), 1u);
    // Events of a device without hello stay queued; switching does not
    // bring the hellos forward.
    ASSERT_EQ(relay_request(*p, 0, 1), 0);
    sleep_ms(2000);
    EXPECT_EQ(iot.requests("helloIotCloud").size(), 1u);
    EXPECT_TRUE(iot.events().empty());
}

TEST_F(IotFixture, PostsAreRetriedOnceAfterANetworkFailure) {
    auto p = iot_plug(1);
    ASSERT_TRUE(all_hellos()) << p->output();
    // The next post gets no answer. The plug must send the identical body once more, and the
    // second copy is answered normally.
    iot.answer_next("postEvent", IotAnswer::Silent);
    ASSERT_EQ(relay_request(*p, 0, 1), 0);
    ASSERT_TRUE(iot.wait_events(1, 12000)) << p->output();
    auto posts = iot.requests("postEvent");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].body, posts[1].body);   // the same events, sent again

    // Two failures in a row: the events are given up after the retry.
    iot.answer_next("postEvent", IotAnswer::Silent);
    iot.answer_next("postEvent", IotAnswer::Silent);
    ASSERT_EQ(relay_request(*p, 0, 0), 0);
    // Four posts in all: the one from the first part plus the two silent attempts, with the first
    // part's retry also counted. The 7-second sleep then shows that no fifth post follows.
    ASSERT_TRUE(iot.wait_requests("postEvent", 4, 12000)) << p->output();
    sleep_ms(7000);
    EXPECT_EQ(iot.requests("postEvent").size(), 4u);
    // Unanswered posts are not recorded as events, so only the first part's delivery is counted.
    EXPECT_EQ(iot.events().size(), 1u);
}

TEST_F(IotFixture, BadServiceAnswersAreRefusalsNotCrashes) {
    auto p = iot_plug(1);
    ASSERT_TRUE(all_hellos()) << p->output();
    struct Case {
        const char* what;
        IotAnswer how;
        std::string raw;
    };
    // Each case gives one bad answer to the next postEvent. For Raw cases the body is set just
    // before, through set_raw_answer.
    const Case cases[] = {
        {"huge", IotAnswer::Huge, ""},
        {"http 500", IotAnswer::Http500, ""},
        {"status not a word", IotAnswer::Raw, "{\"status\":7,\"code\":\"x\"}"},
        {"not json", IotAnswer::Raw, "SUCCESS"},
        {"array", IotAnswer::Raw, "[1,2,3]"},
        {"empty", IotAnswer::Raw, ""},
    };
    int expected_events = 0;
    for (const Case& c : cases) {
        iot.set_raw_answer(c.raw);
        iot.answer_next("postEvent", c.how);
        size_t posts = iot.requests("postEvent").size();
        // The state alternates 1, 0, 1, 0 and so on, so every request is a real change and
        // produces a post. A switch to the same state would post nothing.
        ASSERT_EQ(relay_request(*p, 0, expected_events % 2 == 0 ? 1 : 0), 0) << c.what;
        // A refusal completes the post; it is not sent again.
        ASSERT_TRUE(iot.wait_requests("postEvent", posts + 1, 8000)) << c.what << p->output();
        // The sleep gives a resend time to appear. Exactly one more post proves the bad answer
        // ended that post.
        sleep_ms(800);
        EXPECT_EQ(iot.requests("postEvent").size(), posts + 1) << c.what;
        EXPECT_TRUE(p->running()) << c.what;
        expected_events++;
    }
    EXPECT_TRUE(p->wait_output("resp len err", 1000));
    // The plug still posts after all that.
    ASSERT_EQ(relay_request(*p, 1, 1), 0);
    ASSERT_TRUE(iot.wait_events(1, 8000)) << p->output();
}

TEST_F(IotFixture, HelloAnswersWithWrongTypesOrHugeTokensAreRefused) {
    const std::string cases[] = {
        "{\"status\":\"SUCCESS\",\"code\":0,\"data\":{\"account\":{\"token\":5,\"refreshToken\":\"r\"},\"services\":[]}}",
        "{\"status\":\"SUCCESS\",\"data\":{\"account\":{\"token\":\"t\",\"refreshToken\":\"r\"}}}",
        "{\"status\":\"SUCCESS\",\"data\":{\"account\":{\"token\":\"t\",\"refreshToken\":\"r\"},"
        "\"services\":[{\"name\":\"events\",\"url\":\"http://plain.invalid/e\"}]}}",
        "{\"status\":\"SUCCESS\",\"data\":{\"redirectTo\":{\"endpoint\":\"http://plain.invalid\",\"pathPrefix\":\"/x\"}}}",
    };
    iot.answer_always("helloIotCloud", IotAnswer::Raw);
    iot.set_raw_answer(cases[0]);
    // The raw answer is set before the plug starts, so even its first hello gets case 0. The 10x
    // clock shortens the back-off between hellos.
    auto p = iot_plug(10);
    // The element count is sizeof array over sizeof element, which gives 4 cases, each waited for
    // as one more hello.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        iot.set_raw_answer(cases[i]);
        size_t n = iot.requests("helloIotCloud").size();
        ASSERT_TRUE(iot.wait_requests("helloIotCloud", n + 1, 15000)) << i << p->output();
        EXPECT_TRUE(p->running()) << i;
    }
    // Refused hellos never sent anything to the plain-http addresses.
    for (auto& r : iot.requests()) EXPECT_EQ(r.path.find("/x/"), std::string::npos);
    // Tokens of 1,500 characters are cut to 1,200 and the plug carries on.
    iot.answer_always("helloIotCloud", IotAnswer::Normal);
    iot.set_token_length(1500);
    // The refused hellos have driven the back-off up, so up to 60 seconds are allowed for all
    // three hellos to succeed.
    ASSERT_TRUE(all_hellos(3, 60000)) << p->output();
    ASSERT_EQ(relay_request(*p, 0, 1), 0);
    ASSERT_TRUE(iot.wait_requests("postEvent", 1, 8000)) << p->output();
    std::string body = iot.requests("postEvent")[0].body;
    size_t at = body.find("\"deviceToken\":\"");
    ASSERT_NE(at, std::string::npos);
    // at + 15 skips the 15 characters of "deviceToken":" and lands on the token's first character.
    // The next quote ends the token, so the difference is its length.
    size_t end = body.find('"', at + 15);
    EXPECT_EQ(end - (at + 15), 1200u);
    EXPECT_TRUE(p->running());
}

TEST_F(IotFixture, OverheatAndRecoveryReachTheServiceWithTheReadings) {
    auto p = iot_plug(20);   // a 2-second tick every 100 ms
    ASSERT_TRUE(all_hellos()) << p->output();
    // The mark makes wait_output search only output produced after this point, so an earlier match
    // cannot satisfy it.
    size_t mark = p->output_mark();
    ASSERT_TRUE(p->set_temperature(2, 110.0));   // sensor 0
    ASSERT_TRUE(p->wait_output("overheat\n", 20000, mark)) << p->output();
    ASSERT_TRUE(eventually([&] { return !events_named("TEMP_OVERHEAT").empty(); }, 8000)) << p->output();
    IotRecordedEvent hot = events_named("TEMP_OVERHEAT")[0];
    EXPECT_EQ(hot.device_id, p->device_id());
    EXPECT_EQ(hot.source, "hardware");
    JsonPtr data = parse_reply(hot.data);
    const JsonValue* temp = json_object_get(data.get(), "temp");
    // The temp array must hold two entries. The first one is checked for its thresholds, its
    // triggered flag and its unit.
    ASSERT_EQ(json_array_size(temp), 2) << hot.data;
    const JsonValue* s0 = json_array_get(temp, 0);
    EXPECT_EQ(json_object_get(s0, "overheat_temp")->value.i, 100);
    EXPECT_EQ(json_object_get(s0, "recover_temp")->value.i, 80);
    EXPECT_EQ(json_object_get(s0, "triggered")->value.i, 1);
    EXPECT_STREQ(json_string_value(json_object_get(s0, "unit")), "C");
    EXPECT_NE(hot.data.find("\"value\":10"), std::string::npos) << hot.data;   // 100.x degrees
    // A new mark, so that "recover" must appear after the overheat.
    mark = p->output_mark();
    ASSERT_TRUE(p->set_temperature(2, 60.0));
    ASSERT_TRUE(p->wait_output("recover\n", 20000, mark)) << p->output();
    ASSERT_TRUE(eventually([&] { return !events_named("TEMP_RECOVER").empty(); }, 8000)) << p->output();
    EXPECT_EQ(events_named("TEMP_RECOVER")[0].device_id, p->device_id());
}

TEST_F(IotFixture, BindingFetchesANewTokenAndSaysHelloAgainWithTheUser) {
    auto p = iot_plug(1);
    ASSERT_TRUE(all_hellos()) << p->output();
    ASSERT_GE(wait_plug_online(cloud, *p), 0);
    // The cloud's token requests are counted before binding, so the check below can prove that
    // binding asked again.
    size_t tokens = cloud.messages_with_method("getDeviceTokenWithServices").size();
    EXPECT_EQ(cn_err(*p, "bind", "{\"username\":\"alice\",\"password\":\"secret\"}"), 0);
    // Three new hellos on top of the first three.
    ASSERT_TRUE(all_hellos(6)) << p->output();
    EXPECT_GT(cloud.messages_with_method("getDeviceTokenWithServices").size(), tokens);
    auto hellos = iot.requests("helloIotCloud");
    // rfind with position 0 can only match at the start, so each of the last three hellos must
    // begin with the bound user object.
    for (size_t i = hellos.size() - 3; i < hellos.size(); i++) {
        EXPECT_EQ(hellos[i].body.rfind("{\"user\":{\"email\":\"alice\"},\"device\":{", 0), 0u) << hellos[i].body;
    }
}

TEST_F(IotFixture, ARestartWhileAPostIsOutCompletesItOnceAndSaysHelloAgain) {
    auto p = iot_plug(1);
    ASSERT_TRUE(all_hellos()) << p->output();
    ASSERT_GE(wait_plug_online(cloud, *p), 0);
    // The service holds its answer while a new binding restarts the client.
    iot.delay_next("postEvent", 4000);
    ASSERT_EQ(relay_request(*p, 0, 1), 0);
    ASSERT_TRUE(iot.wait_requests("postEvent", 1, 5000)) << p->output();
    EXPECT_EQ(cn_err(*p, "bind", "{\"username\":\"alice\",\"password\":\"secret\"}"), 0);
    ASSERT_TRUE(iot.wait_events(1, 8000)) << p->output();
    ASSERT_TRUE(all_hellos(6)) << p->output();
    // The sleep leaves time for a resend after the restart. A single post shows the restarted
    // client did not send it again.
    sleep_ms(1500);
    // Delivered once: the answer still completed the post.
    EXPECT_EQ(iot.requests("postEvent").size(), 1u);
    EXPECT_EQ(iot.events().size(), 1u);
    // Outlet 0 is on, so switching it off is a change, and the restarted client must post it as
    // the second event.
    ASSERT_EQ(relay_request(*p, 0, 0), 0);
    ASSERT_TRUE(iot.wait_events(2, 8000)) << p->output();
}

TEST_F(IotFixture, OutletAliasChangeIsPostedBeforeTheMethodAnswers) {
    auto p = iot_plug(1);
    ASSERT_TRUE(all_hellos()) << p->output();
    std::string reply = p->request_tcp(sys_request("set_dev_alias", "{\"alias\":\"Lamp\"}", {child_id(*p, 1)}), 8000);
    EXPECT_EQ(err_code(reply, "system", "set_dev_alias"), 0) << reply;
    // The events are read without waiting, so the post must already be recorded by the time
    // set_dev_alias has replied.
    auto ev = events_named("ALIAS_CHANGE");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].device_id, child_id(*p, 1));
    EXPECT_EQ(ev[0].device_alias, "Lamp");
    EXPECT_EQ(ev[0].source, "local");
    // The service refusing it makes the method fail and the alias stay.
    iot.answer_next("postEvent", IotAnswer::Failed);
    reply = p->request_tcp(sys_request("set_dev_alias", "{\"alias\":\"Desk\"}", {child_id(*p, 1)}), 8000);
    // A failed post turns into error -21 for the method. The earlier alias "Lamp" must stay on
    // outlet 1, as the children[1] check shows.
    EXPECT_EQ(err_code(reply, "system", "set_dev_alias"), -21) << reply;
    SysInfo s = sysinfo_tcp(*p);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.children[1].alias, "Lamp");
}

TEST_F(IotFixture, LogUploadPostsTheLogAreaOnceAtATime) {
    auto p = iot_plug(1);
    HttpTestServer srv(cloud_addr.text(), 60);
    ASSERT_TRUE(srv.ok());
    // The server takes the upload and then never finishes its answer, so the
    // upload stays in the client until its 5-second read time-out.
    HttpTestRoute stall;
    stall.path = "/log";
    stall.body = "0123456789";
    stall.mode = HttpTestRoute::STALL;
    stall.cut_at = 1;
    srv.add(stall);
    // The board resolves this host name to the loopback address of the test server, so the URL
    // below reaches srv.
    ASSERT_EQ(sim_board_add_host(p->dir().c_str(), "logs.test.invalid", cloud_addr.text().c_str()), 0);
    const std::string params = "{\"url\":\"" + srv.url("/log", "logs.test.invalid") + "\"}";
    auto upload = [&] {
        return err_code(p->request_tcp(make_request("hearth.common.debug", "get_all_log", params)),
                        "hearth.common.debug", "get_all_log");
    };
    EXPECT_EQ(upload(), 0);
    ASSERT_TRUE(eventually([&] { return srv.requests() >= 1; }, 5000)) << p->output();
    std::vector<std::string> heads = srv.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("POST /log HTTP/1.1\r\n", 0), 0u) << heads[0];
    // The upload announces a 4096-byte body in its header.
    EXPECT_NE(heads[0].find("Content-Length: 4096\r\n"), std::string::npos) << heads[0];
    // While it is still running a second upload is refused, not resubmitted.
    EXPECT_EQ(upload(), -44);
    // Once it has ended (the time-out), the next one goes out.
    ASSERT_TRUE(eventually([&] { return upload() == 0; }, 10000, 500));
    ASSERT_TRUE(eventually([&] { return srv.requests() >= 2; }, 5000));
    // Wrong types and an over-long URL are refused.
    for (const std::string& bad : {std::string("{}"), std::string("{\"url\":5}"),
                                   "{\"url\":\"http://" + std::string(130, 'a') + "/\"}"}) {
        std::string r = p->request_tcp(make_request("hearth.common.debug", "get_all_log", bad));
        EXPECT_EQ(err_code(r, "hearth.common.debug", "get_all_log"), -3) << bad;
    }
}

}  // namespace
