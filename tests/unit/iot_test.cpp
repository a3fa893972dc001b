// IoT API client pieces without the network: the event queue (coalescing,
// due times, the two-record and callback rules), the answer parsers and the
// event objects.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cloud/iot_internal.h"
#include "local/json.h"
#include "rules/time_internal.h"
#include "rules/timekeeping.h"

namespace {

// Connection hook handed to the queue; tests set g_connected to 0 to act as a lost link.
int g_connected = 1;
int connected() { return g_connected; }

// done_a records 10 + ok and done_b records 20 + ok, so {10} means done_a was called with ok 0.
std::vector<int> g_done;
void done_a(int ok) { g_done.push_back(10 + ok); }
void done_b(int ok) { g_done.push_back(20 + ok); }

// Builds a zeroed event with the given key, type and alias and the source "local". snprintf cuts
// an alias that is too long to the field's size and always terminates it.
IotEvent event(int key, int type, const char* alias = "", IotDone done = nullptr) {
    IotEvent e;
    memset(&e, 0, sizeof e);
    e.key = key;
    e.type = type;
    snprintf(e.alias, sizeof e.alias, "%s", alias);
    snprintf(e.source, sizeof e.source, "local");
    e.done = done;
    return e;
}

struct IotQueueTest : ::testing::Test {
    // The hook is set before the queue is cleared and the globals are reset each time, so every
    // test starts with an empty queue, a connected link and no recorded callbacks.
    void SetUp() override {
        ASSERT_EQ(iot_queue_init(), 0);
        iot_queue_set_connected_fn(connected);
        iot_queue_clear_for_test();
        g_connected = 1;
        g_done.clear();
    }
    void TearDown() override {
        // Clearing the queue and removing the hook afterwards keeps this test's state out of the
        // next one.
        iot_queue_clear_for_test();
        iot_queue_set_connected_fn(nullptr);
    }
    // Copies up to IOT_QUEUE_LEN queued events, in queue order.
    std::vector<IotEvent> queued() {
        IotEvent buf[IOT_QUEUE_LEN];
        int n = iot_queue_snapshot(buf, IOT_QUEUE_LEN);
        return std::vector<IotEvent>(buf, buf + n);
    }
};

TEST_F(IotQueueTest, AliasChangesCoalescePerOutletNotAcrossOutlets) {
    // Keys 256 and 257 act as two outlets here; only alias changes with the same key replace each
    // other.
    ASSERT_EQ(iot_queue_event(&(const IotEvent&)event(256, IOT_EVT_ALIAS_CHANGE, "first", done_a)), 0);
    ASSERT_EQ(iot_queue_event(&(const IotEvent&)event(257, IOT_EVT_ALIAS_CHANGE, "other")), 0);
    ASSERT_EQ(iot_queue_event(&(const IotEvent&)event(256, IOT_EVT_ALIAS_CHANGE, "second", done_b)), 0);
    std::vector<IotEvent> q = queued();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].key, 256);
    EXPECT_STREQ(q[0].alias, "second");   // the later one, in the earlier's place
    EXPECT_EQ(q[1].key, 257);
    EXPECT_STREQ(q[1].alias, "other");
    // The overtaken change's waiter is told at once that it did not go out.
    EXPECT_EQ(g_done, (std::vector<int>{10}));
    // Switch events are never coalesced.
    for (int i = 0; i < 3; i++) ASSERT_EQ(iot_queue_event(&(const IotEvent&)event(256, i % 2)), 0);
    // The three switch events, with types 0 and 1, each take their own slot, so the count is 2 + 3
    // = 5.
    EXPECT_EQ(queued().size(), 5u);
}

TEST_F(IotQueueTest, FullQueueAndNoConnectionDropEvents) {
    // The queue is filled with identical switch events, which are never merged, so all
    // IOT_QUEUE_LEN of them fit and the next event finds no room.
    for (int i = 0; i < IOT_QUEUE_LEN; i++) ASSERT_EQ(iot_queue_event(&(const IotEvent&)event(256, IOT_EVT_ON)), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(iot_queue_event(&(const IotEvent&)event(257, IOT_EVT_OFF)), -1);
    // The full-queue message goes to stdout, which is captured here to check that it was printed.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("iot meg q full"), std::string::npos);
    iot_queue_clear_for_test();
    g_connected = 0;
    // While the hook reports no connection, the event is refused with -1 and nothing is stored.
    EXPECT_EQ(iot_queue_event(&(const IotEvent&)event(256, IOT_EVT_ON)), -1);
    EXPECT_EQ(iot_queue_count(), 0);
}

TEST_F(IotQueueTest, TakesTwoOfOneDeviceInOrderWithAtMostOneCallback) {
    // Queue order: 256 alias (done_a), 257 on, 256 off (done_b), 256 on, 256 off.
    iot_queue_event(&(const IotEvent&)event(256, IOT_EVT_ALIAS_CHANGE, "a", done_a));
    iot_queue_event(&(const IotEvent&)event(257, IOT_EVT_ON));
    iot_queue_event(&(const IotEvent&)event(256, IOT_EVT_OFF, "", done_b));   // second callback: stays
    iot_queue_event(&(const IotEvent&)event(256, IOT_EVT_ON));
    iot_queue_event(&(const IotEvent&)event(256, IOT_EVT_OFF));
    IotEvent out[2];
    // Taking two events for key 256 returns the alias change and the later ON. The OFF carrying
    // done_b is passed over because the batch already holds done_a's callback.
    ASSERT_EQ(iot_queue_take(256, out), 2);
    EXPECT_EQ(out[0].type, IOT_EVT_ALIAS_CHANGE);
    EXPECT_EQ(out[1].type, IOT_EVT_ON);
    std::vector<IotEvent> q = queued();
    // What remains is 257's event, the passed-over OFF with done_b, and the last OFF, still in
    // their original order.
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].key, 257);
    EXPECT_EQ(q[1].done, &done_b);
    EXPECT_EQ(q[2].type, IOT_EVT_OFF);
    // The second take gets the OFF with done_b and the last OFF: two records with one callback
    // between them.
    ASSERT_EQ(iot_queue_take(256, out), 2);
    EXPECT_EQ(out[0].done, &done_b);
    // Nothing is queued for key 0, so nothing comes back.
    EXPECT_EQ(iot_queue_take(0, out), 0);
}

TEST_F(IotQueueTest, DueTimesFollowTheMonotonicClockNotTheWallClock) {
    int64_t utc = 0, mono = 0;
    // The current pairing of wall-clock and monotonic time is saved so the test can shift one
    // without the other and restore the pair at the end.
    time_base_get(&utc, &mono);
    // A light change waits its 1.5 s; an alias change does not.
    iot_queue_event(&(const IotEvent&)event(0, IOT_EVT_BRIGHTNESS));
    iot_queue_event(&(const IotEvent&)event(256, IOT_EVT_ALIAS_CHANGE, "x"));
    IotEvent out[2];
    EXPECT_EQ(iot_queue_take(0, out), 0);
    // The wall clock steps back a day: the alias change still goes now.
    time_base_set(utc - 86400000LL, mono);
    EXPECT_EQ(iot_queue_take(256, out), 1);
    // 1.6 s covers the brightness event's 1.5 s delay with 100 ms to spare.
    usleep(1600 * 1000);
    EXPECT_EQ(iot_queue_take(0, out), 1);
    time_base_set(utc, mono);
}

// ---- answers ----------------------------------------------------------------

TEST(IotAnswers, HelloAnswersAreReadStrictly) {
    const std::string big(1500, 't');
    struct Case {
        std::string body;
        int kind;
    } cases[] = {
        {"{\"status\":\"SUCCESS\",\"data\":{\"account\":{\"token\":\"T\",\"refreshToken\":\"R\"},"
         "\"services\":[{\"name\":\"x\",\"url\":\"https://a\"},{\"name\":\"events\",\"url\":\"https://ev.example/e\"}]}}",
         IOT_HELLO_OK},
        {"{\"status\":\"ERROR\",\"code\":-99121}", IOT_HELLO_LATER},
        {"{\"status\":\"SUCCESS\",\"code\":-99121}", IOT_HELLO_REFUSED},   // only a refusal waits a day
        {"{\"status\":\"SUCCESS\",\"data\":{\"redirectTo\":{\"endpoint\":\"https://b.example\",\"pathPrefix\":\"/v2\"}}}",
         IOT_HELLO_REDIRECT},
        {"{\"status\":\"SUCCESS\",\"data\":{\"redirectTo\":{\"endpoint\":\"http://b.example\",\"pathPrefix\":\"/v2\"}}}",
         IOT_HELLO_REFUSED},
        {"{\"status\":\"SUCCESS\",\"data\":{\"redirectTo\":{\"endpoint\":\"https://" + std::string(120, 'h') +
             "\",\"pathPrefix\":\"/long\"}}}",
         IOT_HELLO_REFUSED},
        {"{\"status\":\"SUCCESS\",\"data\":{\"account\":{\"token\":\"T\",\"refreshToken\":\"R\"},"
         "\"services\":[{\"name\":\"events\",\"url\":\"http://ev.example/e\"}]}}",
         IOT_HELLO_REFUSED},
        {"{\"status\":\"SUCCESS\",\"data\":{\"account\":{\"token\":1,\"refreshToken\":\"R\"},\"services\":[]}}",
         IOT_HELLO_REFUSED},
        {"{\"status\":\"SUCCESS\",\"data\":{\"account\":{\"token\":\"T\"},\"services\":{}}}", IOT_HELLO_REFUSED},
        {"{\"status\":\"success\"}", IOT_HELLO_REFUSED},
        {"[\"SUCCESS\"]", IOT_HELLO_REFUSED},
        {"", IOT_HELLO_REFUSED},
        {"{\"status\":\"SUCCESS\",\"data\":{\"account\":{\"token\":\"" + big + "\",\"refreshToken\":\"" + big +
             "\"},\"services\":[{\"name\":\"events\",\"url\":\"https://ev.example/e\"}]}}",
         IOT_HELLO_OK},
    };
    // Each body is parsed fresh into r. For OK answers the events URL must be the one from the
    // service named "events", even when another service comes first.
    for (const Case& c : cases) {
        IotHelloResult r;
        iot_parse_hello(c.body.c_str(), &r);
        EXPECT_EQ(r.kind, c.kind) << c.body.substr(0, 200);
        if (r.kind == IOT_HELLO_OK) {
            EXPECT_STREQ(r.events_url, "https://ev.example/e");
            // The stored token never exceeds IOT_TOKEN_MAX characters.
            EXPECT_LE(strlen(r.token), (size_t)IOT_TOKEN_MAX);
        }
    }
    IotHelloResult r;
    iot_parse_hello(cases[3].body.c_str(), &r);
    // A redirect's base URL is the endpoint joined with the path prefix.
    EXPECT_STREQ(r.base_url, "https://b.example/v2");
    iot_parse_hello(cases[12].body.c_str(), &r);
    // Both 1500-character values come back cut to 1200 characters, and the answer still counts as
    // OK.
    EXPECT_EQ(strlen(r.token), 1200u);
    EXPECT_EQ(strlen(r.refresh_token), 1200u);
}

TEST(IotAnswers, PostAndRefreshAnswers) {
    EXPECT_EQ(iot_parse_post("{\"status\":\"SUCCESS\"}"), IOT_POST_OK);
    // An UNAUTHORIZED status and an ERROR status with code -20651 both count as unauthorized. The
    // same code given as a string with no status is refused, as is text that is not JSON.
    EXPECT_EQ(iot_parse_post("{\"status\":\"UNAUTHORIZED\"}"), IOT_POST_UNAUTHORIZED);
    EXPECT_EQ(iot_parse_post("{\"status\":\"ERROR\",\"code\":-20651}"), IOT_POST_UNAUTHORIZED);
    EXPECT_EQ(iot_parse_post("{\"status\":\"FORBIDDEN\"}"), IOT_POST_REFUSED);
    EXPECT_EQ(iot_parse_post("{\"code\":\"-20651\"}"), IOT_POST_REFUSED);
    EXPECT_EQ(iot_parse_post("nonsense"), IOT_POST_REFUSED);

    IotRefreshResult r;
    iot_parse_refresh("{\"status\":\"SUCCESS\",\"data\":{\"account\":{\"token\":\"N\",\"refreshToken\":\"M\"}}}", &r);
    EXPECT_EQ(r.kind, IOT_REFRESH_OK);
    EXPECT_STREQ(r.token, "N");
    EXPECT_STREQ(r.refresh_token, "M");
    // A refresh answer without refreshToken is refused, but has_token still records that a token
    // was present; when account is not an object, has_token is 0.
    iot_parse_refresh("{\"status\":\"SUCCESS\",\"data\":{\"account\":{\"token\":\"N\"}}}", &r);
    EXPECT_EQ(r.kind, IOT_REFRESH_REFUSED);
    EXPECT_EQ(r.has_token, 1);
    iot_parse_refresh("{\"status\":\"SUCCESS\",\"data\":{\"account\":[]}}", &r);
    EXPECT_EQ(r.kind, IOT_REFRESH_REFUSED);
    EXPECT_EQ(r.has_token, 0);
}

TEST(IotAnswers, TokenAnswerWantsAnHttpsServiceUrl) {
    // A missing iot.api entry is accepted with an empty base URL, but an http URL or a non-string
    // value fails. A negative expiresIn is accepted and reads back as 0. A non-zero error_code, a
    // non-string deviceToken or a missing serviceUrls fails.
    struct Case {
        const char* text;
        int rc;
        const char* url;
        long long expires;   // -1: none
    } cases[] = {
        {"{\"error_code\":0,\"result\":{\"deviceToken\":\"abc\",\"serviceUrls\":{\"iot.api\":\"https://iot.example/v1\"},"
         "\"expiresIn\":3600}}",
         0, "https://iot.example/v1", 3600},
        {"{\"error_code\":0,\"result\":{\"deviceToken\":\"abc\",\"serviceUrls\":{}}}", 0, "", -1},
        {"{\"error_code\":0,\"result\":{\"deviceToken\":\"abc\",\"serviceUrls\":{\"iot.api\":\"http://iot.example\"}}}", -1,
         "", -1},
        {"{\"error_code\":0,\"result\":{\"deviceToken\":\"abc\",\"serviceUrls\":{\"iot.api\":7}}}", -1, "", -1},
        {"{\"error_code\":0,\"result\":{\"deviceToken\":\"abc\",\"serviceUrls\":{},\"expiresIn\":-5}}", 0, "", 0},
        {"{\"error_code\":1,\"result\":{\"deviceToken\":\"abc\",\"serviceUrls\":{}}}", -1, "", -1},
        {"{\"error_code\":0,\"result\":{\"deviceToken\":5,\"serviceUrls\":{}}}", -1, "", -1},
        {"{\"error_code\":0,\"result\":{\"deviceToken\":\"abc\"}}", -1, "", -1},
    };
    // Each answer is parsed into a document first and deleted after its check; the URL and expiry
    // are compared only when parsing succeeds.
    for (const Case& c : cases) {
        JsonValue* doc = json_parse(c.text);
        IotTokenResult r;
        EXPECT_EQ(iot_parse_token_answer(doc, &r), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_STREQ(r.base_url, c.url) << c.text;
            EXPECT_EQ(r.has_expires ? r.expires_s : -1, c.expires) << c.text;
        }
        json_delete(doc);
    }
    std::string long_token = "{\"error_code\":0,\"result\":{\"deviceToken\":\"" + std::string(100, 'k') +
                             "\",\"serviceUrls\":{}}}";
    JsonValue* doc = json_parse(long_token.c_str());
    IotTokenResult r;
    ASSERT_EQ(iot_parse_token_answer(doc, &r), 0);
    // The 100-character device token comes back cut to 64 characters without failing the parse.
    EXPECT_EQ(strlen(r.token), 64u);
    json_delete(doc);
}

TEST(IotEvents, TemperatureEventCarriesDegreesAndLimits) {
    IotEvent e = event(0, IOT_EVT_TEMP_OVERHEAT);
    e.temps.count = 2;
    e.temps.average[0] = 1608;   // 100.5 degrees
    // The expected JSON shows the average is kept in sixteenths of a degree: 1608 / 16 = 100.5 and
    // 1200 / 16 = 75.0.
    e.temps.average[1] = 1200;
    e.temps.overheat_c[0] = e.temps.overheat_c[1] = 100;
    e.temps.recover_c[0] = 80;
    e.temps.recover_c[1] = 75;
    // Sensor 0 is marked changed and is above its 100-degree limit; the expected JSON shows it
    // triggered and sensor 1 not.
    e.temps.changed[0] = 1;
    e.stamp_ms = 1623654000123LL;
    snprintf(e.source, sizeof e.source, "hardware");
    JsonValue* v = iot_event_json(&e);
    ASSERT_NE(v, nullptr);
    // json_print returns heap text, which is freed below. The expected string fixes key order and
    // number formatting, such as 75.0.
    char* text = json_print(v);
    EXPECT_STREQ(text,
                 "{\"type\":\"IOT.DEVICE\",\"name\":\"TEMP_OVERHEAT\",\"data\":{\"temp\":["
                 "{\"id\":0,\"value\":100.5,\"overheat_temp\":100,\"recover_temp\":80,\"unit\":\"C\",\"triggered\":1},"
                 "{\"id\":1,\"value\":75.0,\"overheat_temp\":100,\"recover_temp\":75,\"unit\":\"C\",\"triggered\":0}]},"
                 "\"timestamp\":1623654000123,\"source\":\"hardware\"}");
    free(text);
    json_delete(v);
    // A report claiming more sensors than there are gives only the real ones.
    e.temps.count = 1000;
    v = iot_event_json(&e);
    ASSERT_NE(v, nullptr);
    // A count of 1000 is cut to NTC_MAX_SENSORS entries in the temp array.
    EXPECT_EQ(json_array_size(json_object_get(json_object_get(v, "data"), "temp")), NTC_MAX_SENSORS);
    json_delete(v);
}

}  // namespace
