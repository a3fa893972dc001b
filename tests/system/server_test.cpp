// The local server of a real plugd on a simulated board, over real sockets:
// both transports, TCP framing, refused requests, client slots and idle
// time-out, and the watchdog feed of the main thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/wait.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/sim_plug.h"

namespace {

const char* const UNKNOWN_REQUEST = R"({"nosuch":{"x":{}},"system":{"bogus":{},"Get_Sysinfo":{}}})";
const char* const UNKNOWN_REPLY =
    R"({"nosuch":{"err_code":-1,"err_msg":"module not support"},)"
    R"("system":{"bogus":{"err_code":-2,"err_msg":"member not support"},)"
    R"("Get_Sysinfo":{"err_code":-2,"err_msg":"member not support"}}})";

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string frame_of(const std::string& plain) {
    std::string wire = SimPlug::scrambled(plain);
    uint32_t len = htonl((uint32_t)wire.size());
    return std::string(reinterpret_cast<const char*>(&len), 4) + wire;
}

std::string prefix_of(uint32_t len) {
    uint32_t be = htonl(len);
    return std::string(reinterpret_cast<const char*>(&be), 4);
}

// True when the peer closed the connection within timeout_ms (data that
// arrives first is read and discarded).
bool closed_within(int fd, int timeout_ms) {
    double end = now_s() + timeout_ms / 1000.0;
    for (;;) {
        int left = (int)((end - now_s()) * 1000);
        if (left <= 0) return false;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        char buf[256];
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
}

// True when nothing at all arrives on fd within ms.
bool silent_for(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(plug.ready()) << plug.output(); }
    SimPlug plug;
};

TEST_F(ServerTest, BothTransportsDispatchSeveralModulesAndMethods) {
    EXPECT_EQ(plug.request_udp(UNKNOWN_REQUEST), UNKNOWN_REPLY);
    EXPECT_EQ(plug.request_tcp(UNKNOWN_REQUEST), UNKNOWN_REPLY);

    // A real module answers next to an unknown one, in request order.
    std::string reply = plug.request_udp(R"({"system":{"get_sysinfo":{}},"nosuch":{"a":{}}})");
    EXPECT_EQ(reply.rfind(R"({"system":{"get_sysinfo":{)", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"("err_code":0}},"nosuch":{"err_code":-1,"err_msg":"module not support"}})"),
              std::string::npos)
        << reply;

    // One TCP connection carries several request/reply pairs.
    int fd = plug.tcp_connect();
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(plug.send_frame(fd, UNKNOWN_REQUEST));
        EXPECT_EQ(plug.recv_frame(fd, 3000), UNKNOWN_REPLY) << i;
    }
    close(fd);
    EXPECT_NE(plug.output().find("UDP sock fd: "), std::string::npos);
}

TEST_F(ServerTest, RefusedRequestsGetNoReply) {
    int udp = plug.udp_socket();
    ASSERT_GE(udp, 0);
    const std::string refused[] = {
        std::string(UNKNOWN_REQUEST),                          // not scrambled
        SimPlug::scrambled(std::string(UNKNOWN_REQUEST) + "\n"),   // trailing newline
        SimPlug::scrambled(R"({"system":})"),                   // not parseable
        // Longer than a datagram buffer: arrives cut, without its closing brace.
        SimPlug::scrambled(R"({"nosuch":{"x":")" + std::string(1700, 'a') + R"("}})"),
    };
    for (const std::string& r : refused) ASSERT_TRUE(plug.send_udp_raw(udp, r.data(), r.size()));
    EXPECT_EQ(plug.recv_udp_raw(udp, 1500), "");
    const std::string good = SimPlug::scrambled(UNKNOWN_REQUEST);
    ASSERT_TRUE(plug.send_udp_raw(udp, good.data(), good.size()));
    EXPECT_EQ(SimPlug::unscrambled(plug.recv_udp_raw(udp, 3000)), UNKNOWN_REPLY);
    close(udp);

    // Over TCP a refused request leaves the connection open for the next.
    int fd = plug.tcp_connect();
    ASSERT_GE(fd, 0);
    for (const std::string& f : {prefix_of(0), frame_of(R"({"a":1} )"), frame_of("{oops}")}) {
        ASSERT_TRUE(plug.send_all(fd, f.data(), f.size()));
        EXPECT_TRUE(silent_for(fd, 400));
    }
    ASSERT_TRUE(plug.send_frame(fd, UNKNOWN_REQUEST));
    EXPECT_EQ(plug.recv_frame(fd, 3000), UNKNOWN_REPLY);
    close(fd);
}

TEST_F(ServerTest, FramingOfSplitJoinedAndOversizedRequests) {
    // The prefix itself split, the rest in pieces with short gaps.
    int fd = plug.tcp_connect();
    ASSERT_GE(fd, 0);
    std::string f = frame_of(UNKNOWN_REQUEST);
    const size_t cuts[] = {0, 2, 4, 10, f.size()};
    for (size_t i = 0; i + 1 < sizeof(cuts) / sizeof(cuts[0]); i++) {
        ASSERT_TRUE(plug.send_all(fd, f.data() + cuts[i], cuts[i + 1] - cuts[i]));
        if (i + 2 < sizeof(cuts) / sizeof(cuts[0])) usleep(300000);
    }
    EXPECT_EQ(plug.recv_frame(fd, 3000), UNKNOWN_REPLY);

    // Two requests in one segment: the bytes after the first are dropped.
    std::string two = frame_of(UNKNOWN_REQUEST) + frame_of(R"({"nosuch":{}})");
    ASSERT_TRUE(plug.send_all(fd, two.data(), two.size()));
    EXPECT_EQ(plug.recv_frame(fd, 3000), UNKNOWN_REPLY);
    EXPECT_TRUE(silent_for(fd, 1000));
    ASSERT_TRUE(plug.send_frame(fd, R"({"nosuch":{}})"));
    EXPECT_EQ(plug.recv_frame(fd, 3000), R"({"nosuch":{"err_code":-1,"err_msg":"module not support"}})");
    close(fd);

    // A declared length above 1020 fills the buffer; the connection is closed
    // without a reply.  Other clients are still served.
    fd = plug.tcp_connect();
    ASSERT_GE(fd, 0);
    std::string big = prefix_of(1021) + SimPlug::scrambled("{" + std::string(1019, ' ') + "}");
    ASSERT_TRUE(plug.send_all(fd, big.data(), big.size()));
    EXPECT_TRUE(closed_within(fd, 3000));
    close(fd);
    EXPECT_EQ(plug.request_tcp(UNKNOWN_REQUEST), UNKNOWN_REPLY);

    // 1020 bytes exactly is still a request.
    fd = plug.tcp_connect();
    ASSERT_GE(fd, 0);
    const std::string head = R"({"nosuch":{"x":")", tail = R"("}})";
    std::string body = head + std::string(1020 - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(body.size(), 1020u);
    ASSERT_TRUE(plug.send_frame(fd, body));
    EXPECT_EQ(plug.recv_frame(fd, 3000), R"({"nosuch":{"err_code":-1,"err_msg":"module not support"}})");
    close(fd);
}

TEST_F(ServerTest, SlowSenderHoldsUpNobodyAndAGapOver2sDropsItsRequest) {
    // A request arriving in pieces about 1.2 s apart: between the pieces
    // other clients are answered at once, and the slow request is served
    // when its last piece arrives.
    int slow = plug.tcp_connect();
    ASSERT_GE(slow, 0);
    const std::string f = frame_of(UNKNOWN_REQUEST);
    const size_t pieces = 4, step = f.size() / pieces;
    for (size_t i = 0; i < pieces; i++) {
        size_t from = i * step, to = i + 1 == pieces ? f.size() : from + step;
        ASSERT_TRUE(plug.send_all(slow, f.data() + from, to - from));
        if (i + 1 == pieces) break;
        double t0 = now_s();
        EXPECT_EQ(plug.request_udp(UNKNOWN_REQUEST, 900), UNKNOWN_REPLY) << "piece " << i;
        EXPECT_EQ(plug.request_tcp(UNKNOWN_REQUEST, 900), UNKNOWN_REPLY) << "piece " << i;
        double left = 1.2 - (now_s() - t0);
        if (left > 0) usleep((useconds_t)(left * 1e6));
    }
    EXPECT_EQ(plug.recv_frame(slow, 3000), UNKNOWN_REPLY);

    // Half a request, then a pause beyond 2 s: the half is dropped, the
    // connection stays and takes the next request as a new one.
    ASSERT_TRUE(plug.send_all(slow, f.data(), f.size() / 2));
    EXPECT_TRUE(silent_for(slow, 3000));
    ASSERT_TRUE(plug.send_frame(slow, UNKNOWN_REQUEST));
    EXPECT_EQ(plug.recv_frame(slow, 3000), UNKNOWN_REPLY);
    close(slow);
}

TEST_F(ServerTest, SixthConnectionIsClosedAndFiveIdleOnesTimeOutAfter20s) {
    std::vector<int> fds;
    for (int i = 0; i < 5; i++) {
        int fd = plug.tcp_connect();
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    size_t mark = plug.output_mark();
    int sixth = plug.tcp_connect();
    ASSERT_GE(sixth, 0);
    EXPECT_TRUE(closed_within(sixth, 3000));
    close(sixth);
    EXPECT_TRUE(plug.wait_output("not enough resource available, close socket", 1000, mark));
    double idle_from = now_s();

    // The five slots stay usable.
    ASSERT_TRUE(plug.send_frame(fds[4], UNKNOWN_REQUEST));
    EXPECT_EQ(plug.recv_frame(fds[4], 3000), UNKNOWN_REPLY);

    // Silent since accept: with five clients the limit is 20 s.  Which of
    // them goes first depends on the 1-second poll, so watch for the first.
    std::vector<pollfd> polls;
    for (size_t i = 0; i < 4; i++) polls.push_back({fds[i], POLLIN, 0});
    double first_close = -1;
    while (first_close < 0 && now_s() - idle_from < 24) {
        if (poll(polls.data(), polls.size(), 200) > 0) first_close = now_s() - idle_from;
    }
    EXPECT_GE(first_close, 19.0);
    EXPECT_LE(first_close, 23.0);
    for (int fd : fds) close(fd);
}

// Seconds of board time (real seconds times the speed) until each of the
// connections is closed by the plug; -1 for one still open at `limit_s`.
std::vector<double> board_seconds_to_close(const std::vector<int>& fds, double from, unsigned speed,
                                           double limit_s) {
    std::vector<double> closed(fds.size(), -1);
    size_t open = fds.size();
    while (open > 0 && (now_s() - from) * speed < limit_s) {
        for (size_t i = 0; i < fds.size(); i++) {
            if (closed[i] >= 0) continue;
            char c;
            ssize_t n = recv(fds[i], &c, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                closed[i] = (now_s() - from) * speed;
                open--;
            }
        }
        usleep(5000);
    }
    return closed;
}

// The idle limit follows the number of clients: 60 s for one, then 50, 40
// and 30 s for two, three and four, counted from accept or from the last
// reply.  The board clock runs 20 times faster, so the waits are short.
TEST(ServerIdle, OneToFourSilentClientsAreClosedAfter60To30Seconds) {
    const unsigned speed = 20;
    SimPlugOptions o;
    o.time_speed = speed;
    SimPlug plug(o);
    ASSERT_TRUE(plug.ready()) << plug.output();

    // One client that is answered 30 s after connecting: closed 60 s after
    // that reply.
    int one = plug.tcp_connect();
    ASSERT_GE(one, 0);
    double from = now_s();
    while ((now_s() - from) * speed < 30) usleep(10000);
    ASSERT_TRUE(plug.send_frame(one, UNKNOWN_REQUEST));
    EXPECT_EQ(plug.recv_frame(one, 3000), UNKNOWN_REPLY);
    double replied = now_s();
    std::vector<double> closed = board_seconds_to_close({one}, replied, speed, 75);
    EXPECT_GE(closed[0], 59.0);
    EXPECT_LE(closed[0], 68.0);
    close(one);

    for (int n = 2; n <= 4; n++) {
        SCOPED_TRACE(n);
        std::vector<int> fds;
        for (int i = 0; i < n; i++) {
            int fd = plug.tcp_connect();
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
        }
        const double limit = 70 - 10 * n;
        closed = board_seconds_to_close(fds, now_s(), speed, limit + 15);
        for (double c : closed) {
            EXPECT_GE(c, limit - 1.0);
            EXPECT_LE(c, limit + 8.0);
        }
        for (int fd : fds) close(fd);
    }
}

TEST_F(ServerTest, WatchdogGetsCOnceThenRTwoSecondsApart) {
    std::string before = plug.watchdog_bytes();
    for (int i = 0; i < 30 && before.size() < 2; i++) {
        usleep(100000);
        before = plug.watchdog_bytes();
    }
    double t0 = now_s();
    ASSERT_GE(before.size(), 2u);
    EXPECT_EQ(before.substr(0, 2), "CR");
    usleep(6200000);
    std::string after = plug.watchdog_bytes();
    double elapsed = now_s() - t0;
    ASSERT_EQ(after.substr(0, before.size()), before);
    std::string added = after.substr(before.size());
    EXPECT_EQ(added.find_first_not_of('R'), std::string::npos) << added;
    EXPECT_EQ(after.find('C', 1), std::string::npos);
    int expected = (int)(elapsed / 2.0);
    EXPECT_GE((int)added.size(), expected - 1) << after;
    EXPECT_LE((int)added.size(), expected + 1) << after;
    EXPECT_EQ(plug.count_output("open /dev/watchdog failed."), 0);
}

TEST(ServerStartup, RunsWithoutAWatchdogDevice) {
    SimPlugOptions opt;
    opt.watchdog = false;
    SimPlug plug(opt);
    ASSERT_TRUE(plug.ready()) << plug.output();
    EXPECT_FALSE(plug.file_exists("/dev/watchdog"));
    usleep(2500000);
    EXPECT_TRUE(plug.running());
    EXPECT_EQ(plug.count_output("open /dev/watchdog failed."), 1) << plug.output();
    EXPECT_EQ(plug.request_udp(UNKNOWN_REQUEST), UNKNOWN_REPLY);
}

struct ToolRun {
    int status;
    std::string out;
};

// Runs plugctl with the arguments (a shell word list) and captures stdout.
ToolRun plugctl(const std::string& args) {
    std::string cmd = std::string(PLUGCTL_BIN) + " " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {-1, ""};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Plugctl, CommandsRequestsAndExitStatus) {
    SimPlug plug;
    ASSERT_TRUE(plug.ready()) << plug.output();
    const std::string host = "--host " + plug.addr_text() + " ";

    ToolRun r = plugctl(host + "--raw --udp '" + UNKNOWN_REQUEST + "'");
    EXPECT_EQ(r.status, 3);   // answered, with errors
    EXPECT_EQ(r.out, std::string(UNKNOWN_REPLY) + "\n");

    r = plugctl(host + "info");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\"deviceId\": \"" + plug.device_id() + "\""), std::string::npos) << r.out;

    r = plugctl(host + "on 1");
    EXPECT_EQ(r.status, 0) << r.out;
    // This board wires outlet 1 to the first relay file.
    EXPECT_TRUE(plug.wait_value("switch_ctrl_out1", 1, 3000));
    EXPECT_EQ(plug.output_value("switch_ctrl_out2"), 0);
    r = plugctl(host + "off " + plug.device_id() + "01");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(plug.wait_value("switch_ctrl_out1", 0, 3000));
    EXPECT_EQ(plugctl(host + "on 7").status, 3);   // no such child

    r = plugctl("discover --raw --timeout 700 --range " + plug.addr_text() + "-" + plug.addr_text());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(plug.addr_text() + "\t{\"system\":{\"get_sysinfo\":{", 0), 0u) << r.out;

    EXPECT_EQ(plugctl(host + "'{\"a\":'").status, 1);
    EXPECT_EQ(plugctl(host + "nonsense").status, 1);
    plug.stop();
    EXPECT_EQ(plugctl(host + "--timeout 300 --udp info").status, 2);
    EXPECT_EQ(plugctl(host + "--timeout 300 info").status, 2);
}

// Without options discover asks the LAN by broadcast and the simulated
// plugs of this machine on their loopback addresses.
TEST(Plugctl, DiscoverWithoutOptionsFindsSimulatedPlugsOnThisMachine) {
    SimPlug a, b;
    ASSERT_TRUE(a.ready()) << a.output();
    ASSERT_TRUE(b.ready()) << b.output();
    ToolRun r = plugctl("discover --raw --timeout 1000");
    EXPECT_EQ(r.status, 0) << r.out;
    for (SimPlug* p : {&a, &b}) {
        const std::string line = p->addr_text() + "\t{\"system\":{\"get_sysinfo\":{";
        size_t at = r.out.find(line);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_NE(r.out.find(p->device_id(), at), std::string::npos) << r.out;
    }
    r = plugctl("discover --timeout 1000");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(a.addr_text() + " "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(b.addr_text() + " "), std::string::npos) << r.out;
}

}  // namespace
