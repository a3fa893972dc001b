// HTTP client against a real web server (nginx): keep-alive reuse across
// requests, a change of host closing the connection, and HTTPS with a
// certificate from a test CA that only this simulated board trusts; a
// server certificate signed with MD5 is refused.
#include <gtest/gtest.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include "board/sim_board.h"
#include "cloud/httpc.h"
#include "tests/support/nginx_server.h"
#include "tests/unit/flash_board.h"
#include "tests/unit/httpc_call.h"
#include "tools/common/test_ca.h"

namespace {

// Fills n bytes with (i * 31 + seed) cut to a char, so neighbouring bytes differ and the content
// repeats every 256 bytes; for seed 1 the bytes start 1, 32, 63. Since 31 is odd, every byte value
// occurs, zero included, so the body is binary and a dropped, doubled or reordered block changes
// the comparison.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)(i * 31 + seed);
    return s;
}

// Each test gets a fresh simulated board whose trust store holds only the fixture's CA and whose
// host table sends fw.test and other.test to 127.0.0.1.
class HttpcNginxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here, before the board is created, leaves nothing to tear down on machines
        // without nginx.
        if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed (scripts/deps.sh)";
        ASSERT_TRUE(board.create());
        ASSERT_EQ(ca.create("plug test CA"), 0);
        // The anchors are written into the board directory before
        // httpc_reload_trust_anchors_for_test runs below, so the client loads this CA rather than
        // whatever the store held before.
        ASSERT_EQ(sim_board_set_trust_anchors(board.dir().c_str(), ca.cert_pem().c_str()), 0);
        ASSERT_EQ(sim_board_add_host(board.dir().c_str(), "fw.test", "127.0.0.1"), 0);
        // other.test reaches the same server as fw.test, so a request to it can fail only because
        // the certificate names fw.test.
        ASSERT_EQ(sim_board_add_host(board.dir().c_str(), "other.test", "127.0.0.1"), 0);
        httpc_init();
        httpc_reload_trust_anchors_for_test();
    }
    FlashBoard board;
    TestCa ca;
};

TEST_F(HttpcNginxTest, KeepAliveAcrossRequestsAndHostChange) {
    NginxServer a;
    NginxServer::Options bo;
    // A second loopback address makes b a different host, not just a different port.
    bo.addr = "127.0.0.2";
    NginxServer b(bo);
    ASSERT_TRUE(a.ok() && b.ok());
    const std::string body = pattern(200000, 1);
    ASSERT_TRUE(a.put("f.bin", body));
    ASSERT_TRUE(b.put("f.bin", "b"));
    const std::string url_a = "http://127.0.0.1:" + std::to_string(a.port()) + "/f.bin";
    // Three requests to the same URL; the server log below shows whether they shared a connection.
    for (int i = 0; i < 3; i++) {
        Call c(url_a);
        ASSERT_TRUE(c.run());
        EXPECT_EQ(c.end_status, 200);
        // Comparing with == inside EXPECT_TRUE keeps a failure from printing 200000 bytes of
        // binary.
        EXPECT_TRUE(c.body == body);
        EXPECT_EQ(c.content_length, (long long)body.size());
    }
    // This request to b, placed between the requests to a, is what makes the client drop a's kept
    // connection.
    Call cb("http://127.0.0.2:" + std::to_string(b.port()) + "/f.bin");
    ASSERT_TRUE(cb.run());
    EXPECT_EQ(cb.body, "b");
    Call again(url_a);
    ASSERT_TRUE(again.run());
    EXPECT_EQ(again.end_status, 200);

    // wait_log(4) waits for a's four access log entries; b's request goes to b's own log.
    std::vector<NginxLogLine> log = a.wait_log(4);
    ASSERT_EQ(log.size(), 4u);
    for (int i = 0; i < 3; i++) {   // one connection, requests 1, 2, 3
        EXPECT_EQ(log[i].connection, log[0].connection);
        EXPECT_EQ(log[i].request, i + 1);
    }
    EXPECT_NE(log[3].connection, log[0].connection);   // the host change closed it
    // Request number 1 on the fourth entry confirms a fresh connection rather than reuse.
    EXPECT_EQ(log[3].request, 1);
    EXPECT_EQ(log[0].request_line, "GET /f.bin HTTP/1.1");
}

TEST_F(HttpcNginxTest, HttpsWithATestCertificate) {
    TestCertOptions co;
    co.common_name = "fw.test";
    co.dns_names = {"fw.test"};
    TestCredential cred;
    // The issued certificate names fw.test as both common name and DNS name and is signed by the
    // CA the board trusts.
    ASSERT_EQ(ca.issue(co, &cred), 0);
    NginxServer::Options o;
    o.tls = true;
    o.cert_pem = cred.cert_pem;
    o.key_pem = cred.key_pem;
    NginxServer s(o);
    // On failure the message carries nginx's error log.
    ASSERT_TRUE(s.ok()) << s.error_log();
    const std::string body = pattern(50000, 2);
    ASSERT_TRUE(s.put("f.bin", body));
    const std::string port = std::to_string(s.port());
    for (int i = 0; i < 2; i++) {
        Call c("https://fw.test:" + port + "/f.bin");
        ASSERT_TRUE(c.run());
        EXPECT_EQ(c.end_status, 200);
        EXPECT_TRUE(c.body == body);
    }
    std::vector<NginxLogLine> log = s.wait_log(2);
    ASSERT_EQ(log.size(), 2u);
    // The same connection id on both entries means the second request went over the kept TLS
    // session, so only one handshake took place.
    EXPECT_EQ(log[1].connection, log[0].connection);   // one handshake
    HttpcConnection conn;
    httpc_connection(&conn);
    EXPECT_TRUE(conn.tls);

    // The name in the URL must be the certificate's.
    Call wrong_name("https://other.test:" + port + "/f.bin");
    ASSERT_TRUE(wrong_name.run());
    // A connect error rather than an HTTP status shows that the name check failed during the
    // handshake, before any request was sent.
    EXPECT_EQ(wrong_name.end_status, HTTPC_ERR_CONNECT);
    // Plain HTTP to the TLS port is a different connection (nginx refuses it
    // with 400): scheme is part of what a kept connection must match.
    Call plain("http://fw.test:" + port + "/f.bin");
    ASSERT_TRUE(plain.run());
    EXPECT_EQ(plain.end_status, 400);
    httpc_connection(&conn);
    // After the plain request the kept connection is the plain one, so the TLS connection was
    // replaced.
    EXPECT_FALSE(conn.tls);
}

TEST_F(HttpcNginxTest, HttpsRefusesAServerTheBoardDoesNotTrust) {
    // The board has never seen this CA. Its chain is complete and names fw.test, so the only thing
    // missing is trust.
    TestCa stranger;
    ASSERT_EQ(stranger.create("stranger CA"), 0);
    TestCertOptions co;
    co.common_name = "fw.test";
    co.dns_names = {"fw.test"};
    TestCredential cred;
    ASSERT_EQ(stranger.issue(co, &cred), 0);
    NginxServer::Options o;
    o.tls = true;
    o.cert_pem = cred.cert_pem;
    o.key_pem = cred.key_pem;
    NginxServer s(o);
    ASSERT_TRUE(s.ok()) << s.error_log();
    ASSERT_TRUE(s.put("f.bin", "secret"));
    Call c("https://fw.test:" + std::to_string(s.port()) + "/f.bin");
    ASSERT_TRUE(c.run());
    // HTTPC_ERR_CONNECT with no body and an empty server log means the handshake was refused
    // before nginx logged any request.
    EXPECT_EQ(c.end_status, HTTPC_ERR_CONNECT);
    EXPECT_TRUE(c.body.empty());
    EXPECT_TRUE(s.log().empty());
}

}  // namespace

// ---- certificates signed with MD5 -------------------------------------------

namespace {

// An RSA CA and a server certificate for fw.test signed by it with the
// given digest, made with mbed TLS.
struct Md5Chain {
    std::string ca_pem, server_pem, server_key_pem;
};

// Builds a self-signed SHA-256 RSA CA and a fw.test server certificate that the CA signs with
// server_md. Both 2048-bit keys are generated up front because the server certificate needs the CA
// key as its issuer key. Each step runs only while rc is 0, so the first mbed TLS error ends the
// work and is returned, and all contexts are freed either way. On success out holds PEM text for
// the CA, the server certificate and the server key.
int make_chain(mbedtls_md_type_t server_md, Md5Chain* out) {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_pk_context ca_key, srv_key;
    mbedtls_pk_init(&ca_key);
    mbedtls_pk_init(&srv_key);
    unsigned char buf[8192];
    // The DRBG is seeded from the entropy source with "md5" as the personalization string; key
    // generation and certificate signing below both draw from it.
    int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                   (const unsigned char*)"md5", 3);
    if (!rc) rc = mbedtls_pk_setup(&ca_key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (!rc) rc = mbedtls_rsa_gen_key(mbedtls_pk_rsa(ca_key), mbedtls_ctr_drbg_random, &drbg, 2048, 65537);
    if (!rc) rc = mbedtls_pk_setup(&srv_key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (!rc) rc = mbedtls_rsa_gen_key(mbedtls_pk_rsa(srv_key), mbedtls_ctr_drbg_random, &drbg, 2048, 65537);
    // The PEM writers leave a NUL-terminated string in buf, which is why it can be copied out as a
    // C string.
    if (!rc) rc = mbedtls_pk_write_key_pem(&srv_key, buf, sizeof buf);
    if (!rc) out->server_key_pem = (const char*)buf;
    // Pass 0 writes the CA and pass 1 the server certificate. Both reuse buf, so each PEM is
    // copied out before the next write.
    for (int i = 0; i < 2 && !rc; i++) {
        bool ca = i == 0;
        mbedtls_x509write_cert crt;
        mbedtls_x509write_crt_init(&crt);
        mbedtls_mpi serial;
        mbedtls_mpi_init(&serial);
        mbedtls_mpi_lset(&serial, ca ? 1 : 2);
        mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
        // The CA is always signed with SHA-256, so the two chains differ only in the server
        // certificate's signature digest.
        mbedtls_x509write_crt_set_md_alg(&crt, ca ? MBEDTLS_MD_SHA256 : server_md);
        mbedtls_x509write_crt_set_subject_key(&crt, ca ? &ca_key : &srv_key);
        // Both passes sign with the CA key and name the CA as issuer, so the CA is self-signed and
        // the server certificate chains to it.
        mbedtls_x509write_crt_set_issuer_key(&crt, &ca_key);
        rc = mbedtls_x509write_crt_set_subject_name(&crt, ca ? "CN=digest test CA" : "CN=fw.test");
        if (!rc) rc = mbedtls_x509write_crt_set_issuer_name(&crt, "CN=digest test CA");
        if (!rc) rc = mbedtls_x509write_crt_set_serial(&crt, &serial);
        if (!rc) rc = mbedtls_x509write_crt_set_validity(&crt, "20000101000000", "20991231235959");
        // The CA flag is set only on the CA certificate; -1 leaves the path length unlimited.
        if (!rc) rc = mbedtls_x509write_crt_set_basic_constraints(&crt, ca ? 1 : 0, -1);
        if (!rc) rc = mbedtls_x509write_crt_pem(&crt, buf, sizeof buf, mbedtls_ctr_drbg_random, &drbg);
        if (!rc) (ca ? out->ca_pem : out->server_pem) = (const char*)buf;
        mbedtls_mpi_free(&serial);
        mbedtls_x509write_crt_free(&crt);
    }
    mbedtls_pk_free(&ca_key);
    mbedtls_pk_free(&srv_key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return rc;
}

TEST_F(HttpcNginxTest, HttpsRefusesACertificateSignedWithMd5) {
    // SHA-256 runs first as a control: if that chain fails, the fault is in the setup and not in
    // the MD5 check.
    const mbedtls_md_type_t digests[] = {MBEDTLS_MD_SHA256, MBEDTLS_MD_MD5};
    for (mbedtls_md_type_t md : digests) {
        Md5Chain chain;
        ASSERT_EQ(make_chain(md, &chain), 0);
        // Each pass replaces the board's trust anchors with that chain's CA and reloads them, so
        // the fixture's CA is not trusted in this test.
        ASSERT_EQ(sim_board_set_trust_anchors(board.dir().c_str(), chain.ca_pem.c_str()), 0);
        httpc_reload_trust_anchors_for_test();
        NginxServer::Options o;
        o.tls = true;
        o.cert_pem = chain.server_pem;
        o.key_pem = chain.server_key_pem;
        o.ssl_ciphers = "DEFAULT:@SECLEVEL=0";   // lets nginx serve an MD5 certificate at all
        NginxServer s(o);
        ASSERT_TRUE(s.ok()) << s.error_log();
        ASSERT_TRUE(s.put("f.bin", "payload"));
        Call c("https://fw.test:" + std::to_string(s.port()) + "/f.bin");
        ASSERT_TRUE(c.run());
        if (md == MBEDTLS_MD_MD5) {
            EXPECT_EQ(c.end_status, HTTPC_ERR_CONNECT);
            EXPECT_TRUE(c.body.empty());
        } else {
            EXPECT_EQ(c.end_status, 200);   // the same chain with SHA-256 is fine
            EXPECT_EQ(c.body, "payload");
        }
    }
}

}  // namespace
