// plugsim dashboard: a web page on a loopback address that shows every
// simulated board under a directory and steers them (dashboard_server.cpp:
// the HTTP side; dashboard_boards.cpp: the boards, their watcher and the
// plugsim supervisors it runs).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/plugsim/board_status.h"
#include "tools/plugsim/plugsim.h"

// plugsim dashboard [BOARDS_DIR] [--addr 127.0.0.x] [--port N] [--plugd PATH]
int cmd_dashboard(int argc, char** argv);

// The page's files, built into plugsim (generated from tools/plugsim/web).
struct DashAsset {
    const char* name;           // "index.html"
    const unsigned char* data;
    size_t size;
};
extern const DashAsset dashboard_assets[];
extern const size_t dashboard_asset_count;

// Outcome of an action asked for by the page: an HTTP status and, when it
// failed, the reason shown to the user.
struct DashResult {
    int status = 200;
    std::string error;
    static DashResult fail(int status, std::string why) { return {status, std::move(why)}; }
};

// Where an event stream stands: what it has been sent so far.
struct DashCursor {
    uint64_t seen = 0;      // 0: nothing sent yet (a full snapshot is due)
};

// Hold of a button press from the page (board time).
enum class DashHold { CLICK, HOLD_5S, HOLD_10S };

// An action of the page, as its request asked for it (dashboard_requests.cpp).
struct DashRequest {
    enum Kind { PRESS, TEMP, START, STOP, CREATE } kind = START;
    int button = 0;
    DashHold hold = DashHold::CLICK;
    int channel = 0;
    double celsius = 0;
    std::string name;          // CREATE
    unsigned speed = 1;        // CREATE
    bool onboarding = false;   // CREATE
};
// Reads the JSON body of action `what` ("press", "temp", "start", "stop",
// "create"); 200, or the refusal to answer with.
DashResult dashboard_parse_request(const std::string& what, const std::string& body, DashRequest* out);
// True when a Host header names a loopback address or localhost.
bool dashboard_loopback_host(const std::string& host_header);

class Dashboard {
public:
    Dashboard(std::string boards_dir, std::string plugsim_bin, std::string plugd_bin);
    ~Dashboard();
    Dashboard(const Dashboard&) = delete;
    Dashboard& operator=(const Dashboard&) = delete;

    // Starts the watcher (and the button releaser).  0 or -1.
    int start();
    // Stops the watcher, wakes every event stream and stops the plugsim
    // supervisors this dashboard started.
    void stop();
    const std::string& boards_dir() const { return dir_; }

    // JSON texts of the page's API.
    std::string boards_json();
    DashResult board_json(const std::string& name, std::string* out);
    // Waits up to wait_ms for changes since the cursor; the text of the
    // events to send ("" when nothing changed).  False once stopping.
    bool next_events(DashCursor* c, std::string* out, int wait_ms);

    DashResult press(const std::string& name, int button, DashHold hold);
    DashResult set_temperature(const std::string& name, int channel, double celsius);
    DashResult start_plug(const std::string& name);
    DashResult stop_plug(const std::string& name);
    DashResult create_board(const std::string& name, unsigned speed, bool onboarding);

    // A board name: 1 to 64 letters, digits, '_', '-' and '.', not
    // starting with '.'; nothing else is ever joined to the directory.
    static bool name_ok(const std::string& name);

private:
    struct Board;
    struct Release {
        int64_t at_ms;
        std::string name;
        int button;
    };
    void watch();
    void release_loop();
    void rescan_locked(int64_t now);
    void refresh_locked(Board* b, bool full);
    std::string boards_json_locked() const;
    std::string event_locked(const std::string& name, const Board& b) const;
    Board* find_locked(const std::string& name);
    DashResult lookup_locked(const std::string& name, Board** out);
    void reap_locked();

    std::string dir_;          // real path of the boards directory
    std::string plugsim_;
    std::string plugd_;
    std::mutex mu_;
    std::condition_variable changed_;    // seq_ moved or stopping
    std::condition_variable child_gone_;
    std::map<std::string, std::unique_ptr<Board>> boards_;
    uint64_t seq_ = 0;
    bool stopping_ = false;
    std::thread watcher_;
    std::thread releaser_;
    std::condition_variable release_cv_;
    std::vector<Release> releases_;
};
