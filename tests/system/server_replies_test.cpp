// Long replies through the real server of a plugd on a simulated board: TCP
// replies above 1,024 bytes (sent in pieces), replies cut at the 16,380-byte
// TCP and 1,600-byte UDP capacity with "WARN:outbuf small", and clients that
// vanish or stop reading while their reply is sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "local/json.h"
#include "tests/support/sim_plug.h"

namespace {

const char* const SMALL_REQUEST = R"({"nosuch":{}})";
const char* const SMALL_REPLY = R"({"nosuch":{"err_code":-1,"err_msg":"module not support"}})";

// {"system":{"get_sysinfo":{},... n times}}: about 700 reply bytes per call
// for 17 request bytes.
std::string sysinfo_times(int n) {
    std::string r = R"({"system":{)";
    for (int i = 0; i < n; i++) r += std::string(i ? "," : "") + R"("get_sysinfo":{})";
    return r + "}}";
}

std::string frame_of(const std::string& plain) {
    std::string wire = SimPlug::scrambled(plain);
    uint32_t len = htonl((uint32_t)wire.size());
    return std::string(reinterpret_cast<const char*>(&len), 4) + wire;
}

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Members of the "system" object of a reply.
int system_members(const std::string& reply) {
    JsonValue* root = json_parse(reply.c_str());
    const JsonValue* sys = root ? json_object_get(root, "system") : nullptr;
    int n = json_is_object(sys) ? json_array_size(sys) : -1;
    json_delete(root);
    return n;
}

class ServerRepliesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(plug.ready()) << plug.output(); }
    SimPlug plug;
};

TEST_F(ServerRepliesTest, LongRepliesArriveWholeOrCutAtTheCapacityWithAWarning) {
    // Three calls: about 2,100 bytes, more than one 1,024-byte piece.
    const std::string three = plug.request_tcp(sysinfo_times(3));
    ASSERT_GT(three.size(), 2048u) << three;
    EXPECT_EQ(system_members(three), 3) << three;
    EXPECT_EQ(plug.count_output("WARN:outbuf small"), 0);

    // Over UDP the same request is cut to one 1,600-byte datagram, which
    // begins with the whole first call (UDP replies carry short child ids,
    // so compare with a one-call UDP reply).
    const std::string one = plug.request_udp(sysinfo_times(1));
    ASSERT_GT(one.size(), 600u);
    int udp = plug.udp_socket();
    ASSERT_GE(udp, 0);
    const std::string wire = SimPlug::scrambled(sysinfo_times(3));
    ASSERT_TRUE(plug.send_udp_raw(udp, wire.data(), wire.size()));
    const std::string cut = SimPlug::unscrambled(plug.recv_udp_raw(udp, 3000));
    close(udp);
    EXPECT_EQ(cut.size(), 1600u);
    EXPECT_EQ(cut.substr(0, one.size() - 2) + "}}", one);
    EXPECT_EQ(cut.substr(one.size() - 2, 16), R"(,"get_sysinfo":{)");
    EXPECT_TRUE(plug.wait_output("WARN:outbuf small", 2000));

    // Over TCP a reply beyond 16,380 bytes is cut to exactly 16,380; the
    // connection stays usable.
    int fd = plug.tcp_connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(plug.send_frame(fd, sysinfo_times(30)));
    const std::string big = plug.recv_frame(fd, 5000);
    EXPECT_EQ(big.size(), 16380u);
    EXPECT_EQ(big.substr(0, three.size() - 2), three.substr(0, three.size() - 2));
    EXPECT_EQ(system_members(big), -1);   // cut: no longer a whole object
    EXPECT_EQ(plug.count_output("WARN:outbuf small"), 2);
    ASSERT_TRUE(plug.send_frame(fd, SMALL_REQUEST));
    EXPECT_EQ(plug.recv_frame(fd, 3000), SMALL_REPLY);
    close(fd);
}

TEST_F(ServerRepliesTest, ClientsThatVanishOrStopReadingHoldNobodyUp) {
    // Gone at once after its request (reset, not an orderly close): the
    // server's send fails or lands nowhere; either way the plug goes on.
    for (int i = 0; i < 3; i++) {
        int fd = plug.tcp_connect();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(plug.send_frame(fd, sysinfo_times(30)));
        linger lg = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd);
    }
    EXPECT_EQ(plug.request_tcp(SMALL_REQUEST), SMALL_REPLY);

    // A client that sends requests for long replies and never reads: once
    // the socket buffers are full the server gives up on it after its 2-s
    // send limit, closes it, and serves the others again.
    int mute = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(mute, 0);
    int small = 4096;
    setsockopt(mute, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    to.sin_addr.s_addr = htonl(plug.addr());
    ASSERT_EQ(connect(mute, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string req = frame_of(sysinfo_times(30));
    size_t mark = plug.output_mark();
    // One request at a time (the server drops bytes that arrive with a
    // request beyond its end), each for a 16-KB reply, until the kernel
    // buffers are full and the server's send runs out of time.
    for (int i = 0; i < 400 && plug.count_output("send error", mark) == 0; i++) {
        if (send(mute, req.data(), req.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
        usleep(30000);
    }
    EXPECT_TRUE(plug.wait_output("send error", 5000, mark)) << plug.output().substr(mark, 2000);
    double t0 = now_s();
    EXPECT_EQ(plug.request_tcp(SMALL_REQUEST, 5000), SMALL_REPLY);
    EXPECT_EQ(plug.request_udp(SMALL_REQUEST, 5000), SMALL_REPLY);
    EXPECT_LT(now_s() - t0, 5.0);
    close(mute);
    EXPECT_TRUE(plug.running());
}

}  // namespace
