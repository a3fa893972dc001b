// NTP client against a real NTP server (chronyd, run as a server only on a
// loopback address) and against a small responder that breaks one
// acceptance rule per case.
//
// The client sets the board's wall clock; the test runs on a simulated
// board, whose clock lives inside this process, and checks that the host's
// clock was left alone (its distance to the monotonic clock is the same
// before and after).
#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "board/board.h"
#include "board/sim_board.h"
#include "rules/ntp.h"
#include "tests/support/chronyd_server.h"

namespace {

const uint32_t kNtpUnix = 2208988800u;
// Server time of the responder: 2030-01-01 00:00:00.5 UTC.
const uint32_t kServerUnix = 1893456000u;
const uint32_t kServerFrac = 0x80000000u;

int64_t clock_us(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

uint32_t get32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int udp_bound(uint32_t addr, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    if (bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

enum Variant {
    GOOD,
    DELAY_EXACTLY_ONE_SECOND,
    VERSION_2,
    MODE_3,
    STRATUM_0,
    LEAP_ALARM,
    FOREIGN_ORIGINATE,
    ROOT_DELAY_1_5,
    ROOT_DELAY_MINUS_1_5,
    ROOT_DISPERSION_1_5,
    TRANSMIT_ZERO,
    SHORT_PACKET,
    OVERSIZED,
    WRONG_SOURCE_PORT,
    BEFORE_1970,
};

// Answers every request on addr:123 with one kind of reply until stopped
// (or for at most 30 seconds).
class Responder {
public:
    Responder(int fd, Variant v) : fd_(fd), variant_(v) {
        if (v == WRONG_SOURCE_PORT) {
            struct sockaddr_in sa = {};
            socklen_t len = sizeof sa;
            getsockname(fd_, (struct sockaddr*)&sa, &len);
            other_fd_ = udp_bound(ntohl(sa.sin_addr.s_addr), 0);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        close(fd_);
        if (other_fd_ >= 0) close(other_fd_);
    }
    int requests() const { return requests_.load(); }

private:
    void run() {
        const int64_t end = clock_us(CLOCK_MONOTONIC) + 30 * 1000000LL;
        while (!stop_ && clock_us(CLOCK_MONOTONIC) < end) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t req[128];
            struct sockaddr_in from = {};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd_, req, sizeof req, 0, (struct sockaddr*)&from, &len);
            if (n < 48) continue;
            ++requests_;
            uint8_t reply[1400] = {};
            size_t size = 48;
            reply[0] = 0x1C;   // LI 0, version 3, mode 4
            reply[1] = 2;
            reply[2] = 4;
            reply[3] = 0xEC;
            put32(reply + 4, 0x00000800);
            put32(reply + 8, 0x00001000);
            memcpy(reply + 24, req + 40, 8);   // originate = client's transmit
            put32(reply + 32, kServerUnix + kNtpUnix);
            put32(reply + 40, kServerUnix + kNtpUnix);
            put32(reply + 44, kServerFrac);
            switch (variant_) {
            case GOOD: break;
            case DELAY_EXACTLY_ONE_SECOND: put32(reply + 4, 0x00010000); put32(reply + 8, 0xFFFF0000); break;
            case VERSION_2: reply[0] = 0x14; break;
            case MODE_3: reply[0] = 0x1B; break;
            case STRATUM_0: reply[1] = 0; break;
            case LEAP_ALARM: reply[0] = 0xDC; break;
            case FOREIGN_ORIGINATE: put32(reply + 28, get32(req + 44) + 1); break;
            case ROOT_DELAY_1_5: put32(reply + 4, 0x00018000); break;
            case ROOT_DELAY_MINUS_1_5: put32(reply + 4, 0xFFFE8000); break;
            case ROOT_DISPERSION_1_5: put32(reply + 8, 0x00018000); break;
            case TRANSMIT_ZERO: put32(reply + 40, 0); put32(reply + 44, 0); break;
            case SHORT_PACKET: size = 44; break;
            case OVERSIZED: size = 1400; break;
            case WRONG_SOURCE_PORT: break;
            case BEFORE_1970: put32(reply + 40, 1000); break;
            }
            const int out = variant_ == WRONG_SOURCE_PORT ? other_fd_ : fd_;
            sendto(out, reply, size, 0, (struct sockaddr*)&from, len);
        }
    }

    int fd_;
    int other_fd_ = -1;
    Variant variant_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

class NtpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        host_offset_us_ = clock_us(CLOCK_REALTIME) - clock_us(CLOCK_MONOTONIC);
        char tmpl[] = "/tmp/plugd-ntp-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        SimBoardOptions opt;
        ASSERT_EQ(sim_board_create((dir_ + "/board").c_str(), opt), 0);
        const char* old = getenv(BOARD_ENV);
        had_env_ = old != nullptr;
        if (had_env_) old_env_ = old;
        setenv(BOARD_ENV, (dir_ + "/board").c_str(), 1);
        ASSERT_EQ(board_init(), 0);
        // The clock the client sets must be the simulated board's.
        ASSERT_TRUE(board_is_simulated());
        ntp_set_probe_timeout_ms(200);
        ntp_result_set_for_test(0, 0);
        // Board clock starts at the epoch.
        struct timeval tv;
        board_gettimeofday(&tv);
        ASSERT_LT(tv.tv_sec, 100000);
    }
    void TearDown() override {
        ntp_set_probe_timeout_ms(5000);
        if (had_env_) setenv(BOARD_ENV, old_env_.c_str(), 1);
        else unsetenv(BOARD_ENV);
        board_init();
        if (!dir_.empty()) nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        // The host's wall clock kept its distance to the monotonic clock.
        const int64_t drift = clock_us(CLOCK_REALTIME) - clock_us(CLOCK_MONOTONIC) - host_offset_us_;
        EXPECT_LT(llabs(drift), 1000000) << "host clock moved by " << drift << " us";
    }

    std::string dir_;
    bool had_env_ = false;
    std::string old_env_;
    int64_t host_offset_us_ = 0;
};

TEST_F(NtpClientTest, AcceptsAGoodReplyAndSetsTheBoardClock) {
    for (Variant v : {GOOD, DELAY_EXACTLY_ONE_SECOND}) {
        SCOPED_TRACE(v);
        int fd = -1;
        const uint32_t addr = ntp_test_free_addr(&fd, 200);
        ASSERT_NE(addr, 0u) << "no loopback address with a free port 123";
        ntp_result_set_for_test(0, 0);
        Responder server(fd, v);
        testing::internal::CaptureStdout();
        const int rc = ntp_query_server(ntp_test_addr_text(addr).c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 1) << out;
        EXPECT_EQ(out.find("rejected"), std::string::npos) << out;

        struct timeval tv;
        board_gettimeofday(&tv);
        const int64_t board_us = (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
        const int64_t expect_us = (int64_t)kServerUnix * 1000000 + 500000;
        EXPECT_GE(board_us, expect_us);
        EXPECT_LT(board_us - expect_us, 1000000);
        uint32_t unix_s, mono_s;
        ntp_result(&unix_s, &mono_s);
        EXPECT_EQ(unix_s, kServerUnix);
        EXPECT_LE((int64_t)mono_s, clock_us(CLOCK_MONOTONIC) / 1000000);
        EXPECT_GE((int64_t)mono_s, clock_us(CLOCK_MONOTONIC) / 1000000 - 2);
        // One request was enough.
        EXPECT_EQ(server.requests(), 1);
    }
}

TEST_F(NtpClientTest, RejectsEveryUntrustworthyReply) {
    // "47482 00000.500": day, second of the day and milliseconds of the
    // reply's transmit time 2030-01-01 00:00:00.5 counted from 1900.
    const std::string logged = "47482 00000.500  rejected packet\n";
    struct Case {
        Variant v;
        const char* name;
        std::string line;   // printed once per reply; empty: nothing printed
    } cases[] = {
        {VERSION_2, "version 2", logged},
        {MODE_3, "mode 3", logged},
        {STRATUM_0, "stratum 0", logged},
        {LEAP_ALARM, "leap indicator 3", logged},
        {FOREIGN_ORIGINATE, "foreign originate", logged},
        {ROOT_DELAY_1_5, "root delay 1.5 s", logged},
        {ROOT_DELAY_MINUS_1_5, "root delay -1.5 s", logged},
        {ROOT_DISPERSION_1_5, "root dispersion 1.5 s", logged},
        {TRANSMIT_ZERO, "transmit zero", "0 00000.000  rejected packet\n"},
        {SHORT_PACKET, "44-byte reply", "47482 00000.000  rejected packet\n"},
        {OVERSIZED, "1400-byte reply", "Ooops.  pack_len=1300\n"},
        {WRONG_SOURCE_PORT, "source port not 123", ""},
        {BEFORE_1970, "transmit before 1970",
         "settimeofday: Invalid argument\n0 01000.500  rejected packet\n"},
    };
    int first = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = -1;
        const uint32_t addr = ntp_test_free_addr(&fd, first);
        ASSERT_NE(addr, 0u);
        first = (int)(addr & 0xFF) + 1;
        Responder server(fd, c.v);
        testing::internal::CaptureStdout();
        const int rc = ntp_query_server(ntp_test_addr_text(addr).c_str());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0) << out;
        // Three requests, each answered with the bad reply.
        EXPECT_EQ(server.requests(), NTP_REQUESTS_PER_SERVER);
        std::string expected;
        for (int i = 0; i < NTP_REQUESTS_PER_SERVER; ++i) expected += c.line;
        EXPECT_EQ(out, expected);
        // Neither the board clock nor the recorded result changed.
        struct timeval tv;
        board_gettimeofday(&tv);
        EXPECT_LT(tv.tv_sec, 100000);
        uint32_t unix_s, mono_s;
        ntp_result(&unix_s, &mono_s);
        EXPECT_EQ(unix_s, 0u);
        EXPECT_EQ(mono_s, 0u);
    }
}

TEST_F(NtpClientTest, SendsThreeRequestsToASilentServerThenGivesUp) {
    int fd = -1;
    const uint32_t addr = ntp_test_free_addr(&fd, 200);
    ASSERT_NE(addr, 0u);
    // Bound but never answering: three requests, then no answer.
    const int64_t t0 = clock_us(CLOCK_MONOTONIC);
    EXPECT_EQ(ntp_query_server(ntp_test_addr_text(addr).c_str()), 0);
    const int64_t waited_ms = (clock_us(CLOCK_MONOTONIC) - t0) / 1000;
    EXPECT_GE(waited_ms, 3 * 200);
    int requests = 0;
    uint8_t buf[64];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 48) {
        ++requests;
        // The request as sent: version 3 client, poll 4, precision -6,
        // root delay and dispersion 1.0 s.
        EXPECT_EQ(get32(buf), 0x1B0004FAu);
        EXPECT_EQ(get32(buf + 4), 0x00010000u);
        EXPECT_EQ(get32(buf + 8), 0x00010000u);
        for (int i = 12; i < 40; ++i) EXPECT_EQ(buf[i], 0) << i;
        // Its transmit time is the board's clock (near the epoch here).
        EXPECT_GE(get32(buf + 40), kNtpUnix);
        EXPECT_LT(get32(buf + 40), kNtpUnix + 100000);
    }
    EXPECT_EQ(requests, NTP_REQUESTS_PER_SERVER);
    close(fd);
}

TEST_F(NtpClientTest, ServerListComesFromTheSimulatedBoard) {
    // Without the board's file a simulated board uses the built-in pool
    // names; an empty file means no servers at all.
    ntp_servers_init();
    ASSERT_EQ(ntp_server_count(), 2);
    char builtin[NTP_SERVER_NAME_MAX];
    ASSERT_TRUE(ntp_server(0, builtin, sizeof builtin));
    EXPECT_STREQ(builtin, "0.pool.ntp.org");
    FILE* empty = fopen((dir_ + "/board/ntp_servers").c_str(), "w");
    ASSERT_NE(empty, nullptr);
    fclose(empty);
    ntp_servers_init();
    EXPECT_EQ(ntp_server_count(), 0);

    std::string text = "# servers of this board\n  127.0.0.5 \t\r\n\n";
    text += std::string(300, 'a') + "\n";   // longer than any host name: skipped
    for (int i = 0; i < 12; ++i) text += "ntp" + std::to_string(i) + ".test\n";
    FILE* f = fopen((dir_ + "/board/ntp_servers").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    ntp_servers_init();
    ASSERT_EQ(ntp_server_count(), NTP_SERVER_MAX);
    char name[NTP_SERVER_NAME_MAX];
    ASSERT_TRUE(ntp_server(0, name, sizeof name));
    EXPECT_STREQ(name, "127.0.0.5");
    ASSERT_TRUE(ntp_server(1, name, sizeof name));
    EXPECT_STREQ(name, "ntp0.test");
    ASSERT_TRUE(ntp_server(9, name, sizeof name));
    EXPECT_STREQ(name, "ntp8.test");
    EXPECT_FALSE(ntp_server(10, name, sizeof name));
    EXPECT_FALSE(ntp_server(-1, name, sizeof name));
}

TEST(NtpPacket, TimestampFractions) {
    EXPECT_EQ(ntp_fraction_of_usec(0), 0u);
    // 0.5 s: 500000 x 4294 + (500000 x 1981 >> 11) = 2^31 - 6.
    EXPECT_EQ(ntp_fraction_of_usec(500000), 2147483648u - 6u);
    EXPECT_EQ(ntp_usec_of_fraction(0x80000000u), 500000u);
    EXPECT_EQ(ntp_usec_of_fraction(0xFFFFFFFFu), 999999u);
    // Against exact arithmetic: microseconds to fraction is exact to well
    // under a microsecond; the shift-based way back is coarser (its
    // correction term moves in steps of 759 us), within 381 us.
    for (uint64_t us = 0; us < 1000000; us += 997) {
        const double exact = (double)us * 4294967296.0 / 1e6;
        EXPECT_LT(fabs(ntp_fraction_of_usec((uint32_t)us) - exact), 4295 / 100.0) << us;
    }
    for (uint64_t f = 0; f <= 0xFFFFFFFFu; f += 104729 * 7) {
        const double exact = (double)f * 1e6 / 4294967296.0;
        const uint32_t got = ntp_usec_of_fraction((uint32_t)f);
        EXPECT_LT(fabs(got - exact), 381) << f;
        EXPECT_LT(got, 1000000u) << f;
    }
}

TEST_F(NtpClientTest, SynchronisesFromARealNtpServer) {
    if (!chronyd_available()) GTEST_SKIP() << "chronyd is not installed (scripts/deps.sh installs it)";
    int fd = -1;
    const uint32_t addr = ntp_test_free_addr(&fd, 230);
    ASSERT_NE(addr, 0u);
    close(fd);   // chronyd binds it
    ChronydServer server(dir_, addr);
    ASSERT_TRUE(server.started());

    int rc = 0;
    std::string out;
    for (int attempt = 0; attempt < 20 && rc != 1 && server.alive(); ++attempt) {
        testing::internal::CaptureStdout();
        rc = ntp_query_server(ntp_test_addr_text(addr).c_str());
        out = testing::internal::GetCapturedStdout();
    }
    ASSERT_EQ(rc, 1) << out << server.log();
    EXPECT_EQ(out.find("rejected"), std::string::npos) << out;
    // chronyd serves the host's time: the board clock now agrees with it.
    struct timeval tv;
    board_gettimeofday(&tv);
    const int64_t board_us = (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
    EXPECT_LT(llabs(board_us - clock_us(CLOCK_REALTIME)), 500000);
    uint32_t unix_s, mono_s;
    ntp_result(&unix_s, &mono_s);
    EXPECT_LT(llabs((int64_t)unix_s - clock_us(CLOCK_REALTIME) / 1000000), 2);
}

}  // namespace
