// Firmware download end to end on the real plugd and a simulated board:
// images made and signed with fwimage (a test key the board directory
// names), served by the loopback test server, started and followed through
// plugctl and the local protocol; the board's boot loader then boots the
// new slot.  Every failure leaves the running slot, its record and the
// factory data as they were.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "board/sim_board.h"
#include "tests/support/fw_images.h"
#include "tests/support/http_test_server.h"
#include "tests/system/plug_requests.h"

namespace {

// The hardware id that images must list to be accepted by this plug; an image built for another id
// fails with status 4.
const char* const HWID = "9D31E7A40C5B28F6E4A17C0D93B6F258";   // this model's

// Runs plugctl through the shell with each argument in single quotes and stderr merged into
// stdout, returning all output; status gets the exit code, or -1 if plugctl did not exit normally,
// and is left unwritten when popen fails.
std::string run_plugctl(const std::vector<std::string>& args, int* status) {
    std::string cmd = PLUGCTL_BIN;
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Reads one named line of the board's state, such as 'firmware'; a read error gives the empty
// string.
std::string shown(const SimPlug& plug, const char* what) {
    char text[256];
    return sim_board_read_state(plug.dir().c_str(), what, text, sizeof text) == 0 ? text : "";
}

class FirmwareTest : public ::testing::Test {
protected:
    // The plug is created stopped so the fwimage test key can be placed in its board directory
    // before plugd first starts; only then is it started and waited for.
    void SetUp() override {
        ASSERT_TRUE(images.ok());
        ASSERT_TRUE(srv.ok());
        SimPlugOptions opt;
        opt.start = false;
        plug.reset(new SimPlug(opt));
        ASSERT_TRUE(plug->created());
        ASSERT_EQ(sim_board_set_fw_test_key(plug->dir().c_str(), images.key_text().c_str()), 0);
        ASSERT_TRUE(plug->start()) << plug->output();
        ASSERT_TRUE(plug->wait_ready()) << plug->output();
    }

    // Registers a route on the loopback server that sends the image in 1460-byte pieces; mode
    // picks how the length is announced or the body cut, and cut_at is handed to the route
    // unchanged.
    void serve(const std::string& path, const std::vector<uint8_t>& img,
               HttpTestRoute::Mode mode = HttpTestRoute::LENGTH, size_t cut_at = 0) {
        HttpTestRoute r;
        r.path = path;
        r.body.assign(img.begin(), img.end());
        r.mode = mode;
        r.piece = 1460;
        r.cut_at = cut_at;
        srv.add(r);
    }

    // get_download_state: status and ratio.
    bool state(int* status, int* ratio) {
        // Queries over UDP; false only when no reply for the method is found.
        JsonPtr root = parse_reply(plug->request_udp(sys_request("get_download_state")));
        const JsonValue* r = method_reply(root.get(), "system", "get_download_state");
        if (!r) return false;
        *status = json_object_get(r, "status")->value.i;
        *ratio = json_object_get(r, "ratio")->value.i;
        return true;
    }

    // Starts a download and waits until it is no longer running.
    int download(const std::string& url) {
        std::string req = sys_request("download_firmware", "{\"url\":\"" + url + "\"}");
        if (err_code(plug->request_udp(req), "system", "download_firmware") != 0) return -100;
        int status = 1, ratio = 0;
        for (int i = 0; i < 1200 && status == 1; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!state(&status, &ratio)) return -101;
        }
        return status;
    }

    // Reads which slot the board's boot loader chose and its sequence number.
    SimBootInfo booted() {
        SimBootInfo b;
        sim_board_read_boot(plug->dir().c_str(), &b);
        return b;
    }

    FwImages images;
    HttpTestServer srv;
    std::unique_ptr<SimPlug> plug;
};

TEST_F(FirmwareTest, InstallsAndBootsTheNewSlot) {
    // A fresh board boots slot A with sequence 1.
    EXPECT_EQ(booted().slot, 'A');
    EXPECT_EQ(shown(*plug, "firmware"), "booted slot A seq 1");

    // Through plugctl, which follows the download; its state request at the
    // end tells the plug to reboot at once.
    std::vector<uint8_t> img = images.build(FwImages::payload(300000, 1), {HWID});
    // A 300000-byte payload built for this model is served with a Content-Length.
    serve("/fw1.bin", img);
    // The server's name resolves through the board (its hosts file).
    ASSERT_EQ(sim_board_add_host(plug->dir().c_str(), "updates.example", "127.0.0.1"), 0);
    int st = -1;
    // --wait 120 makes plugctl follow the download and print its progress lines before exiting
    // with 0.
    std::string out = run_plugctl({"--host", plug->addr_text(), "firmware",
                                   srv.url("/fw1.bin", "updates.example"), "--wait", "120"}, &st);
    EXPECT_EQ(st, 0) << out << plug->output();
    EXPECT_NE(out.find("firmware: downloading"), std::string::npos) << out;
    EXPECT_NE(out.find("firmware: installed, reboot pending, 100%"), std::string::npos) << out;
    // After plugctl's last state request the plug asks to reboot within 4 s, and its log shows a
    // good checksum and the full image length as dl_len.
    EXPECT_TRUE(plug->wait_reboot_request(4000)) << plug->output();
    EXPECT_NE(plug->output().find("checksum ok"), std::string::npos);
    EXPECT_NE(plug->output().find("dl_len " + std::to_string(img.size())), std::string::npos);
    ASSERT_TRUE(plug->restart()) << plug->output();
    EXPECT_EQ(booted().slot, 'B');
    EXPECT_EQ(booted().seq, 2u);
    EXPECT_EQ(shown(*plug, "firmware"), "booted slot B seq 2");
    // Slot byte 8 + k must equal image byte 192 + 8 + k for k below 1000, so the slot holds the
    // image from its byte 192 on.
    std::vector<uint8_t> slot_b = plug->read_flash("/dev/mtd11", 8, 1000);
    EXPECT_TRUE(std::equal(slot_b.begin(), slot_b.end(), img.begin() + 192 + 8));

    // Nobody asks: the plug waits 6 s after the image is complete, then
    // reboots into the other slot again.
    std::vector<uint8_t> img2 = images.build(FwImages::payload(70000, 2), {HWID});
    // The second image is served chunked, so no length is known in advance.
    serve("/fw2.bin", img2, HttpTestRoute::CHUNKED);
    size_t mark = plug->output_mark();
    ASSERT_EQ(err_code(plug->request_udp(sys_request("download_firmware",
                                                     "{\"url\":\"" + srv.url("/fw2.bin") + "\"}")),
                       "system", "download_firmware"),
              0);
    // Nothing happens for 3 s after the checksum line; the reboot request must then come within
    // another 8 s, which covers the 6-s wait counted from the complete image.
    ASSERT_TRUE(plug->wait_output("checksum ok", 60000, mark)) << plug->output();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_FALSE(plug->reboot_requested());
    EXPECT_TRUE(plug->wait_reboot_request(8000));
    ASSERT_TRUE(plug->restart());
    // Each install flips the slot and raises the sequence: A 1, B 2, then A 3.
    EXPECT_EQ(booted().slot, 'A');
    EXPECT_EQ(booted().seq, 3u);
}

TEST_F(FirmwareTest, FailuresLeaveTheRunningSlot) {
    // The boot partition and the start of slot A are saved to prove afterwards that no failure
    // wrote to them.
    const std::vector<uint8_t> boot_before = plug->read_flash("/dev/mtd0", 0, 65536);
    const std::vector<uint8_t> slot_a_before = plug->read_flash("/dev/mtd10", 0, 4096);
    const std::vector<uint8_t> good = images.build(FwImages::payload(100000, 3), {HWID});
    ASSERT_FALSE(good.empty());

    // Each bad image is a copy of the good one with one change; the expected statuses tell them
    // apart: 3 for the header checks, 4 for the hardware id, 5 for a bad signature or a short
    // image, 6 for a broken transfer, 9 for a flash write error and 10 for an oversized image.
    std::vector<uint8_t> bad_magic = good;
    bad_magic[10] ^= 0xFF;
    std::vector<uint8_t> bad_sig = good;
    bad_sig[good.size() - 5000] ^= 0x01;   // one payload byte
    std::vector<uint8_t> bad_len = good;
    bad_len[24] = 0x01;                     // header length 256 + ...: past 224
    std::vector<uint8_t> other_hw =
        images.build(FwImages::payload(5000, 4), {"00112233445566778899AABBCCDDEEFF"});
    FwImages stranger;   // signed with a key the plug does not trust
    ASSERT_TRUE(stranger.ok());
    std::vector<uint8_t> foreign = stranger.build(FwImages::payload(5000, 5), {HWID});

    struct Case {
        const char* name;
        std::vector<uint8_t> img;
        HttpTestRoute::Mode mode;
        size_t cut_at;
        int status;
    } cases[] = {
        {"magic", bad_magic, HttpTestRoute::LENGTH, 0, 3},
        {"header length past 224", bad_len, HttpTestRoute::LENGTH, 0, 3},
        {"hardware id", other_hw, HttpTestRoute::LENGTH, 0, 4},
        {"one payload byte changed", bad_sig, HttpTestRoute::LENGTH, 0, 5},
        {"key not trusted", foreign, HttpTestRoute::LENGTH, 0, 5},
        {"cut mid-body", good, HttpTestRoute::TRUNCATED, 60000, 6},
        {"no length, cut short", std::vector<uint8_t>(good.begin(), good.begin() + 60000),
         HttpTestRoute::NO_LENGTH, 0, 5},
        {"Content-Length: 0", {}, HttpTestRoute::LENGTH, 0, 5},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 150),
         HttpTestRoute::LENGTH, 0, 5},
    };
    // Each case gets its own path, so no route from an earlier case is served again.
    int n = 0;
    for (Case& c : cases) {
        std::string path = "/bad" + std::to_string(n++);
        serve(path, c.img, c.mode, c.cut_at);
        EXPECT_EQ(download(srv.url(path)), c.status) << c.name << "\n" << plug->output();
    }
    // A path with no route gives a 404, reported with status 6 like a cut transfer.
    EXPECT_EQ(download(srv.url("/missing.bin")), 6);   // 404

    // Flash write failure: slot B stands on a device that takes no data.
    std::string b = plug->dir() + "/dev/mtd11";
    std::string saved = plug->dir() + "/mtd11.saved";
    ASSERT_EQ(rename(b.c_str(), saved.c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", b.c_str()), 0);
    serve("/good.bin", good);
    EXPECT_EQ(download(srv.url("/good.bin")), 9) << plug->output();
    ASSERT_EQ(unlink(b.c_str()), 0);
    ASSERT_EQ(rename(saved.c_str(), b.c_str()), 0);

    // One byte more than slot B holds.
    std::vector<uint8_t> huge = images.build(FwImages::payload(0x3D0000 + 1, 6), {HWID});
    serve("/huge.bin", huge);
    EXPECT_EQ(download(srv.url("/huge.bin")), 10) << plug->output();

    // After all failures no reboot is asked, the boot partition and slot A are unchanged, the plug
    // still answers get_sysinfo, and a restart still boots A with sequence 1.
    EXPECT_FALSE(plug->reboot_requested());
    EXPECT_TRUE(plug->read_flash("/dev/mtd0", 0, 65536) == boot_before);
    EXPECT_TRUE(plug->read_flash("/dev/mtd10", 0, 4096) == slot_a_before);
    EXPECT_EQ(parse_sysinfo(plug->request_udp(sys_request("get_sysinfo"))).ok, true);
    ASSERT_TRUE(plug->restart());
    EXPECT_EQ(booted().slot, 'A');
    EXPECT_EQ(booted().seq, 1u);

    // And a good image still installs afterwards.
    EXPECT_EQ(download(srv.url("/good.bin")), 2);
}

TEST_F(FirmwareTest, PowerCutDuringTheDownloadBootsTheRunningSlot) {
    const std::vector<uint8_t> boot_before = plug->read_flash("/dev/mtd0", 0, 65536);
    const std::vector<uint8_t> slot_a_before = plug->read_flash("/dev/mtd10", 0, 4096);
    const std::vector<uint8_t> img = images.build(FwImages::payload(300000, 8), {HWID});
    serve("/fw.bin", img);
    const std::string req = sys_request("download_firmware", "{\"url\":\"" + srv.url("/fw.bin") + "\"}");
    // Each entry arms a cut on mtd11, slot B's device, for one operation kind, a flash write or an
    // erase, with its own skip count, so the power fails at a different point of the install.
    struct {
        int op;
        long skip;
    } cuts[] = {{SIM_FLASH_WRITE, 40}, {SIM_FLASH_ERASE, 2}};
    for (auto& c : cuts) {
        SimPowerCut cut;
        cut.mtd = 11;
        cut.op = c.op;
        cut.skip = c.skip;
        cut.at = -1;
        // The same request and served image are reused for both cuts.
        ASSERT_TRUE(plug->arm_power_cut(cut));
        ASSERT_EQ(err_code(plug->request_udp(req), "system", "download_firmware"), 0);
        // wait_power_cut returns a non-empty report once the cut happened; plugd is then down, so
        // it is started again rather than restarted.
        std::string report = plug->wait_power_cut(60000);
        ASSERT_FALSE(report.empty()) << plug->output();
        ASSERT_TRUE(plug->start()) << plug->output();
        ASSERT_TRUE(plug->wait_ready()) << plug->output();
        // Slot A still boots with sequence 1 and neither the boot partition nor slot A changed, so
        // the half-written slot B is not chosen.
        EXPECT_EQ(booted().slot, 'A') << report;
        EXPECT_EQ(booted().seq, 1u);
        EXPECT_TRUE(plug->read_flash("/dev/mtd0", 0, 65536) == boot_before);
        EXPECT_TRUE(plug->read_flash("/dev/mtd10", 0, 4096) == slot_a_before);
    }
    // The next attempt installs the image.
    EXPECT_EQ(download(srv.url("/fw.bin")), 2) << plug->output();
}

}  // namespace
