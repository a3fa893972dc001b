// The "system" request module on the real plugd: parameter checks, reboot
// and reset, aliases, download state and the onboarding flag.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "device/dset.h"
#include "tests/support/sim_plug.h"
#include "tests/system/plug_requests.h"

namespace {

// Runs the "system" request module of a real plugd on a simulated board and checks its replies,
// outputs and stored state. Each test sends one request over UDP through call(), which builds it
// with sys_request and reads back only the err_code of that method. settings() flattens the stored
// values from a TCP get_sysinfo into one string, so a whole set of failed calls can be checked for
// side effects with a single comparison. Tests that need persistence call plug.restart() and read
// get_sysinfo again, and reboot checks poll plug.reboot_requested() against timed waits.
void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class SystemMethodsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(plug.ready()) << plug.output(); }

    // Children, when given, are the outlet ids the method targets; an empty list sends the request
    // without them, which the relay tests show acts on every outlet.
    int call(const std::string& method, const std::string& params = "{}",
             const std::vector<std::string>& children = {}) {
        return err_code(plug.request_udp(sys_request(method, params, children)), "system", method);
    }

    // Stored settings worth comparing before and after a change.
    std::string settings() {
        // Read over TCP rather than UDP so the full child list comes back in one reply, whatever
        // its length.
        SysInfo s = sysinfo_tcp(plug);
        std::string out = s.alias + "|" + std::to_string(s.longitude_i) + "|" + std::to_string(s.latitude_i) +
                          "|" + std::to_string(s.led_off);
        for (const ChildInfo& c : s.children) out += "|" + c.id + ":" + std::to_string(c.state) + ":" + c.alias;
        // An empty string marks a failed read; the test asserts that the snapshot taken first is
        // non-empty, so two failed reads cannot pass as equal settings.
        return s.ok ? out : "";
    }

    SimPlug plug;
};

TEST_F(SystemMethodsTest, ParameterErrorsChangeNothing) {
    ASSERT_EQ(call("set_dev_alias", "{\"alias\":\"Before\"}"), 0);
    ASSERT_EQ(call("set_relay_state", "{\"state\":1}", {child_id(plug, 1)}), 0);
    ASSERT_TRUE(plug.wait_value(kSlot[1].relay, 1, 2000));
    const std::string before = settings();
    ASSERT_FALSE(before.empty());

    // The suffix "07" names no outlet on this board, so every call that carries it expects -14
    // rather than a parameter error.
    const std::string bad_child = plug.device_id() + "07";
    const std::string alias33(33, 'a');
    struct Case {
        const char* method;
        std::string params;
        std::vector<std::string> children;
        int code;
    };
    // Each row pairs one malformed or out-of-range request with its expected code: -3 for a wrong
    // type, a missing member or a value beyond range, -41 for an alias of 33 characters and -14
    // for an unknown child.
    const Case cases[] = {
        {"reboot", "{\"delay\":-1}", {}, -3},
        {"reboot", "{\"delay\":\"5\"}", {}, -3},
        {"reboot", "{\"delay\":1.5}", {}, -3},
        {"reboot", "{\"delay\":null}", {}, -3},
        {"reset", "{\"no_reboot\":2}", {}, -3},
        {"reset", "{\"no_reboot\":-1}", {}, -3},
        {"reset", "{\"no_reboot\":\"1\"}", {}, -3},
        {"reset", "{\"delay\":-1}", {}, -3},
        {"reset", "{\"no_reboot\":1,\"delay\":\"x\"}", {}, -3},
        {"reset", "{}", {bad_child}, -14},
        {"set_dev_alias", "{}", {}, -3},
        {"set_dev_alias", "{\"alias\":null}", {}, -3},
        {"set_dev_alias", "{\"alias\":5}", {}, -3},
        {"set_dev_alias", "{\"alias\":\"" + alias33 + "\"}", {}, -41},
        {"set_dev_alias", "{\"alias\":\"x\"}", {bad_child}, -14},
        {"set_relay_state", "{}", {}, -3},
        {"set_relay_state", "{\"state\":\"on\"}", {}, -3},
        {"set_relay_state", "{\"state\":null}", {}, -3},
        {"set_relay_state", "{\"state\":0}", {bad_child}, -14},
        {"set_relay_state", "{\"state\":0}", {child_id(plug, 0), bad_child}, -14},
        {"set_led_off", "{}", {}, -3},
        {"set_led_off", "{\"off\":\"1\"}", {}, -3},
        {"set_dev_location", "{\"longitude_i\":0}", {}, -3},
        {"set_dev_location", "{\"latitude_i\":0}", {}, -3},
        {"set_dev_location", "{\"longitude_i\":\"1\",\"latitude_i\":0}", {}, -3},
        {"set_dev_location", "{\"longitude_i\":1.5,\"latitude_i\":0}", {}, -3},
        {"set_dev_location", "{\"longitude_i\":0,\"latitude_i\":900000}", {}, -3},
        {"set_dev_location", "{\"longitude_i\":0,\"latitude_i\":-900000}", {}, -3},
        {"set_dev_location", "{\"longitude_i\":1800001,\"latitude_i\":0}", {}, -3},
        {"set_dev_location", "{\"longitude_i\":-1800001,\"latitude_i\":0}", {}, -3},
        {"download_firmware", "{}", {}, -3},
        {"download_firmware", "{\"url\":5}", {}, -3},
        {"set_onboarding_status", "{}", {}, -3},
        {"set_onboarding_status", "{\"value\":\"finished\"}", {}, -3},
        {"set_onboarding_status", "{\"value\":1}", {}, -3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.method, c.params, c.children), c.code) << c.method << " " << c.params;
    }

    // Malformed "child_ids" in the context.
    const std::string not_array = "{\"context\":{\"child_ids\":\"" + child_id(plug, 0) +
                                  "\"},\"system\":{\"set_relay_state\":{\"state\":0}}}";
    // child_ids given as a string instead of an array, then as an array holding a number, are both
    // treated as parameter errors.
    EXPECT_EQ(err_code(plug.request_udp(not_array), "system", "set_relay_state"), -3);
    const std::string not_string = "{\"context\":{\"child_ids\":[5]},\"system\":{\"set_relay_state\":{\"state\":0}}}";
    EXPECT_EQ(err_code(plug.request_udp(not_string), "system", "set_relay_state"), -3);

    // Alias, location, LED flag and each child's state and alias must match the snapshot, and the
    // relay that was switched on must still be on.
    EXPECT_EQ(settings(), before);
    EXPECT_EQ(plug.output_value(kSlot[1].relay), 1);
    // Gives any reboot wrongly scheduled by the reboot or reset cases time to appear before
    // checking that none was requested.
    sleep_ms(1500);
    EXPECT_FALSE(plug.reboot_requested());

    // The limits themselves are accepted.
    EXPECT_EQ(call("set_dev_location", "{\"longitude_i\":1800000,\"latitude_i\":-899999}"), 0);
    EXPECT_EQ(call("set_dev_alias", "{\"alias\":\"" + std::string(32, 'b') + "\"}"), 0);
    SysInfo info = sysinfo_udp(plug);
    EXPECT_EQ(info.longitude_i, 1800000);
    EXPECT_EQ(info.latitude_i, -899999);
    EXPECT_EQ(info.alias, std::string(32, 'b'));
}

TEST_F(SystemMethodsTest, RebootWaitsForItsDelay) {
    EXPECT_EQ(call("reboot"), 0);
    // With no delay the reboot request shows up within 2.5 s, and no restart cause file is written
    // because this is not a factory reset.
    EXPECT_TRUE(plug.wait_reboot_request(2500));
    EXPECT_FALSE(plug.file_exists("/sim/restart_cause"));   // no factory reset

    ASSERT_TRUE(plug.restart()) << plug.output();
    EXPECT_FALSE(plug.reboot_requested());
    // With a delay of 3 s there is still no request at 1.5 s, but there is one by about 5 s after
    // the call.
    EXPECT_EQ(call("reboot", "{\"delay\":3}"), 0);
    sleep_ms(1500);
    EXPECT_FALSE(plug.reboot_requested());
    EXPECT_TRUE(plug.wait_reboot_request(3500));
}

TEST_F(SystemMethodsTest, ResetWithRebootRestoresDefaults) {
    ASSERT_EQ(call("set_dev_alias", "{\"alias\":\"Hall\"}"), 0);
    ASSERT_EQ(call("set_dev_location", "{\"longitude_i\":100,\"latitude_i\":200}"), 0);
    ASSERT_EQ(call("set_relay_state", "{\"state\":1}"), 0);
    ASSERT_TRUE(plug.wait_value(kSlot[0].relay, 1, 2000));

    // The reset image is written to flash before the reply, so its header can be read at once; the
    // byte at offset +3 of the reset-mark field must be 1.
    EXPECT_EQ(call("reset", "{\"delay\":2}"), 0);
    // The image written by the reset carries the reset mark.
    std::vector<uint8_t> header = plug.read_flash("/dev/mtd6", 0, DSET_HEADER_SIZE);
    ASSERT_EQ(header.size(), DSET_HEADER_SIZE);
    EXPECT_EQ(header[DSET_OFF_RESET_MARK + 3], 1);
    // Checked 1 s into the 2-s delay, then again up to 3 s later, which proves that the reboot
    // follows the delay.
    sleep_ms(1000);
    EXPECT_FALSE(plug.reboot_requested());
    ASSERT_TRUE(plug.wait_reboot_request(3000));
    EXPECT_EQ(plug.read_file("/sim/restart_cause"), "factory reset (reset request)");

    ASSERT_TRUE(plug.restart()) << plug.output();
    SysInfo info = sysinfo_udp(plug);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.alias, default_device_alias(plug));
    EXPECT_EQ(info.longitude_i, 0);
    EXPECT_EQ(info.latitude_i, 0);
    // After the factory reset and the restart, outlet 0 is off again and its relay output reads 0.
    EXPECT_EQ(info.children.at(0).state, 0);
    EXPECT_EQ(plug.output_value(kSlot[0].relay), 0);
}

TEST_F(SystemMethodsTest, ResetWithoutRebootKeepsRunning) {
    ASSERT_EQ(call("set_dev_alias", "{\"alias\":\"Hall\"}"), 0);
    ASSERT_EQ(call("set_dev_alias", "{\"alias\":\"Lamp\"}", {child_id(plug, 0)}), 0);
    // Without child ids the state is set on both outlets; slot 1 is awaited here, and both relays
    // are expected to drop after the reset.
    ASSERT_EQ(call("set_relay_state", "{\"state\":1}"), 0);
    ASSERT_EQ(call("set_led_off", "{\"off\":1}"), 0);
    ASSERT_TRUE(plug.wait_value(kSlot[1].relay, 1, 2000));
    // led_off 1 switches the white status LED off, so status_lit_within later shows that the reset
    // turned the LEDs back on.
    ASSERT_TRUE(plug.wait_value("tricolor_white", 0, 2000));

    // no_reboot 1 restores the defaults in the running process; the later restart shows that they
    // were also stored.
    EXPECT_EQ(call("reset", "{\"no_reboot\":1}"), 0);
    // Both relays go off through the outlets' reset announcements, and the
    // LEDs light again with led_off back at 0.
    EXPECT_TRUE(plug.wait_value(kSlot[0].relay, 0, 2000));
    EXPECT_TRUE(plug.wait_value(kSlot[1].relay, 0, 2000));
    EXPECT_TRUE(status_lit_within(plug, 2000));
    SysInfo info = sysinfo_udp(plug);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.alias, default_device_alias(plug));
    EXPECT_EQ(info.led_off, 0);
    EXPECT_EQ(info.children.at(0).alias, default_outlet_alias(plug, 0));
    sleep_ms(1500);
    EXPECT_FALSE(plug.reboot_requested());
    EXPECT_TRUE(plug.running());

    ASSERT_TRUE(plug.restart()) << plug.output();
    info = sysinfo_udp(plug);
    EXPECT_EQ(info.alias, default_device_alias(plug));
    EXPECT_EQ(info.children.at(0).alias, default_outlet_alias(plug, 0));
    EXPECT_EQ(plug.output_value(kSlot[0].relay), 0);
}

TEST_F(SystemMethodsTest, ResetOfOneOutletLeavesTheRest) {
    ASSERT_EQ(call("set_dev_alias", "{\"alias\":\"Hall\"}"), 0);
    ASSERT_EQ(call("set_dev_alias", "{\"alias\":\"Desk\"}", {child_id(plug, 1)}), 0);
    // The call sets both outlets on, which lets the test show that resetting outlet 1 leaves
    // outlet 0 on.
    ASSERT_EQ(call("set_relay_state", "{\"state\":1}"), 0);
    ASSERT_TRUE(plug.wait_value(kSlot[1].relay, 1, 2000));

    // A reset aimed at one child turns off that outlet's relay and LED and restores its alias,
    // while the device alias "Hall" stays.
    EXPECT_EQ(call("reset", "{}", {child_id(plug, 1)}), 0);
    EXPECT_TRUE(plug.wait_value(kSlot[1].relay, 0, 2000));
    EXPECT_TRUE(plug.wait_value(kSlot[1].led, 0, 2000));
    SysInfo info = sysinfo_udp(plug);
    ASSERT_TRUE(info.ok);
    EXPECT_EQ(info.children.at(1).alias, default_outlet_alias(plug, 1));
    EXPECT_EQ(info.children.at(1).state, 0);
    EXPECT_EQ(info.children.at(0).state, 1);
    EXPECT_EQ(info.alias, "Hall");
    EXPECT_EQ(plug.output_value(kSlot[0].relay), 1);

    // The reset is kept over a power cycle.
    ASSERT_TRUE(plug.restart()) << plug.output();
    info = sysinfo_udp(plug);
    EXPECT_EQ(info.children.at(1).alias, default_outlet_alias(plug, 1));
    EXPECT_EQ(info.children.at(1).state, 0);
    EXPECT_EQ(info.children.at(0).state, 1);
    EXPECT_FALSE(plug.reboot_requested());
}

TEST_F(SystemMethodsTest, ChildAliasesStopAtTheFirstUnchangedChild) {
    EXPECT_EQ(call("set_dev_alias", "{\"alias\":\"Lamp\"}", {child_id(plug, 0)}), 0);
    SysInfo info = sysinfo_udp(plug);
    EXPECT_EQ(info.children.at(0).alias, "Lamp");
    EXPECT_EQ(info.alias, default_device_alias(plug));

    // Child 0 already carries "Lamp", so the change stops there and child 1 keeps its default
    // alias.
    EXPECT_EQ(call("set_dev_alias", "{\"alias\":\"Lamp\"}", {child_id(plug, 0), child_id(plug, 1)}), 0);
    info = sysinfo_udp(plug);
    EXPECT_EQ(info.children.at(1).alias, default_outlet_alias(plug, 1));

    // With child 1 first, both children differ from "Fan", so both are renamed.
    EXPECT_EQ(call("set_dev_alias", "{\"alias\":\"Fan\"}", {child_id(plug, 1), child_id(plug, 0)}), 0);
    info = sysinfo_udp(plug);
    EXPECT_EQ(info.children.at(0).alias, "Fan");
    EXPECT_EQ(info.children.at(1).alias, "Fan");
}

TEST_F(SystemMethodsTest, DownloadStateAndOnboardingFlag) {
    JsonPtr root = parse_reply(plug.request_udp(sys_request("get_download_state")));
    const JsonValue* r = method_reply(root.get(), "system", "get_download_state");
    ASSERT_NE(r, nullptr);
    std::vector<std::string> names;
    // Walks the members of the reply object through its child and next links, so the names come
    // out in reply order and the comparison below checks that order exactly.
    for (const JsonValue* m = r->value.child; m; m = m->next) names.push_back(m->name);
    EXPECT_EQ(names, (std::vector<std::string>{"status", "ratio", "reboot_time", "flash_time", "err_code"}));
    EXPECT_EQ(json_object_get(r, "reboot_time")->value.i, 10);
    EXPECT_EQ(json_object_get(r, "flash_time")->value.i, 0);
    // Status 1 would mean a download in progress; a freshly started plug must not report one.
    EXPECT_NE(json_object_get(r, "status")->value.i, 1);   // nothing downloading

    auto onboarding = [&]() {
        JsonPtr o = parse_reply(plug.request_udp(sys_request("get_onboarding_status")));
        const JsonValue* v = method_reply(o.get(), "system", "get_onboarding_status");
        const char* s = v ? json_string_value(json_object_get(v, "value")) : nullptr;
        return std::string(s ? s : "?");
    };
    // Onboarding "pending" shows in get_sysinfo as status "new" and "done" as "configured", so
    // each change is checked through both methods.
    EXPECT_EQ(onboarding(), "pending");
    auto sysinfo_status = [&]() {
        JsonPtr o = parse_reply(plug.request_udp(sys_request("get_sysinfo")));
        const JsonValue* v = method_reply(o.get(), "system", "get_sysinfo");
        const char* s = v ? json_string_value(json_object_get(v, "status")) : nullptr;
        return std::string(s ? s : "?");
    };
    EXPECT_EQ(sysinfo_status(), "new");
    EXPECT_EQ(call("set_onboarding_status", "{\"value\":\"done\"}"), 0);
    EXPECT_EQ(onboarding(), "done");
    EXPECT_EQ(sysinfo_status(), "configured");
    EXPECT_EQ(call("set_onboarding_status", "{\"value\":\"pending\"}"), 0);
    EXPECT_EQ(onboarding(), "pending");

    // Only the reply code is checked: a well-formed url string is accepted with 0, and the outcome
    // of the download itself is not examined.
    EXPECT_EQ(call("download_firmware", "{\"url\":\"http://127.0.0.1:1/none.bin\"}"), 0);
}

}  // namespace
