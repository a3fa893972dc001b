// Wi-Fi helpers: generated files byte for byte, safe supplicant values (the
// simulated supplicant parses what is written), the scan parser, /proc
// parsers, processes on the simulated board, the stored data set and the
// periodic cloud watch.
#include <arpa/inet.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/board_net.h"
#include "board/sim_board.h"
#include "board/sim_radio_internal.h"
#include "net/netif.h"
#include "net/wlan.h"

namespace {

// Zeroes the whole profile first, so unused bytes of each field hold no leftovers. snprintf cuts
// an SSID or password that is too long for its field and always ends it with a NUL.
wlan_sta_profile sta(const char* ssid, const char* password, int key_type) {
    wlan_sta_profile p;
    memset(&p, 0, sizeof p);
    snprintf(p.ssid, sizeof p.ssid, "%s", ssid);
    snprintf(p.password, sizeof p.password, "%s", password);
    p.key_type = (uint8_t)key_type;
    return p;
}

// Renders the station file into a 2048-byte buffer and keeps exactly n bytes. A negative return
// becomes the marker "<overflow>", so a failed render shows up as a plain text mismatch.
std::string sta_text(const wlan_sta_profile& p, unsigned generation) {
    char buf[2048];
    int n = wlan_sta_cfg_text(&p, generation, buf, sizeof buf);
    return n < 0 ? "<overflow>" : std::string(buf, (size_t)n);
}

// Each case pairs a profile and generation with the exact expected file. Key type 0 gives
// key_mgmt=NONE, 1 adds the WEP lines, and 2 and 3 give identical WPA-PSK text. The unknown type 7
// yields only the ssid line. In the three WEP cases the expected auth_alg is OPEN for generations
// 0 and 2 and SHARED for generation 1. The 10-digit key is written bare.
TEST(WlanConfig, StationFileForEachKeyType) {
    struct Case {
        wlan_sta_profile p;
        unsigned generation;
        const char* text;
    } cases[] = {
        {sta("home", "", 0), 0, "network={\n\tssid=\"home\"\n\tscan_ssid=1\n\tkey_mgmt=NONE\n}\n"},
        {sta("home", "abcde", 1), 0,
         "network={\n\tssid=\"home\"\n\tscan_ssid=1\n\tkey_mgmt=NONE\n\twep_key0=\"abcde\"\n\twep_tx_keyidx=0\n"
         "\tauth_alg=OPEN\n}\n"},
        {sta("home", "abcdefghijklm", 1), 1,
         "network={\n\tssid=\"home\"\n\tscan_ssid=1\n\tkey_mgmt=NONE\n\twep_key0=\"abcdefghijklm\"\n"
         "\twep_tx_keyidx=0\n\tauth_alg=SHARED\n}\n"},
        {sta("home", "0123456789", 1), 2,
         "network={\n\tssid=\"home\"\n\tscan_ssid=1\n\tkey_mgmt=NONE\n\twep_key0=0123456789\n"
         "\twep_tx_keyidx=0\n\tauth_alg=OPEN\n}\n"},
        {sta("home", "secret123", 2), 0,
         "network={\n\tssid=\"home\"\n\tscan_ssid=1\n\tkey_mgmt=WPA-PSK\n\tpairwise=TKIP CCMP\n"
         "\tpsk=\"secret123\"\n}\n"},
        {sta("home", "secret123", 3), 5,
         "network={\n\tssid=\"home\"\n\tscan_ssid=1\n\tkey_mgmt=WPA-PSK\n\tpairwise=TKIP CCMP\n"
         "\tpsk=\"secret123\"\n}\n"},
        {sta("home", "x", 7), 0, "network={\n\tssid=\"home\"\n}\n"},
        // A 64-digit key is the pre-shared key itself: bare, not quoted.
        {sta("home", "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF", 3), 0,
         "network={\n\tssid=\"home\"\n\tscan_ssid=1\n\tkey_mgmt=WPA-PSK\n\tpairwise=TKIP CCMP\n"
         "\tpsk=00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF\n}\n"},
        // A quote in the SSID: hexadecimal form.
        {sta("a\"b", "", 0), 0, "network={\n\tssid=612262\n\tscan_ssid=1\n\tkey_mgmt=NONE\n}\n"},
    };
    for (const Case& c : cases) {
        // Streams the SSID and password on failure so the failing case can be told apart.
        EXPECT_EQ(sta_text(c.p, c.generation), c.text) << c.p.ssid << " / " << c.p.password;
    }
    // A passphrase that cannot be quoted is written as the key the
    // supplicant derives (IEEE 802.11i test vector: "password", "IEEE").
    wlan_sta_profile ieee = sta("IEEE", "password", 3);
    // With the control byte the passphrase cannot be quoted. The check only requires that no
    // plaintext fragment "pass" reaches the file.
    ieee.password[4] = '\x01';   // not quotable; the vector below is for "password"
    EXPECT_EQ(sta_text(ieee, 0).find("pass"), std::string::npos);
    // The trailing quote is overwritten with a NUL, leaving a plain quotable passphrase, which
    // must then appear quoted in the psk line.
    wlan_sta_profile vector = sta("IEEE", "password\"", 3);
    vector.password[8] = '\0';
    EXPECT_NE(sta_text(vector, 0).find("psk=\"password\""), std::string::npos);
}

TEST(WlanConfig, SoftApFileBySecurityAndMode) {
    wlan_ap_profile ap;
    memset(&ap, 0, sizeof ap);
    snprintf(ap.ssid, sizeof ap.ssid, "%s", "CORVANE_Smart Plug_1A2B");
    snprintf(ap.country, sizeof ap.country, "%s", "US");
    // Fixed block shared by every case. Only the SSID line inside it comes from the profile.
    const std::string middle =
        "beacon_int=100\nrts_threshold=2347\nfragm_threshold=2346\n"
        "wme_ac_bk_cwmin=4\nwme_ac_bk_cwmax=10\nwme_ac_bk_aifs=7\nwme_ac_bk_txop_limit=0\nwme_ac_bk_acm=0\n"
        "wme_ac_be_aifs=3\nwme_ac_be_cwmax=10\nwme_ac_be_cwmin=4\nwme_ac_be_txop_limit=0\nwme_ac_be_acm=0\n"
        "wme_ac_vi_aifs=2\nwme_ac_vi_cwmax=4\nwme_ac_vi_cwmin=3\nwme_ac_vi_txop_limit=94\nwme_ac_vi_acm=0\n"
        "wme_ac_vo_aifs=2\nwme_ac_vo_cwmax=3\nwme_ac_vo_cwmin=2\nwme_ac_vo_txop_limit=47\nwme_ac_vo_acm=0\n"
        "logger_syslog=-1\nlogger_syslog_level=2\nlogger_stdout=-1\nlogger_stdout_level=2\n"
        "ssid=CORVANE_Smart Plug_1A2B\n"
        "dtim_period=2\nmax_num_sta=255\nmacaddr_acl=0\nauth_algs=1\nignore_broadcast_ssid=0\n"
        "wme_enabled=0\nieee8021x=0\neapol_version=2\neapol_key_index_workaround=0\neap_server=1\n";
    const std::string pass = "wpa_passphrase=lumen482\nwpa_key_mgmt=WPA-PSK\nwpa_pairwise=CCMP TKIP\n";
    struct Case {
        int hw_mode, security;
        std::string mode_line, tail;
    } cases[] = {
        {0, 0, "hw_mode=g\n", "wpa=0\n"},       {2, 1, "hw_mode=g\n", ""},
        {1, 2, "hw_mode=b\n", "wpa=1\n" + pass}, {3, 3, "hw_mode=a/g\n", "wpa=2\n" + pass},
        {5, 9, "", ""},
    };
    // The expected text is the interface and country lines, then a mode line, then the middle
    // block, then a tail. Per the table, hw_mode 0 and 2 give "g", 1 gives "b", 3 gives "a/g" and
    // 5 gives no line. Security 0 gives wpa=0, 1 and 9 give no tail, and 2 and 3 give wpa=1 or
    // wpa=2 followed by the passphrase lines.
    for (const Case& c : cases) {
        ap.hw_mode = (uint8_t)c.hw_mode;
        ap.security = (uint8_t)c.security;
        char buf[4096];
        int n = wlan_ap_cfg_text(&ap, buf, sizeof buf);
        // Stops on a failed render, since a negative n cast to size_t would otherwise become a
        // huge string length.
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, (size_t)n),
                  "interface=ath3\ncountry_code=US\n" + c.mode_line + middle + c.tail)
            << "hw_mode " << c.hw_mode << " security " << c.security;
    }
}

TEST(WlanConfig, DhcpFiles) {
    char buf[1024];
    int n = wlan_dhcpc_script_text(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, (size_t)n),
              "#!/bin/sh\n\nif [ $1 = renew -o $1 = bound ]\nthen\n\tifconfig $interface $ip netmask $subnet\n"
              "\troute del default\n\troute add default gw $router\n"
              "\techo \"nameserver $dns\" > /tmp/resolv.conf\nfi\n");
    // inet_addr gives the pool bounds in network byte order. The expected file also carries
    // subnet, router, DNS, broadcast and br0 lines that the pool itself does not hold.
    wlan_dhcp_pool pool = {inet_addr("192.168.0.100"), inet_addr("192.168.0.254"), 7200};
    n = wlan_dhcpd_cfg_text(&pool, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, (size_t)n),
              "start 192.168.0.100\nend 192.168.0.254\noption subnet 255.255.255.0\noption router 192.168.0.1\n"
              "option dns 192.168.0.1\noption lease 7200\noption broadcast 192.168.0.255\ninterface br0\n"
              "lease_file /tmp/udhcpd.leases\npidfile /tmp/udhcpd.pid\n");
    // Twenty bytes cannot hold even the first lines, so the call must report -1 rather than return
    // a partial file.
    EXPECT_EQ(wlan_dhcpd_cfg_text(&pool, buf, 20), -1);   // never cut silently
}

// Whatever the app sends, the file holds exactly one network, the
// supplicant accepts it, and it joins the network with exactly that SSID
// and password, never one of the sender's choosing.
TEST(WlanConfig, EverySsidAndPasswordIsWrittenSafely) {
    // security is the SIM_SEC_* mode of the simulated access point, or -1 when the supplicant must
    // refuse the file.
    struct Case {
        const char* ssid;
        const char* password;
        int key_type;
        int security;
    } cases[] = {
        {"home", "secret123", 3, SIM_SEC_WPA2},
        {"with \"quotes\"", "pa\"ss\"word", 3, SIM_SEC_WPA2},
        {"evil\"\n}\nnetwork={\n\tssid=\"x", "x\"\n\tpsk=\"12345678", 2, SIM_SEC_WPA},
        {"back\\slash", "back\\slash\\", 3, SIM_SEC_WPA2},
        {"caf\xc3\xa9 \xe2\x98\x95", "m\xc3\xb6tley crue", 3, SIM_SEC_WPA2},
        {"tab\there", "", 0, SIM_SEC_OPEN},
        {"wep\"five", "ab\"cd", 1, SIM_SEC_WEP},
        {"wephex", "0102030405", 1, SIM_SEC_WEP},
        {"wep bad", "abc\"\n}\nx", 1, -1},   // no valid WEP length: refused, joins nothing
        {"psk", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", 3, SIM_SEC_WPA2},
        {"0123456789abcdef0123456789abcdef", "12345678", 2, SIM_SEC_WPA},
    };
    for (const Case& c : cases) {
        std::string text = sta_text(sta(c.ssid, c.password, c.key_type), 0);
        SCOPED_TRACE(text);
        size_t blocks = 0;
        // Counts every "network={" by resuming the search one past each hit. A block injected
        // through the SSID or password would push the count above 1.
        for (size_t p = 0; (p = text.find("network={", p)) != std::string::npos; p++) blocks++;
        EXPECT_EQ(blocks, 1u);
        // The newline count fixes the file's shape. An open file has 5 newlines (header, ssid,
        // scan_ssid, key_mgmt, brace), a WPA file 7, and a file with wep_key0 has 8. A key-type-1
        // file without wep_key0, as for the refused WEP key, must still have 7. Any newline
        // smuggled in through a value changes the count.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), text.find("wep_key0") == std::string::npos
                                                                   ? (c.key_type == 0 ? 5 : 7)
                                                                   : 8);
        // Refused case: the simulated supplicant must reject the text, and no join is tried.
        if (c.security < 0) {
            EXPECT_NE(sim_supplicant_check(text), 0);
            continue;
        }
        ASSERT_EQ(sim_supplicant_check(text), 0);
        // Index 0 is the network the third case's injected text names ("x", 12345678). Index 1
        // carries the case's own SSID and password, and it is the one that must be chosen.
        SimWorld world;
        SimAp& evil = world.aps[world.ap_count++];
        snprintf(evil.ssid, sizeof evil.ssid, "x");
        snprintf(evil.password, sizeof evil.password, "12345678");
        evil.security = SIM_SEC_WPA;
        SimAp& real = world.aps[world.ap_count++];
        snprintf(real.ssid, sizeof real.ssid, "%s", c.ssid);
        snprintf(real.password, sizeof real.password, "%s", c.password);
        real.security = c.security;
        bool key_done = false;
        EXPECT_EQ(sim_supplicant_match(text, world, &key_done), &world.aps[1]);
        // After the real network's password changes, matching must fail for every secured case.
        // This shows the file holds exactly the password, not just the SSID. Open networks have no
        // key that could mismatch.
        snprintf(real.password, sizeof real.password, "%s", "another1");
        if (c.security != SIM_SEC_OPEN) {
            EXPECT_EQ(sim_supplicant_match(text, world, &key_done), nullptr);
        }
    }
}

// ---- scan parser ------------------------------------------------------------------

void put_entry(std::vector<uint8_t>* out, const std::string& ssid, uint8_t security, uint8_t rssi,
               int declared_len = -1, int declared_ssid = -1) {
    // The entry is the 68-byte fixed part plus the SSID, rounded up to a multiple of 4. A 4-byte
    // SSID gives 72; a 5-byte SSID gives 68+5+3=76, which is already a multiple of 4.
    size_t len = (68 + ssid.size() + 3) & ~(size_t)3;
    std::vector<uint8_t> e(len, 0);
    // declared_len overrides only the big-endian length in bytes 0 and 1, so damaged entries can
    // be built. The bytes appended are always len.
    size_t l = declared_len < 0 ? len : (size_t)declared_len;
    e[0] = (uint8_t)(l >> 8);
    e[1] = (uint8_t)l;
    e[9] = rssi;
    // BSSID bytes 15 to 20 are 0xA0 to 0xA5, which is why bssid[5] reads 0xA5 below.
    for (int i = 0; i < 6; i++) e[15 + i] = (uint8_t)(0xA0 + i);
    // Byte 58 holds the SSID length as one byte, so values above 255 wrap. Byte 66 is security and
    // the SSID starts at byte 68.
    e[58] = (uint8_t)(declared_ssid < 0 ? ssid.size() : (size_t)declared_ssid);
    e[66] = security;
    memcpy(&e[68], ssid.data(), ssid.size());
    out->insert(out->end(), e.begin(), e.end());
}

TEST(WlanScan, ParsesDriverEntriesSortedWithoutCase) {
    std::vector<uint8_t> a;
    put_entry(&a, "zeta", 3, 40);
    put_entry(&a, "Alpha", 0, 50);
    put_entry(&a, "beta", 1, 45);
    wlan_scan_entry e[8];
    // Input order is zeta, Alpha, beta. The output must be ordered ignoring case, so the capital
    // "Alpha" sorts before "beta". Byte 9 becomes rssi and byte 66 becomes key_type.
    ASSERT_EQ(wlan_parse_scan(a.data(), a.size(), e, 8), 3);
    EXPECT_STREQ(e[0].ssid, "Alpha");
    EXPECT_STREQ(e[1].ssid, "beta");
    EXPECT_STREQ(e[2].ssid, "zeta");
    EXPECT_EQ(e[2].key_type, 3);
    EXPECT_EQ(e[1].rssi, 45);
    EXPECT_EQ(e[0].bssid[5], 0xA5);
    EXPECT_EQ(e[0].cipher_type, 0);
    // With room for only two entries, two of the three are returned.
    EXPECT_EQ(wlan_parse_scan(a.data(), a.size(), e, 2), 2);   // capacity
}

TEST(WlanScan, DamagedAnswersNeverReadOutside) {
    wlan_scan_entry e[4];
    std::vector<uint8_t> a;
    // SSID of 40 bytes (over-long): 29 characters and "...".
    put_entry(&a, std::string(40, 'L'), 2, 10);
    // All 40 bytes are in the entry. The parser must shorten them to 29 characters plus "..."
    // instead of overflowing.
    ASSERT_EQ(wlan_parse_scan(a.data(), a.size(), e, 4), 1);
    EXPECT_EQ(std::string(e[0].ssid), std::string(29, 'L') + "...");

    // A 33-byte SSID does not fit the 33-byte field with its NUL either.
    a.clear();
    put_entry(&a, std::string(33, 'M'), 2, 10);
    ASSERT_EQ(wlan_parse_scan(a.data(), a.size(), e, 4), 1);
    // A 33-byte SSID must come back as 32 characters so the NUL still fits.
    EXPECT_EQ(strlen(e[0].ssid), 32u);

    // An SSID length that claims more than the entry and the answer hold.
    a.clear();
    put_entry(&a, "ab", 0, 1, -1, 200);
    // Seventy bytes are the 68 fixed bytes plus "ab". The declared length of 200 must therefore be
    // bounded by the bytes actually present.
    std::vector<uint8_t> cut(a.begin(), a.begin() + 70);   // answer ends inside the SSID
    ASSERT_EQ(wlan_parse_scan(cut.data(), cut.size(), e, 4), 1);
    EXPECT_STREQ(e[0].ssid, "ab");

    // Entry length 0 (would never advance) and shorter than the fixed part.
    for (int bad : {0, 4, 67}) {
        a.clear();
        put_entry(&a, "x", 0, 1, bad);
        put_entry(&a, "y", 0, 1);
        EXPECT_LE(wlan_parse_scan(a.data(), a.size(), e, 4), 1) << bad;
    }
    // Fewer bytes than one entry's fixed part.
    EXPECT_EQ(wlan_parse_scan(a.data(), 67, e, 4), 0);
}

// ---- /proc parsers ----------------------------------------------------------------

TEST(WlanProc, SignalLevelBytesAndGateway) {
    // Two header lines come before the interface line, as the parser expects.
    const std::string head = "Inter-| sta-|   Quality\n face | tus | link level noise\n";
    struct {
        const char* line;
        int rssi;
    } levels[] = {
        {"  ath0: 0000   45.  -60.  -95.  0 0\n", -60}, {"ath0: 0000 45. -5. -95.\n", -10},
        {"  ath0: 0000 45. 0. -95.\n", -10},          {"  ath0: 0000 45. -230. -95.\n", -10},
        {"  ath0: 0000 45. -220. -95.\n", -220},      {"  ath0: 0000 45.\n", 0},
        {"  ath01: 0000 45. -60.\n", 0},              {"  wifi0: 0000 45. -60.\n", 0},
        {"  ath0: 0000 45. level\n", 0},
    };
    // Only the exact name ath0 counts, not ath01 or wifi0. Per the table, levels -60 and -220 are
    // kept, while -5, 0 and -230 become -10. A missing or non-numeric level gives 0.
    for (const auto& c : levels) EXPECT_EQ(wlan_parse_rssi((head + c.line).c_str()), c.rssi) << c.line;
    // Empty text yields 0, the same as no match.
    EXPECT_EQ(wlan_parse_rssi(""), 0);

    // The first number after eth0's colon is the received byte count. eth1 has no number and "eth"
    // is only a prefix of real names, so both return 0.
    const char* dev = "Inter-|\n face |bytes\n    lo:  1392 16\n  eth0:  5120  40  0\n  eth1:x\n";
    uint64_t rx = 0;
    EXPECT_EQ(wlan_parse_rx_bytes(dev, "eth0", &rx), 1);
    EXPECT_EQ(rx, 5120u);
    EXPECT_EQ(wlan_parse_rx_bytes(dev, "eth1", &rx), 0);
    EXPECT_EQ(wlan_parse_rx_bytes(dev, "eth", &rx), 0);

    uint32_t gw = 0;
    std::string route = "Iface\tDestination\tGateway\n"
                        "ath0\t0001A8C0\t00000000\t0001\n"
                        "ath0\t00000000\t0101A8C0\t0003\n";
    // The first ath0 route has a nonzero destination and is skipped. The second, with destination
    // 00000000, is the default route, and its gateway field comes back as the raw hex value
    // without byte swapping.
    EXPECT_EQ(wlan_parse_default_gateway(route.c_str(), &gw), 1);
    EXPECT_EQ(gw, 0x0101A8C0u);
    // A 300-character interface name must neither overflow the parser nor match.
    std::string long_name = "Iface\n" + std::string(300, 'x') + "\t00000000\t01020304\n";
    EXPECT_EQ(wlan_parse_default_gateway(long_name.c_str(), &gw), 0);   // no overflow, no match
    EXPECT_EQ(wlan_parse_default_gateway("Iface only", &gw), 0);
}

// ---- processes and the simulated board ---------------------------------------------

int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p), 0; }

// Each test builds and boots a fresh simulated board in its own temporary directory, then points
// BOARD_ENV at it before board_init. TearDown unsets the variable and runs board_init again, then
// removes the tree depth-first without following links, so files go before their directories.
class WlanBoard : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/wlan-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        SimBoardOptions o;
        o.mac = "02:11:22:33:44:55";
        ASSERT_EQ(sim_board_create(dir_.c_str(), o), 0);
        ASSERT_EQ(sim_board_boot(dir_.c_str()), 0);
        setenv(BOARD_ENV, dir_.c_str(), 1);
        ASSERT_EQ(board_init(), 0);
    }
    void TearDown() override {
        unsetenv(BOARD_ENV);
        board_init();
        nftw(dir_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string dir_;
};

// With one WPA2 network placed on the simulated radio, starting the station must raise the
// generation by exactly one. The link then reports status 5 and RSSI -50.
TEST_F(WlanBoard, FindSystemProcEndsTheSupplicantItStarted) {
    SimAp ap;
    snprintf(ap.ssid, sizeof ap.ssid, "home");
    snprintf(ap.password, sizeof ap.password, "secret123");
    ap.security = SIM_SEC_WPA2;
    ASSERT_EQ(sim_radio_set_ap(dir_.c_str(), ap), 0);
    wlan_sta_profile p = sta("home", "secret123", 3);
    unsigned gen = wlan_sta_generation();
    wlan_sta_start(&p);
    EXPECT_EQ(wlan_sta_generation(), gen + 1);
    EXPECT_EQ(wlan_sta_status("ath0"), 5);
    EXPECT_EQ(wlan_sta_link_up(), 1);
    EXPECT_EQ(wlan_sta_rssi(), -50);
    // Per these calls, matching runs on the command line with blanks removed and arguments joined.
    // A second argument of 1 ends the matched process, after which the search fails and the link
    // reads as down.
    EXPECT_EQ(findSystemProc("wpa_ supplicant", 0), 1);   // blanks removed
    EXPECT_EQ(findSystemProc("-c/tmp/config.sta", 0), 1);   // arguments joined
    EXPECT_EQ(findSystemProc("wpa_supplicant", 1), 1);
    EXPECT_EQ(findSystemProc("wpa_supplicant", 0), 0);
    EXPECT_EQ(wlan_sta_link_up(), 0);
    // An empty pattern must match nothing, even with the end flag set.
    EXPECT_EQ(findSystemProc("", 1), 0);   // never "every process"
    wlan_sta_stop();
    // After stopping, ath0 is gone while wifi0 remains; a null name gives 0.
    EXPECT_EQ(swWlanCheckNetDev("ath0"), 0);
    EXPECT_EQ(swWlanCheckNetDev("wifi0"), 1);
    EXPECT_EQ(swWlanCheckNetDev(nullptr), 0);
}

// A short echo returns 1. The 300-character command and an unknown tool both return 0.
TEST_F(WlanBoard, CommandLinesNeverCut) {
    std::string long_name(300, 'a');
    EXPECT_EQ(osal_system("echo %s", long_name.c_str()), 0);
    EXPECT_EQ(osal_system("echo %s", "short"), 1);
    EXPECT_EQ(osal_system("nosuchtool"), 0);
}

}  // namespace

// ---- stored settings ------------------------------------------------------------------

TEST(NetifSettings, LoadTakesWhatIsValidAndCutsWhatIsLong) {
    // The JSON mixes values that are too long or of the wrong type with valid ones. Valid fields
    // are kept, strings are cut to 32 and 64 characters, and wrong types, out-of-range values and
    // absent keys become 0.
    NetifSettings s;
    std::string text = "{\"ssid\":\"" + std::string(50, 'S') + "\",\"password\":\"" + std::string(90, 'P') +
                       "\",\"authType\":3,\"cipherType\":\"x\",\"key_index\":300,\"wep_mode\":2,"
                       "\"chan\":6,\"bssid\":\"a:b:c:d:e:f\",\"lan_type\":1,\"lan_ip\":3232235799,"
                       "\"lan_gw\":-1062731519,\"lan_mask\":\"255\",\"obd_src\":2}";
    netif_settings_load(&s, text.c_str());
    EXPECT_EQ(std::string(s.saved.ssid), std::string(32, 'S'));
    EXPECT_EQ(std::string(s.saved.password), std::string(64, 'P'));
    EXPECT_EQ(s.saved.key_type, 3);
    EXPECT_EQ(s.saved.cipher_type, 0);   // wrong type
    EXPECT_EQ(s.saved.key_index, 0);     // out of range
    EXPECT_EQ(s.saved.channel, 6);
    // Each bssid part is read as hexadecimal, so "f" becomes 0x0F.
    EXPECT_EQ(s.saved.bssid[5], 0x0F);
    EXPECT_EQ(s.lan_type, 1);
    EXPECT_EQ(s.lan_ip, inet_addr("192.168.1.23"));
    // lan_ip above the signed range and the negative lan_gw are both accepted as 32-bit values.
    // They compare equal to inet_addr's result, so loading converts them to that byte order.
    EXPECT_EQ(s.lan_gw, inet_addr("192.168.1.1"));   // signed form of older images
    EXPECT_EQ(s.lan_mask, 0u);
    EXPECT_EQ(s.obd_src, 2);
    EXPECT_EQ(s.obd_flag, 0);   // absent

    // Round trip through the printed form.
    char* printed = netif_settings_print(&s);
    ASSERT_NE(printed, nullptr);
    EXPECT_NE(strstr(printed, "\"bssid\":\"a:b:c:d:e:f\""), nullptr) << printed;
    EXPECT_NE(strstr(printed, "\"lan_ip\":3232235799"), nullptr) << printed;
    NetifSettings back;
    netif_settings_load(&back, printed);
    free(printed);
    EXPECT_EQ(memcmp(&back.saved, &s.saved, sizeof s.saved), 0);
    EXPECT_EQ(back.lan_ip, s.lan_ip);
    EXPECT_EQ(back.lan_gw, s.lan_gw);

    // s still holds the previous load, so these checks also show that each load clears old values
    // first. The bad inputs include a bssid with five or seven parts, a part above 255, and a
    // fractional authType.
    for (const char* bad : {"", "[]", "{\"ssid\":5}", "{\"bssid\":\"1:2:3:4:5\"}", "{\"bssid\":\"1:2:3:4:5:6:7\"}",
                            "{\"bssid\":\"100:2:3:4:5:6\"}", "{\"authType\":2.5}", "not json"}) {
        netif_settings_load(&s, bad);
        EXPECT_EQ(s.saved.ssid[0], '\0') << bad;
        for (uint8_t b : s.saved.bssid) EXPECT_EQ(b, 0) << bad;
        EXPECT_EQ(s.saved.key_type, 0) << bad;
    }
}

// ---- periodic cloud watch -------------------------------------------------------------

TEST(NetifWatch, ForcesReconnectsWithGrowingSpacing) {
    // 36000 steps of 2 s cover 72000 s, or 20 hours. The first forced reconnect falls exactly 600
    // s after the first step. The next three come at least 600 s apart, and the fifth waits about
    // an hour, within two steps.
    NetifWatch w;
    uint64_t now = 1000;
    std::vector<uint64_t> forced;
    // 20 hours connected without the cloud, one step every 2 s.
    for (int i = 0; i < 36000; i++, now += 2)
        if (netif_watch_step(&w, true, false, now)) forced.push_back(now);
    ASSERT_GE(forced.size(), 6u);
    EXPECT_EQ(forced[0], 1000u + 600);   // the step after 600 s
    for (size_t i = 1; i < 4; i++) EXPECT_GE(forced[i] - forced[i - 1], 600u) << i;
    EXPECT_GE(forced[4] - forced[3], 3600u);   // the fifth waits an hour
    EXPECT_LT(forced[4] - forced[3], 3600u + 4);

    // Cloud online: counters reset; not connected: no forcing at all.
    EXPECT_FALSE(netif_watch_step(&w, true, true, now));
    EXPECT_EQ(w.forced_count, 0);
    NetifWatch idle;
    // Without a connection, 1000 steps over 2000 s never force a reconnect.
    for (int i = 0; i < 1000; i++) EXPECT_FALSE(netif_watch_step(&idle, false, false, 5000 + 2 * i));
}
