// Outlets on the real plugd: switching over UDP and TCP, the relay-state
// cache and its overflow, buttons, LED-off mode and the slot mapping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "board/sim_board.h"
#include "tests/support/sim_plug.h"
#include "tests/system/plug_requests.h"

namespace {

// Blocks the calling thread for `ms` milliseconds; used where a test must let the daemon act, or
// show that it did not act, before sampling outputs.
void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sends one set_relay_state request and returns its error code, 0 on success. An empty `children`
// list addresses the whole device, and `tcp` picks the transport, so one helper covers both paths.
int relay_cmd(SimPlug& plug, int state, const std::vector<std::string>& children, bool tcp) {
    std::string req = sys_request("set_relay_state", "{\"state\":" + std::to_string(state) + "}", children);
    std::string reply = tcp ? plug.request_tcp(req) : plug.request_udp(req);
    return err_code(reply, "system", "set_relay_state");
}

// Reads the simulator's flash statistics for the board directory and returns the erase count of
// mtd6, the partition the tests read the cache and image header from. Returns UINT64_MAX when the
// statistics cannot be read.
uint64_t config_erases(const SimPlug& plug) {
    SimFlashStats st;
    if (sim_board_flash_stats(plug.dir().c_str(), &st) != 0) return UINT64_MAX;
    return st.erases[sim_mtd_index(6)];
}

// True only if every byte is 0xFF, the erased state of flash. An empty vector gives false, so a
// failed or short read cannot pass as erased.
bool all_erased(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
        if (b != 0xFF) return false;
    }
    return !bytes.empty();
}

// Layout of the relay-state cache in mtd6: the area starts at 0xE000 with a "CACH" header, and
// 4-byte records begin 20 bytes in. With 1021 records the last one sits at 0xE000 + 20 + 1020 * 4
// = 0xF004, and the area spans 20 + 1021 * 4 = 4104 bytes.
const uint32_t CACHE_BASE = 0xE000;
const uint32_t CACHE_AREA0 = 20;
const int CACHE_RECORDS = 1021;

// Fixture that gives each test a fresh SimPlug, because gtest builds a new fixture object per
// test. SetUp stops the test early, printing the daemon's output, if the plug never became ready.
class OutletTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(plug.ready()) << plug.output(); }
    SimPlug plug;
};

TEST_F(OutletTest, SwitchesOverUdpAndTcpAndKeepsStateOverRestart) {
    // A blank board: both relays and outlet LEDs off, aliases from the MAC.
    SysInfo info = sysinfo_udp(plug);
    ASSERT_TRUE(info.ok);
    ASSERT_EQ(info.children.size(), 2u);
    EXPECT_EQ(info.children[0].id, "00");
    EXPECT_EQ(info.children[1].id, "01");
    EXPECT_EQ(info.alias, default_device_alias(plug));
    EXPECT_EQ(info.children[0].alias, default_outlet_alias(plug, 0));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(info.children[i].state, 0);
        // kSlot maps a hardware slot to its relay, LED and button outputs, so the test checks pins
        // by slot instead of by name.
        EXPECT_EQ(plug.output_value(kSlot[i].relay), 0);
        EXPECT_EQ(plug.output_value(kSlot[i].led), 0);
    }

    // Outlet 1 by child id over UDP.
    EXPECT_EQ(relay_cmd(plug, 1, {child_id(plug, 1)}, false), 0);
    // Switching is asynchronous, so outputs are polled for up to 2 s rather than read once.
    EXPECT_TRUE(plug.wait_value(kSlot[1].relay, 1, 2000));
    EXPECT_TRUE(plug.wait_value(kSlot[1].led, 1, 2000));
    // Outlet 0's relay must stay off, which shows that a child id addresses a single outlet.
    EXPECT_EQ(plug.output_value(kSlot[0].relay), 0);

    // The whole device over TCP, with a non-zero state other than 1.
    EXPECT_EQ(relay_cmd(plug, 7, {}, true), 0);
    EXPECT_TRUE(plug.wait_value(kSlot[0].relay, 1, 2000));
    EXPECT_TRUE(plug.wait_value(kSlot[0].led, 1, 2000));
    info = sysinfo_tcp(plug);
    ASSERT_TRUE(info.ok);
    ASSERT_EQ(info.children.size(), 2u);
    // Over TCP the children report the full child_id(plug, i) form, the same ids the requests use.
    EXPECT_EQ(info.children[0].id, child_id(plug, 0));
    EXPECT_EQ(info.children[0].state, 1);
    EXPECT_EQ(info.children[1].state, 1);

    // Outlet 0 off by child id over TCP.
    EXPECT_EQ(relay_cmd(plug, 0, {child_id(plug, 0)}, true), 0);
    EXPECT_TRUE(plug.wait_value(kSlot[0].relay, 0, 2000));
    EXPECT_TRUE(plug.wait_value(kSlot[0].led, 0, 2000));
    EXPECT_EQ(plug.output_value(kSlot[1].relay), 1);
    info = sysinfo_udp(plug);
    EXPECT_EQ(info.children[0].state, 0);
    EXPECT_EQ(info.children[1].state, 1);

    // Relay switches after the first are kept in the cache, not by erasing.
    uint64_t erases = config_erases(plug);
    EXPECT_EQ(relay_cmd(plug, 1, {child_id(plug, 0)}, true), 0);
    EXPECT_EQ(relay_cmd(plug, 0, {child_id(plug, 0)}, true), 0);
    EXPECT_EQ(config_erases(plug), erases);

    // Names and location are kept too.
    auto ok = [&](const std::string& method, const std::string& params, const std::vector<std::string>& ids) {
        return err_code(plug.request_tcp(sys_request(method, params, ids)), "system", method) == 0;
    };
    ASSERT_TRUE(ok("set_dev_alias", "{\"alias\":\"Hall\"}", {}));
    ASSERT_TRUE(ok("set_dev_alias", "{\"alias\":\"Lamp\"}", {child_id(plug, 0)}));
    ASSERT_TRUE(ok("set_dev_alias", "{\"alias\":\"Fan\"}", {child_id(plug, 1)}));
    ASSERT_TRUE(ok("set_dev_location", "{\"longitude_i\":-1224194,\"latitude_i\":377749}", {}));

    // A power cycle drives the relays from the stored states at once.
    ASSERT_TRUE(plug.restart()) << plug.output();
    EXPECT_EQ(plug.output_value(kSlot[0].relay), 0);
    EXPECT_EQ(plug.output_value(kSlot[1].relay), 1);
    EXPECT_EQ(plug.output_value(kSlot[1].led), 1);
    info = sysinfo_tcp(plug);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.children[0].state, 0);
    EXPECT_EQ(info.children[1].state, 1);
    EXPECT_EQ(info.alias, "Hall");
    EXPECT_EQ(info.children[0].alias, "Lamp");
    EXPECT_EQ(info.children[1].alias, "Fan");
    EXPECT_EQ(info.longitude_i, -1224194);
    EXPECT_EQ(info.latitude_i, 377749);
}

TEST_F(OutletTest, FullCacheSavesWholeImageAndEmptiesCache) {
    // One TCP connection carries every switch in this test, so the 1022 requests avoid a new
    // connect each time.
    int fd = plug.tcp_connect();
    ASSERT_GE(fd, 0);
    std::string child = child_id(plug, 0);
    int state = 0;
    // Flips `state` and sends it for outlet 0 on the open connection. Returns -998 if the frame
    // cannot be sent, a value no reply code uses, so the failing step shows in the assertion. Each
    // reply is awaited for up to 3 s.
    auto toggle = [&]() {
        state = !state;
        std::string req = sys_request("set_relay_state", "{\"state\":" + std::to_string(state) + "}", {child});
        if (!plug.send_frame(fd, req)) return -998;
        return err_code(plug.recv_frame(fd, 3000), "system", "set_relay_state");
    };

    // On a blank board the first switch writes the whole image; from then on
    // the cache takes every switch of this outlet.
    ASSERT_EQ(toggle(), 0);
    // The baseline is taken after the first switch, because on a blank board that switch writes
    // the whole image and erases.
    uint64_t erases = config_erases(plug);
    // Fills the cache exactly: 1021 switches give 1021 records. `state` starts this loop at 1 and
    // flips an odd number of times, so it ends at 0.
    for (int i = 0; i < CACHE_RECORDS; i++) {
        ASSERT_EQ(toggle(), 0) << "switch " << i;
    }
    EXPECT_EQ(config_erases(plug), erases);
    std::vector<uint8_t> header = plug.read_flash("/dev/mtd6", CACHE_BASE, 4);
    EXPECT_EQ(std::string(header.begin(), header.end()), "CACH");
    std::vector<uint8_t> last =
        plug.read_flash("/dev/mtd6", CACHE_BASE + CACHE_AREA0 + (CACHE_RECORDS - 1) * 4, 4);
    ASSERT_EQ(last.size(), 4u);
    // The fourth byte of a record holds the relay state. The last record therefore holds 0 here,
    // the value from the final loop switch.
    EXPECT_EQ(last[3], (uint8_t)state);

    // The next switch finds the area full: one whole-image save, cache empty.
    ASSERT_EQ(toggle(), 0);
    EXPECT_EQ(config_erases(plug), erases + 1);
    // 8192 bytes are read, more than the 4104-byte area, so the check also covers the bytes after
    // the last record.
    EXPECT_TRUE(all_erased(plug.read_flash("/dev/mtd6", CACHE_BASE, 8192)));
    close(fd);
    EXPECT_TRUE(plug.wait_value(kSlot[0].relay, state, 2000));

    ASSERT_TRUE(plug.restart()) << plug.output();
    // The value 1 saved by the whole-image write must survive the restart, now that the cache is
    // empty.
    EXPECT_EQ(plug.output_value(kSlot[0].relay), state);
    SysInfo info = sysinfo_udp(plug);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.children[0].state, state);
}

TEST_F(OutletTest, ClickTogglesItsOutlet) {
    // Button 1 sits in slot 1: outlet 1.
    plug.press(kSlot[1].button, 300);
    EXPECT_TRUE(plug.wait_value(kSlot[1].relay, 1, 3000)) << plug.output();
    EXPECT_TRUE(plug.wait_value(kSlot[1].led, 1, 2000));
    EXPECT_EQ(plug.output_value(kSlot[0].relay), 0);
    EXPECT_EQ(sysinfo_udp(plug).children.at(1).state, 1);

    plug.press(kSlot[1].button, 300);
    EXPECT_TRUE(plug.wait_value(kSlot[1].relay, 0, 3000));

    // A press the input does not confirm (released before it is read) does nothing.
    size_t mark = plug.output_mark();
    plug.press_begin(kSlot[0].button);
    plug.press_end(kSlot[0].button);
    // The daemon logs the press, under the name "button2" for slot 0's button, yet the 500 ms wait
    // below shows the relay still off because the press was never confirmed.
    EXPECT_TRUE(plug.wait_output("button2 press", 2000, mark));
    sleep_ms(500);
    EXPECT_EQ(plug.output_value(kSlot[0].relay), 0);
}

// Colours the status LED shows while sampled for `ms` (a sample taken while
// a file is being rewritten has no colour and is left out).
std::set<int> colours_seen(const SimPlug& plug, int ms) {
    std::set<int> seen;
    for (int t = 0; t < ms; t += 20) {
        int c = status_colour(plug);
        if (c) seen.insert(c);
        sleep_ms(20);
    }
    return seen;
}

TEST_F(OutletTest, FiveSecondHoldShowsItsPatternAndDoesNotToggle) {
    plug.press_begin(kSlot[0].button);
    // Holding for 5.3 s passes the five-second mark. The 2.3 s sample that follows spans at least
    // two one-second phases, so both colours must appear.
    sleep_ms(5300);
    // 3 (green) and 4 (amber) alternate every second.
    std::set<int> seen = colours_seen(plug, 2300);
    plug.press_end(kSlot[0].button);
    EXPECT_EQ(seen, (std::set<int>{3, 4}));
    sleep_ms(500);
    // After release, the relay is still off and no reboot was asked for, so a long hold is neither
    // a click nor a reset.
    EXPECT_EQ(plug.output_value(kSlot[0].relay), 0);
    EXPECT_FALSE(plug.reboot_requested());
}

TEST_F(OutletTest, TenSecondHoldResetsEverySettingAndReboots) {
    // Alias, location and relay state are set first, so the checks after the reset show that each
    // one went back to its default.
    ASSERT_EQ(err_code(plug.request_udp(sys_request("set_dev_alias", "{\"alias\":\"Kitchen\"}")), "system",
                       "set_dev_alias"), 0);
    ASSERT_EQ(err_code(plug.request_udp(sys_request("set_dev_location",
                                                    "{\"longitude_i\":1234567,\"latitude_i\":-456789}")),
                       "system", "set_dev_location"), 0);
    ASSERT_EQ(relay_cmd(plug, 1, {}, false), 0);
    ASSERT_TRUE(plug.wait_value(kSlot[0].relay, 1, 2000));

    plug.press_begin(kSlot[1].button);
    // The reboot request must come within 13 s of the press on slot 1's button, which leaves room
    // beyond the 10 s hold.
    ASSERT_TRUE(plug.wait_reboot_request(13000)) << plug.output();
    // Amber and dark alternate quickly until the reboot.
    std::set<int> seen = colours_seen(plug, 600);
    plug.press_end(kSlot[1].button);
    // Only the presence of amber (4) and dark (6) is checked, because a 600 ms window may catch
    // the fast blink in any phase.
    EXPECT_TRUE(seen.count(4) && seen.count(6)) << "colours seen: " << seen.size();
    // The simulator records why the daemon asked to reboot; the exact text is compared.
    EXPECT_EQ(plug.read_file("/sim/restart_cause"), "factory reset (button held 10 s)");

    ASSERT_TRUE(plug.restart()) << plug.output();
    SysInfo info = sysinfo_udp(plug);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.alias, default_device_alias(plug));
    EXPECT_EQ(info.longitude_i, 0);
    EXPECT_EQ(info.latitude_i, 0);
    EXPECT_EQ(info.children.at(0).state, 0);
    EXPECT_EQ(info.children.at(1).state, 0);
    // The relay was on before the reset and the check comes straight after the restart, so it must
    // start off.
    EXPECT_EQ(plug.output_value(kSlot[0].relay), 0);
}

TEST_F(OutletTest, LedOffDarkensEveryLedWhileRelaysStillSwitch) {
    ASSERT_EQ(relay_cmd(plug, 1, {child_id(plug, 0)}, false), 0);
    ASSERT_TRUE(plug.wait_value(kSlot[0].led, 1, 2000));
    // The outlet 0 LED is lit and the status LED shows some colour before LED-off mode is switched
    // on.
    ASSERT_TRUE(status_lit_within(plug, 2000));

    auto led_off = [&](int off) {
        return err_code(plug.request_udp(sys_request("set_led_off", "{\"off\":" + std::to_string(off) + "}")),
                        "system", "set_led_off");
    };
    // True when both outlet LEDs are 0 and the status LED reports colour 6, the dark value these
    // tests use.
    auto all_dark = [&]() {
        return plug.output_value("switch_led1") == 0 && plug.output_value("switch_led2") == 0 &&
               status_colour(plug) == 6;
    };

    ASSERT_EQ(led_off(1), 0);
    EXPECT_TRUE(plug.wait_value(kSlot[0].led, 0, 2000));
    // The extra 300 ms gives the status LED time to follow after outlet 0's LED has gone dark.
    sleep_ms(300);
    EXPECT_TRUE(all_dark());
    EXPECT_EQ(sysinfo_udp(plug).led_off, 1);

    // Relays switch, LEDs stay dark.
    ASSERT_EQ(relay_cmd(plug, 1, {child_id(plug, 1)}, true), 0);
    EXPECT_TRUE(plug.wait_value(kSlot[1].relay, 1, 2000));
    sleep_ms(300);
    EXPECT_TRUE(all_dark());

    // Dark from the first moment after a restart.
    ASSERT_TRUE(plug.restart()) << plug.output();
    EXPECT_EQ(plug.output_value(kSlot[0].relay), 1);
    EXPECT_EQ(plug.output_value(kSlot[1].relay), 1);
    EXPECT_TRUE(all_dark());

    ASSERT_EQ(led_off(0), 0);
    // With the mode cleared, the outlet LEDs light again to match the relays, which are still on.
    EXPECT_TRUE(plug.wait_value(kSlot[0].led, 1, 2000));
    EXPECT_TRUE(plug.wait_value(kSlot[1].led, 1, 2000));
    EXPECT_TRUE(status_lit_within(plug, 2000));
    EXPECT_EQ(sysinfo_udp(plug).led_off, 0);
}

std::string relationship(SimPlug& plug) {
    return plug.request_udp(make_request("hearth.iot.smartpowerstrip.manage", "get_relationship"));
}

// [(child id, slot)] of the get_relationship reply.
std::vector<std::pair<std::string, int>> slots_of(const std::string& reply) {
    std::vector<std::pair<std::string, int>> out;
    JsonPtr root = parse_reply(reply);
    const JsonValue* r = method_reply(root.get(), "hearth.iot.smartpowerstrip.manage", "get_relationship");
    const JsonValue* data = r ? json_object_get(r, "data") : nullptr;
    for (int i = 0; i < json_array_size(data); i++) {
        const JsonValue* e = json_array_get(data, i);
        const char* c = json_string_value(json_object_get(e, "child_id"));
        const JsonValue* s = json_object_get(e, "hw_slot");
        if (c && json_is_int(s)) out.emplace_back(c, s->value.i);
    }
    return out;
}

int set_relationship(SimPlug& plug, const std::string& params) {
    return err_code(plug.request_udp(make_request("hearth.iot.smartpowerstrip.manage", "set_relationship", params)),
                    "hearth.iot.smartpowerstrip.manage", "set_relationship");
}

// Both parts are pasted in verbatim, so the caller adds quotes for a string. This lets the
// bad-input cases pass a number as child id or text as slot.
std::string pair_json(const std::string& child, const std::string& slot) {
    return "{\"child_id\":" + child + ",\"hw_slot\":" + slot + "}";
}

TEST_F(OutletTest, SetRelationshipSwapsSlotsAndRedrivesHardware) {
    const std::string c0 = "\"" + child_id(plug, 0) + "\"", c1 = "\"" + child_id(plug, 1) + "\"";
    using Slots = std::vector<std::pair<std::string, int>>;
    const Slots initial = {{child_id(plug, 0), 0}, {child_id(plug, 1), 1}};
    EXPECT_EQ(slots_of(relationship(plug)), initial);

    ASSERT_EQ(relay_cmd(plug, 1, {child_id(plug, 0)}, false), 0);
    // Outlet 0 sits in slot 0, so its relay is the output named switch_ctrl_out2.
    ASSERT_TRUE(plug.wait_value("switch_ctrl_out2", 1, 2000));

    // Bad input changes nothing.
    struct Case {
        const char* what;
        std::string params;
        int code;
    };
    // Every case must be rejected with the expected code: -3 for malformed input and -14 for an
    // unknown child. The checks below show that no rejected request changed the mapping or the
    // relays.
    const Case cases[] = {
        {"no data", "{}", -3},
        {"data not an array", "{\"data\":{}}", -3},
        {"one element", "{\"data\":[" + pair_json(c0, "1") + "]}", -3},
        {"three elements", "{\"data\":[" + pair_json(c0, "1") + "," + pair_json(c1, "0") + "," +
                               pair_json(c1, "0") + "]}", -3},
        {"same slot twice", "{\"data\":[" + pair_json(c0, "1") + "," + pair_json(c1, "1") + "]}", -3},
        {"same child twice", "{\"data\":[" + pair_json(c0, "1") + "," + pair_json(c0, "0") + "]}", -3},
        {"slot out of range", "{\"data\":[" + pair_json(c0, "2") + "," + pair_json(c1, "0") + "]}", -3},
        {"negative slot", "{\"data\":[" + pair_json(c0, "-1") + "," + pair_json(c1, "0") + "]}", -3},
        {"slot as text", "{\"data\":[" + pair_json(c0, "\"1\"") + "," + pair_json(c1, "0") + "]}", -3},
        {"child id a number", "{\"data\":[" + pair_json("5", "1") + "," + pair_json(c1, "0") + "]}", -3},
        {"element not an object", "{\"data\":[1," + pair_json(c1, "0") + "]}", -3},
        {"missing slot", "{\"data\":[{\"child_id\":" + c0 + "}," + pair_json(c1, "0") + "]}", -3},
        {"unknown child", "{\"data\":[" + pair_json("\"" + plug.device_id() + "02\"", "1") + "," +
                              pair_json(c1, "0") + "]}", -14},
        {"params not an object", "[]", -3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(set_relationship(plug, c.params), c.code) << c.what;
    }
    EXPECT_EQ(slots_of(relationship(plug)), initial);
    EXPECT_EQ(plug.output_value("switch_ctrl_out2"), 1);
    EXPECT_EQ(plug.output_value("switch_ctrl_out1"), 0);

    // Swap: outlet 0 (on) moves to slot 1, outlet 1 (off) to slot 0.
    ASSERT_EQ(set_relationship(plug, "{\"data\":[" + pair_json(c0, "1") + "," + pair_json(c1, "0") + "]}"), 0);
    EXPECT_TRUE(plug.wait_value("switch_ctrl_out1", 1, 2000));
    EXPECT_TRUE(plug.wait_value("switch_led2", 1, 2000));
    EXPECT_TRUE(plug.wait_value("switch_ctrl_out2", 0, 2000));
    EXPECT_TRUE(plug.wait_value("switch_led1", 0, 2000));
    const Slots swapped = {{child_id(plug, 0), 1}, {child_id(plug, 1), 0}};
    EXPECT_EQ(slots_of(relationship(plug)), swapped);

    // The system information lists slot 0 first: now outlet 1.
    SysInfo info = sysinfo_tcp(plug);
    ASSERT_EQ(info.children.size(), 2u);
    EXPECT_EQ(info.children[0].id, child_id(plug, 1));
    EXPECT_EQ(info.children[0].state, 0);
    EXPECT_EQ(info.children[1].id, child_id(plug, 0));
    EXPECT_EQ(info.children[1].state, 1);

    // Switching outlet 0 now drives slot 1.
    ASSERT_EQ(relay_cmd(plug, 0, {child_id(plug, 0)}, false), 0);
    EXPECT_TRUE(plug.wait_value("switch_ctrl_out1", 0, 2000));

    // The mapping is stored; the button of slot 1 (button 1) now belongs to outlet 0.
    ASSERT_TRUE(plug.restart()) << plug.output();
    EXPECT_EQ(slots_of(relationship(plug)), swapped);
    // Button 1 is slot 1's button; after the restart it toggles outlet 0, which shows that the
    // stored mapping was loaded.
    plug.press(1, 300);
    EXPECT_TRUE(plug.wait_value("switch_ctrl_out1", 1, 3000));
    EXPECT_EQ(plug.output_value("switch_ctrl_out2"), 0);
    EXPECT_EQ(sysinfo_udp(plug).children.at(1).state, 1);
}

// Random bytes in every partition (factory values, profile, configuration,
// cache, statistics, firmware slots): plugd starts on defaults and the next
// change writes a valid image that the following start reads back.
TEST(OutletFlashTest, RandomFlashStartsOnDefaultsAndSavesAValidImage) {
    // Each seed gives a fixed byte sequence through srand, so a failure can be replayed. The plug
    // is created without starting, so the flash can be filled before the daemon reads it.
    for (unsigned seed : {1u, 77u}) {
        SimPlugOptions opt;
        opt.start = false;
        SimPlug plug(opt);
        ASSERT_TRUE(plug.created());
        srand(seed);
        for (const SimMtdPart& part : sim_mtd_parts) {
            // Partitions that are views of another partition are skipped, because writing them
            // would overwrite bytes already filled through the partition they show.
            if (part.view_of >= 0) continue;   // shows another partition
            std::vector<uint8_t> junk(part.size);
            for (uint8_t& b : junk) b = (uint8_t)(rand() & 0xFF);
            ASSERT_TRUE(plug.write_flash("/dev/mtd" + std::to_string(part.num), 0, junk.data(), junk.size()));
        }
        ASSERT_TRUE(plug.start());
        ASSERT_TRUE(plug.wait_ready()) << plug.output();

        SysInfo info = sysinfo_udp(plug);
        ASSERT_TRUE(info.ok) << "seed " << seed;
        EXPECT_EQ(info.longitude_i, 0);
        EXPECT_EQ(info.led_off, 0);
        ASSERT_EQ(info.children.size(), 2u);
        EXPECT_EQ(info.children[0].state, 0);
        EXPECT_EQ(info.children[1].state, 0);
        EXPECT_EQ(plug.output_value("switch_ctrl_out1"), 0);

        // With the flash full of junk, the first change must write a new image. Its first four
        // bytes are read big-endian and compared with the expected header word.
        EXPECT_EQ(relay_cmd(plug, 1, {}, false), 0);
        EXPECT_TRUE(plug.wait_value("switch_ctrl_out1", 1, 2000));
        std::vector<uint8_t> magic = plug.read_flash("/dev/mtd6", 0, 4);
        ASSERT_EQ(magic.size(), 4u);
        EXPECT_EQ((uint32_t)magic[0] << 24 | (uint32_t)magic[1] << 16 | (uint32_t)magic[2] << 8 | magic[3],
                  0x6A543B2Eu);

        ASSERT_TRUE(plug.restart()) << plug.output();
        // The whole-device command turned on both relays. Both must come back on after the
        // restart, with the daemon still running, which shows that the new image is read back.
        EXPECT_EQ(plug.output_value("switch_ctrl_out1"), 1);
        EXPECT_EQ(plug.output_value("switch_ctrl_out2"), 1);
        EXPECT_TRUE(plug.running());
    }
}

}  // namespace
