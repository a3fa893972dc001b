// Account binding and the other cnCloud methods against the test cloud:
// bind offline and online, wrong password, already bound, unbind online and
// offline, the binding across restarts and resets, pushed unbind and
// rebinding, passthrough requests and the firmware list.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <string>

#include "tests/system/cloud_helpers.h"

namespace {

using CloudAccountTest = CloudFixture;

// Credentials of the account the fixture's SetUp adds as "alice" with password "secret"; every
// bind meant to succeed uses them.
const char kAlice[] = "{\"username\":\"alice\",\"password\":\"secret\"}";

// Points the board's cloud names at `addr` (replacing the hosts file).
void point_names_at(const SimPlug& p, const TestCloud& cloud, const std::string& addr) {
    // Deleting the hosts file first makes the two entries added below the only names on the board;
    // unlink's result is ignored, so a file that is already absent is fine.
    char path[PATH_MAX];
    sim_board_file(p.dir().c_str(), "sim/hosts", path, sizeof path);
    unlink(path);
    // An ASSERT failing inside this void helper returns only from the helper; the calling test
    // goes on and reports its own later mismatches as well.
    ASSERT_EQ(sim_board_add_host(p.dir().c_str(), cloud.entry_name().c_str(), addr.c_str()), 0);
    ASSERT_EQ(sim_board_add_host(p.dir().c_str(), cloud.device_name().c_str(), addr.c_str()), 0);
}

// Binds made while the cloud names point at an address with no listener fail with the connection
// code; once the names point at the test cloud, the pending bind completes without being requested
// again.
TEST_F(CloudAccountTest, BindWhileOfflineIsCarriedOutOnceOnline) {
    // A reserved loopback address with nothing listening, held for the whole test so no other
    // process can take it.
    FreeAddr dead;
    SimPlugOptions o;
    o.start = false;
    // At speed 100, one real second is 100 board seconds.
    o.time_speed = 100;
    SimPlug p(o);
    // Attaching and rewriting the hosts file must happen before start(); o.start = false keeps the
    // constructor from launching plugd first.
    ASSERT_EQ(cloud.attach_board(p.dir()), 0);
    point_names_at(p, cloud, dead.text());   // nothing listens there
    ASSERT_TRUE(p.start() && p.wait_ready());
    // The bind requests are sent only after plugd has logged at least one failed connect to the
    // dead address.
    ASSERT_TRUE(p.wait_output("mbedtls_net_connect returned", 5000));
    EXPECT_EQ(cn_err(p, "bind", kAlice), -48);   // TCP connect fail; the bind stays pending
    EXPECT_EQ(cn_err(p, "bind", kAlice), -48);   // pending, not yet bound: still the connection error
    // The hosts file is changed while plugd keeps running, with no restart; a later connection
    // attempt reaches the test cloud.
    point_names_at(p, cloud, cloud.addr());
    ASSERT_GT(cloud.wait_online(20000), 0) << p.output();
    EXPECT_TRUE(eventually([&] { return cloud.bound_user(p.device_id()) == "alice"; }, 5000)) << p.output();
    EXPECT_TRUE(eventually([&] { return info_int(p, "binded") == 1; }, 3000));
    EXPECT_EQ(info_str(p, "username"), "alice");
    // The two offline binds must produce a single getCloudAccountStatus message at the cloud, not
    // one per request.
    EXPECT_EQ(cloud.messages_with_method("getCloudAccountStatus").size(), 1u);
}

// Runs in order: a bind without a password, an unbind with nothing bound, a wrong password, a good
// bind, a bind as another user, an unbind and a repeated unbind.
TEST_F(CloudAccountTest, BindErrorsBindAndUnbindOnline) {
    auto p = plug(20);
    ASSERT_GT(wait_plug_online(cloud, *p), 0) << p->output();
    EXPECT_EQ(cn_err(*p, "bind", "{\"username\":\"alice\"}"), -3);
    EXPECT_EQ(cn_err(*p, "unbind"), -8);

    // The whole reply is kept because, besides err_code, it must carry the cloud's own
    // cloud_err_code and cloud_err_msg.
    std::string r = cn_request(*p, "bind", "{\"username\":\"alice\",\"password\":\"wrong\"}");
    EXPECT_EQ(err_code(r, "cnCloud", "bind"), -30) << r;
    EXPECT_NE(r.find("\"cloud_err_code\":-20601"), std::string::npos) << r;
    EXPECT_NE(r.find("\"cloud_err_msg\":\"wrong password\""), std::string::npos) << r;
    EXPECT_EQ(info_int(*p, "binded"), 0);

    EXPECT_EQ(cn_err(*p, "bind", kAlice), 0);
    EXPECT_EQ(cloud.bound_user(p->device_id()), "alice");
    EXPECT_EQ(info_int(*p, "binded"), 1);
    EXPECT_EQ(info_str(*p, "username"), "alice");
    // shown_cloud reads the board's "cloud" state text, which must mention the bound user.
    EXPECT_NE(shown_cloud(*p).find("bound alice"), std::string::npos) << shown_cloud(*p);
    // bob's password is correct, so the expected code comes from the device already being bound to
    // alice.
    EXPECT_EQ(cn_err(*p, "bind", "{\"username\":\"bob\",\"password\":\"hunter2\"}"), -13);

    EXPECT_EQ(cn_err(*p, "unbind"), 0);
    EXPECT_EQ(cloud.bound_user(p->device_id()), "");
    EXPECT_EQ(info_int(*p, "binded"), 0);
    EXPECT_EQ(info_str(*p, "username"), "");
    EXPECT_EQ(cn_err(*p, "unbind"), -8);
}

TEST_F(CloudAccountTest, BindingSurvivesRestartChecksOnceAndUnbindsOffline) {
    auto p = plug(100);
    ASSERT_GT(wait_plug_online(cloud, *p), 0) << p->output();
    ASSERT_EQ(cn_err(*p, "bind", kAlice), 0);

    ASSERT_TRUE(p->restart());
    // conn is kept so that later waits accept only sessions newer than this one.
    int conn = wait_plug_online(cloud, *p);
    ASSERT_GT(conn, 0) << p->output();
    EXPECT_EQ(info_int(*p, "binded"), 1);
    EXPECT_EQ(info_str(*p, "username"), "alice");
    // First connection since start: the binding is checked within 30 s.
    ASSERT_TRUE(eventually([&] { return cloud.messages_with_method("checkDeviceBindStatus").size() == 1; }, 3000));
    // A reconnect soon after a disconnect (< 7201 s) checks nothing.
    ASSERT_EQ(cloud.drop(conn), 0);
    // Passing conn as `after` makes the wait ignore the dropped session and require a new one.
    int again = wait_plug_online(cloud, *p, 10000, conn);
    ASSERT_GT(again, conn);
    usleep(3500 * 1000);   // 350 board s: past any check delay
    EXPECT_EQ(cloud.messages_with_method("checkDeviceBindStatus").size(), 1u);

    // Unbind while offline: the connection error now, the unbind later.
    cloud.set_close_in_handshake(true);
    // With handshakes closed by the cloud, the plug cannot reconnect after this drop and stays
    // offline.
    ASSERT_EQ(cloud.drop(again), 0);
    // The unbind below is sent only once the plug itself reports no cloud connection.
    ASSERT_TRUE(eventually([&] { return info_int(*p, "cld_connection") == 0; }, 5000));
    EXPECT_EQ(cn_err(*p, "unbind"), -21);
    EXPECT_EQ(cloud.bound_user(p->device_id()), "alice");
    // The plug shows itself unbound at once, while the cloud still holds alice until the stored
    // unbind is delivered.
    EXPECT_TRUE(eventually([&] { return info_int(*p, "binded") == 0; }, 3000));
    // It survives a restart as well.
    ASSERT_TRUE(p->restart());
    // Handshakes are allowed again only after the restart, so the stored unbind must have survived
    // the restart to reach the cloud.
    cloud.set_close_in_handshake(false);
    ASSERT_GT(wait_plug_online(cloud, *p, 20000, again), 0);
    EXPECT_TRUE(eventually([&] { return cloud.bound_user(p->device_id()).empty(); }, 5000)) << p->output();
    // Exactly one unbindDeviceWithAccountId call reaches the cloud.
    EXPECT_EQ(cloud.messages_with_method("unbindDeviceWithAccountId").size(), 1u);
    EXPECT_TRUE(eventually([&] { return info_str(*p, "username").empty(); }, 3000));
}

TEST_F(CloudAccountTest, ResetWithRebootUnbindsAtTheCloudAfterTheRestart) {
    auto p = plug(100);
    ASSERT_GT(wait_plug_online(cloud, *p), 0) << p->output();
    ASSERT_EQ(cn_err(*p, "bind", kAlice), 0);
    std::string r = p->request_tcp(sys_request("reset", "{\"delay\":1}"));
    ASSERT_EQ(err_code(r, "system", "reset"), 0) << r;
    // plugd only writes the reboot request; the simulated board does not reboot, so the test
    // powers it on again with restart().
    ASSERT_TRUE(p->wait_reboot_request(5000));
    EXPECT_EQ(cloud.bound_user(p->device_id()), "alice");   // not yet told
    // restart() keeps flash, so the unbind sent after it must have been stored before the reset.
    ASSERT_TRUE(p->restart());
    EXPECT_TRUE(eventually([&] { return cloud.bound_user(p->device_id()).empty(); }, 10000)) << p->output();
    EXPECT_TRUE(eventually([&] { return info_str(*p, "username").empty(); }, 3000));
}

TEST_F(CloudAccountTest, PushedRebindAndUnbind) {
    auto p = plug(20);
    int conn = wait_plug_online(cloud, *p);
    ASSERT_GT(conn, 0) << p->output();
    ASSERT_EQ(cn_err(*p, "bind", kAlice), 0);
    // A non-default alias is set so the later check that the alias returns to the default can
    // fail.
    ASSERT_EQ(p->request_tcp(sys_request("set_dev_alias", "{\"alias\":\"Kitchen\"}")).find("\"err_code\":0") !=
                  std::string::npos, true);
    std::string aid = cloud.account_id("alice");
    std::string reply;
    // One pushed updateBindRelation: the old and new account ids and the error_code expected in
    // the reply.
    struct Case {
        std::string old_id, new_id;
        int code;
    };
    // The third case must come last: it is the only one expected to succeed and it moves the
    // binding to carol, which the earlier cases, comparing against alice's id, rely on not having
    // happened.
    const Case cases[] = {{aid, aid, -13}, {"someone-else", "acc-new", -8}, {aid, "acc-new", 0}};
    for (const Case& c : cases) {
        ASSERT_EQ(cloud.push(conn, "updateBindRelation",
                             "{\"oldAccountId\":\"" + c.old_id + "\",\"newAccountId\":\"" + c.new_id +
                                 "\",\"newAccount\":\"carol\"}",
                             &reply, 5000), 0);
        // The trailing comma keeps a prefix from matching: for an expected -1,
        // "\"error_code\":-1," does not occur inside "\"error_code\":-13,".
        EXPECT_NE(reply.find("\"error_code\":" + std::to_string(c.code) + ","), std::string::npos) << reply;
    }
    EXPECT_EQ(info_str(*p, "username"), "carol");
    // A missing member is a protocol error: no reply, the link drops.
    size_t mark = p->output_mark();
    EXPECT_NE(cloud.push(conn, "updateBindRelation", "{\"oldAccountId\":\"x\"}", &reply, 1500), 0);
    ASSERT_TRUE(p->wait_output("FSM:cloud 6=>4", 3000, mark));
    // conn is reassigned so the next push goes over the new session, not the dropped one.
    conn = wait_plug_online(cloud, *p, 10000, conn);
    ASSERT_GT(conn, 0);

    // The cloud removes the device: answered, then every setting resets.
    ASSERT_EQ(cloud.push(conn, "unbindDevice", "", &reply, 5000), 0);
    EXPECT_NE(reply.find("\"error_code\":0"), std::string::npos) << reply;
    EXPECT_TRUE(eventually([&] { return info_int(*p, "binded") == 0 && info_str(*p, "username").empty(); }, 3000));
    // The alias set to "Kitchen" above must come back as the board's default alias once the device
    // is removed.
    EXPECT_TRUE(eventually([&] { return sysinfo_udp(*p).alias == default_device_alias(*p); }, 3000))
        << sysinfo_udp(*p).alias;
}

TEST_F(CloudAccountTest, PassthroughAsObjectAndAsStringWithLongRepliesOnTheWire) {
    auto p = plug(10);
    int conn = wait_plug_online(cloud, *p);
    ASSERT_GT(conn, 0) << p->output();
    // Three modules in one request: the reply is well over 1,024 bytes.
    const std::string req =
        "{\"system\":{\"get_sysinfo\":{}},\"time\":{\"get_time\":{}},\"cnCloud\":{\"get_info\":{}},"
        "\"schedule\":{\"get_rules\":{}},\"count_down\":{\"get_rules\":{}},\"anti_theft\":{\"get_rules\":{}}}";
    std::string obj, str;
    ASSERT_EQ(cloud.push(conn, "passthrough", "{\"requestData\":" + req + "}", &obj, 5000), 0);
    // Turns req into a JSON string literal by escaping each quote; req contains no backslashes, so
    // quotes are the only characters to escape, e.g. {"system" becomes "{\"system\".
    std::string quoted = "\"";
    for (char c : req) {
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    quoted += "\"";
    ASSERT_EQ(cloud.push(conn, "passthrough", "{\"requestData\":" + quoted + "}", &str, 5000), 0);

    JsonPtr o = parse_reply(obj);
    const JsonValue* data = json_object_get(json_object_get(o.get(), "result"), "responseData");
    ASSERT_TRUE(json_is_object(data)) << obj;
    EXPECT_TRUE(method_reply(data, "system", "get_sysinfo"));
    EXPECT_EQ(json_object_get(o.get(), "error_code")->value.i, 0);

    JsonPtr s = parse_reply(str);
    // In the string form responseData is itself JSON text, which is parsed again below.
    const char* text = json_string_value(json_object_get(json_object_get(s.get(), "result"), "responseData"));
    ASSERT_TRUE(text) << str;
    JsonPtr inner = parse_reply(text);
    const JsonValue* sys = method_reply(inner.get(), "system", "get_sysinfo");
    ASSERT_TRUE(sys);
    EXPECT_EQ(json_object_get(sys, "err_code")->value.i, 0);
    EXPECT_GT(strlen(text), 1024u);
    // Remote requests see the dispatcher's remote context.
    EXPECT_EQ(member_names(str), (std::vector<std::string>{"result", "error_code", "id"}));

    // On the wire: clean frames only, the two long replies among them.
    Decoded d = decode_frames(cloud.stream(conn));
    // d.ok is false when the bytes do not split into frames starting with 0xA1 0xB2.
    ASSERT_TRUE(d.ok);
    int long_ones = 0;
    for (const std::string& pl : d.payloads) {
        EXPECT_TRUE(parse_reply(pl)) << pl;
        if (pl.size() > 1024) long_ones++;
    }
    // Two long payloads are expected, one reply for each passthrough push above.
    EXPECT_EQ(long_ones, 2);

    // A string without its closing brace drops the link.
    size_t mark = p->output_mark();
    // The requestData string lacks its closing brace, so the push gets no reply within 1.5 s and
    // returns non-zero.
    EXPECT_NE(cloud.push(conn, "passthrough", "{\"requestData\":\"{\\\"system\\\":{}\"}", &str, 1500), 0);
    EXPECT_TRUE(p->wait_output("FSM:cloud 6=>4", 3000, mark));
}

TEST_F(CloudAccountTest, FirmwareListServerNamesAndLocalOnlyMethods) {
    // The test cloud offers three firmware entries, while the plug's reply is checked to list only
    // one.
    cloud.set_fw_list_count(3);
    auto p = plug(20);
    int conn = wait_plug_online(cloud, *p);
    ASSERT_GT(conn, 0) << p->output();
    std::string r = cn_request(*p, "get_intl_fw_list", "{}", 20000);
    ASSERT_EQ(err_code(r, "cnCloud", "get_intl_fw_list"), 0) << r;
    JsonPtr root = parse_reply(r);
    const JsonValue* list = json_object_get(method_reply(root.get(), "cnCloud", "get_intl_fw_list"), "fw_list");
    ASSERT_EQ(json_array_size(list), 1);   // only the first of three
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(list, 0), "fwVer")), "1.0.16 Build 210110 Rel.0");
    // member_names searches for "fw_list":{; because fw_list is an array, no match is found and
    // the list is empty.
    EXPECT_EQ(member_names(r, "fw_list").size(), 0u);

    std::string reply;
    ASSERT_EQ(cloud.push(conn, "passthrough", "{\"requestData\":{\"cnCloud\":{\"get_intl_fw_list\":{}}}}", &reply,
                         5000), 0);
    // The same method asked through a cloud passthrough is expected to be refused with -45, in
    // contrast to the local request above.
    EXPECT_NE(reply.find("\"err_code\":-45"), std::string::npos) << reply;

    r = cn_request(*p, "get_sefinfo");
    JsonPtr sef = parse_reply(r);
    const JsonValue* s = method_reply(sef.get(), "cnCloud", "get_sefinfo");
    EXPECT_STREQ(json_string_value(json_object_get(s, "sefServer")), cloud.entry_name().c_str());
    EXPECT_STREQ(json_string_value(json_object_get(s, "defaultServer")), cloud.device_name().c_str());
    EXPECT_STREQ(json_string_value(json_object_get(s, "cachedServer")), cloud.device_name().c_str());
    EXPECT_EQ(cn_err(*p, "set_server_url", "{\"server\":\"x\"}"), 0);
    EXPECT_EQ(cn_err(*p, "set_n_server_url", "{}"), -3);
    // A new device server is kept and used at once.
    ASSERT_EQ(sim_board_add_host(p->dir().c_str(), "other-devs.test", cloud.addr().c_str()), 0);
    EXPECT_EQ(cn_err(*p, "set_n_server_url", "{\"server\":\"other-devs.test\"}"), 0);
    EXPECT_TRUE(eventually([&] { return cn_request(*p, "get_sefinfo").find("other-devs.test") != std::string::npos; },
                           3000));
    // After the restart, get_sefinfo must still report the new device server, which shows it was
    // stored.
    ASSERT_TRUE(p->restart());
    r = cn_request(*p, "get_sefinfo");
    EXPECT_NE(r.find("\"defaultServer\":\"other-devs.test\""), std::string::npos) << r;
}

TEST_F(CloudAccountTest, HangingLookupCostsFiveSecondsAndLocalRequestsStayFast) {
    SimPlugOptions o;
    o.start = false;
    o.time_speed = 20;
    SimPlug p(o);
    // From the first start, every name lookup on this board hangs.
    ASSERT_EQ(sim_board_set_lookup_hang(p.dir().c_str(), 3600), 0);   // every lookup hangs
    ASSERT_TRUE(p.start() && p.wait_ready());
    ASSERT_TRUE(p.wait_output("failed! mbedtls_net_connect returned -82, port:443.", 5000)) << p.output();
    // Five UDP sysinfo requests in a row must all succeed while the lookup is hanging.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(sysinfo_udp(p).ok);
    EXPECT_EQ(cn_err(p, "bind", kAlice), -47);   // DNS fail
}

}  // namespace
