// The "time" module on the real plugd: setting and reading the clock and the
// zone over UDP and TCP, the zone surviving a restart (the clock itself does
// not: the board has no battery-backed clock), parameter errors, and NTP
// synchronisation from a chronyd on a loopback address.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "local/json.h"
#include "tests/support/chronyd_server.h"
#include "tests/support/sim_plug.h"

namespace {

struct Reply {
    int err_code = 1;   // 1: no reply or no err_code
    int year = -1, month = -1, mday = -1, hour = -1, min = -1, sec = -1, index = -1;
    std::string text;
};

int member(JsonValue* obj, const char* name) {
    JsonValue* v = json_object_get(obj, name);
    return json_is_int(v) ? v->value.i : -1;
}

Reply parse(const std::string& text, const char* method) {
    Reply r;
    r.text = text;
    JsonValue* root = json_parse(text.c_str());
    JsonValue* m = json_object_get(json_object_get(root, "time"), method);
    if (json_is_int(json_object_get(m, "err_code"))) r.err_code = member(m, "err_code");
    r.year = member(m, "year");
    r.month = member(m, "month");
    r.mday = member(m, "mday");
    r.hour = member(m, "hour");
    r.min = member(m, "min");
    r.sec = member(m, "sec");
    r.index = member(m, "index");
    json_delete(root);
    return r;
}

Reply call(SimPlug& plug, const char* method, const std::string& params, bool tcp = false) {
    const std::string req = std::string("{\"time\":{\"") + method + "\":" + params + "}}";
    return parse(tcp ? plug.request_tcp(req) : plug.request_udp(req), method);
}

std::string date_time(int y, int mo, int d, int h, int mi, int s) {
    char buf[128];
    snprintf(buf, sizeof buf, "\"year\":%d,\"month\":%d,\"mday\":%d,\"hour\":%d,\"min\":%d,\"sec\":%d",
             y, mo, d, h, mi, s);
    return buf;
}

// Seconds since 2000 of a reply's date-time, for comparisons.
long long seconds(const Reply& r) {
    struct tm tm = {};
    tm.tm_year = r.year - 1900;
    tm.tm_mon = r.month - 1;
    tm.tm_mday = r.mday;
    tm.tm_hour = r.hour;
    tm.tm_min = r.min;
    tm.tm_sec = r.sec;
    return (long long)timegm(&tm) - 946684800;
}

long long seconds(int y, int mo, int d, int h, int mi, int s) {
    Reply r;
    r.year = y, r.month = mo, r.mday = d, r.hour = h, r.min = mi, r.sec = s;
    return seconds(r);
}

class TimeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(plug.ready()) << plug.output(); }
    SimPlug plug;
};

TEST_F(TimeTest, SetAndGetTimeAndZoneRoundTripAndTheZoneSurvivesARestart) {
    // Fresh board: zone 6, clock on the start-up base (year 2000).
    Reply r = call(plug, "get_timezone", "{}");
    EXPECT_EQ(r.err_code, 0) << r.text;
    EXPECT_EQ(r.index, 6);
    r = call(plug, "get_time", "{}");
    EXPECT_EQ(r.err_code, 0) << r.text;
    EXPECT_EQ(r.year, 2000);

    // set_time over UDP, read back over TCP.
    r = call(plug, "set_time", "{" + date_time(2021, 7, 4, 12, 0, 0) + "}");
    EXPECT_EQ(r.err_code, 0) << r.text;
    EXPECT_EQ(r.text, "{\"time\":{\"set_time\":{\"err_code\":0}}}");
    EXPECT_TRUE(plug.wait_output("Year:2021, month:7, mday:4, hour:12, min:0, sec:0\n", 3000));
    r = call(plug, "get_time", "{}", true);
    EXPECT_EQ(r.err_code, 0) << r.text;
    EXPECT_LE(seconds(r) - seconds(2021, 7, 4, 12, 0, 0), 2) << r.text;
    EXPECT_GE(seconds(r) - seconds(2021, 7, 4, 12, 0, 0), 0) << r.text;

    // set_timezone: zone 21 (UTC-4, southern saving) with its local time.
    r = call(plug, "set_timezone", "{\"index\":21," + date_time(2022, 1, 15, 9, 30, 0) + "}", true);
    EXPECT_EQ(r.err_code, 0) << r.text;
    r = call(plug, "get_timezone", "{}");
    EXPECT_EQ(r.index, 21) << r.text;
    r = call(plug, "get_time", "{}");
    EXPECT_LE(seconds(r) - seconds(2022, 1, 15, 9, 30, 0), 2) << r.text;
    EXPECT_GE(seconds(r) - seconds(2022, 1, 15, 9, 30, 0), 0) << r.text;

    // hour 24 (as 24:00:00) is the next day's midnight.
    r = call(plug, "set_time", "{" + date_time(2021, 12, 31, 24, 0, 0) + "}");
    EXPECT_EQ(r.err_code, 0) << r.text;
    r = call(plug, "get_time", "{}");
    EXPECT_EQ(r.year, 2022) << r.text;
    EXPECT_EQ(r.month, 1);
    EXPECT_EQ(r.mday, 1);
    EXPECT_EQ(r.hour, 0);

    // Restart: the zone was saved; the clock starts over from its base.
    ASSERT_TRUE(plug.restart()) << plug.output();
    r = call(plug, "get_timezone", "{}");
    EXPECT_EQ(r.err_code, 0) << r.text;
    EXPECT_EQ(r.index, 21);
    r = call(plug, "get_time", "{}");
    EXPECT_EQ(r.year, 2000) << r.text;
}

TEST_F(TimeTest, ParameterErrorsChangeNothing) {
    Reply r = call(plug, "set_timezone", "{\"index\":77," + date_time(2021, 6, 1, 10, 0, 0) + "}");
    ASSERT_EQ(r.err_code, 0) << r.text;

    const std::string good = date_time(2030, 5, 5, 5, 5, 5);
    struct Case {
        const char* method;
        std::string params;
    } cases[] = {
        {"set_time", "{}"},
        {"set_time", "{\"year\":2030,\"month\":5,\"mday\":5,\"hour\":5,\"min\":5}"},
        {"set_time", "{\"year\":\"2030\",\"month\":5,\"mday\":5,\"hour\":5,\"min\":5,\"sec\":5}"},
        {"set_time", "{" + date_time(2014, 12, 31, 23, 59, 59) + "}"},
        {"set_time", "{" + date_time(2021, 2, 29, 0, 0, 0) + "}"},
        {"set_time", "{" + date_time(2021, 1, 1, 24, 1, 0) + "}"},
        {"set_time", "{" + date_time(2021, 1, 1, 12, 60, 0) + "}"},
        {"set_time", "[]"},
        {"set_time", "7"},
        {"set_timezone", "{\"index\":110," + good + "}"},
        {"set_timezone", "{\"index\":-1," + good + "}"},
        {"set_timezone", "{" + good + "}"},
        {"set_timezone", "{\"index\":5}"},
        {"set_timezone", "{\"index\":5," + date_time(2021, 2, 29, 0, 0, 0) + "}"},
        {"set_timezone", "{\"index\":5.5," + good + "}"},
    };
    for (const Case& c : cases) {
        r = call(plug, c.method, c.params);
        EXPECT_EQ(r.err_code, -3) << c.method << " " << c.params << " -> " << r.text;
        EXPECT_NE(r.text.find("\"err_msg\":\"invalid argument\""), std::string::npos) << r.text;
    }
    // Neither the zone nor the clock moved (still 2021 in zone 77).
    r = call(plug, "get_timezone", "{}");
    EXPECT_EQ(r.index, 77) << r.text;
    r = call(plug, "get_time", "{}");
    EXPECT_EQ(r.year, 2021) << r.text;
    EXPECT_EQ(r.month, 6);
    EXPECT_EQ(r.mday, 1);
    EXPECT_EQ(r.hour, 10);
    // Methods are matched exactly.
    const std::string reply = plug.request_udp("{\"time\":{\"Get_Time\":{}}}");
    EXPECT_NE(reply.find("\"err_code\":-2"), std::string::npos) << reply;
}

// plugd synchronises from the board's NTP server.  Zone 6 follows the same
// rule as the host's America/Los_Angeles, which gives the expected local
// time of the host clock that chronyd serves.
TEST(TimeNtp, SynchronisesFromTheBoardsNtpServer) {
    if (!chronyd_available()) GTEST_SKIP() << "chronyd is not installed (scripts/deps.sh)";
    SimPlugOptions opt;
    opt.start = false;
    SimPlug plug(opt);
    ASSERT_TRUE(plug.created());
    int fd = -1;
    const uint32_t addr = ntp_test_free_addr(&fd, 180);
    ASSERT_NE(addr, 0u);
    close(fd);
    ChronydServer server(plug.dir(), addr);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(plug.write_file("/ntp_servers", ntp_test_addr_text(addr) + "\n"));
    ASSERT_TRUE(plug.start()) << plug.output();
    ASSERT_TRUE(plug.wait_ready()) << plug.output();

    ASSERT_TRUE(plug.wait_output("time sync ", 30000)) << plug.output() << server.log();
    EXPECT_TRUE(plug.wait_output("tz state: 2\n", 3000)) << plug.output();
    Reply r = call(plug, "get_time", "{}");
    ASSERT_EQ(r.err_code, 0) << r.text;

    const char* old = getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", ":America/Los_Angeles", 1);
    tzset();
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    const long long expected = (long long)now + local.tm_gmtoff - 946684800;
    EXPECT_LE(llabs(seconds(r) - expected), 3) << r.text;
}

}  // namespace
