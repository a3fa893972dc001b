// HTTP client against the scripted loopback server: framing of bodies,
// headers, failures, connection reuse and the idle close.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "app/osal.h"
#include "board/board.h"
#include "cloud/httpc.h"
#include "tests/support/http_test_server.h"
#include "tests/unit/httpc_call.h"

namespace {

// The client closes a connection right after the end mark: waits for it.
bool connection_closes() {
    // Polls the client's connection state up to 100 times, 10 ms apart, so a close that comes up
    // to about a second late still counts; false means the connection stayed open.
    for (int i = 0; i < 100; i++) {
        HttpcConnection conn;
        httpc_connection(&conn);
        if (!conn.open) return true;
        usleep(10000);
    }
    return false;
}

class HttpcTest : public ::testing::Test {
protected:
    // httpc_init runs once for the whole suite, while each test gets its own HttpTestServer, so
    // the connection counts below start fresh in every test.
    static void SetUpTestSuite() { httpc_init(); }
    void SetUp() override { ASSERT_TRUE(srv.ok()); }
    HttpTestServer srv;
};

// Bytes are (i * 131 + 7) cut to a char: 7, 138, 13 and so on. Because 131 is odd the pattern
// repeats every 256 bytes, so any shift in the body shows up.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)(i * 131 + 7);
    return s;
}

TEST_F(HttpcTest, BodiesAreFramedAndFailuresReported) {
    const std::string big = pattern(5000);
    // A content length of -2 is Call's initial value, so it marks cases where on_headers was never
    // called; -1 is what chunked and unframed bodies report.
    struct Case {
        const char* name;
        HttpTestRoute route;
        std::string body;      // expected body
        int end_status;        // 200 with an end mark, or a failure code
        long long length;      // reported content length
    };
    // piece is how many bytes the server writes at a time; 0 keeps the route's default.
    auto route = [](HttpTestRoute::Mode mode, const std::string& body, int piece = 0) {
        HttpTestRoute r;
        r.mode = mode;
        r.body = body;
        r.piece = piece;
        return r;
    };
    // Writes of 700 bytes with lower-case header names check that the framing headers are matched
    // regardless of case.
    HttpTestRoute lower = route(HttpTestRoute::LENGTH, big, 700);
    lower.lower_case = true;
    HttpTestRoute trunc = route(HttpTestRoute::TRUNCATED, big);
    // The server stops after 3000 of the 5000 promised bytes. The client delivers those bytes and
    // then reports a connection failure, with the length already reported as 5000.
    trunc.cut_at = 3000;
    HttpTestRoute bad_status;
    bad_status.mode = HttpTestRoute::RAW;
    bad_status.raw = "HTPT/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    HttpTestRoute bad_length;
    bad_length.mode = HttpTestRoute::RAW;
    bad_length.raw = "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nok";
    HttpTestRoute bad_chunk;
    bad_chunk.mode = HttpTestRoute::RAW;
    // "zz" is not hexadecimal. The headers have already been parsed, so the length reads -1 while
    // the body stays empty.
    bad_chunk.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n";
    HttpTestRoute trailer;
    trailer.mode = HttpTestRoute::RAW;
    // The chunk extension after ';' and the trailer line after the last chunk must both be
    // skipped, leaving only "hello".
    trailer.raw = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n";
    HttpTestRoute too_long_line;
    too_long_line.mode = HttpTestRoute::RAW;
    // A 2000-byte header line must end the request before on_headers is called, which is why this
    // case expects length -2.
    too_long_line.raw = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(2000, 'x') + "\r\n\r\n";
    HttpTestRoute not_found = route(HttpTestRoute::LENGTH, "nope");
    not_found.status = 404;

    Case cases[] = {
        {"length, one byte per write", route(HttpTestRoute::LENGTH, big, 1), big, 200, 5000},
        {"one 5-byte chunk", route(HttpTestRoute::CHUNKED, "hello"), "hello", 200, -1},
        {"chunks of 7", route(HttpTestRoute::CHUNKED, big, 7), big, 200, -1},
        {"chunk extension and trailer", trailer, "hello", 200, -1},
        {"lower-case header names", lower, big, 200, 5000},
        {"no length: up to the close", route(HttpTestRoute::NO_LENGTH, big, 900), big, 200, -1},
        {"empty body", route(HttpTestRoute::LENGTH, ""), "", 200, 0},
        {"404 with a body", not_found, "nope", 404, 4},
        {"closed mid-body", trunc, big.substr(0, 3000), HTTPC_ERR_CONNECTION, 5000},
        {"status line does not parse", bad_status, "", HTTPC_ERR_CONNECTION, -2},
        {"length is not a number", bad_length, "", HTTPC_ERR_CONNECTION, -2},
        {"chunk size is not hexadecimal", bad_chunk, "", HTTPC_ERR_CONNECTION, -1},
        {"header line longer than the buffer", too_long_line, "", HTTPC_ERR_CONNECTION, -2},
    };
    int n = 0;
    for (Case& c : cases) {
        // Each case gets its own path (/c0, /c1, ...) so routes added to the same server never
        // collide.
        c.route.path = "/c" + std::to_string(n++);
        srv.add(c.route);
        Call call(srv.url(c.route.path));
        ASSERT_TRUE(call.run()) << c.name;
        EXPECT_EQ(call.end_status, c.end_status) << c.name;
        // Call records an end mark only for non-negative statuses, so the mark must be set for 200
        // and 404 and clear for every failure code.
        EXPECT_EQ(call.end_mark, c.end_status >= 0) << c.name;
        EXPECT_TRUE(call.body == c.body) << c.name << ": " << call.body.size() << " bytes";
        EXPECT_EQ(call.content_length, c.length) << c.name;
    }
}

TEST_F(HttpcTest, StallPastTheReadTimeoutFails) {
    HttpTestRoute r;
    r.path = "/stall";
    r.mode = HttpTestRoute::STALL;
    r.body = pattern(100);
    r.cut_at = 40;
    srv.add(r);
    // The request timeout is 1 s while run waits up to 8 s, so the client's own read timeout has
    // to end the call.
    Call call(srv.url("/stall"), 1);
    ASSERT_TRUE(call.run(8000));
    EXPECT_EQ(call.end_status, HTTPC_ERR_CONNECTION);
    // The 40 bytes sent before the stall are still delivered ahead of the failure.
    EXPECT_EQ(call.body.size(), 40u);
}

TEST_F(HttpcTest, RequestHeadByteForByte) {
    HttpTestRoute r;
    r.path = "/api/x?y=1";
    r.body = "ok";
    srv.add(r);
    HttpHeader headers[] = {{"Authorization", "Bearer abc"}, {"Content-Type", "application/json"}};
    Call call(srv.url("/api/x?y=1"));
    call.req.method = HTTP_POST;
    call.req.headers = headers;
    call.req.header_count = 2;
    call.req.body = "{\"a\":1}";
    call.req.body_len = 7;
    ASSERT_TRUE(call.run());
    ASSERT_EQ(srv.heads().size(), 1u);
    // The expected head fixes the order: the caller's headers right after Host, then the client's
    // fixed headers, and Content-Length taken from body_len last.
    EXPECT_EQ(srv.heads()[0],
              "POST /api/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer abc\r\n"
              "Content-Type: application/json\r\nAccept: text/html, */*\r\n"
              "User-Agent: IOT Client\r\nConnection: keep-alive\r\nCache-control: no-cache\r\n"
              "Content-Length: 7\r\n\r\n");
    // header_lines receives the raw response head, from the status line first to the blank line
    // that ends it; 17 is the length of "HTTP/1.1 200 OK\r\n".
    EXPECT_EQ(call.header_lines.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(call.header_lines.substr(call.header_lines.size() - 4), "\r\n\r\n");

    // No path: "/"; every method name.
    Call root("http://127.0.0.1:" + std::to_string(srv.port()));
    root.req.method = HTTP_PATCH;
    ASSERT_TRUE(root.run());
    // The 22 characters cover "PATCH / HTTP/1.1\r\n" plus "Host", showing that an empty path is
    // sent as "/".
    EXPECT_EQ(srv.heads().back().substr(0, 22), "PATCH / HTTP/1.1\r\nHost");
}

TEST_F(HttpcTest, BadUrlsReportConnectFailure) {
    const std::string long_host(128, 'a');
    // An unsupported scheme, an empty URL, a URL with no host, port 0, a port above 65535 and a
    // port expected to have no listener must all end with the same connect code.
    const char* urls[] = {"ftp://127.0.0.1/x", "", "http://", "http://127.0.0.1:0/",
                          "http://127.0.0.1:70000/", "http://127.0.0.1:1/"};
    for (const char* u : urls) {
        Call call(u);
        ASSERT_TRUE(call.run()) << u;
        EXPECT_EQ(call.end_status, HTTPC_ERR_CONNECT) << u;
    }
    // A 128-character host name is also expected to fail at connect.
    Call call("http://" + long_host + "/x");
    ASSERT_TRUE(call.run());
    EXPECT_EQ(call.end_status, HTTPC_ERR_CONNECT);
}

TEST_F(HttpcTest, KeepsTheConnectionForTheSameHostOnly) {
    HttpTestServer other("127.0.0.2");
    ASSERT_TRUE(other.ok());
    HttpTestRoute r;
    r.path = "/a";
    r.body = "A";
    srv.add(r);
    other.add(r);
    for (int i = 0; i < 3; i++) {
        Call call(srv.url("/a"));
        ASSERT_TRUE(call.run());
        EXPECT_EQ(call.body, "A");
    }
    // Three requests used one server connection, and reused confirms that the kept connection
    // served the later ones.
    EXPECT_EQ(srv.connections(), 1);
    HttpcConnection conn;
    httpc_connection(&conn);
    EXPECT_TRUE(conn.open);
    EXPECT_TRUE(conn.reused);

    Call elsewhere(other.url("/a"));
    ASSERT_TRUE(elsewhere.run());
    EXPECT_EQ(elsewhere.body, "A");
    EXPECT_EQ(other.connections(), 1);
    httpc_connection(&conn);
    EXPECT_STREQ(conn.host, "127.0.0.2");

    // Back to the first host: a new connection there.
    Call back(srv.url("/a"));
    ASSERT_TRUE(back.run());
    // A count of 2 means the first server's connection was not kept while the other host was in
    // use, so the client keeps one connection at a time.
    EXPECT_EQ(srv.connections(), 2);
}

TEST_F(HttpcTest, ConnectionEndsAfterAbortExtraBytesAndClose) {
    HttpTestRoute r;
    r.path = "/big";
    r.body = pattern(20000);
    r.piece = 1000;
    srv.add(r);
    Call aborted(srv.url("/big"));
    // The data callback returns -1 as soon as the first bytes arrive, which aborts the body
    // partway through without an end mark.
    aborted.abort_after = 1;
    ASSERT_TRUE(aborted.run());
    EXPECT_FALSE(aborted.end_mark);

    HttpTestRoute extra;
    extra.path = "/extra";
    extra.mode = HttpTestRoute::RAW;   // raw closes too; the client must not wait for it
    // Only the two bytes that Content-Length promises form the body; the JUNK after them must not
    // be read as the start of the next response.
    extra.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokJUNK";
    srv.add(extra);
    Call with_extra(srv.url("/extra"));
    ASSERT_TRUE(with_extra.run());
    EXPECT_EQ(with_extra.body, "ok");
    EXPECT_EQ(with_extra.end_status, 200);

    HttpTestRoute closing;
    closing.path = "/closing";
    closing.body = "bye";
    closing.close_after = true;
    srv.add(closing);
    Call bye(srv.url("/closing"));
    ASSERT_TRUE(bye.run());
    EXPECT_EQ(bye.body, "bye");
    EXPECT_TRUE(connection_closes());

    // Each of the three ended its connection: the next request opens a fourth.
    Call next(srv.url("/closing"));
    ASSERT_TRUE(next.run());
    EXPECT_EQ(srv.connections(), 4);
}

TEST_F(HttpcTest, IdleConnectionClosesAfter31Seconds) {
    HttpTestRoute r;
    r.path = "/a";
    r.body = "A";
    srv.add(r);
    Call call(srv.url("/a"));
    ASSERT_TRUE(call.run());
    HttpcConnection conn;
    httpc_connection(&conn);
    ASSERT_TRUE(conn.open);
    // At speed 200, a board sleep of 10000 ms takes 50 ms. The connection must survive 10.5 s of
    // idle time and be gone after about 37.5 s in all.
    board_set_time_speed(200);   // 31 s of board time in about 0.16 s
    // The test reads the connection state only after an httpc_upkeep call followed by a short
    // sleep.
    httpc_upkeep();
    osal_sleep_ms(10000);
    httpc_upkeep();
    osal_sleep_ms(500);
    httpc_connection(&conn);
    EXPECT_TRUE(conn.open);      // 10 s idle: kept
    osal_sleep_ms(25000);
    httpc_upkeep();
    osal_sleep_ms(2000);
    httpc_connection(&conn);
    // Normal speed is restored before the last check so that later tests run in real time.
    board_set_time_speed(1);
    EXPECT_FALSE(conn.open);
}

TEST(HttpcUrl, BuildUrl) {
    char out[64];
    // The two parts are joined with exactly one '/', whether or not the base ends with one; a null
    // base yields the path alone.
    httpc_build_url(out, sizeof out, "https://h/api", "v1");
    EXPECT_STREQ(out, "https://h/api/v1");
    httpc_build_url(out, sizeof out, "https://h/api/", "v1");
    EXPECT_STREQ(out, "https://h/api/v1");
    httpc_build_url(out, sizeof out, nullptr, "v1");
    EXPECT_STREQ(out, "v1");
}

}  // namespace
