// Automatic update end to end on a sped-up board clock: the test cloud's
// firmware list, a signed image from the loopback HTTP server, the download
// in the update window and the reboot into the new slot once no outlet is
// on.  A list whose best entry is not forced starts nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/sim_board.h"
#include "tests/support/fw_images.h"
#include "tests/support/http_test_server.h"
#include "tests/system/cloud_helpers.h"
#include "tests/system/rule_helpers.h"

namespace {

const char* const HWID = "9D31E7A40C5B28F6E4A17C0D93B6F258";   // this model's
const unsigned kSpeed = 5;

struct AutoUpdateTest : CloudFixture {
    FwImages images;
    std::unique_ptr<HttpTestServer> srv;
    std::vector<uint8_t> img;

    void SetUp() override {
        CloudFixture::SetUp();
        ASSERT_TRUE(images.ok());
        srv.reset(new HttpTestServer(cloud_addr.text(), 120));
        ASSERT_TRUE(srv->ok());
        img = images.build(FwImages::payload(200000, 7), {HWID});
        ASSERT_FALSE(img.empty());
        HttpTestRoute r;
        r.path = "/fw.bin";
        r.body.assign(img.begin(), img.end());
        r.piece = 1460;
        srv->add(r);
    }

    static std::string entry(int type, const std::string& url) {
        return "{\"fwType\":" + std::to_string(type) +
               ",\"fwVer\":\"1.0.20 Build 210101 Rel.1\",\"fwReleaseDate\":\"2021-01-01\",\"fwUrl\":\"" + url +
               "\",\"fwReleaseLog\":\"log\",\"fwReleaseLogUrl\":\"\",\"fwLocation\":0}";
    }

    std::unique_ptr<SimPlug> updating_plug() {
        SimPlugOptions o;
        o.start = false;
        o.time_speed = kSpeed;
        std::unique_ptr<SimPlug> p(new SimPlug(o));
        EXPECT_TRUE(p->created());
        EXPECT_EQ(cloud.attach_board(p->dir()), 0);
        EXPECT_EQ(sim_board_set_fw_test_key(p->dir().c_str(), images.key_text().c_str()), 0);
        EXPECT_EQ(sim_board_add_host(p->dir().c_str(), "fw.testcloud.invalid", cloud_addr.text().c_str()), 0);
        EXPECT_EQ(sim_board_map_port(p->dir().c_str(), 80, srv->port()), 0);
        EXPECT_TRUE(p->start()) << p->output();
        EXPECT_TRUE(p->wait_ready()) << p->output();
        EXPECT_GE(wait_plug_online(cloud, *p), 0) << p->output();
        return p;
    }

    // The window opens 10 board seconds from now and lasts one second, so
    // the random offset is 0 and the check runs at a known moment.
    void window_soon(SimPlug& p) {
        ASSERT_EQ(set_time(p, 2021, 6, 14, 2, 59, 50), 0);
        ASSERT_EQ(err_code(p.request_tcp(make_request("hearth.common.debug", "set_auto_update_time",
                                                      "{\"update_time\":10800,\"update_duration\":1}")),
                           "hearth.common.debug", "set_auto_update_time"),
                  0);
    }
};

TEST_F(AutoUpdateTest, ForcedEntryDownloadsInTheWindowAndRebootsIntoIt) {
    cloud.set_fw_list_json("[" + entry(3, "http://fw.testcloud.invalid/fw.bin") + "]");
    auto p = updating_plug();
    window_soon(*p);
    // 10 s to the window, the check, the download, then a 6-s step: well
    // under a board minute.
    ASSERT_TRUE(p->wait_reboot_request(60000 / kSpeed + 10000)) << p->output();
    EXPECT_EQ(srv->requests(), 1);
    EXPECT_NE(p->output().find("checksum ok"), std::string::npos);
    ASSERT_TRUE(p->restart()) << p->output();
    SimBootInfo b;
    ASSERT_EQ(sim_board_read_boot(p->dir().c_str(), &b), 0);
    EXPECT_EQ(b.slot, 'B');
}

TEST_F(AutoUpdateTest, ForcedEntryWaitsWhileAnOutletIsOn) {
    cloud.set_fw_list_json("[" + entry(3, "http://fw.testcloud.invalid/fw.bin") + "]");
    auto p = updating_plug();
    ASSERT_EQ(err_code(p->request_tcp(sys_request("set_relay_state", "{\"state\":1}", {child_id(*p, 0)})), "system",
                      "set_relay_state"),
              0);
    window_soon(*p);
    ASSERT_TRUE(eventually([&] { return p->output().find("checksum ok") != std::string::npos; }, 60000 / kSpeed + 10000))
        << p->output();
    // The image is in place, but an outlet is on and the window passes.
    EXPECT_FALSE(p->wait_reboot_request(30000 / kSpeed));
    EXPECT_EQ(srv->requests(), 1);
}

TEST_F(AutoUpdateTest, BestEntryOfTypeTwoStartsNothing) {
    // Type 2 (not forced) is the best; a type-1 entry with a URL too.
    cloud.set_fw_list_json("[" + entry(2, "http://fw.testcloud.invalid/fw.bin") + "," +
                           entry(1, "http://fw.testcloud.invalid/fw.bin") + "]");
    auto p = updating_plug();
    size_t asked = cloud.messages_with_method("getIntlFwList").size();
    window_soon(*p);
    ASSERT_TRUE(eventually([&] { return cloud.messages_with_method("getIntlFwList").size() > asked; },
                           60000 / kSpeed + 10000))
        << p->output();
    sleep_ms(20000 / kSpeed);
    EXPECT_EQ(srv->requests(), 0);
    EXPECT_FALSE(p->reboot_requested());
}

}  // namespace
