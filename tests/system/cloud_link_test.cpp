// The cloud connection against the real test cloud over TLS on loopback:
// entry server -> device server -> online, the hellos on the wire,
// heartbeats and their loss, stalled peers, back-off, TLS refusals, bad
// frames and pushed events.  Board time runs fast so long waits are short.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tests/system/cloud_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

using CloudLinkTest = CloudFixture;

TEST_F(CloudLinkTest, ReachesTheDeviceServerThroughTheEntryServerWithExactHellos) {
    auto p = plug(10);
    int conn = cloud.wait_online(15000);
    ASSERT_GT(conn, 0) << p->output();
    EXPECT_EQ(cloud.hellos("entry"), 1);
    EXPECT_EQ(cloud.auth_failures(), 0);   // the entry server recomputed the signature
    EXPECT_TRUE(eventually([&] { return shown_cloud(*p) == "online " + cloud.device_name(); }, 5000))
        << shown_cloud(*p);
    EXPECT_EQ(info_int(*p, "cld_connection"), 1);
    EXPECT_EQ(info_str(*p, "server"), cloud.device_name());

    const std::vector<std::string> order = {"ncspVer", "deviceId", "cloudUserName", "deviceName", "alias",
                                            "deviceMac", "hwId", "deviceModel", "deviceHwVer", "fwId",
                                            "oemId", "fwVer"};
    std::vector<std::string> hellos = cloud.messages_with_method("helloCloud");
    ASSERT_EQ(hellos.size(), 2u);
    std::vector<std::string> signed_order = order;
    signed_order.push_back("authCode");
    EXPECT_EQ(member_names(hellos[0], "params"), signed_order) << hellos[0];
    EXPECT_EQ(member_names(hellos[1], "params"), order) << hellos[1];
    for (const std::string& h : hellos) {
        EXPECT_EQ(member_names(h), (std::vector<std::string>{"method", "params", "id"})) << h;
        EXPECT_NE(h.find("\"deviceId\":\"" + p->device_id() + "\""), std::string::npos);
        std::string mac = p->mac();
        mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
        EXPECT_NE(h.find("\"deviceMac\":\"" + mac + "\""), std::string::npos) << h;
        EXPECT_NE(h.find("\"ncspVer\":\"1.2\""), std::string::npos);
        EXPECT_NE(h.find("\"fwId\":\"00000000000000000000000000000000\""), std::string::npos);
    }
}

TEST_F(CloudLinkTest, HeartbeatsAreAnsweredAndTheirLossReconnects) {
    auto p = plug(100);
    int first = cloud.wait_online(15000);
    ASSERT_GT(first, 0) << p->output();
    // Interval 200 s = 2 s real.
    ASSERT_TRUE(eventually([&] { return cloud.plugs()[first - 1].heartbeats >= 2; }, 8000));
    EXPECT_TRUE(cloud.plugs()[first - 1].open);   // answered heartbeats keep the link

    cloud.set_answer_heartbeats(false);
    size_t mark = p->output_mark();
    // Three unanswered heartbeats 10 s apart, then 10 s more: the link is
    // dropped and a new session starts (at most 200 + 30 board s later).
    ASSERT_TRUE(p->wait_output("FSM:cloud 6=>4", 8000, mark)) << p->output();
    cloud.set_answer_heartbeats(true);
    int second = cloud.wait_online(10000, first);
    ASSERT_GT(second, first);
    std::vector<TestCloudPlug> all = cloud.plugs();
    EXPECT_GE(all[first - 1].heartbeats, 3 + 2);
    EXPECT_FALSE(all[first - 1].open);
}

TEST_F(CloudLinkTest, StalledPeerIsDroppedAndLocalRequestsStayFast) {
    auto p = plug(100);
    // Two ways to stall: part of a TLS record, and part of a frame.
    for (int round = 0; round < 2; ++round) {
        int conn = cloud.wait_online(15000, round == 0 ? 0 : cloud.plugs().back().id - 1);
        ASSERT_GT(conn, 0) << p->output();
        size_t mark = p->output_mark();
        if (round == 0) ASSERT_EQ(cloud.stall_mid_record(conn), 0);
        else ASSERT_EQ(cloud.send_raw(conn, std::string("\xA1\xB2\x00\x40{\"method\":\"set", 18)), 0);
        // The local server answers at its usual speed meanwhile.
        for (int i = 0; i < 5; ++i) {
            auto t = Clock::now();
            EXPECT_TRUE(sysinfo_udp(*p).ok);
            EXPECT_LT(seconds_since(t), 1.0);
        }
        // Within the heartbeat loss time (230 board s = 2.3 s real) the plug
        // drops the silent link and connects again.
        ASSERT_TRUE(p->wait_output("FSM:cloud 6=>4", 6000, mark)) << p->output();
        if (round == 1) {
            EXPECT_TRUE(p->wait_output("Cld half frame stalled", 100, mark));
        }
        int next = cloud.wait_online(10000, conn);
        ASSERT_GT(next, conn);
    }
}

TEST_F(CloudLinkTest, BackOffAfterRefusedHellosAndRefusedConnects) {
    // Refused entry hellos: retried after 2, 4, 8, 16, 32, 64 s...
    cloud.set_refuse_hello(true);
    auto p = plug(50);
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));   // 130 board s
    int entry_hellos = cloud.hellos("entry");
    EXPECT_GE(entry_hellos, 4);
    EXPECT_LE(entry_hellos, 8);   // 0.1, 2, 4, 8, 16, 32, 64 s: no tight loop
    EXPECT_EQ(cloud.online_plug(), -1);
    EXPECT_EQ(info_int(*p, "cld_connection"), 0);
}

TEST_F(CloudLinkTest, DeviceServerBackOffUsesTheCachedPortOnOddAttemptsThenTheConfiguredHost) {
    // The entry server names a cached server that refuses connections.
    FreeAddr nowhere;
    cloud.set_cached_server("nowhere.test:7443");
    SimPlugOptions o;
    o.start = false;
    o.time_speed = 200;
    SimPlug p(o);
    ASSERT_EQ(cloud.attach_board(p.dir()), 0);
    ASSERT_EQ(sim_board_add_host(p.dir().c_str(), "nowhere.test", nowhere.text().c_str()), 0);
    auto t0 = Clock::now();
    ASSERT_TRUE(p.start() && p.wait_ready());
    // 8 attempts with back-off 2, 4, 8, 16, 32, 64, 64 s (190 board s), then
    // the built-in device host.
    int conn = cloud.wait_online(20000);
    ASSERT_GT(conn, 0) << p.output();
    EXPECT_GE(seconds_since(t0) * 200, 190 * 0.9);
    EXPECT_EQ(p.count_output("mbedtls_net_connect returned -68, port:443."), 4) << p.output();
    EXPECT_EQ(p.count_output("mbedtls_net_connect returned -68, port:7443."), 4);
    EXPECT_EQ(info_str(p, "server"), cloud.device_name());
}

TEST_F(CloudLinkTest, TlsRefusalsLeaveThePlugOfflineAndRetrying) {
    struct Case {
        const char* name;
        CertMode mode;
        bool close_early;
    };
    const Case cases[] = {
        {"certificate for another name", CertMode::WrongName, false},
        {"expired certificate", CertMode::Expired, false},
        {"unknown CA", CertMode::UnknownCa, false},
        {"close mid-handshake", CertMode::Good, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.set_cert_mode(c.mode);
        cloud.set_close_in_handshake(c.close_early);
        int failed_before = cloud.handshakes_failed();
        auto p = plug(100);
        ASSERT_TRUE(eventually([&] { return cloud.handshakes_failed() >= failed_before + 3; }, 10000))
            << p->output();
        EXPECT_EQ(cloud.hellos("entry") + cloud.hellos("device"), 0);
        EXPECT_EQ(cloud.online_plug(), -1);
        EXPECT_EQ(info_int(*p, "cld_connection"), 0);
        EXPECT_GE(p->count_output("mbedtls_ssl_handshake() failed"), 3);
        EXPECT_EQ(p->count_output("svr_cert verification"), 0);
    }
}

TEST_F(CloudLinkTest, BadFramesAreDroppedAndTheLinkStays) {
    auto p = plug(20);
    int conn = cloud.wait_online(15000);
    ASSERT_GT(conn, 0) << p->output();
    size_t mark = p->output_mark();
    // A bad header loses four bytes at a time; an oversized payload is
    // dropped whole; garbage that is not JSON is ignored.
    ASSERT_EQ(cloud.send_raw(conn, std::string("\x12\x34\x56\x78", 4)), 0);
    std::string big = "{\"method\":\"setAlias\",\"params\":{\"alias\":\"" + std::string(2000, 'x') + "\"},\"id\":9}";
    ASSERT_EQ(cloud.send_frame(conn, big), 0);
    ASSERT_EQ(cloud.send_frame(conn, "not json at all"), 0);
    ASSERT_TRUE(p->wait_output("Cld err,len=" + std::to_string(big.size()), 3000, mark)) << p->output();
    std::string reply;
    ASSERT_EQ(cloud.push(conn, "setAlias", "{\"alias\":\"After garbage\"}", &reply, 5000), 0) << p->output();
    EXPECT_NE(reply.find("\"error_code\":0"), std::string::npos);
    EXPECT_EQ(sysinfo_udp(*p).alias, "After garbage");
    EXPECT_EQ(cloud.online_plug(), conn);
}

TEST_F(CloudLinkTest, PushedMethodsAndStopConnect) {
    auto p = plug(100);
    int conn = cloud.wait_online(15000);
    ASSERT_GT(conn, 0) << p->output();
    std::string reply;
    // An alias longer than 32 characters is ignored, but answered.
    std::string before = sysinfo_udp(*p).alias;
    ASSERT_EQ(cloud.push(conn, "setAlias", "{\"alias\":\"" + std::string(33, 'a') + "\"}", &reply, 5000), 0);
    EXPECT_EQ(sysinfo_udp(*p).alias, before);
    // A faster heartbeat.
    ASSERT_EQ(cloud.push(conn, "notifyEvent", "{\"event\":\"heartBeatInterval\",\"attribute\":{\"interval\":20}}",
                         &reply, 5000), 0);
    EXPECT_EQ(reply, "{\"error_code\":0,\"id\":" + reply.substr(reply.find("\"id\":") + 5));
    // An unknown pushed method is a protocol error: the link drops.
    size_t mark = p->output_mark();
    ASSERT_EQ(cloud.send_frame(conn, "{\"method\":\"noSuchMethod\",\"id\":77}"), 0);
    ASSERT_TRUE(p->wait_output("FSM:cloud 6=>4", 5000, mark));
    conn = cloud.wait_online(10000, conn);
    ASSERT_GT(conn, 0);

    // stopConnect with reason 4 and 30 s: answered, dropped, 30 s of silence,
    // then the device server again; the next end of stream goes to the
    // entry server.
    auto t0 = Clock::now();
    ASSERT_EQ(cloud.push(conn, "notifyEvent",
                         "{\"event\":\"stopConnect\",\"attribute\":{\"reason\":4,\"reconnectTime\":30}}", &reply,
                         5000), 0);
    int again = cloud.wait_online(10000, conn);
    ASSERT_GT(again, conn);
    EXPECT_GE(seconds_since(t0) * 100, 30 * 0.9);
    EXPECT_TRUE(eventually([&] { return info_int(*p, "stopConnect") == 0; }, 3000));   // the new hello cleared it
}

}  // namespace
