// The test IoT service: HTTPS on loopback, one thread per connection,
// keep-alive, bodies framed by Content-Length.
#include "tools/testcloud/iot_service.h"
#include "tools/testcloud/testcloud.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "board/sim_board.h"
#include "local/json.h"
#include "tools/common/test_ca.h"

// Holds the certificate and key issued for opt_.name in start. They are shared by the TLS config
// of every connection and freed with the service.
struct TestIotService::Cred {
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
};

// The TLS state of one client. It is owned through a shared_ptr captured by that client's serving
// thread.
struct TestIotService::Conn {
    mbedtls_net_context net;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Conn() {
        mbedtls_net_init(&net);
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~Conn() {
        mbedtls_net_free(&net);
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

namespace {

// helloIotCloud and refreshDeviceToken are matched only by path suffix, so both the base and
// redirect prefixes reach them. postEvent must use the events prefix exactly.
const char* kBasePrefix = "/api/v1";
const char* kRedirectPrefix = "/moved/v1";
const char* kEventsPrefix = "/events/v1";


// Frees the parse result when it goes out of scope. v may be null for unparsable text; get then
// yields null.
struct Json {
    JsonValue* v;
    explicit Json(const std::string& t) : v(json_parse(t.c_str())) {}
    ~Json() { json_delete(v); }
};

// Yields null for a null or non-object value, so lookups can be chained on missing members.
const JsonValue* get(const JsonValue* o, const char* name) { return json_is_object(o) ? json_object_get(o, name) : nullptr; }
std::string text(const JsonValue* o, const char* name) {
    const char* s = json_string_value(get(o, name));
    return s ? s : "";
}
// Renders a JSON value back to text, or "" for null or when printing fails.
std::string printed(const JsonValue* v) {
    if (!v) return "";
    char* t = json_print(v);
    std::string s = t ? t : "";
    free(t);
    return s;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Repeats partial writes until every byte is sent and retries on WANT_READ and WANT_WRITE. Any
// other error, or a zero return, gives -1.
int ssl_write_all(mbedtls_ssl_context* ssl, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        int n = mbedtls_ssl_write(ssl, (const unsigned char*)data.data() + done, data.size() - done);
        if (n == MBEDTLS_ERR_SSL_WANT_WRITE || n == MBEDTLS_ERR_SSL_WANT_READ) continue;
        if (n <= 0) return -1;
        done += (size_t)n;
    }
    return 0;
}

// These are the names used by the console. Normal, and any value not listed, print as "normal".
const char* answer_name(IotAnswer a) {
    switch (a) {
        case IotAnswer::Unauthorized: return "unauthorized";
        case IotAnswer::Failed: return "failed";
        case IotAnswer::Redirect: return "redirect";
        case IotAnswer::Later: return "later";
        case IotAnswer::Huge: return "huge";
        case IotAnswer::Silent: return "silent";
        case IotAnswer::Raw: return "raw";
        case IotAnswer::Http500: return "http500";
        default: return "normal";
    }
}

}  // namespace

TestIotService::TestIotService() : cred_(new Cred) {}
TestIotService::~TestIotService() { stop(); }

// Issues a certificate for opt_.name, binds to a loopback address, reads back the port actually
// bound, then starts the acceptor thread. Ignoring SIGPIPE makes a write to a closed peer fail
// with an error instead of ending the process.
int TestIotService::start(const TestIotOptions& o, const TestCa& ca) {
    signal(SIGPIPE, SIG_IGN);
    opt_ = o;
    TestCertOptions co;
    co.common_name = opt_.name;
    co.dns_names = {opt_.name};
    TestCredential cred;
    // The size includes the terminating NUL, which mbedtls needs to parse PEM text.
    if (ca.issue(co, &cred) < 0 ||
        mbedtls_x509_crt_parse(&cred_->crt, (const unsigned char*)cred.cert_pem.c_str(), cred.cert_pem.size() + 1) != 0 ||
        mbedtls_pk_parse_key(&cred_->key, (const unsigned char*)cred.key_pem.c_str(), cred.key_pem.size() + 1, nullptr,
                             0) != 0) {
        fprintf(stderr, "iot service: cannot make its certificate\n");
        return -1;
    }
    uint32_t lo;
    if (sim_parse_loopback(opt_.addr.c_str(), &lo) < 0) {
        fprintf(stderr, "iot service: listen address must be 127.x.x.x: %s\n", opt_.addr.c_str());
        return -1;
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) return -1;
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(opt_.port);
    inet_pton(AF_INET, opt_.addr.c_str(), &sa.sin_addr);
    if (bind(listen_fd_, (sockaddr*)&sa, sizeof sa) < 0 || listen(listen_fd_, 16) < 0) {
        fprintf(stderr, "iot service: cannot listen on %s:%u: %s\n", opt_.addr.c_str(), opt_.port, strerror(errno));
        close(listen_fd_);
        listen_fd_ = -1;
        return -1;
    }
    socklen_t sl = sizeof sa;
    // Reading the bound address back gives the port the kernel chose when opt_.port is 0.
    getsockname(listen_fd_, (sockaddr*)&sa, &sl);
    port_ = ntohs(sa.sin_port);
    stopping_ = false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return 0;
}

// Sets stopping_ and shuts down every client socket so blocked reads fail. It then joins the
// acceptor and closes the listener. The serving threads are swapped out under mu_ and joined
// without it, because they take mu_ themselves.
void TestIotService::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        // Returns at once when never started or already stopped, so the destructor can call this
        // after an explicit stop.
        if (listen_fd_ < 0 && !acceptor_.joinable()) return;
        stopping_ = true;
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> g(mu_);
        ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
}

std::string TestIotService::base_url() const {
    return "https://" + opt_.name + ":" + std::to_string(port_) + kBasePrefix;
}

std::string TestIotService::redirect_url() const {
    return "https://" + opt_.name + ":" + std::to_string(port_) + kRedirectPrefix;
}

int TestIotService::attach_board(const std::string& board_dir) const {
    return sim_board_add_host(board_dir.c_str(), opt_.name.c_str(), opt_.addr.c_str());
}

void TestIotService::answer_next(const std::string& method, IotAnswer a) {
    std::lock_guard<std::mutex> g(mu_);
    // One-shot answers are used first-in first-out, one per request, and take precedence over any
    // answer_always setting for that method.
    next_[method].push_back(a);
}

void TestIotService::answer_always(const std::string& method, IotAnswer a) {
    std::lock_guard<std::mutex> g(mu_);
    // Setting Normal removes the override rather than storing it.
    if (a == IotAnswer::Normal) always_.erase(method);
    else always_[method] = a;
}

void TestIotService::delay_next(const std::string& method, int ms) {
    std::lock_guard<std::mutex> g(mu_);
    // Delays are also queued per method and used one per request.
    delays_[method].push_back(ms);
}

void TestIotService::set_raw_answer(const std::string& t) {
    std::lock_guard<std::mutex> g(mu_);
    raw_ = t;
}

void TestIotService::set_token_length(size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    token_len_ = n;
}

std::vector<IotRecordedEvent> TestIotService::events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
}

std::vector<IotRecordedRequest> TestIotService::requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

std::vector<IotRecordedRequest> TestIotService::requests(const std::string& method) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<IotRecordedRequest> v;
    for (auto& r : requests_)
        if (r.method == method) v.push_back(r);
    return v;
}

bool TestIotService::wait_events(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> g(mu_);
    // Returns true once n events have been recorded, false on timeout. The predicate is rechecked
    // on each notify from handle.
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return events_.size() >= n; });
}

bool TestIotService::wait_requests(const std::string& method, size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
        // Counts the matching requests afresh on every wakeup.
        size_t k = 0;
        for (auto& r : requests_) k += r.method == method ? 1 : 0;
        return k >= n;
    });
}

int TestIotService::connections() const {
    std::lock_guard<std::mutex> g(mu_);
    return connections_;
}

// The 200 ms poll timeout lets the loop recheck stopping_ and the lifetime even when no client
// connects.
void TestIotService::accept_loop() {
    auto started = std::chrono::steady_clock::now();
    for (;;) {
        struct pollfd p = {listen_fd_, POLLIN, 0};
        int r = poll(&p, 1, 200);
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_) return;
        }
        // After opt_.lifetime_s seconds the service shuts down all client sockets and stops
        // accepting. The listening socket stays open until stop.
        if (opt_.lifetime_s > 0 && std::chrono::steady_clock::now() - started > std::chrono::seconds(opt_.lifetime_s)) {
            std::lock_guard<std::mutex> g(mu_);
            stopping_ = true;
            for (int fd : fds_) shutdown(fd, SHUT_RDWR);
            return;
        }
        if (r <= 0) continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // Any other accept error ends the loop for good.
            return;
        }
        std::shared_ptr<Conn> c(new Conn);
        c->net.fd = fd;
        // Registration happens under mu_ and after a fresh stopping_ check, so stop sees every fd
        // it must shut down and every thread it must join.
        std::lock_guard<std::mutex> g(mu_);
        if (stopping_) return;
        connections_++;
        fds_.push_back(fd);
        threads_.emplace_back([this, c] { serve(c); });
    }
}

void TestIotService::serve(std::shared_ptr<Conn> c) {
    mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy, (const unsigned char*)"iotsvc", 6);
    mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
    // The 100 ms read timeout makes reads return regularly so the loop can poll stopping().
    mbedtls_ssl_conf_read_timeout(&c->conf, 100);
    mbedtls_ssl_conf_own_cert(&c->conf, &cred_->crt, &cred_->key);
    if (mbedtls_ssl_setup(&c->ssl, &c->conf) != 0) return;
    mbedtls_ssl_set_bio(&c->ssl, &c->net, mbedtls_net_send, nullptr, mbedtls_net_recv_timeout);
    auto stopping = [&] {
        std::lock_guard<std::mutex> g(mu_);
        return stopping_;
    };
    int rc;
    auto start = std::chrono::steady_clock::now();
    while ((rc = mbedtls_ssl_handshake(&c->ssl)) != 0) {
        bool again = rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE || rc == MBEDTLS_ERR_SSL_TIMEOUT;
        // The handshake is abandoned on a hard error, on stop, or after 20 seconds.
        if (!again || stopping() || std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) return;
    }
    std::string in;
    uint8_t buf[4096];
    for (;;) {
        // One request: the head up to the empty line, then Content-Length bytes.
        size_t head_end;
        long long need = -1;
        for (;;) {
            // Content-Length is matched case-insensitively, and a missing header means an empty
            // body. For "POST /x HTTP/1.1\r\nContent-Length: 5", 5 body bytes must follow the
            // blank line.
            head_end = in.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                need = 0;
                std::istringstream hs(in.substr(0, head_end));
                std::string line;
                while (std::getline(hs, line)) {
                    if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) need = atoll(line.c_str() + 15);
                }
                // The request is complete only when its whole body is buffered; otherwise more is
                // read.
                if (in.size() >= head_end + 4 + (size_t)need) break;
            }
            int n = mbedtls_ssl_read(&c->ssl, buf, sizeof buf);
            if (n == MBEDTLS_ERR_SSL_TIMEOUT || n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) {
                if (stopping()) return;
                continue;
            }
            if (n <= 0) return;
            in.append((const char*)buf, (size_t)n);
        }
        std::string head = in.substr(0, head_end);
        std::string body = in.substr(head_end + 4, (size_t)need);
        // Only this request is removed, so bytes of a following request stay buffered for the next
        // round.
        in.erase(0, head_end + 4 + (size_t)need);
        std::string path;
        {
            // The path is the second space-separated token of the request line. "POST
            // /api/v1/device/helloIotCloud HTTP/1.1" gives /api/v1/device/helloIotCloud. With
            // fewer than two spaces the path stays empty.
            size_t sp1 = head.find(' ');
            size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
            if (sp2 != std::string::npos) path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        }
        int status = 200, delay_ms = 0;
        std::string answer;
        bool answered = handle(path, body, &status, &answer, &delay_ms);
        // The delay is slept in 50 ms steps and cut short by stop. It applies to silent answers
        // too, before the connection is closed.
        for (int waited = 0; waited < delay_ms && !stopping(); waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A silent answer closes the TLS session without any response.
        if (!answered) {
            mbedtls_ssl_close_notify(&c->ssl);
            return;
        }
        // Every non-200 status gets the reason phrase "Error".
        std::string resp = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.size()) +
                           "\r\nConnection: keep-alive\r\n\r\n" + answer;
        if (ssl_write_all(&c->ssl, resp) < 0) return;
    }
}

// Called with mu_ held. Each call bumps serial_ and pads both tokens to token_len_ with letters
// chosen by position. With serial 3, "tok-" + "3-" is 6 characters, so padding starts with 'g'. A
// new pair replaces the device's previous pair, so older tokens stop matching.
std::string TestIotService::issue_tokens(const std::string& device_id, std::string* refresh) {
    ++serial_;
    std::string t = "tok-" + std::to_string(serial_) + "-";
    std::string r = "rt-" + std::to_string(serial_) + "-";
    while (t.size() < token_len_) t += (char)('a' + (t.size() % 26));
    while (r.size() < token_len_) r += (char)('A' + (r.size() % 26));
    tokens_[device_id] = t;
    refresh_[device_id] = r;
    *refresh = r;
    return t;
}

// Records every request and picks its answer. The order is: take a queued delay; choose a mode (a
// queued one-shot, then always_, then Normal); produce the canned answer for that mode; otherwise
// check the path, the device id and the tokens. Returns false only for Silent, telling serve to
// close without answering.
bool TestIotService::handle(const std::string& path, const std::string& body, int* status, std::string* answer,
                            int* delay_ms) {
    Json doc(body);
    std::string method = text(doc.v, "method");
    const JsonValue* device = get(doc.v, "device");
    std::string id = text(device, "deviceId");
    std::lock_guard<std::mutex> g(mu_);
    IotRecordedRequest rec;
    // A missing method is recorded as "?", and delays and answers queued under "?" apply to such
    // requests.
    rec.method = method.empty() ? "?" : method;
    rec.path = path;
    rec.body = body;
    rec.device_id = id;
    IotAnswer mode = IotAnswer::Normal;
    auto dq = delays_.find(rec.method);
    if (dq != delays_.end() && !dq->second.empty()) {
        *delay_ms = dq->second.front();
        dq->second.pop_front();
    }
    auto q = next_.find(rec.method);
    if (q != next_.end() && !q->second.empty()) {
        mode = q->second.front();
        q->second.pop_front();
    } else if (always_.count(rec.method)) {
        mode = always_[rec.method];
    }
    std::string events_url = "https://" + opt_.name + ":" + std::to_string(port_) + kEventsPrefix;
    // The method named in the body must agree with the path it was sent to.
    bool path_ok = (method == "helloIotCloud" && ends_with(path, "/device/helloIotCloud")) ||
                   (method == "refreshDeviceToken" && ends_with(path, "/device/refreshDeviceToken")) ||
                   (method == "postEvent" && path == std::string(kEventsPrefix) + "/postEvent");
    std::string out;
    switch (mode) {
        case IotAnswer::Unauthorized: out = "{\"status\":\"UNAUTHORIZED\",\"code\":-1}"; break;
        case IotAnswer::Failed: out = "{\"status\":\"FAILED\",\"code\":-1}"; break;
        case IotAnswer::Later: out = "{\"status\":\"ERROR\",\"code\":-99121}"; break;
        case IotAnswer::Raw: out = raw_; break;
        case IotAnswer::Http500:
            *status = 500;
            out = "{\"status\":\"ERROR\",\"code\":-1}";
            break;
        case IotAnswer::Silent:
            rec.answer = "";
            requests_.push_back(rec);
            cv_.notify_all();
            return false;
        case IotAnswer::Redirect:
            out = "{\"status\":\"SUCCESS\",\"code\":0,\"data\":{\"redirectTo\":{\"endpoint\":" +
                  testcloud_json_quote("https://" + opt_.name + ":" + std::to_string(port_)) + ",\"pathPrefix\":" +
                  testcloud_json_quote(kRedirectPrefix) + "}}}";
            break;
        default: break;
    }
    // Normal and Huge reach the regular answer here. A Raw answer with empty raw_ also falls
    // through to it.
    if (out.empty() && *status == 200) {
        if (!path_ok || id.empty()) {
            out = "{\"status\":\"FAILED\",\"code\":-2,\"msg\":\"unknown method or path\"}";
        } else if (method == "helloIotCloud" || method == "refreshDeviceToken") {
            bool ok = true;
            if (method == "refreshDeviceToken") {
                std::string given = text(get(doc.v, "data"), "refreshToken");
                const std::string& issued = refresh_[id];
                // The refresh token must equal the last one issued for this device, or be exactly
                // its first 1200 characters. An unknown device has an empty entry, which nothing
                // matches.
                ok = !given.empty() && (given == issued || (given.size() == 1200 && issued.compare(0, 1200, given) == 0));
            }
            if (!ok) {
                out = "{\"status\":\"UNAUTHORIZED\",\"code\":-20651}";
            } else {
                std::string rt;
                // Success issues a fresh pair, which invalidates the pair just presented.
                std::string t = issue_tokens(id, &rt);
                out = "{\"status\":\"SUCCESS\",\"code\":0,\"data\":{\"account\":{\"token\":" + testcloud_json_quote(t) +
                      ",\"refreshToken\":" + testcloud_json_quote(rt) + "},\"services\":[{\"name\":\"events\",\"url\":" +
                      testcloud_json_quote(events_url) + "}]}}";
            }
        } else {   // postEvent
            // A plug keeps at most 1,200 characters of a token.
            std::string given = text(device, "deviceToken");
            // The same rule as for refresh tokens, checked against the access token last issued
            // for this device.
            const std::string& issued = tokens_[id];
            bool token_ok = !given.empty() && (given == issued || (given.size() == 1200 && issued.compare(0, 1200, given) == 0));
            if (!token_ok) {
                out = "{\"status\":\"UNAUTHORIZED\",\"code\":-20651}";
            } else {
                // Each accepted post gets a number, and every event in its data array is stored
                // with it, so events from one batch share a number.
                ++posts_;
                const JsonValue* data = get(doc.v, "data");
                for (int i = 0; json_is_array(data) && i < json_array_size(data); i++) {
                    const JsonValue* e = json_array_get(data, i);
                    IotRecordedEvent ev;
                    ev.device_id = id;
                    ev.device_alias = text(device, "deviceAlias");
                    ev.name = text(e, "name");
                    ev.source = text(e, "source");
                    const JsonValue* ts = get(e, "timestamp");
                    // The timestamp is read as a signed integer when the parser holds it that way,
                    // and otherwise as unsigned 64-bit converted to long long.
                    ev.timestamp = json_is_int(ts) ? ts->value.i : (long long)json_uint64_value(ts);
                    ev.data = printed(get(e, "data"));
                    ev.post = posts_;
                    events_.push_back(ev);
                }
                out = "{\"status\":\"SUCCESS\",\"code\":0}";
            }
        }
    }
    if (mode == IotAnswer::Huge) {
        // A good answer padded past the plug's 4,096-byte buffer.
        out.insert(out.size() - 1, ",\"pad\":\"" + std::string(5000, 'p') + "\"");
    }
    rec.answer = out;
    requests_.push_back(rec);
    cv_.notify_all();
    *answer = out;
    return true;
}

// Handles "iot events", "iot requests" and "iot next METHOD HOW"; the first word is not checked.
// Anything else, including an unknown HOW, prints the usage line. Always returns 0.
int iot_console_command(TestIotService& iot, const std::string& line) {
    std::istringstream in(line);
    std::string word, sub;
    in >> word >> sub;   // "iot" and the sub-command
    if (sub == "events") {
        for (const IotRecordedEvent& e : iot.events())
            printf("post %d %s alias=\"%s\" %s source=%s ts=%lld data=%s\n", e.post, e.device_id.c_str(),
                   e.device_alias.c_str(), e.name.c_str(), e.source.c_str(), e.timestamp, e.data.c_str());
        return 0;
    }
    if (sub == "requests") {
        for (const IotRecordedRequest& r : iot.requests())
            printf("%s %s %s -> %s\n", r.method.c_str(), r.path.c_str(), r.device_id.c_str(),
                   r.answer.empty() ? "(no answer)" : r.answer.substr(0, 120).c_str());
        return 0;
    }
    if (sub == "next") {
        std::string method, how;
        in >> method >> how;
        // kAll leaves out Raw, so a raw answer cannot be queued from the console.
        static const IotAnswer kAll[] = {IotAnswer::Normal, IotAnswer::Unauthorized, IotAnswer::Failed,
                                         IotAnswer::Redirect, IotAnswer::Later, IotAnswer::Huge,
                                         IotAnswer::Silent, IotAnswer::Http500};
        for (IotAnswer a : kAll) {
            if (how == answer_name(a)) {
                iot.answer_next(method, a);
                printf("next %s: %s\n", method.c_str(), how.c_str());
                return 0;
            }
        }
    }
    printf("iot events | iot requests | iot next METHOD normal|unauthorized|failed|redirect|later|huge|silent|http500\n"
           "  (the service is at %s)\n",
           iot.base_url().c_str());
    return 0;
}
