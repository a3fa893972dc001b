// A fast simulated board runs the daemon's own timing fast: the watchdog loop
// (a 2-second feed on the board clock) passes in a fraction of real time,
// while requests are answered as usual.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/sim_plug.h"

TEST(TimeSpeed, AFastBoardRunsThePlugsTimersFast) {
    SimPlugOptions o;
    o.time_speed = 20;
    SimPlug plug(o);
    ASSERT_TRUE(plug.ready()) << plug.output();
    EXPECT_NE(plug.request_udp("{\"system\":{\"get_sysinfo\":{}}}").find("\"err_code\":0"),
              std::string::npos);

    auto feeds = [&] {
        std::ifstream f(plug.path("/dev/watchdog"), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str().size();
    };
    size_t before = feeds();
    usleep(1500 * 1000);   // 30 s of board time: about 15 feeds
    EXPECT_GE(feeds() - before, 8u) << "the watchdog loop does not run on the board clock";
}
