// Over-temperature protection on the real plugd, driven by the simulated
// board's sensor registers on a fast board clock: the outlets go off, relay
// requests are refused with -46 and buttons do nothing until the sensor
// has cooled below its recover threshold.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/sim_plug.h"
#include "tests/system/plug_requests.h"

namespace {

int relay_rc(SimPlug& plug, int state) {
    return err_code(plug.request_tcp(sys_request("set_relay_state", "{\"state\":" + std::to_string(state) + "}")),
                    "system", "set_relay_state");
}

int ntc_state(SimPlug& plug) {
    JsonPtr root = parse_reply(plug.request_tcp(sys_request("get_sysinfo")));
    const JsonValue* r = method_reply(root.get(), "system", "get_sysinfo");
    const JsonValue* v = r ? json_object_get(r, "ntc_state") : nullptr;
    return json_is_int(v) ? v->value.i : -1;
}

TEST(Overheat, TripsOnceAboveThresholdAndRecoversOnlyBelowRecover) {
    SimPlugOptions o;
    o.time_speed = 50;   // a 2-second tick every 40 ms
    SimPlug plug(o);
    ASSERT_TRUE(plug.ready()) << plug.output();
    ASSERT_EQ(0, relay_rc(plug, 1));
    ASSERT_TRUE(plug.wait_value(kSlot[0].relay, 1, 3000));
    ASSERT_TRUE(plug.wait_value(kSlot[1].relay, 1, 3000));
    EXPECT_EQ(0, ntc_state(plug));

    size_t mark = plug.output_mark();
    ASSERT_TRUE(plug.set_temperature(2, 110.0));   // sensor 0
    ASSERT_TRUE(plug.wait_output("overheat\n", 15000, mark)) << plug.output();
    EXPECT_TRUE(plug.wait_value(kSlot[0].relay, 0, 3000));
    EXPECT_TRUE(plug.wait_value(kSlot[1].relay, 0, 3000));
    EXPECT_EQ(1, ntc_state(plug));
    EXPECT_EQ(-46, relay_rc(plug, 1));
    plug.press(kSlot[0].button, 200);
    EXPECT_TRUE(plug.wait_output("button", 3000, mark));

    // 90 degrees: below the overheat threshold but above the recover one;
    // long enough for the ring to fill with it several times.
    ASSERT_TRUE(plug.set_temperature(2, 90.0));
    usleep(8 * 1000 * 1000);
    EXPECT_EQ(1, ntc_state(plug));
    EXPECT_EQ(0, plug.count_output("recover\n", mark));
    EXPECT_EQ(1, plug.count_output("overheat\n", mark));
    EXPECT_EQ(0, plug.output_value(kSlot[0].relay));   // the button did nothing

    ASSERT_TRUE(plug.set_temperature(2, 60.0));
    ASSERT_TRUE(plug.wait_output("recover\n", 15000, mark)) << plug.output();
    EXPECT_EQ(0, ntc_state(plug));
    EXPECT_EQ(0, relay_rc(plug, 1));
    EXPECT_TRUE(plug.wait_value(kSlot[0].relay, 1, 3000));
}

TEST(Overheat, OneHotSampleDoesNotTrip) {
    SimPlugOptions o;
    o.time_speed = 50;
    SimPlug plug(o);
    ASSERT_TRUE(plug.ready()) << plug.output();
    // The other sensor (channel 1) glitches to full scale for about one tick.
    ASSERT_TRUE(plug.set_temperature(1, 255.0));
    usleep(40 * 1000);
    ASSERT_TRUE(plug.set_temperature(1, 25.0));
    usleep(3 * 1000 * 1000);
    EXPECT_EQ(0, plug.count_output("overheat\n"));
    EXPECT_EQ(0, ntc_state(plug));
    EXPECT_EQ(0, relay_rc(plug, 1));
}

}  // namespace
