// plugsim supervising the real plugd, and the SimPlug fixture itself.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/sim_board.h"
#include "tests/support/sim_plug.h"

namespace {

// The get_sysinfo request used as a liveness probe. Its reply carries the board's device id.
const char* const PROBE = "{\"system\":{\"get_sysinfo\":{}}}";

// A monotonic clock, so the deadlines below do not move if the wall clock is changed.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    // An unopened file inserts nothing, so a missing file reads as "".
    ss << f.rdbuf();
    return ss.str();
}

// nftw callback. It returns 0 even when remove fails, so the walk always goes on to the remaining
// entries.
int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p), 0; }

// Runs one plugsim command to completion; its output is returned.
// A command that does not end within timeout_s is stopped.
std::string run_plugsim(const std::vector<std::string>& args, int* status, int timeout_s = 30) {
    // The timeout wrapper kills a hung plugsim after timeout_s seconds. Each argument is
    // single-quoted so that a value with spaces reaches plugsim as one word, and 2>&1 puts error
    // messages into the returned text.
    std::string cmd = "timeout -s KILL " + std::to_string(timeout_s) + " " + PLUGSIM_BIN;
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    // If popen fails, status is -1 and the output is empty.
    if (!p) {
        *status = -1;
        return out;
    }
    // Reading ends only at EOF, that is, when every holder of the pipe's write end has closed it.
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    // *status holds pclose's wait status, so 0 means a normal exit with code 0, and callers decode
    // anything else with WIFEXITED and WEXITSTATUS.
    return out;
}

// A `plugsim run` in the background, its output captured to a file.
class Supervisor {
public:
    Supervisor(const std::string& board, const std::string& log) : log_(log) {
        std::string bin = PLUGSIM_BIN;
        std::vector<std::string> args = {bin, "run", board};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // O_TRUNC empties the log, so wait_output never matches text from an earlier run.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Taken before fork so the child can tell whether its parent died before the death signal
        // was set.
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // The child gets SIGKILL if the test process dies. The getppid check covers a parent
            // that died before prctl ran.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            // The copies made by dup2 do not carry O_CLOEXEC, so plugsim keeps writing into the
            // log after execv.
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            // Reached only if execv fails. _exit skips the parent's atexit and test-framework
            // cleanup in the child.
            _exit(127);
        }
        close(fd);
    }
    // Kills the child and reaps it so no zombie is left. After a successful terminate, pid_ is -1
    // and this is skipped.
    ~Supervisor() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string output() const { return slurp(log_); }
    // Rereads the whole log every 50 ms, so text anywhere in it matches, including lines written
    // before the call.
    bool wait_output(const std::string& text, int timeout_ms) const {
        int64_t deadline = now_ms() + timeout_ms;
        while (now_ms() < deadline) {
            if (output().find(text) != std::string::npos) return true;
            usleep(50000);
        }
        return false;
    }
    // SIGTERM; wait status, or -1 when it did not exit in time.
    int terminate(int timeout_ms) {
        kill(pid_, SIGTERM);
        int64_t deadline = now_ms() + timeout_ms;
        while (now_ms() < deadline) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return st;
            }
            usleep(20000);
        }
        return -1;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

class PlugsimTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/plugsim-test-XXXXXX";
        // mkdtemp fills in the XXXXXX in place. Each test gets its own directory, and board()
        // names boards inside it.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        // Setting KEEP_BOARDS leaves the boards and logs on disk for inspection.
        if (getenv("KEEP_BOARDS")) return;
        // FTW_DEPTH removes entries before their directory, and FTW_PHYS keeps the walk from
        // following symlinks out of root_.
        nftw(root_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string board(const std::string& name) const { return root_ + "/" + name; }

    // Creates a board with plugsim and returns its address.
    uint32_t create(const std::string& name, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"create", board(name)};
        args.insert(args.end(), extra.begin(), extra.end());
        int st;
        std::string out = run_plugsim(args, &st);
        // EXPECT rather than ASSERT, so a failure is recorded with plugsim's output and the
        // function still returns.
        EXPECT_EQ(st, 0) << out;
        SimBoardInfo info;
        EXPECT_EQ(sim_board_read_info(board(name).c_str(), &info), 0) << out;
        return info.addr;
    }

    static pid_t plugd_pid(const std::string& dir) {
        // A missing or empty pid file gives 0 through atoi, which callers reject with ASSERT_GT.
        return (pid_t)atoi(slurp(dir + "/sim/plugd.pid").c_str());
    }

    // Sends a request to port 9999 of addr and returns the plain reply.
    static std::string ask(uint32_t addr, const std::string& json, int timeout_ms) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return "";
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        // addr is in host order, so both the port and the address are converted to network order
        // here.
        sa.sin_port = htons(9999);
        sa.sin_addr.s_addr = htonl(addr);
        // Requests and replies travel in SimPlug's scrambled wire form. The plain JSON is turned
        // into that form before sending, and the reply is turned back.
        std::string wire = SimPlug::scrambled(json), reply;
        // The send result is not checked. A failed send shows up as a time-out with no reply.
        sendto(fd, wire.data(), wire.size(), 0, (struct sockaddr*)&sa, sizeof sa);
        struct pollfd p = {fd, POLLIN, 0};
        // poll returns 0 on time-out, which leaves reply empty.
        if (poll(&p, 1, timeout_ms) == 1) {
            char buf[2048];
            // A datagram longer than 2048 bytes is cut to the buffer size.
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) reply.assign(buf, (size_t)n);
        }
        close(fd);
        return SimPlug::unscrambled(reply);
    }

    // Any non-empty answer counts. The deadline is checked only between asks, so the wait can
    // overrun it by up to one 300 ms ask.
    static bool wait_answer(uint32_t addr, int timeout_ms) {
        int64_t deadline = now_ms() + timeout_ms;
        while (now_ms() < deadline)
            if (!ask(addr, PROBE, 300).empty()) return true;
        return false;
    }

    std::string root_;
};

TEST_F(PlugsimTest, RebootRequestRestartsPlugdKeepingFlash) {
    uint32_t addr = create("a");
    std::string dir = board("a");
    Supervisor sup(dir, root_ + "/a.log");
    ASSERT_TRUE(sup.wait_output("[board] power-on #1", 5000)) << sup.output();
    ASSERT_TRUE(wait_answer(addr, 20000)) << sup.output();
    pid_t first = plugd_pid(dir);
    ASSERT_GT(first, 0);

    // A mark in the statistics partition, then the write plugd makes to
    // restart the board.
    const char mark[] = "kept across reboot";
    // Writes straight into the statistics partition at offset 0x100, bypassing plugd. sizeof mark
    // includes the terminating NUL, 19 bytes in all.
    int fd = open((dir + "/dev/mtd7").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, mark, sizeof mark, 0x100), (ssize_t)sizeof mark);
    close(fd);
    // Writing into this file is what plugsim reports as "reboot request".
    std::ofstream(dir + "/proc/smart_home/reboot") << "reboot";

    ASSERT_TRUE(sup.wait_output("[board] reboot #1: reboot request", 5000)) << sup.output();
    ASSERT_TRUE(sup.wait_output("[board] power-on #2", 5000)) << sup.output();
    pid_t second = plugd_pid(dir);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    // kill(pid, 0) fails only once the process no longer exists, so an unreaped zombie would make
    // this check fail.
    EXPECT_EQ(kill(first, 0), -1);   // the old plugd is gone and reaped
    EXPECT_TRUE(wait_answer(addr, 20000)) << sup.output();
    EXPECT_EQ(slurp(dir + "/proc/smart_home/reboot"), "");
    // The comparison includes the NUL, matching the bytes written above.
    EXPECT_EQ(slurp(dir + "/dev/mtd7").substr(0x100, sizeof mark), std::string(mark, sizeof mark));

    // plugd's own output passes through; plugsim's lines stand apart.
    std::string out = sup.output();
    EXPECT_NE(out.find("[board] relay 1: off"), std::string::npos) << out;

    // SIGTERM to plugsim stops plugd and plugsim exits.
    int st = sup.terminate(8000);
    ASSERT_NE(st, -1);
    // After SIGTERM, plugsim must exit on its own with code 0, not be killed by a signal.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(kill(second, 0), -1);
    EXPECT_TRUE(ask(addr, PROBE, 300).empty());
}

TEST_F(PlugsimTest, StarvedWatchdogRestartsPlugd) {
    // The board's watchdog fires after 5 s without a feed.
    uint32_t addr = create("w", {"--watchdog-timeout", "5"});
    std::string dir = board("w");
    Supervisor sup(dir, root_ + "/w.log");
    ASSERT_TRUE(sup.wait_output("[board] power-on #1", 5000)) << sup.output();
    ASSERT_TRUE(wait_answer(addr, 20000)) << sup.output();
    // Fed: "C" and then "R"s.
    int64_t deadline = now_ms() + 5000;
    while (slurp(dir + "/dev/watchdog").size() < 2 && now_ms() < deadline) usleep(50000);
    // Waits up to 5 s for at least two bytes, then checks that plugd's first two writes were "C"
    // followed by "R".
    std::string fed = slurp(dir + "/dev/watchdog");
    ASSERT_GE(fed.size(), 2u);
    EXPECT_EQ(fed.substr(0, 2), "CR");

    // A stopped plugd is a hung main thread: nothing feeds the watchdog.
    pid_t hung = plugd_pid(dir);
    ASSERT_GT(hung, 0);
    // SIGSTOP freezes plugd without ending it, so the process still exists but nothing feeds the
    // watchdog.
    ASSERT_EQ(kill(hung, SIGSTOP), 0);
    int64_t stopped_at = now_ms();
    SimWatchdogState wd;
    ASSERT_EQ(sim_board_watchdog_state(dir.c_str(), &wd), 0);
    ASSERT_TRUE(wd.armed);
    // The remaining time is 5 s minus what has already passed unfed. For example, unfed_seconds
    // 1.2 gives due = stopped_at + 3800 ms. The check below allows 100 ms of slack.
    int64_t due = stopped_at + (int64_t)((5.0 - wd.unfed_seconds) * 1000);
    ASSERT_TRUE(sup.wait_output("[board] reboot #1: watchdog (unfed for 5 s)", 12000))
        << sup.output();
    EXPECT_GE(now_ms(), due - 100);   // not before the time-out after the last feed
    // Confirms that the reboot was the watchdog's and not a reboot request.
    EXPECT_EQ(sup.output().find("reboot request"), std::string::npos);
    ASSERT_TRUE(sup.wait_output("[board] power-on #2", 5000)) << sup.output();
    EXPECT_NE(plugd_pid(dir), hung);
    // The stopped plugd was killed and reaped anyway.
    EXPECT_EQ(kill(hung, 0), -1);
    EXPECT_TRUE(wait_answer(addr, 20000)) << sup.output();
}

TEST_F(PlugsimTest, TenSecondHoldIsReportedAsFactoryReset) {
    uint32_t addr = create("f");
    std::string dir = board("f");
    Supervisor sup(dir, root_ + "/f.log");
    ASSERT_TRUE(wait_answer(addr, 20000)) << sup.output();
    // A short press is a toggle, not a restart.
    int st;
    // A plain press of button 1 toggles relay 1 on.
    std::string out = run_plugsim({"press", dir, "1"}, &st);
    EXPECT_EQ(st, 0) << out;
    ASSERT_TRUE(sup.wait_output("[board] relay 1: on", 3000)) << sup.output();
    // A 10.5 s hold passes the ten-second mark and still finishes well inside run_plugsim's 30 s
    // limit.
    out = run_plugsim({"press", dir, "1", "--hold", "10.5"}, &st);
    EXPECT_EQ(st, 0) << out;
    ASSERT_TRUE(sup.wait_output("[board] reboot #1: factory reset (button", 6000))
        << sup.output();
    EXPECT_TRUE(sup.wait_output("[board] power-on #2", 5000)) << sup.output();
    // The blink plugd shows while the button is held is recognised.
    EXPECT_NE(sup.output().find("[board] status LED: blinking"), std::string::npos)
        << sup.output();
}

TEST_F(PlugsimTest, BoardsSideBySideHaveTheirOwnAddresses) {
    std::set<uint32_t> addrs;
    std::vector<uint32_t> order;
    for (const char* name : {"p1", "p2", "p3"}) {
        uint32_t a = create(name);
        EXPECT_EQ(a >> 24, 127u);
        addrs.insert(a);
        order.push_back(a);
    }
    EXPECT_EQ(addrs.size(), 3u);

    // Two plugs run at once, each answering on its own address with its own
    // identity.
    Supervisor one(board("p1"), root_ + "/p1.log");
    Supervisor two(board("p2"), root_ + "/p2.log");
    ASSERT_TRUE(wait_answer(order[0], 20000)) << one.output();
    ASSERT_TRUE(wait_answer(order[1], 20000)) << two.output();
    SimBoardInfo i1, i2;
    ASSERT_EQ(sim_board_read_info(board("p1").c_str(), &i1), 0);
    ASSERT_EQ(sim_board_read_info(board("p2").c_str(), &i2), 0);
    std::string r1 = ask(order[0], PROBE, 3000), r2 = ask(order[1], PROBE, 3000);
    EXPECT_NE(r1.find(i1.device_id), std::string::npos) << r1;
    EXPECT_NE(r2.find(i2.device_id), std::string::npos) << r2;
    // Each plug answers with its own device id and not the other's.
    EXPECT_EQ(r1.find(i2.device_id), std::string::npos) << r1;
    // The third board is not running: nothing answers there.
    EXPECT_TRUE(ask(order[2], PROBE, 300).empty());

    // A running board cannot be run a second time.
    int st;
    // A 10 s limit, so a run that is not refused cannot stall the test. A refused run exits with
    // code 1 and leaves the first run still answering.
    std::string out = run_plugsim({"run", board("p1")}, &st, 10);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << out;
    EXPECT_NE(out.find("in use by another running board"), std::string::npos) << out;
    EXPECT_FALSE(ask(order[0], PROBE, 3000).empty());
}

TEST_F(PlugsimTest, CommandsActOnABoardFromAnotherShell) {
    create("c", {"--mac", "02:AA:BB:CC:DD:EE", "--device-id",
                 "800611223344556677889900AABBCCDDEEFF0011", "--addr", "127.0.0.250"});
    std::string dir = board("c");
    int st;
    std::string out = run_plugsim({"create", dir}, &st);
    // A second create on an existing board directory is refused.
    EXPECT_NE(st, 0) << out;   // already a board

    out = run_plugsim({"temp", dir, "2", "25.25"}, &st);
    EXPECT_EQ(st, 0) << out;
    double c = 0;
    ASSERT_EQ(sim_board_read_temperature(dir.c_str(), 2, &c), 0);
    // 25.25 is exactly representable as a double, so it reads back unchanged.
    EXPECT_DOUBLE_EQ(c, 25.25);
    // Channel 3 is refused.
    out = run_plugsim({"temp", dir, "3", "20"}, &st);
    EXPECT_NE(st, 0);

    // Without plugd nobody takes the report, but the input still goes down
    // for the hold and comes back up.
    int64_t t0 = now_ms();
    out = run_plugsim({"press", dir, "2", "--hold", "0.4"}, &st);
    // press holds the input for the whole hold even without plugd to take the report. It then
    // exits non-zero, and the input file reads "1" again.
    EXPECT_GE(now_ms() - t0, 400);
    EXPECT_NE(st, 0) << out;
    EXPECT_EQ(slurp(dir + "/proc/smart_home/switch_ctrl_in2"), "1");

    out = run_plugsim({"memory", dir, "90"}, &st);
    EXPECT_EQ(st, 0) << out;
    // The amount is written into the board's /proc/meminfo as a MemFree line.
    EXPECT_NE(slurp(dir + "/proc/meminfo").find("MemFree:              90 kB"), std::string::npos);

    out = run_plugsim({"status", dir}, &st);
    EXPECT_EQ(st, 0) << out;
    for (const char* want : {"127.0.0.250", "02:AA:BB:CC:DD:EE",
                             "800611223344556677889900AABBCCDDEEFF0011", "relays       1 off, 2 off",
                             "25.25 C", "not running"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;

    // A missing board and an unknown command both give a non-zero status.
    out = run_plugsim({"status", root_ + "/nothing"}, &st);
    EXPECT_NE(st, 0);
    out = run_plugsim({"bogus"}, &st);
    EXPECT_NE(st, 0);
}

TEST(SimPlugFixture, RunsPlugdAnswersAndRestartsKeepingFlash) {
    SimPlug plug;
    ASSERT_TRUE(plug.ready()) << plug.output();
    EXPECT_NE(plug.request_udp(PROBE).find(plug.device_id()), std::string::npos);
    EXPECT_NE(plug.request_tcp(PROBE).find(plug.device_id()), std::string::npos);
    // plugd registered on netlink with its message, and the commands log shows the module load it
    // ran.
    EXPECT_NE(plug.netlink_registration().find("msg from app!"), std::string::npos);
    EXPECT_NE(plug.commands_log().find("insmod /lib/modules/2.6.31/i2c-gpio.ko"),
              std::string::npos);

    const uint8_t mark[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    // Flash written at offset 0x200 of mtd7 must survive restart().
    ASSERT_TRUE(plug.write_flash("/dev/mtd7", 0x200, mark, sizeof mark));
    pid_t first = plug.pid();
    // Only output after this mark is searched, so the power-on banner found must come from the
    // restart.
    size_t mark_out = plug.output_mark();
    ASSERT_TRUE(plug.restart());
    EXPECT_NE(plug.pid(), first);
    EXPECT_EQ(plug.read_flash("/dev/mtd7", 0x200, 4), std::vector<uint8_t>(mark, mark + 4));
    EXPECT_TRUE(plug.wait_output("--- power-on ---", 1000, mark_out));

    // stop returns -1 only when plugd did not end in time.
    EXPECT_NE(plug.stop(), -1);   // SIGTERM ends plugd in time
    EXPECT_FALSE(plug.running());
    EXPECT_TRUE(plug.request_udp(PROBE, 300).empty());
}

TEST(SimPlugFixture, StartsWithoutWatchdogAndWithGivenFactoryValues) {
    SimPlugOptions opt;
    // With the watchdog off, the board has no /dev/watchdog, and plugd logs that opening it
    // failed.
    opt.watchdog = false;
    opt.mac = "02:01:02:03:04:05";
    opt.device_id = "0102030405060708090A0B0C0D0E0F1011121314";
    SimPlug plug(opt);
    ASSERT_TRUE(plug.ready()) << plug.output();
    EXPECT_TRUE(plug.wait_output("open /dev/watchdog failed.", 5000)) << plug.output();
    EXPECT_FALSE(plug.file_exists("/dev/watchdog"));
    EXPECT_EQ(plug.mac(), "02:01:02:03:04:05");
    // The MAC is kept as six raw bytes at 0x10000 - 1024 = 0xFC00 in mtd0, and matches the option.
    std::vector<uint8_t> mac = plug.read_flash("/dev/mtd0", 0x10000 - 1024, 6);
    EXPECT_EQ(mac, (std::vector<uint8_t>{2, 1, 2, 3, 4, 5}));
    EXPECT_NE(plug.request_udp(PROBE).find(opt.device_id), std::string::npos);
    EXPECT_TRUE(plug.running());
}

}  // namespace
