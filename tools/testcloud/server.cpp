// testcloud's listener and connections: TLS with the test CA's certificates
// (chosen by SNI), framing, and the operator's actions on a connection.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "board/sim_board.h"
#include "cloud/cloud.h"
#include "tools/testcloud/testcloud.h"
#include "tools/testcloud/conn.h"

namespace {

// Runs testcloud's TLS listener and its connections. start loads or creates the test CA, issues
// good, expired and foreign-CA certificates for the entry and device names plus one for another
// name, binds a loopback socket and starts accept_loop, which gives every accepted connection its
// own thread running serve. serve does the handshake, choosing a certificate through the SNI
// callback by the current cert mode, then cuts the decrypted stream into A1 B2 length-prefixed
// frames and passes each payload to handle. Operator actions find a connection by id and write
// under its io lock, which serve also takes per read; mu_ guards shared state, and stop joins
// every thread.
struct Cred {
    mbedtls_x509_crt crt;
    mbedtls_pk_context key;
    Cred() {
        mbedtls_x509_crt_init(&crt);
        mbedtls_pk_init(&key);
    }
    ~Cred() {
        mbedtls_x509_crt_free(&crt);
        mbedtls_pk_free(&key);
    }
    // Parses a PEM certificate and key; each length includes the terminating NUL, which mbedtls
    // needs in order to recognise PEM input. Returns -1 if either part fails.
    int load(const TestCredential& c) {
        if (mbedtls_x509_crt_parse(&crt, (const unsigned char*)c.cert_pem.c_str(), c.cert_pem.size() + 1) != 0)
            return -1;
        return mbedtls_pk_parse_key(&key, (const unsigned char*)c.key_pem.c_str(), c.key_pem.size() + 1, nullptr,
                                    0) == 0 ? 0 : -1;
    }
};

// Read timeout in ms for TLS reads: reads and handshake steps return at least this often, so serve
// can notice stopping_.
const int kReadPollMs = 50;

}  // namespace

// Certificates made once by start and afterwards only read, by the SNI callback and by serve's
// fallback choice.
struct TestCloud::Creds {
    // Per server name: good, expired, foreign CA; one for another name.
    std::map<std::string, std::unique_ptr<Cred>> good, expired, foreign;
    Cred wrong_name;
};

TestCloud::TestCloud() : creds_(new Creds) {}

// Destruction stops the listener and joins every connection thread.
TestCloud::~TestCloud() { stop(); }

int TestCloud::start(const TestCloudOptions& o) {
    // A plug that hangs up must not end the process through SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    opt_ = o;
    // Empty names and an empty cached server fall back to the built-in hosts; a speed below 1
    // becomes 1.
    if (opt_.entry_name.empty()) opt_.entry_name = CLOUD_ENTRY_HOST;
    if (opt_.device_name.empty()) opt_.device_name = CLOUD_DEVICE_HOST;
    if (opt_.cached_server.empty()) opt_.cached_server = opt_.device_name;
    if (opt_.speed < 1) opt_.speed = 1;
    // The CA: kept in dir between runs so attached boards keep trusting it.
    bool have_ca = false;
    if (!opt_.dir.empty()) {
        std::string cert, key;
        // Both files must read and load; otherwise a new CA is created and written over them.
        if (test_ca_read_file(opt_.dir + "/ca.pem", &cert) == 0 && test_ca_read_file(opt_.dir + "/ca.key", &key) == 0)
            have_ca = ca_.load(cert, key) == 0;
    }
    if (!have_ca) {
        if (ca_.create("testcloud CA") < 0) {
            fprintf(stderr, "testcloud: cannot make the test CA\n");
            return -1;
        }
        if (!opt_.dir.empty() && (test_ca_write_file(opt_.dir + "/ca.pem", ca_.cert_pem(), false) < 0 ||
                                  test_ca_write_file(opt_.dir + "/ca.key", ca_.key_pem(), true) < 0)) {
            fprintf(stderr, "testcloud: cannot write %s/ca.pem\n", opt_.dir.c_str());
            return -1;
        }
    }
    // The foreign CA is made anew on every run and never saved, so its certificates never chain to
    // the CA that boards trust.
    if (other_ca_.create("unknown CA") < 0) return -1;
    // If the entry and device names are the same, the second pass replaces the first pass's
    // certificates under that name.
    for (const std::string& name : {opt_.entry_name, opt_.device_name}) {
        TestCertOptions co;
        co.common_name = name;
        co.dns_names = {name};
        TestCredential good, expired, foreign;
        std::unique_ptr<Cred> g(new Cred), e(new Cred), f(new Cred);
        if (ca_.issue(co, &good) < 0 || g->load(good) < 0) return -1;
        // Expired: a validity window that ended long ago.
        co.not_before = "20100101000000";
        co.not_after = "20110101000000";
        if (ca_.issue(co, &expired) < 0 || e->load(expired) < 0) return -1;
        // co still holds the expired window, so the foreign certificate gets a wide current one;
        // only its issuer then makes it fail.
        co.not_before = "20000101000000";
        co.not_after = "20991231235959";
        if (other_ca_.issue(co, &foreign) < 0 || f->load(foreign) < 0) return -1;
        creds_->good[name] = std::move(g);
        creds_->expired[name] = std::move(e);
        creds_->foreign[name] = std::move(f);
    }
    // Signed by the real CA but for another host name, so only the name check fails.
    TestCertOptions wrong;
    wrong.common_name = "elsewhere.invalid";
    wrong.dns_names = {"elsewhere.invalid"};
    TestCredential w;
    if (ca_.issue(wrong, &w) < 0 || creds_->wrong_name.load(w) < 0) return -1;

    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) return -1;
    int one = 1;
    // Lets a restart bind the port while sockets from the last run linger.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(opt_.port);
    uint32_t lo;
    // The address must parse and also pass sim_parse_loopback, which keeps the listener on
    // 127.x.x.x.
    if (inet_pton(AF_INET, opt_.addr.c_str(), &sa.sin_addr) != 1 || sim_parse_loopback(opt_.addr.c_str(), &lo) < 0) {
        fprintf(stderr, "testcloud: listen address must be 127.x.x.x: %s\n", opt_.addr.c_str());
        return -1;
    }
    if (bind(listen_fd_, (sockaddr*)&sa, sizeof sa) < 0 || listen(listen_fd_, 16) < 0) {
        fprintf(stderr, "testcloud: cannot listen on %s:%u: %s\n", opt_.addr.c_str(), opt_.port, strerror(errno));
        close(listen_fd_);
        listen_fd_ = -1;
        return -1;
    }
    // Reads back the port actually bound, which matters when opt_.port is 0.
    socklen_t sl = sizeof sa;
    getsockname(listen_fd_, (sockaddr*)&sa, &sl);
    port_ = ntohs(sa.sin_port);
    if (!opt_.dir.empty()) {
        char conf[512];
        snprintf(conf, sizeof conf, "addr=%s\nport=%u\nnames=%s %s\n", opt_.addr.c_str(), port_,
                 opt_.entry_name.c_str(), opt_.device_name.c_str());
        test_ca_write_file(opt_.dir + "/testcloud.conf", conf, false);
    }
    // Cleared so that a start after stop accepts again.
    stopping_ = false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return 0;
}

// Returns at once when nothing is running, so the destructor's call after an explicit stop does
// nothing.
void TestCloud::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (listen_fd_ < 0 && !acceptor_.joinable()) return;
        stopping_ = true;
        // Shutting every connection down under mu_ makes their blocked reads fail, so their
        // threads leave serve.
        for (auto& c : conns_) shutdown(c->net.fd, SHUT_RDWR);
    }
    // The shutdown wakes accept with an error, which ends accept_loop before the join.
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    // Threads are swapped out under mu_ but joined without it, because each thread's finish takes
    // mu_ and would otherwise deadlock.
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> g(mu_);
        ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
}

// Points both cloud names at the listen address on the board, redirects the plug's port 443 to the
// actual port and installs the CA as trust anchor; stops with -1 at the first failure.
int TestCloud::attach_board(const std::string& board_dir) const {
    const char* d = board_dir.c_str();
    if (sim_board_add_host(d, opt_.entry_name.c_str(), opt_.addr.c_str()) < 0) return -1;
    if (opt_.device_name != opt_.entry_name && sim_board_add_host(d, opt_.device_name.c_str(), opt_.addr.c_str()) < 0)
        return -1;
    if (sim_board_map_port(d, 443, port_) < 0) return -1;
    return sim_board_set_trust_anchors(d, ca_.cert_pem().c_str());
}

void TestCloud::add_account(const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> g(mu_);
    TestCloudAccount a;
    a.password = password;
    char id[40];
    // Example: the first account gets "acc-1-" plus 8 hex digits of the name's hash; re-adding a
    // user replaces its entry, and the number may change, since it comes from the account count at
    // that time.
    snprintf(id, sizeof id, "acc-%zu-%08x", accounts_.size() + 1, (unsigned)std::hash<std::string>()(user));
    a.account_id = id;
    accounts_[user] = a;
}

// These setters take mu_ because connection threads read the fields under it; a new cert mode
// applies to handshakes that reach the SNI callback later.
void TestCloud::set_cert_mode(CertMode m) {
    std::lock_guard<std::mutex> g(mu_);
    cert_mode_ = m;
}
void TestCloud::set_close_in_handshake(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    close_in_handshake_ = on;
}
void TestCloud::set_refuse_hello(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    refuse_hello_ = on;
}
void TestCloud::set_answer_heartbeats(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    answer_heartbeats_ = on;
}
void TestCloud::set_cached_server(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    opt_.cached_server = text;
}
void TestCloud::set_fw_list_count(int n) {
    std::lock_guard<std::mutex> g(mu_);
    fw_list_count_ = n;
}

// Ends on any accept error but EINTR, which is how stop's shutdown of the listen socket ends it.
void TestCloud::accept_loop() {
    for (;;) {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::shared_ptr<Conn> c(new Conn);
        c->cloud = this;
        c->net.fd = fd;
        std::lock_guard<std::mutex> g(mu_);
        // Checked under the lock stop uses, so no connection accepted after stop began gets a
        // thread that stop would miss.
        if (stopping_) {
            return;   // c closes the socket
        }
        // Ids grow in order of acceptance; online_plug and wait_online rely on larger ids being
        // newer.
        c->id = next_conn_++;
        conns_.push_back(c);
        threads_.emplace_back([this, c] { serve(c); });
    }
}

namespace {

struct SniArg {
    TestCloud::Conn* conn;
};

}  // namespace

// Picks the certificate (and the role) for the name the plug asked for.
static int pick_cert(void* p, mbedtls_ssl_context* ssl, const unsigned char* name, size_t len);

// Per-handshake context that the SNI callback reaches through t_sni; choose maps the requested
// name to a certificate.
struct SniContext {
    TestCloud* cloud;
    TestCloud::Conn* conn;
    Cred* (*choose)(SniContext*, const std::string&);
};

// Set by serve on its own thread only for the handshake, so the callback, running inside that
// thread's mbedtls_ssl_handshake, finds the right connection; the callback's own argument is
// registered as null.
static thread_local SniContext* t_sni = nullptr;

// Returns -1, and so fails the handshake, when called outside a handshake or when no certificate
// is chosen.
static int pick_cert(void*, mbedtls_ssl_context* ssl, const unsigned char* name, size_t len) {
    if (!t_sni) return -1;
    Cred* c = t_sni->choose(t_sni, std::string((const char*)name, len));
    if (!c) return -1;
    return mbedtls_ssl_set_hs_own_cert(ssl, &c->crt, &c->key);
}

// Runs on the connection's own thread until the connection ends: handshake, then read, frame and
// dispatch; each return goes through finish.
void TestCloud::serve(std::shared_ptr<Conn> c) {
    bool close_early;
    CertMode mode;
    {
        std::lock_guard<std::mutex> g(mu_);
        close_early = close_in_handshake_;
        mode = cert_mode_;
    }
    // Marks the connection closed and wakes cv_ waiters; failed adds one to the failed-handshake
    // count.
    auto finish = [&](bool failed) {
        std::lock_guard<std::mutex> g(mu_);
        if (failed) handshakes_failed_++;
        c->open = false;
        cv_.notify_all();
    };
    // Waits up to 2 s for the ClientHello, reads at most 512 bytes of it, then hangs up; this
    // counts as a failed handshake.
    if (close_early) {
        // Take the ClientHello and hang up.
        char buf[512];
        struct pollfd p = {c->net.fd, POLLIN, 0};
        if (poll(&p, 1, 2000) > 0) (void)recv(c->net.fd, buf, sizeof buf, 0);
        shutdown(c->net.fd, SHUT_RDWR);
        finish(true);
        return;
    }
    // The fixed string only personalises the random generator; entropy still comes from
    // mbedtls_entropy_func.
    mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy, (const unsigned char*)"testcloud", 9);
    mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
    // Together with mbedtls_net_recv_timeout below, a read gives MBEDTLS_ERR_SSL_TIMEOUT after 50
    // ms without data instead of blocking.
    mbedtls_ssl_conf_read_timeout(&c->conf, kReadPollMs);
    // Default certificate when the plug names nobody: the device server's.
    Cred* fallback = creds_->good[opt_.device_name].get();
    // Without an SNI name in the ClientHello the callback is not called, so this certificate is
    // used whatever the cert mode.
    mbedtls_ssl_conf_own_cert(&c->conf, &fallback->crt, &fallback->key);
    mbedtls_ssl_conf_sni(&c->conf, pick_cert, nullptr);
    if (mbedtls_ssl_setup(&c->ssl, &c->conf) != 0) {
        finish(true);
        return;
    }
    mbedtls_ssl_set_bio(&c->ssl, &c->net, mbedtls_net_send, nullptr, mbedtls_net_recv_timeout);
    // Example: a name equal to the entry name and unlike the device name gives role entry; the
    // device name, an unknown name or one name serving both gives device.
    SniContext sni{this, c.get(), [](SniContext* s, const std::string& name) -> Cred* {
                       TestCloud* t = s->cloud;
                       {
                           std::lock_guard<std::mutex> g(t->mu_);
                           s->conn->role = name == t->opt_.entry_name && name != t->opt_.device_name ? "entry" : "device";
                       }
                       CertMode m;
                       {
                           std::lock_guard<std::mutex> g(t->mu_);
                           m = t->cert_mode_;
                       }
                       // An unknown name gets the first map entry's certificate, that of the
                       // lexicographically smallest name.
                       auto pick = [&](std::map<std::string, std::unique_ptr<Cred>>& set) -> Cred* {
                           auto it = set.find(name);
                           return it == set.end() ? set.begin()->second.get() : it->second.get();
                       };
                       switch (m) {
                           // The wrong-name certificate is used for every requested name in this
                           // mode.
                           case CertMode::WrongName: return &t->creds_->wrong_name;
                           case CertMode::Expired: return pick(t->creds_->expired);
                           case CertMode::UnknownCa: return pick(t->creds_->foreign);
                           default: return pick(t->creds_->good);
                       }
                   }};
    (void)mode;
    t_sni = &sni;
    int rc;
    auto start = std::chrono::steady_clock::now();
    // Retries while mbedtls only needs more I/O or hit the read timeout; stops on any other error,
    // on stop, or after 20 s.
    while ((rc = mbedtls_ssl_handshake(&c->ssl)) != 0) {
        bool again = rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_TIMEOUT;
        if (!again || stopping_ || std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) break;
    }
    t_sni = nullptr;
    if (rc != 0) {
        finish(true);
        return;
    }
    // The io lock is held only for one read of up to 4096 bytes, so pushes from other threads can
    // write between reads, waiting at most about one read timeout.
    uint8_t buf[4096];
    for (;;) {
        int n;
        {
            std::lock_guard<std::mutex> g(c->io);
            n = mbedtls_ssl_read(&c->ssl, buf, sizeof buf);
        }
        // No data within the read timeout: keep reading unless stopping.
        if (n == MBEDTLS_ERR_SSL_TIMEOUT || n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) {
            if (stopping_) break;
            continue;
        }
        // 0 or any other error ends the connection.
        if (n <= 0) break;
        std::vector<std::string> payloads;
        {
            // stream keeps every decrypted byte for stream(), which other threads call, hence the
            // lock; pending is touched only by this thread.
            std::lock_guard<std::mutex> g(mu_);
            c->stream.append((const char*)buf, (size_t)n);
        }
        // Frames: A1 B2, 16-bit length, payload.
        c->pending.append((const char*)buf, (size_t)n);
        // Example: bytes A1 B2 00 02 7B 7D give the 2-byte payload "{}" and are erased together;
        // leading bytes that do not start A1 B2 are dropped one at a time; an incomplete frame
        // waits in pending for the next read.
        for (;;) {
            if (c->pending.size() < 4) break;
            const uint8_t* h = (const uint8_t*)c->pending.data();
            if (h[0] != 0xA1 || h[1] != 0xB2) {
                c->pending.erase(0, 1);   // resynchronise on the next magic
                continue;
            }
            size_t len = (size_t)((h[2] << 8) | h[3]);
            if (c->pending.size() < 4 + len) break;
            payloads.push_back(c->pending.substr(4, len));
            c->pending.erase(0, 4 + len);
        }
        // Payloads are handled after parsing, without mu_ held.
        for (const std::string& p : payloads) handle(c, p);
    }
    finish(false);
}

// The length is two big-endian bytes: a 300-byte payload gives 01 2C.
int TestCloud::write_frame(const std::shared_ptr<Conn>& c, const std::string& payload) {
    std::string frame;
    frame += (char)0xA1;
    frame += (char)0xB2;
    frame += (char)((payload.size() >> 8) & 0xFF);
    frame += (char)(payload.size() & 0xFF);
    frame += payload;
    // The io lock covers the whole frame, so frames from concurrent callers never interleave;
    // partial writes and WANT codes are retried.
    std::lock_guard<std::mutex> g(c->io);
    size_t done = 0;
    while (done < frame.size()) {
        int n = mbedtls_ssl_write(&c->ssl, (const unsigned char*)frame.data() + done, frame.size() - done);
        if (n == MBEDTLS_ERR_SSL_WANT_WRITE || n == MBEDTLS_ERR_SSL_WANT_READ) continue;
        if (n <= 0) return -1;
        done += (size_t)n;
    }
    return 0;
}

// Returns a shared_ptr so the connection stays valid after the lock is released; it does not check
// whether the connection is still open.
std::shared_ptr<TestCloud::Conn> TestCloud::find(int plug) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_)
        if (c->id == plug) return c;
    return nullptr;
}

// A snapshot taken under mu_, closed connections included with open false.
std::vector<TestCloudPlug> TestCloud::plugs() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<TestCloudPlug> v;
    for (auto& c : conns_) {
        TestCloudPlug p;
        p.id = c->id;
        p.role = c->role;
        p.device_id = c->device_id;
        p.alias = c->alias;
        p.hello_done = c->hello_done;
        p.heartbeats = c->heartbeats;
        p.open = c->open;
        v.push_back(p);
    }
    return v;
}

// Searches newest first: the last accepted open device connection whose hello is done, or -1.
int TestCloud::online_plug() {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = conns_.rbegin(); it != conns_.rend(); ++it)
        if ((*it)->open && (*it)->role == "device" && (*it)->hello_done) return (*it)->id;
    return -1;
}

// Rechecked each time cv_ is notified; after_id lets a caller wait for a connection newer than one
// it already knows. Returns -1 on timeout.
int TestCloud::wait_online(int timeout_ms, int after_id) {
    std::unique_lock<std::mutex> g(mu_);
    int found = -1;
    cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
        for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
            if ((*it)->id > after_id && (*it)->open && (*it)->role == "device" && (*it)->hello_done) {
                found = (*it)->id;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Builds, for instance, {"method":"unbindDevice","params":{},"id":7}; params_json goes in as raw
// text and is left out when empty. With reply null it returns once written; otherwise it waits up
// to timeout_ms for c->replies to hold this id and returns -1 on timeout.
int TestCloud::push(int plug, const std::string& method, const std::string& params_json, std::string* reply,
                    int timeout_ms) {
    auto c = find(plug);
    if (!c) return -1;
    int id;
    {
        std::lock_guard<std::mutex> g(mu_);
        id = next_push_id_++;
    }
    std::string payload = "{\"method\":\"" + method + "\"";
    if (!params_json.empty()) payload += ",\"params\":" + params_json;
    payload += ",\"id\":" + std::to_string(id) + "}";
    if (write_frame(c, payload) < 0) return -1;
    if (!reply) return 0;
    std::unique_lock<std::mutex> g(mu_);
    bool got = cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return c->replies.count(id) > 0; });
    if (!got) return -1;
    *reply = c->replies[id];
    return 0;
}

int TestCloud::send_frame(int plug, const std::string& payload) {
    auto c = find(plug);
    return c ? write_frame(c, payload) : -1;
}

// One TLS write with no framing; a partial write counts as failure.
int TestCloud::send_raw(int plug, const std::string& bytes) {
    auto c = find(plug);
    if (!c) return -1;
    std::lock_guard<std::mutex> g(c->io);
    int n = mbedtls_ssl_write(&c->ssl, (const unsigned char*)bytes.data(), bytes.size());
    return n == (int)bytes.size() ? 0 : -1;
}

// stalled is set, then the bytes go straight to the socket, bypassing TLS; the header announces 64
// bytes but only 10 follow, so the plug's TLS layer waits for the other 54.
int TestCloud::stall_mid_record(int plug) {
    auto c = find(plug);
    if (!c) return -1;
    {
        std::lock_guard<std::mutex> g(mu_);
        c->stalled = true;   // answers nothing from now on
    }
    // An application-data record header announcing 64 bytes, and 10 of them.
    const unsigned char part[] = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::lock_guard<std::mutex> g(c->io);
    return send(c->net.fd, part, sizeof part, MSG_NOSIGNAL) == (ssize_t)sizeof part ? 0 : -1;
}

// Only shuts the socket down; serve's next read then fails, its loop ends and finish marks the
// connection closed.
int TestCloud::drop(int plug) {
    auto c = find(plug);
    if (!c) return -1;
    shutdown(c->net.fd, SHUT_RDWR);
    return 0;
}

// A copy taken under mu_; an unknown plug gives an empty result.
std::vector<std::string> TestCloud::messages(int plug) {
    auto c = find(plug);
    std::lock_guard<std::mutex> g(mu_);
    return c ? c->messages : std::vector<std::string>();
}

std::string TestCloud::stream(int plug) {
    auto c = find(plug);
    std::lock_guard<std::mutex> g(mu_);
    return c ? c->stream : std::string();
}

// Matches the exact text "method":"NAME" with no spaces, across every connection's messages.
std::vector<std::string> TestCloud::messages_with_method(const std::string& method) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> v;
    std::string key = "\"method\":\"" + method + "\"";
    for (auto& c : conns_)
        for (auto& m : c->messages)
            if (m.find(key) != std::string::npos) v.push_back(m);
    return v;
}

int TestCloud::auth_failures() {
    std::lock_guard<std::mutex> g(mu_);
    return auth_failures_;
}

int TestCloud::handshakes_failed() {
    std::lock_guard<std::mutex> g(mu_);
    return handshakes_failed_;
}

// Any role but "entry" returns the device count.
int TestCloud::hellos(const std::string& role) {
    std::lock_guard<std::mutex> g(mu_);
    return role == "entry" ? hellos_entry_ : hellos_device_;
}

std::string TestCloud::bound_user(const std::string& device_id) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = bindings_.find(device_id);
    return it == bindings_.end() ? std::string() : it->second;
}

// An empty user removes the binding.
void TestCloud::set_binding(const std::string& device_id, const std::string& user) {
    std::lock_guard<std::mutex> g(mu_);
    if (user.empty()) bindings_.erase(device_id);
    else bindings_[device_id] = user;
}

// An unknown user gives an empty id.
std::string TestCloud::account_id(const std::string& user) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = accounts_.find(user);
    return it == accounts_.end() ? std::string() : it->second.account_id;
}
