// Built-in trust anchors, the simulated board's extra anchors and hosts file,
// and the run-time test CA that tests and tools use.
#include <ftw.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include <mbedtls/x509_crt.h>

#include "board/board.h"
#include "board/sim_board.h"
#include "cloud/trust_anchors.h"
#include "tools/common/test_ca.h"

namespace {

// Callback for nftw that removes each visited path and always returns 0, so one failed removal
// does not stop the walk; with FTW_DEPTH a directory's entries are visited before the directory,
// so it is already empty when removed.
int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p), 0; }

// Owns one mbedtls certificate chain for the length of a scope: initialised on construction, freed
// on destruction, so an ASSERT that returns early still releases it.
struct Chain {
    mbedtls_x509_crt c;
    Chain() { mbedtls_x509_crt_init(&c); }
    ~Chain() { mbedtls_x509_crt_free(&c); }
    int count() const {
        int n = 0;
        // Follows the next links and stops at the first node with no raw bytes, so a chain that
        // was initialised but never parsed counts as 0.
        for (const mbedtls_x509_crt* p = &c; p && p->raw.len; p = p->next) ++n;
        return n;
    }
};

// Verifies a PEM certificate against a chain for a host name; the flags.
uint32_t verify(const std::string& pem, mbedtls_x509_crt* trust, const char* name) {
    Chain leaf;
    // The length includes the terminating NUL, which mbedtls needs to take the buffer as PEM text.
    EXPECT_EQ(mbedtls_x509_crt_parse(&leaf.c, (const unsigned char*)pem.c_str(), pem.size() + 1), 0);
    uint32_t flags = 0;
    // The return code is ignored; the caller tests single bits of the flags (not trusted, name
    // mismatch, expired), and 0 means the certificate verified for that name.
    mbedtls_x509_crt_verify(&leaf.c, trust, nullptr, name, &flags, nullptr, nullptr);
    return flags;
}

class TrustTest : public ::testing::Test {
protected:
    // Each test gets a fresh temporary board directory at 200 times speed; BOARD_ENV must be set
    // before board_init, or the board would not pick up the simulated directory.
    void SetUp() override {
        char tmpl[] = "/tmp/trust-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        SimBoardOptions o;
        o.time_speed = 200;
        ASSERT_EQ(sim_board_create(dir_.c_str(), o), 0);
        setenv(BOARD_ENV, dir_.c_str(), 1);
        ASSERT_EQ(board_init(), 0);
    }
    void TearDown() override {
        // Clearing the variable and re-initialising returns later tests to the real board before
        // the directory is deleted.
        unsetenv(BOARD_ENV);
        board_init();
        nftw(dir_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string dir_;
};

TEST(TrustAnchors, BuiltInTextHoldsTheMakerRootThenThePublicRootAndNoKey) {
    const char* pem = trust_anchors_pem();
    // The reported length counts the terminating NUL as well.
    EXPECT_EQ(trust_anchors_pem_len(), strlen(pem) + 1);
    EXPECT_EQ(strstr(pem, "PRIVATE"), nullptr);
    Chain ch;
    ASSERT_EQ(mbedtls_x509_crt_parse(&ch.c, (const unsigned char*)pem, trust_anchors_pem_len()), 0);
    ASSERT_EQ(ch.count(), 2);
    char dn[256];
    ASSERT_GT(mbedtls_x509_dn_gets(dn, sizeof dn, &ch.c.subject), 0);
    EXPECT_NE(strstr(dn, "Root CA"), nullptr) << dn;
    EXPECT_EQ(ch.c.subject_raw.len, ch.c.issuer_raw.len);   // self-signed
    EXPECT_EQ(ch.c.valid_from.year, 2018);
    EXPECT_EQ(ch.c.valid_to.year, 2068);
    ASSERT_GT(mbedtls_x509_dn_gets(dn, sizeof dn, &ch.c.next->subject), 0);
    EXPECT_NE(strstr(dn, "OU=Go Daddy Class 2 Certification Authority"), nullptr) << dn;
    EXPECT_EQ(ch.c.next->valid_to.year, 2034);
    EXPECT_GT(trust_build_time(), 1577836800LL);   // built after 2020
}

TEST_F(TrustTest, BoardAddsTestAnchorsOnlyOnTheSimulatedBoard) {
    TestCa ca;
    ASSERT_EQ(ca.create("plugd trust test CA"), 0);
    TestCredential srv;
    TestCertOptions opt;
    opt.common_name = "device.test";
    opt.dns_names = {"device.test", "alt.test"};
    ASSERT_EQ(ca.issue(opt, &srv), 0);

    {   // no extra anchors: the test CA's server is not trusted
        Chain ch;
        ASSERT_EQ(trust_anchors_load(&ch.c), 0);
        EXPECT_EQ(ch.count(), 2);
        EXPECT_NE(verify(srv.cert_pem, &ch.c, "device.test") & MBEDTLS_X509_BADCERT_NOT_TRUSTED, 0u);
    }
    // Writing the test CA into the board directory makes the next load append it after the two
    // built-in anchors, giving three.
    ASSERT_EQ(sim_board_set_trust_anchors(dir_.c_str(), ca.cert_pem().c_str()), 0);
    {
        Chain ch;
        ASSERT_EQ(trust_anchors_load(&ch.c), 0);
        EXPECT_EQ(ch.count(), 3);
        EXPECT_EQ(verify(srv.cert_pem, &ch.c, "device.test"), 0u);
        EXPECT_EQ(verify(srv.cert_pem, &ch.c, "alt.test"), 0u);
        // The issued certificate names only device.test and alt.test, so other.test sets the
        // name-mismatch bit.
        EXPECT_NE(verify(srv.cert_pem, &ch.c, "other.test") & MBEDTLS_X509_BADCERT_CN_MISMATCH, 0u);
    }
    // A broken extra file cannot take the built-in anchors away.
    ASSERT_EQ(sim_board_set_trust_anchors(dir_.c_str(), "-----BEGIN CERTIFICATE-----\nAAAA\n"), 0);
    {
        Chain ch;
        // The load reports the damaged file with a negative code, but the chain still holds at
        // least the two built-in anchors.
        EXPECT_LT(trust_anchors_load(&ch.c), 0);
        EXPECT_GE(ch.count(), 2);
    }
    // The real board never reads the board directory's anchors.
    ASSERT_EQ(sim_board_set_trust_anchors(dir_.c_str(), ca.cert_pem().c_str()), 0);
    unsetenv(BOARD_ENV);
    board_init();
    {
        Chain ch;
        ASSERT_EQ(trust_anchors_load(&ch.c), 0);
        EXPECT_EQ(ch.count(), 2);
        char buf[64];
        // Without BOARD_ENV the real board is in use, and it returns 0 bytes of extra anchors even
        // though the file still exists.
        EXPECT_EQ(board_read_extra_trust_anchors(buf, sizeof buf), 0);
    }
}

TEST_F(TrustTest, TestCaReloadsAndIssuesExpiredAndForeignCertificates) {
    TestCa ca, again, other;
    ASSERT_EQ(ca.create("reload CA"), 0);
    // Loading the same certificate and key gives a second CA object whose certificates chain to
    // the first one's certificate.
    ASSERT_EQ(again.load(ca.cert_pem(), ca.key_pem()), 0);
    ASSERT_EQ(other.create("other CA"), 0);
    Chain trust;
    ASSERT_EQ(mbedtls_x509_crt_parse(&trust.c, (const unsigned char*)ca.cert_pem().c_str(),
                                     ca.cert_pem().size() + 1), 0);
    TestCertOptions opt;
    opt.common_name = "srv.test";
    TestCredential a, b, expired;
    ASSERT_EQ(again.issue(opt, &a), 0);   // a reloaded CA signs for the same trust
    EXPECT_EQ(verify(a.cert_pem, &trust.c, "srv.test"), 0u);
    ASSERT_EQ(other.issue(opt, &b), 0);
    EXPECT_NE(verify(b.cert_pem, &trust.c, "srv.test") & MBEDTLS_X509_BADCERT_NOT_TRUSTED, 0u);
    opt.not_before = "20100101000000";
    opt.not_after = "20110101000000";
    // A 2010–2011 validity window lies in the past, so verification sets the expired bit.
    ASSERT_EQ(ca.issue(opt, &expired), 0);
    EXPECT_NE(verify(expired.cert_pem, &trust.c, "srv.test") & MBEDTLS_X509_BADCERT_EXPIRED, 0u);
    EXPECT_LT(again.load("garbage", ca.key_pem()), 0);
}

TEST_F(TrustTest, LookupsUseTheHostsFileFirstAndCanBeMadeToHang) {
    ASSERT_EQ(sim_board_add_host(dir_.c_str(), "entry.test", "127.0.0.77"), 0);
    // Two entries are refused: a name containing a space, and an address outside 127.x.x.x.
    ASSERT_EQ(sim_board_add_host(dir_.c_str(), "bad name", "127.0.0.7"), -1);
    ASSERT_EQ(sim_board_add_host(dir_.c_str(), "outside.test", "10.0.0.1"), -1);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    // The hosts file match ignores case, so ENTRY.test finds entry.test, and 0x7F00004D is
    // 127.0.0.77.
    ASSERT_EQ(board_getaddrinfo("ENTRY.test", "443", &hints, &res), 0);
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(res->ai_family, AF_INET);
    const sockaddr_in* sa = (const sockaddr_in*)res->ai_addr;
    EXPECT_EQ(ntohl(sa->sin_addr.s_addr), 0x7F00004Du);
    EXPECT_EQ(ntohs(sa->sin_port), 443);
    board_freeaddrinfo(res);
    // The mapping applies only to port 443; the lookup on 8443 below keeps its own port.
    ASSERT_EQ(sim_board_map_port(dir_.c_str(), 443, 20443), 0);
    ASSERT_EQ(board_getaddrinfo("entry.test", "443", &hints, &res), 0);
    EXPECT_EQ(ntohs(((const sockaddr_in*)res->ai_addr)->sin_port), 20443);
    board_freeaddrinfo(res);
    ASSERT_EQ(board_getaddrinfo("entry.test", "8443", &hints, &res), 0);
    EXPECT_EQ(ntohs(((const sockaddr_in*)res->ai_addr)->sin_port), 8443);
    board_freeaddrinfo(res);

    ASSERT_EQ(sim_board_set_lookup_hang(dir_.c_str(), 20), 0);   // 20 board s = 100 ms
    uint64_t t0 = board_monotonic_ms();
    res = nullptr;
    // A name not in the hosts file waits out the hang and then fails, leaving res null; at least
    // 20000 board milliseconds must have passed.
    EXPECT_NE(board_getaddrinfo("unknown.test", "443", &hints, &res), 0);
    EXPECT_EQ(res, nullptr);
    EXPECT_GE(board_monotonic_ms() - t0, 20000u);
    // Names in the hosts file and numeric addresses still answer at once.
    ASSERT_EQ(board_getaddrinfo("entry.test", "443", &hints, &res), 0);
    board_freeaddrinfo(res);
    ASSERT_EQ(board_getaddrinfo("127.0.0.3", "443", &hints, &res), 0);
    board_freeaddrinfo(res);
    ASSERT_EQ(sim_board_set_lookup_hang(dir_.c_str(), 0), 0);
}

}  // namespace
