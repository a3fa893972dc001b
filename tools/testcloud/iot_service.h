// The IoT service played on loopback over HTTPS (a certificate from the test
// cloud's CA): "helloIotCloud", "refreshDeviceToken" and "postEvent".  It
// hands out tokens, checks them, records every request and every event a
// plug posts, and can be told to answer the next request of a method badly.
//
//   TestIotService iot;
//   iot.start(opts, cloud.ca());          // after the test cloud
//   cloud.set_iot_url(iot.base_url());    // the cloud's token answer names it
//   iot.attach_board(plug_dir);           // the plug resolves its name
//   iot.wait_events(1, 5000);
#pragma once
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TestCa;

struct TestIotOptions {
    std::string addr = "127.0.0.1";            // listen address (127.x.x.x)
    uint16_t port = 0;                         // 0: any free port
    std::string name = "iot.testcloud.invalid";   // host name in the URLs
    int lifetime_s = 600;                      // stops by itself after this (real) time; 0 never
};

// How the service answers one request.
enum class IotAnswer {
    Normal,
    Unauthorized,   // {"status":"UNAUTHORIZED"}
    Failed,         // {"status":"FAILED"}
    Redirect,       // hello: "redirectTo" another path prefix on this server
    Later,          // {"status":"ERROR","code":-99121}
    Huge,           // a valid answer padded beyond 4,096 bytes
    Silent,         // read the request, then close without an answer
    Raw,            // the text set with set_raw_answer, as it is
    Http500,        // HTTP status 500 with a JSON body
};

struct IotRecordedEvent {
    std::string device_id;     // "deviceId" of the post's device
    std::string device_alias;  // "deviceAlias" of the post's device
    std::string name;          // "ON", "OFF", "ALIAS_CHANGE", ...
    std::string source;
    long long timestamp = 0;
    std::string data;          // the event's "data" as JSON text
    int post = 0;              // number of the post that carried it (1, 2, ...)
};

struct IotRecordedRequest {
    std::string method;   // from the body ("helloIotCloud", ...) or "?"
    std::string path;
    std::string body;
    std::string device_id;
    std::string answer;   // what was answered ("" for none)
};

class TestIotService {
public:
    TestIotService();
    ~TestIotService();
    TestIotService(const TestIotService&) = delete;
    TestIotService& operator=(const TestIotService&) = delete;

    int start(const TestIotOptions& opt, const TestCa& ca);
    void stop();

    uint16_t port() const { return port_; }
    // "https://<name>:<port>/api/v1": what the cloud hands out as "iot.api".
    std::string base_url() const;
    // The redirect's target prefix.
    std::string redirect_url() const;
    // Lets the plug on that board resolve the service's name.  0 or -1.
    int attach_board(const std::string& board_dir) const;

    // The next request of `method` gets `answer` (queued, one per request).
    void answer_next(const std::string& method, IotAnswer answer);
    void set_raw_answer(const std::string& text);
    // Every answer to "method" is `answer` until cleared (Normal clears).
    void answer_always(const std::string& method, IotAnswer answer);
    // The next answer to `method` is held back this many real milliseconds.
    void delay_next(const std::string& method, int ms);
    // Length of the tokens handed out (default 40).
    void set_token_length(size_t n);

    std::vector<IotRecordedEvent> events();
    std::vector<IotRecordedRequest> requests();
    std::vector<IotRecordedRequest> requests(const std::string& method);
    // Waits (real ms) until at least n events / requests of method arrived.
    bool wait_events(size_t n, int timeout_ms);
    bool wait_requests(const std::string& method, size_t n, int timeout_ms);
    int connections() const;

    struct Conn;

private:
    void accept_loop();
    void serve(std::shared_ptr<Conn> c);
    // Answers one request: the status line code and the body; false = close silently.
    bool handle(const std::string& path, const std::string& body, int* status, std::string* answer, int* delay_ms);
    std::string issue_tokens(const std::string& device_id, std::string* refresh);

    TestIotOptions opt_;
    struct Cred;
    std::unique_ptr<Cred> cred_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    bool stopping_ = false;
    std::thread acceptor_;
    std::vector<std::thread> threads_;
    std::vector<int> fds_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::deque<IotAnswer>> next_;
    std::map<std::string, IotAnswer> always_;
    std::map<std::string, std::deque<int>> delays_;
    std::string raw_;
    size_t token_len_ = 40;
    int serial_ = 0;
    int posts_ = 0;
    int connections_ = 0;
    std::map<std::string, std::string> tokens_;    // device id -> current token
    std::map<std::string, std::string> refresh_;   // device id -> current refresh token
    std::vector<IotRecordedEvent> events_;
    std::vector<IotRecordedRequest> requests_;
};

// Operator console commands ("iot ..."), for the testcloud program.  Prints
// its answer; returns 0.
int iot_console_command(TestIotService& iot, const std::string& line);
