// The simulated board under the real plugd: driver files that never read
// empty while plugd switches, and power cuts inside flash erases and writes
// during settings saves and relay switches.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "board/sim_board.h"
#include "tests/support/power_cut_run.h"
#include "tests/support/sim_plug.h"
#include "tests/system/plug_requests.h"

namespace {

TEST(DriverFiles, RelayAndLedFilesNeverReadEmptyWhilePlugdSwitches) {
    SimPlug plug;
    ASSERT_TRUE(plug.ready()) << plug.output();
    // Outlet 0 drives switch_ctrl_out2 and switch_led1 (slot 0).
    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, bad{0};
    std::thread reader([&] {
        while (!done) {
            for (const char* name : {"switch_ctrl_out2", "switch_led1"}) {
                int v = -1;
                if (sim_board_read_output(plug.dir().c_str(), name, &v) < 0 || (v != 0 && v != 1)) bad++;
                reads++;
            }
        }
    });
    int answered = 0;
    for (int i = 1; i <= 150; i++) {
        std::string r = plug.request_udp(
            sys_request("set_relay_state", "{\"state\":" + std::to_string(i & 1) + "}", {child_id(plug, 0)}));
        if (err_code(r, "system", "set_relay_state") == 0) answered++;
    }
    EXPECT_TRUE(plug.wait_value("switch_ctrl_out2", 0, 3000));
    done = true;
    reader.join();
    EXPECT_EQ(answered, 150);
    EXPECT_GT(reads.load(), 1000);
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
}

// A few dozen cuts; bench/power_cut_bench runs a few hundred and counts.
TEST(PowerCut, PlugComesBackWithOldNewOrDefaultSettingsAfterEveryCut) {
    SimPlug plug;
    ASSERT_TRUE(plug.ready()) << plug.output();
    PowerCutRun run(plug, 20261212);
    ASSERT_TRUE(run.prepare()) << plug.output();
    for (CutChange change : {CutChange::setting, CutChange::relay}) {
        const char* kind = change == CutChange::setting ? "settings save" : "relay switch";
        for (int i = 0; i < 40 && run.tally(change).cuts < 12; i++) {
            CutOutcome o = run.step(change);
            ASSERT_NE(o, CutOutcome::bad) << kind << ": " << run.tally(change).failures.back() << "\n"
                                          << plug.output().substr(plug.output().size() > 3000
                                                                      ? plug.output().size() - 3000
                                                                      : 0);
        }
        const CutTally& t = run.tally(change);
        printf("%s: %d cuts (%d in erases, %d in writes): kept %d, lost the change %d, lost all %d\n", kind,
               t.cuts, t.in_erase, t.in_write, t.kept, t.lost_change, t.lost_all);
        EXPECT_GE(t.cuts, 8) << kind;
        EXPECT_EQ(t.kept + t.lost_change + t.lost_all, t.cuts);
    }
    EXPECT_GT(run.tally(CutChange::setting).in_write, 0);

    // Erases cut at chosen points: nothing erased, the image header, inside
    // the image, just past the relay-state cache's header, inside its
    // areas, and the last byte.
    for (long at : {0L, 4L, 300L, 0xE006L, 0xE100L, 0xF200L, 0xFFFFL}) {
        SimPowerCut cut;
        cut.op = SIM_FLASH_ERASE;
        cut.at = at;
        CutOutcome o = run.step(CutChange::setting, &cut);
        ASSERT_NE(o, CutOutcome::bad) << "erase cut at " << at << ": "
                                      << run.tally(CutChange::setting).failures.back();
        EXPECT_EQ(o, at == 0 ? CutOutcome::lost_change : CutOutcome::lost_all) << at;
    }
}

// One UDP request to a board's address; the reply, "" on time-out.
std::string udp_request(uint32_t addr, const std::string& json, int timeout_ms) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9999);
    sa.sin_addr.s_addr = htonl(addr);
    std::string wire = SimPlug::scrambled(json), reply;
    if (sendto(fd, wire.data(), wire.size(), 0, (struct sockaddr*)&sa, sizeof sa) == (ssize_t)wire.size()) {
        struct pollfd p = {fd, POLLIN, 0};
        char buf[8192];
        ssize_t n = poll(&p, 1, timeout_ms) > 0 ? recv(fd, buf, sizeof buf, 0) : -1;
        if (n > 0) reply.assign(buf, (size_t)n);
    }
    close(fd);
    return SimPlug::unscrambled(reply);
}

// Asks until the plug answers (at most ~10 s).
SysInfo sysinfo_when_up(uint32_t addr) {
    for (int i = 0; i < 50; i++) {
        SysInfo info = parse_sysinfo(udp_request(addr, sys_request("get_sysinfo"), 200));
        if (info.ok && info.children.size() == 2) return info;
    }
    return SysInfo();
}

// plugsim: `plugsim cut` arms a cut; `plugsim run` reports it and powers the
// board on again, and plugd answers with what the cut left.
TEST(PowerCut, PlugsimReportsTheCutAndPowersTheBoardOnAgain) {
    char tmpl[] = "/tmp/plugsim-cut-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = std::string(tmpl) + "/b";
    ASSERT_EQ(sim_board_create(dir.c_str(), SimBoardOptions()), 0);
    SimBoardInfo info;
    ASSERT_EQ(sim_board_read_info(dir.c_str(), &info), 0);
    std::string outlet0 = std::string(info.device_id) + "00";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        execl(PLUGSIM_BIN, PLUGSIM_BIN, "run", dir.c_str(), "--plugd", PLUGD_BIN, (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string log;
    auto wait_for = [&](const std::string& text, int ms) {
        for (int waited = 0; log.find(text) == std::string::npos && waited < ms; waited += 20) {
            struct pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[4096];
                ssize_t n = read(out[0], buf, sizeof buf);
                if (n > 0) log.append(buf, (size_t)n);
            }
        }
        return log.find(text) != std::string::npos;
    };
    auto plugsim_cut = [&](const std::string& opts) {
        return system((std::string(PLUGSIM_BIN) + " cut " + dir + " " + opts + " > /dev/null 2>&1").c_str());
    };
    EXPECT_TRUE(wait_for("power-on #1", 10000)) << log;
    SysInfo fresh = sysinfo_when_up(info.addr);
    ASSERT_TRUE(fresh.ok) << log;
    ASSERT_EQ(err_code(udp_request(info.addr, sys_request("set_dev_alias", "{\"alias\":\"before\"}"), 3000),
                       "system", "set_dev_alias"), 0);

    // The erase of the next save stops after 4 bytes: the image is gone,
    // the plug comes back with the defaults.
    ASSERT_EQ(plugsim_cut("--op erase --at 4"), 0);
    udp_request(info.addr, sys_request("set_dev_alias", "{\"alias\":\"after\"}"), 300);
    EXPECT_TRUE(wait_for("power cut during erase of mtd6 after 4 of 65536 bytes", 10000)) << log;
    EXPECT_TRUE(wait_for("power-on #2", 10000)) << log;
    SysInfo now = sysinfo_when_up(info.addr);
    EXPECT_TRUE(now.ok) << log;
    EXPECT_EQ(now.alias, fresh.alias);

    // A cut at byte 2 of the relay record: the switch is lost, the plug
    // comes back with the relay off.
    ASSERT_EQ(plugsim_cut("--op write --at 2"), 0);
    int st = 0;
    udp_request(info.addr, sys_request("set_relay_state", "{\"state\":1}", {outlet0}), 300);
    EXPECT_TRUE(wait_for("power cut during write of mtd6 after 2 of", 10000)) << log;
    EXPECT_TRUE(wait_for("power-on #3", 10000)) << log;
    now = sysinfo_when_up(info.addr);
    ASSERT_TRUE(now.ok) << log;
    EXPECT_EQ(now.children[0].state, 0);
    EXPECT_EQ(plugsim_cut("--op read"), 2 << 8);

    kill(pid, SIGTERM);
    waitpid(pid, &st, 0);
    close(out[0]);
    sim_board_remove(dir.c_str());
    rmdir(tmpl);
}

}  // namespace
