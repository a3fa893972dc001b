// Network manager on the real plugd with a simulated radio: onboarding
// through the soft AP, joining, retries with the stored settings, lost links
// and addresses, DHCP restarts, the forced reconnect without the cloud,
// the status LED, the "netif" methods' bad input and factory test mode.
// Long waits (61-s association, 600-s watch) run on a faster board clock.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "board/sim_board.h"
#include "board/sim_radio.h"
#include "board/sim_radio_internal.h"
#include "net/netif_sim_join.h"
#include "tests/system/plug_requests.h"

namespace {

// Sleeps in real time, not board time; the wait helpers below poll with it in 20-ms steps.
void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Builds a request for the netif module; methods without parameters get an empty object.
std::string net_request(const std::string& method, const std::string& params = "{}") {
    return make_request("netif", method, params);
}

// Returns the board's one-line network state, or the empty string if it can't be read.
std::string network_state(const SimPlug& plug) {
    char text[256];
    return sim_board_read_state(plug.dir().c_str(), "network", text, sizeof text) == 0 ? text : "";
}

bool wait_state(const SimPlug& plug, const std::string& prefix, int timeout_ms) {
    for (int t = 0; t < timeout_ms; t += 20) {
        if (network_state(plug).compare(0, prefix.size(), prefix) == 0) return true;
        sleep_ms(20);
    }
    return false;
}

// Builds a simulated access point; snprintf cuts ssid and password to their array sizes and always
// ends them with a NUL.
SimAp make_ap(const char* ssid, int security, const char* password) {
    SimAp ap;
    snprintf(ap.ssid, sizeof ap.ssid, "%s", ssid);
    snprintf(ap.password, sizeof ap.password, "%s", password);
    ap.security = security;
    return ap;
}

// Reduces the three LED outputs to one colour code through sim_led_colour, compared below with the
// integer codes the tests expect.
int led(const SimPlug& plug) {
    return sim_led_colour(plug.output_value("tricolor_red"), plug.output_value("tricolor_green"),
                          plug.output_value("tricolor_white"));
}

// Polls the LED every 20 ms until it shows colour; false once timeout_ms has passed.
bool wait_led(const SimPlug& plug, int colour, int timeout_ms) {
    for (int t = 0; t < timeout_ms; t += 20) {
        if (led(plug) == colour) return true;
        sleep_ms(20);
    }
    return false;
}

std::string stainfo_ssid(SimPlug& plug) {
    JsonPtr r = parse_reply(plug.request_udp(net_request("get_stainfo")));
    const JsonValue* o = method_reply(r.get(), "netif", "get_stainfo");
    const char* s = o ? json_string_value(json_object_get(o, "ssid")) : nullptr;
    return s ? s : "<none>";
}

// The fixed end of the soft AP's hostapd file, checked right after its ssid line.
const char SOFTAP_TAIL[] =
    "dtim_period=2\nmax_num_sta=255\nmacaddr_acl=0\nauth_algs=1\nignore_broadcast_ssid=0\n"
    "wme_enabled=0\nieee8021x=0\neapol_version=2\neapol_key_index_workaround=0\neap_server=1\nwpa=0\n";

TEST(Netif, OnboardingThroughTheSoftAp) {
    SimPlugOptions o;
    o.onboarding = true;
    // The soft AP name ends in the MAC's last two bytes, 1A2B.
    o.mac = "02:00:00:00:1A:2B";
    SimPlug plug(o);
    ASSERT_TRUE(plug.ready()) << plug.output();
    // The SSID and password hold quotes and a space, so escaping is tested in the JSON reply and
    // in the supplicant file.
    ASSERT_EQ(sim_radio_set_ap(plug.dir().c_str(), make_ap("Cafe \"Latte\"", SIM_SEC_WPA2, "pa\"ss word")), 0);
    ASSERT_EQ(sim_radio_set_ap(plug.dir().c_str(), make_ap("alpha", SIM_SEC_OPEN, "")), 0);
    ASSERT_TRUE(wait_state(plug, "soft AP CORVANE_Smart Plug_1A2B", 5000)) << network_state(plug);

    // The soft AP: its name, its files, its DHCP server, the LED.
    std::string softap = plug.read_file("/tmp/config.softap");
    // The 44 characters are the interface, country and mode lines plus the start of the next line;
    // 38 below is the length of the two-line DHCP address range.
    EXPECT_EQ(softap.compare(0, 44, "interface=ath3\ncountry_code=US\nhw_mode=g\nbea"), 0) << softap;
    EXPECT_NE(softap.find(std::string("ssid=CORVANE_Smart Plug_1A2B\n") + SOFTAP_TAIL), std::string::npos);
    EXPECT_EQ(plug.read_file("/tmp/udhcpd.conf").compare(0, 38, "start 192.168.0.100\nend 192.168.0.254\n"), 0);
    SimRadioStatus st;
    ASSERT_EQ(sim_radio_status(plug.dir().c_str(), &st), 0);
    EXPECT_TRUE(st.soft_ap);
    EXPECT_STREQ(st.soft_ap_ssid, "CORVANE_Smart Plug_1A2B");
    // With no station settings stored, get_stainfo returns an empty ssid.
    EXPECT_EQ(stainfo_ssid(plug), "");
    EXPECT_TRUE(wait_led(plug, 4, 2500) || wait_led(plug, 3, 2500));   // amber / green blinking
    // The first scan after the soft AP started takes ath3 down and up.
    std::string log = plug.commands_log();
    // Later searches start at hostapd's launch, so commands logged before the soft AP can't match.
    size_t ap_at = log.find("hostapd /tmp/config.softap -dd -B\n");
    ASSERT_NE(ap_at, std::string::npos) << log;
    EXPECT_NE(log.find("iwlist ath3 scanning\nifconfig ath3 down\nifconfig ath3 up\n", ap_at), std::string::npos);
    EXPECT_NE(log.find("/usr/sbin/udhcpd /tmp/udhcpd.conf\n", ap_at), std::string::npos);

    // The app's scan (with a rescan: the new network shows).
    std::string scan = plug.request_udp(net_request("get_scaninfo", "{\"refresh\":1}"));
    // alpha comes with key_type 0 and the escaped quoted SSID with key_type 3, in that order.
    EXPECT_NE(scan.find("{\"ssid\":\"alpha\",\"key_type\":0},{\"ssid\":\"Cafe \\\"Latte\\\"\",\"key_type\":3}"),
              std::string::npos)
        << scan;
    // LUMO_CONNECT is accepted during onboarding; once joined the same event gets -7.
    EXPECT_EQ(err_code(plug.request_udp(make_request("netif", "notify_event", "{\"event\":\"LUMO_CONNECT\"}")),
                       "netif", "notify_event"),
              0);

    // Credentials: the reply comes while the soft AP is still up.
    size_t mark = plug.output_mark();
    // Sent over TCP; the reply is 0 and the radio still reports the soft AP, so the answer goes
    // out before the switch to station mode.
    std::string reply = plug.request_tcp(
        net_request("set_stainfo", "{\"ssid\":\"Cafe \\\"Latte\\\"\",\"key_type\":3,\"password\":\"pa\\\"ss word\"}"));
    EXPECT_EQ(err_code(reply, "netif", "set_stainfo"), 0) << reply;
    ASSERT_EQ(sim_radio_status(plug.dir().c_str(), &st), 0);
    EXPECT_TRUE(st.soft_ap);
    EXPECT_EQ(stainfo_ssid(plug), "");   // not stored before it associates

    ASSERT_TRUE(wait_state(plug, "connected 192.168.1.23", 8000)) << plug.output();
    EXPECT_EQ(stainfo_ssid(plug), "Cafe \"Latte\"");
    EXPECT_NE(plug.output().find("FSM:tNetif 1=>2", mark), std::string::npos);
    EXPECT_NE(plug.output().find("conn Cafe \"Latte\"", mark), std::string::npos);
    EXPECT_TRUE(wait_led(plug, 5, 3000));   // white, steady
    ASSERT_EQ(sim_radio_status(plug.dir().c_str(), &st), 0);
    // The soft AP is gone, the station associated, and resolv.conf holds the name server the DHCP
    // server gave.
    EXPECT_FALSE(st.soft_ap);
    EXPECT_TRUE(st.associated);
    EXPECT_EQ(plug.read_file("/tmp/resolv.conf"), "nameserver 192.168.1.1\n");
    log = plug.commands_log();
    // Each block must appear as one contiguous run after hostapd started: the soft AP torn down,
    // the station interface created and the wired ports taken down before the supplicant, then the
    // DHCP client with hostname ZR210.
    for (const char* line : {"ifconfig ath3 down\nwlanconfig ath3 destroy\n",
                             "wlanconfig ath0 create wlandev wifi0 wlanmode sta nosbeacon\nifconfig ath0 up\n"
                             "iwpriv ath0 scanband 1\nifconfig eth0 down\nifconfig eth1 down\nifconfig br0 down\n"
                             "wpa_supplicant -c /tmp/config.sta -i ath0 -dd -B\n",
                             "chmod 0755 /tmp/udhcpc.script\n/sbin/udhcpc -b -H \"ZR210\" -i ath0 -s /tmp/udhcpc.script\n"})
        EXPECT_NE(log.find(line, ap_at), std::string::npos) << line;
    // Quotes in SSID and passphrase: hexadecimal SSID, derived key.
    const std::string sta_head =
        "network={\n\tssid=4361666520224c6174746522\n\tscan_ssid=1\n\tkey_mgmt=WPA-PSK\n"
        "\tpairwise=TKIP CCMP\n\tpsk=";
    // Since the SSID holds a quote it is written as hex, and psk is followed by 64 characters of
    // derived key and 3 closing characters rather than the passphrase.
    std::string sta_file = plug.read_file("/tmp/config.sta");
    EXPECT_EQ(sta_file.compare(0, sta_head.size(), sta_head), 0) << sta_file;
    EXPECT_EQ(sta_file.size(), sta_head.size() + 64 + 3) << sta_file;
    EXPECT_EQ(err_code(plug.request_udp(make_request("netif", "notify_event", "{\"event\":\"LUMO_CONNECT\"}")),
                       "netif", "notify_event"),
              -7);
    // Once connected, get_scaninfo without refresh returns an empty ap_list.
    EXPECT_NE(plug.request_udp(net_request("get_scaninfo")).find("\"ap_list\":[]"), std::string::npos);

    // Kept across a restart: straight to the stored network.
    ASSERT_TRUE(plug.restart());
    ASSERT_TRUE(wait_state(plug, "connected", 8000)) << plug.output();
    EXPECT_EQ(stainfo_ssid(plug), "Cafe \"Latte\"");
    // After the restart the log shows 0=>2 once instead of onboarding's 1=>2, with no soft AP in
    // between.
    EXPECT_EQ(plug.count_output("FSM:tNetif 0=>2"), 1);
}

TEST(Netif, SetStainfoAndNotifyEventInput) {
    SimPlugOptions o;
    o.onboarding = true;
    SimPlug plug(o);
    ASSERT_TRUE(plug.ready()) << plug.output();
    ASSERT_TRUE(wait_state(plug, "soft AP", 5000));
    // Each case is a missing member, a wrong type or an unknown value; a string refresh on
    // get_scaninfo and LUMO_DISCONNECT are still answered with 0.
    struct {
        const char* method;
        const char* params;
        int code;
    } cases[] = {
        {"set_stainfo", "{}", -3},
        {"set_stainfo", "{\"ssid\":5,\"key_type\":0}", -3},
        {"set_stainfo", "{\"ssid\":\"a\"}", -3},
        {"set_stainfo", "{\"ssid\":\"a\",\"key_type\":\"2\",\"password\":\"12345678\"}", -3},
        {"set_stainfo", "{\"ssid\":\"a\",\"key_type\":2,\"password\":12345678}", -3},
        {"set_stainfo", "{\"ssid\":\"a\",\"key_type\":2}", -3},
        {"set_stainfo", "{\"ssid\":\"a\",\"key_type\":300,\"password\":\"x\"}", -3},
        {"notify_event", "{}", -3},
        {"notify_event", "{\"event\":7}", -3},
        {"notify_event", "{\"event\":\"LUMO_SOMETHING\"}", -3},
        {"notify_event", "{\"event\":\"LUMO_DISCONNECT\"}", 0},
        {"get_scaninfo", "{\"refresh\":\"yes\"}", 0},
        {"get_stainfo", "{}", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(err_code(plug.request_udp(net_request(c.method, c.params)), "netif", c.method), c.code)
            << c.method << " " << c.params;
    // An open network needs no password.
    EXPECT_EQ(err_code(plug.request_udp(net_request("set_stainfo", "{\"ssid\":\"nowhere\",\"key_type\":0}")),
                       "netif", "set_stainfo"),
              0);
    ASSERT_TRUE(wait_state(plug, "joining nowhere", 4000));
}

TEST(Netif, WrongPasswordRetriesTheStoredSettingsAndNewOnesFallBack) {
    SimPlugOptions o;
    // time_speed 40 runs the board clock 40 times faster, so retries fit in seconds.
    o.time_speed = 40;
    SimPlug plug(o);   // joined to SimHome
    ASSERT_TRUE(plug.ready()) << plug.output();
    ASSERT_TRUE(wait_state(plug, "connected", 5000));
    // The network's password changes: the link drops, every attempt fails
    // and the stored settings are tried again (notification 7: red LED).
    SimAp home = netif_sim_home_ap();
    snprintf(home.password, sizeof home.password, "changed-pass");
    ASSERT_EQ(sim_radio_set_ap(plug.dir().c_str(), home), 0);
    ASSERT_TRUE(wait_state(plug, "joining SimHome", 3000)) << network_state(plug);
    ASSERT_TRUE(wait_state(plug, "joining SimHome again with the stored settings", 4000)) << plug.output();
    EXPECT_TRUE(wait_led(plug, 2, 2000));   // red, steady
    // At least one 2=>2 transition, a new join from the joining state, shows in the log.
    EXPECT_GE(plug.count_output("FSM:tNetif 2=>2"), 1);
    // Back in range with the right password: joins again.
    ASSERT_EQ(sim_radio_set_ap(plug.dir().c_str(), netif_sim_home_ap()), 0);
    ASSERT_TRUE(wait_state(plug, "connected", 4000)) << plug.output();
}

TEST(Netif, NewSettingsThatFailFallBackToTheSoftAp) {
    SimPlugOptions o;
    o.onboarding = true;
    o.time_speed = 40;
    SimPlug plug(o);
    ASSERT_TRUE(plug.ready()) << plug.output();
    ASSERT_EQ(sim_radio_set_ap(plug.dir().c_str(), make_ap("Office", SIM_SEC_WPA, "right-one")), 0);
    ASSERT_TRUE(wait_state(plug, "soft AP", 3000));
    // New settings with a wrong password fail and return to the soft AP storing nothing, unlike
    // stored settings, which are retried.
    EXPECT_EQ(err_code(plug.request_udp(net_request("set_stainfo",
                                                    "{\"ssid\":\"Office\",\"key_type\":2,\"password\":\"wrong-one\"}")),
                       "netif", "set_stainfo"),
              0);
    ASSERT_TRUE(wait_state(plug, "joining Office", 2000));
    ASSERT_TRUE(wait_state(plug, "soft AP", 4000)) << plug.output();
    EXPECT_EQ(stainfo_ssid(plug), "");   // nothing stored
}

// WEP: open-system and shared-key authentication alternate between
// attempts, so a shared-key network is joined at the second attempt.
TEST(Netif, WepAlternatesOpenAndSharedAuthentication) {
    SimPlugOptions o;
    o.onboarding = true;
    o.time_speed = 40;
    // Not started yet, so the AP and stored settings are in place before plugd first reads them
    // and goes straight to joining OldRouter.
    o.start = false;
    SimPlug plug(o);
    ASSERT_TRUE(plug.created());
    SimAp ap = make_ap("OldRouter", SIM_SEC_WEP_SHARED, "abcde");
    ASSERT_EQ(sim_radio_set_ap(plug.dir().c_str(), ap), 0);
    NetifSettings s;
    memset(&s, 0, sizeof s);
    snprintf(s.saved.ssid, sizeof s.saved.ssid, "OldRouter");
    snprintf(s.saved.password, sizeof s.saved.password, "abcde");
    // key_type 1 marks the stored network as WEP.
    s.saved.key_type = 1;
    ASSERT_EQ(netif_sim_store_settings(plug.dir().c_str(), s), 0);
    ASSERT_TRUE(plug.start() && plug.wait_ready(10000)) << plug.output();
    // The first attempt (open-system) failed, the second (shared) joined.
    ASSERT_TRUE(wait_state(plug, "connected", 6000)) << plug.output();
    EXPECT_NE(plug.read_file("/tmp/config.sta").find("auth_alg=SHARED"), std::string::npos);
    // Exactly one 2=>2 retry: the open-system attempt fails and the shared-key one joins.
    EXPECT_EQ(plug.count_output("FSM:tNetif 2=>2"), 1);
}

TEST(Netif, LostLinkAndLostAddressAndDhcpRestarts) {
    SimPlugOptions o;
    // At speed 10 the 20-s client restart comes every 2 s of real time.
    o.time_speed = 10;
    SimPlug plug(o);
    ASSERT_TRUE(plug.ready()) << plug.output();
    ASSERT_TRUE(wait_state(plug, "connected", 3000));
    const char* dir = plug.dir().c_str();

    // A lost link: CONNECTING; back: connected again.
    size_t mark = plug.output_mark();
    // Dropping the link sends the state back to joining; restoring it joins again and logs 4=>2.
    ASSERT_EQ(sim_radio_set_link(dir, false), 0);
    ASSERT_TRUE(wait_state(plug, "joining SimHome", 2000));
    EXPECT_TRUE(wait_led(plug, 3, 2000) || wait_led(plug, 6, 2000));   // green blinking
    ASSERT_EQ(sim_radio_set_link(dir, true), 0);
    ASSERT_TRUE(wait_state(plug, "connected", 3000)) << plug.output();
    EXPECT_NE(plug.output().find("FSM:tNetif 4=>2", mark), std::string::npos);

    // A lost address: back to getting one, the supplicant keeps running.
    mark = plug.output_mark();
    std::string log_before = plug.commands_log();
    // DHCP is switched off and the lease dropped, so the address is lost while the link stays up.
    ASSERT_EQ(sim_radio_set_dhcp(dir, false), 0);
    ASSERT_EQ(sim_radio_drop_lease(dir), 0);
    ASSERT_TRUE(wait_state(plug, "getting an address", 2000));
    EXPECT_NE(plug.output().find("FSM:tNetif 4=>3", mark), std::string::npos);
    // Without an address the client is restarted every 20 s (2 s here).
    sleep_ms(5000);
    std::string added = plug.commands_log().substr(log_before.size());
    int starts = 0;
    // Counts each '/sbin/udhcpc' in the commands added since log_before; p++ moves past a match so
    // it is counted once.
    for (size_t p = 0; (p = added.find("/sbin/udhcpc", p)) != std::string::npos; p++) starts++;
    EXPECT_GE(starts, 2) << added;
    EXPECT_LE(starts, 4) << added;
    EXPECT_EQ(added.find("wpa_supplicant"), std::string::npos) << added;
    ASSERT_EQ(sim_radio_set_dhcp(dir, true), 0);
    ASSERT_TRUE(wait_state(plug, "connected", 3000)) << plug.output();
}

// Connected without the cloud for more than 600 s: forced reconnect.
TEST(Netif, ForcedReconnectWithoutTheCloud) {
    SimPlugOptions o;
    // At speed 200, 2.5 s of real time is 500 board seconds, short of the 600-s limit; the
    // reconnect 4=>2 must then come within 3 s more.
    o.time_speed = 200;
    SimPlug plug(o);
    ASSERT_TRUE(plug.ready()) << plug.output();
    ASSERT_TRUE(wait_state(plug, "connected", 2000));
    EXPECT_FALSE(plug.wait_output("FSM:tNetif 4=>2", 2500));   // 500 s: not yet
    EXPECT_TRUE(plug.wait_output("FSM:tNetif 4=>2", 3000)) << plug.output();
    ASSERT_TRUE(wait_state(plug, "connected", 3000));
}

TEST(Netif, ResetAfterLongPressReturnsToTheSoftAp) {
    SimPlug plug;
    ASSERT_TRUE(plug.ready()) << plug.output();
    ASSERT_TRUE(wait_state(plug, "connected", 5000));
    EXPECT_EQ(stainfo_ssid(plug), "SimHome");
    // Button 1 held 5300 ms and released clears the stored settings and brings back the soft AP,
    // which stays after a restart.
    plug.press(1, 5300);   // held 5-10 s and released
    ASSERT_TRUE(wait_state(plug, "soft AP", 5000)) << plug.output();
    EXPECT_EQ(stainfo_ssid(plug), "");
    ASSERT_TRUE(plug.restart());
    ASSERT_TRUE(wait_state(plug, "soft AP", 5000)) << plug.output();
}

TEST(Netif, FactoryTestModeWithBlankCalibration) {
    SimPlugOptions o;
    // No calibration data with onboarding on puts plugd into factory test mode instead of the soft
    // AP.
    o.caldata = false;
    o.onboarding = true;
    SimPlug plug(o);
    ASSERT_TRUE(plug.ready()) << plug.output();   // the local server is up for the station
    ASSERT_TRUE(wait_state(plug, "factory test tool running", 8000)) << plug.output();
    std::string log = plug.commands_log();
    for (const char* line :
         {"arping -I br0 -c 1 192.168.0.100\n", "insmod /lib/modules/2.6.31/net/art-honeybee.ko\n",
          "tftp -g 192.168.0.100 -r qca9533_nart.tar.gz -l /tmp/qca9533_nart.tar.gz\n",
          "cd /tmp && tar -zxvf /tmp/qca9533_nart.tar.gz\n", "chmod +x /tmp/nart.out\n",
          "/tmp/nart.out -instance 0 &\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(log.find("umac.ko"), std::string::npos);
    EXPECT_EQ(log.find("hostapd"), std::string::npos);
    EXPECT_TRUE(wait_led(plug, 2, 2000) || wait_led(plug, 6, 2000));   // red blinking
    std::vector<SimProc> procs = sim_proc_list(plug.dir().c_str());
    // Exactly one process runs, /tmp/nart.out, and its environment is LD_LIBRARY_PATH=/tmp alone,
    // compared with its ending NUL as 21 bytes.
    ASSERT_EQ(procs.size(), 1u);   // the test tool, with its library path only
    EXPECT_EQ(procs[0].argv[0], "/tmp/nart.out");
    EXPECT_EQ(sim_proc_file(plug.dir().c_str(), procs[0].pid, "environ"), std::string("LD_LIBRARY_PATH=/tmp\0", 21));
}

}  // namespace
