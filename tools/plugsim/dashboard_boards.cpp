// The dashboard's boards: found under one directory, watched, and steered.
//
// Tasks:
//   watcher   every 25 ms follows each board's outputs, buttons and status
//             LED (a quiet BoardView, as `plugsim run` follows them); every
//             100 ms, or at once when an output moved, reads the board as
//             `plugsim status` does and keeps the board's JSON text; a text
//             that changed gets the next sequence number and wakes the event
//             streams.  Every second it looks for boards added or removed
//             and reaps the supervisors it started.
//   releaser  lets go of buttons pressed from the page when their hold ends.
// Supervisors: `plugsim run DIR` started from the page, console appended to
// DIR/sim/console.log; stopped with SIGTERM (as Ctrl-C stops one).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "local/json.h"
#include "net/netif_sim_join.h"
#include "tools/plugsim/dashboard.h"

namespace {

// Tick of the watcher thread; it also bounds how long an output change waits before the page's
// JSON is rebuilt.
const int WATCH_TICK_MS = 25;
const int FULL_EVERY_TICKS = 4;       // board read every 100 ms
const int RESCAN_EVERY_TICKS = 40;    // directory looked at every second
// rescan_locked adds no new entries past this many; entries of removed boards still count.
const size_t MAX_BOARDS = 256;
// Lines of sim/console.log sent with each board.
const size_t CONSOLE_LINES = 40;
// A console log past 1 MiB is renamed to console.log.1 when a supervisor is started, replacing the
// earlier one.
const off_t CONSOLE_ROTATE_BYTES = 1 << 20;
// How long start_plug waits for plugd to show up before answering anyway.
const int START_WAIT_MS = 4000;
// SIGTERM grace before SIGKILL: one deadline shared by all children in stop(), one per child in
// stop_plug.
const int STOP_GRACE_MS = 8000;

// Board time a press from the page lasts: a click, and holds past plugd's
// 5 s and 10 s marks (it polls the button every 100 ms).
int64_t hold_board_ms(DashHold h) {
    switch (h) {
    case DashHold::HOLD_5S: return 5500;
    case DashHold::HOLD_10S: return 10500;
    // CLICK: 300 ms of board time, three of plugd's 100 ms polls.
    default: return 300;
    }
}

// Owns one JSON tree and deletes it on scope exit; print gives "null" when there is no tree or
// printing failed.
struct JsonText {
    JsonValue* v;
    explicit JsonText(JsonValue* value) : v(value) {}
    ~JsonText() { json_delete(v); }
    std::string print() const {
        char* t = v ? json_print(v) : nullptr;
        std::string s = t ? t : "null";
        free(t);
        return s;
    }
};

// A string as a quoted, escaped JSON text, for splicing names into hand-built JSON.
std::string json_string_text(const std::string& s) {
    return JsonText(json_create_string(s.c_str())).print();
}

// lstat does not follow links, so a symlink to a directory does not count as one here.
bool is_real_dir(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

std::string console_path(const std::string& dir) { return dir + "/sim/console.log"; }

}  // namespace

// Per board, guarded by mu_: its quiet view, the last JSON sent, the sequence number of its last
// change, and the supervisor this dashboard started, if any.
struct Dashboard::Board {
    std::string dir;
    BoardView view;
    // -1 so the first read, even with no plugd (pid 0), counts as a new pid and resets the view.
    int last_pid = -1;
    // Outputs at the last rebuild; a difference forces an early rebuild between full reads.
    int last_outputs[7];
    std::string json;          // what the page was last told
    uint64_t version = 0;      // seq_ when json (or removal) last changed
    bool removed = false;
    pid_t child = -1;          // `plugsim run` started from the page
    // Buttons pressed from the page whose release is still queued; a second press of such a button
    // is refused.
    bool holding[2] = {false, false};
};

Dashboard::Dashboard(std::string boards_dir, std::string plugsim_bin, std::string plugd_bin)
    : dir_(std::move(boards_dir)), plugsim_(std::move(plugsim_bin)), plugd_(std::move(plugd_bin)) {}

// stop() joins both threads, which a joinable std::thread requires before it is destroyed.
Dashboard::~Dashboard() { stop(); }

// Scans once under the lock before the threads start, so the first snapshot already lists the
// boards; always returns 0.
int Dashboard::start() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        rescan_locked(plugsim_now_ms());
    }
    watcher_ = std::thread([this] { watch(); });
    releaser_ = std::thread([this] { release_loop(); });
    return 0;
}

void Dashboard::stop() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        // A second stop, after the first has joined the watcher, does nothing.
        if (stopping_ && !watcher_.joinable()) return;
        stopping_ = true;
    }
    changed_.notify_all();
    release_cv_.notify_all();
    // Joined before the children are collected, so reap_locked no longer runs and no pid gathered
    // below is reaped elsewhere.
    if (watcher_.joinable()) watcher_.join();
    if (releaser_.joinable()) releaser_.join();
    // The supervisors started here stop with the page's server.
    std::vector<pid_t> children;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& e : boards_) {
            if (e.second->child > 0) children.push_back(e.second->child);
            // Cleared so nothing else treats the board as managed from here on.
            e.second->child = -1;
        }
    }
    // Signals go out without the lock; all children share one 8 s deadline, polled every 20 ms,
    // and any still alive after it is killed and waited for.
    for (pid_t p : children) kill(p, SIGTERM);
    int64_t deadline = plugsim_now_ms() + STOP_GRACE_MS;
    for (pid_t p : children) {
        int st;
        while (waitpid(p, &st, WNOHANG) == 0) {
            if (plugsim_now_ms() > deadline) {
                kill(p, SIGKILL);
                waitpid(p, &st, 0);
                break;
            }
            usleep(20000);
        }
    }
}

// ---- watching ---------------------------------------------------------------

void Dashboard::rescan_locked(int64_t) {
    // Marks boards whose directory has gone as removed and loads boards that appeared or came
    // back; an unreadable boards directory counts as empty, so every board is marked removed.
    DIR* d = opendir(dir_.c_str());
    std::map<std::string, bool> present;
    if (d) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (!name_ok(name)) continue;
            std::string path = dir_ + "/" + name;
            // Only directories of the boards directory itself: a link could
            // lead anywhere.
            if (!is_real_dir(path) || !sim_board_exists(path.c_str())) continue;
            present[name] = true;
        }
        closedir(d);
    }
    for (auto& e : boards_) {
        Board* b = e.second.get();
        if (!b->removed && !present.count(e.first)) {
            b->removed = true;
            b->json.clear();
            // A removed board keeps its entry with an empty json and a new version, so event
            // streams send it a "removed" event.
            b->version = ++seq_;
            changed_.notify_all();
        }
    }
    for (auto& p : present) {
        auto it = boards_.find(p.first);
        // Live boards already known are left to the regular refresh.
        if (it != boards_.end() && !it->second->removed) continue;
        if (it == boards_.end()) {
            // New names past the cap are skipped silently.
            if (boards_.size() >= MAX_BOARDS) continue;
            it = boards_.emplace(p.first, std::unique_ptr<Board>(new Board())).first;
        }
        Board* b = it->second.get();
        // The entry is reset keeping only a supervisor started from this page, so a board that
        // vanished and came back stays managed.
        pid_t child = b->child;
        *b = Board();
        b->child = child;
        b->dir = dir_ + "/" + p.first;
        // quiet is set before view_reset, which keeps it: the watcher announces nothing on stdout.
        b->view.quiet = true;
        view_reset(&b->view);
        for (int& o : b->last_outputs) o = -1;
        refresh_locked(b, true);
    }
}

// Polls the view on every call; rebuilds the board's JSON only when full or an output moved, and
// bumps the sequence only when that text differs.
void Dashboard::refresh_locked(Board* b, bool full) {
    int64_t now = plugsim_now_ms();
    view_poll(&b->view, b->dir.c_str(), now);
    // memcmp over all seven outputs, status-LED files included.
    if (!full && memcmp(b->view.outputs, b->last_outputs, sizeof b->last_outputs) == 0) return;
    memcpy(b->last_outputs, b->view.outputs, sizeof b->last_outputs);
    BoardStatus st;
    // A board that cannot be read keeps its last JSON; rescan_locked marks it removed once its
    // directory goes.
    if (board_status_read(b->dir.c_str(), &st) < 0) return;   // gone: the rescan tells
    // Also true on the first read, since last_pid starts at -1.
    if (st.pid != b->last_pid) {
        // A new plugd (or none): the LED and buttons start over.
        b->last_pid = st.pid;
        view_reset(&b->view);
        view_poll(&b->view, b->dir.c_str(), now);
    }
    const BoardView& v = b->view;
    // A file read while plugd rewrote it: the last level seen stands.
    for (int i = 0; i < 7; i++)
        if (st.outputs[i] < 0) st.outputs[i] = v.outputs[i];
    if (v.blinking) {
        st.led_blinking = true;
        st.blink_a = v.blink_a;
        st.blink_b = v.blink_b;
        // Same rounding as round_ms: 505 ms shows as 500.
        st.blink_ms_a = (long)((v.blink_ta + 25) / 50 * 50);
        st.blink_ms_b = (long)((v.blink_tb + 25) / 50 * 50);
        // While blinking, the card shows colour A rather than whichever half the read caught.
        st.led_colour = v.blink_a;
    } else if (v.led_colour >= 0) {
        st.led_colour = v.led_colour;   // debounced: not a half-written colour
    }
    JsonText o(board_status_json(st));
    if (!o.v) return;
    size_t slash = b->dir.rfind('/');
    // dir is always dir_ + "/" + name, so the part after the last slash is the board name.
    json_object_add_copy(o.v, "name", json_create_string(b->dir.c_str() + slash + 1));
    json_object_add(o.v, "managed", json_create_bool(b->child > 0));
    JsonValue* holding = json_create_array();
    for (int i = 0; holding && i < 2; i++) json_array_append(holding, json_create_bool(b->holding[i]));
    if (holding) json_object_add(o.v, "holding", holding);
    JsonValue* console = json_create_array();
    // The console tail is read on every rebuild, so new console lines reach the page with the next
    // full read.
    for (const std::string& line : board_file_tail(console_path(b->dir).c_str(), CONSOLE_LINES))
        if (console) json_array_append(console, json_create_string(line.c_str()));
    if (console) json_object_add(o.v, "console", console);
    std::string text = o.print();
    // Only a changed text gets a new sequence number, so streams are sent just the boards that
    // changed.
    if (text != b->json) {
        b->json = text;
        b->version = ++seq_;
        changed_.notify_all();
    }
}

void Dashboard::reap_locked() {
    for (auto& e : boards_) {
        Board* b = e.second.get();
        int st;
        // Nonblocking: an exited supervisor is collected, the waits in start_plug and stop_plug
        // are woken, and the card is rebuilt so managed turns false.
        if (b->child > 0 && waitpid(b->child, &st, WNOHANG) == b->child) {
            b->child = -1;
            child_gone_.notify_all();
            if (!b->removed) refresh_locked(b, true);
        }
    }
}

void Dashboard::watch() {
    std::unique_lock<std::mutex> lk(mu_);
    // Holds mu_ for its whole life except while waiting. Ticks count from 1: full reads at 4, 8,
    // ...; rescans at 40, 80, ....
    for (int tick = 1; !stopping_; tick++) {
        reap_locked();
        if (tick % RESCAN_EVERY_TICKS == 0) rescan_locked(plugsim_now_ms());
        bool full = tick % FULL_EVERY_TICKS == 0;
        for (auto& e : boards_)
            if (!e.second->removed) refresh_locked(e.second.get(), full);
        // Waits on release_cv_, so a press from the page also wakes it and starts an early tick;
        // stop() ends the wait through the predicate.
        release_cv_.wait_for(lk, std::chrono::milliseconds(WATCH_TICK_MS), [this] { return stopping_; });
    }
}

// ---- what the page reads ------------------------------------------------------

std::string Dashboard::event_locked(const std::string& name, const Board& b) const {
    // Server-sent event form: an event line, a data line and a blank line; a removed board carries
    // only its name.
    if (b.removed) return "event: removed\ndata: {\"name\":" + json_string_text(name) + "}\n\n";
    return "event: board\ndata: " + b.json + "\n\n";
}

std::string Dashboard::boards_json() {
    std::lock_guard<std::mutex> lk(mu_);
    return boards_json_locked();
}

std::string Dashboard::boards_json_locked() const {
    std::string out = "{\"boards_dir\":" + json_string_text(dir_) + ",\"boards\":[";
    bool first = true;
    for (auto& e : boards_) {
        // Removed boards and boards never read successfully (empty json) are left out.
        if (e.second->removed || e.second->json.empty()) continue;
        if (!first) out += ',';
        first = false;
        out += e.second->json;
    }
    return out + "]}";
}

Dashboard::Board* Dashboard::find_locked(const std::string& name) {
    auto it = boards_.find(name);
    return it == boards_.end() || it->second->removed ? nullptr : it->second.get();
}

// The name is checked before the lookup: a bad name is 400, an unknown one 404.
DashResult Dashboard::lookup_locked(const std::string& name, Board** out) {
    if (!name_ok(name)) return DashResult::fail(400, "bad board name");
    *out = find_locked(name);
    if (!*out) return DashResult::fail(404, "unknown board: " + name);
    return {};
}

DashResult Dashboard::board_json(const std::string& name, std::string* out) {
    std::lock_guard<std::mutex> lk(mu_);
    Board* b;
    DashResult r = lookup_locked(name, &b);
    if (r.status == 200) *out = b->json;
    return r;
}

bool Dashboard::next_events(DashCursor* c, std::string* out, int wait_ms) {
    out->clear();
    std::unique_lock<std::mutex> lk(mu_);
    if (stopping_) return false;
    if (c->seen == 0) {
        // A new stream starts with the whole picture; the page drops cards
        // it does not find in it.
        *out = "event: snapshot\ndata: " + boards_json_locked() + "\n\n";
        // seen is one past the last seq_ sent, which keeps 0 for "nothing sent yet". With seq_ at
        // 5, seen becomes 6; a board changing next gets version 6, and 6 + 1 > 6 sends it.
        c->seen = seq_ + 1;   // nonzero even before the first change
        return true;
    }
    changed_.wait_for(lk, std::chrono::milliseconds(wait_ms),
                      [&] { return stopping_ || seq_ + 1 > c->seen; });
    if (stopping_) return false;
    for (auto& e : boards_)
        if (e.second->version + 1 > c->seen) *out += event_locked(e.first, *e.second);
    c->seen = seq_ + 1;
    return true;
}

// ---- what the page does ------------------------------------------------------

DashResult Dashboard::press(const std::string& name, int button, DashHold hold) {
    if (button != 1 && button != 2) return DashResult::fail(400, "button is 1 or 2");
    std::lock_guard<std::mutex> lk(mu_);
    Board* b;
    DashResult r = lookup_locked(name, &b);
    if (r.status != 200) return r;
    // 409 while an earlier press of that button waits for its release.
    if (b->holding[button - 1]) return DashResult::fail(409, "button " + std::to_string(button) + " is held");
    SimBoardInfo info;
    if (sim_board_read_info(b->dir.c_str(), &info) < 0) return DashResult::fail(500, "cannot read the board");
    // plugd times the hold on the board's clock: at N times speed the
    // finger is lifted N times sooner.
    unsigned speed = info.time_speed ? info.time_speed : 1;
    // At speed N the real hold is the board hold divided by N: HOLD_10S, 10500 ms, at speed 8
    // lasts 1312 ms; never shorter than 2 ms.
    int64_t real_ms = hold_board_ms(hold) / speed;
    if (real_ms < 2) real_ms = 2;
    // The level goes to pressed (0) before the report is sent; if sending fails it is put back to
    // released (1).
    if (sim_board_set_input(b->dir.c_str(), button, 0) < 0) return DashResult::fail(500, "cannot press the button");
    if (sim_board_send_button(b->dir.c_str(), button) < 0) {
        sim_board_set_input(b->dir.c_str(), button, 1);
        return DashResult::fail(409, "no plugd listens for button reports on " + name);
    }
    b->holding[button - 1] = true;
    // The releaser is woken so it can shorten its wait to this release's time.
    releases_.push_back({plugsim_now_ms() + real_ms, name, button});
    release_cv_.notify_all();
    return {};
}

// Holds mu_ except while waiting; wakes at least every second, or when a press or stop notifies,
// and releases every press whose time has come.
void Dashboard::release_loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
        int64_t now = plugsim_now_ms();
        int64_t next = now + 1000;
        for (size_t i = 0; i < releases_.size();) {
            Release& r = releases_[i];
            // On stopping, every pending press is released at once before the thread exits.
            if (r.at_ms <= now || stopping_) {
                Board* b = find_locked(r.name);
                // A board that vanished meanwhile only loses its queued release.
                if (b) {
                    sim_board_set_input(b->dir.c_str(), r.button, 1);
                    b->holding[r.button - 1] = false;
                }
                releases_.erase(releases_.begin() + (long)i);
                continue;
            }
            if (r.at_ms < next) next = r.at_ms;
            i++;
        }
        if (stopping_) return;
        // next - now is positive here: due releases were erased above, so every remaining at_ms is
        // later than now.
        release_cv_.wait_for(lk, std::chrono::milliseconds(next - now));
    }
}

DashResult Dashboard::set_temperature(const std::string& name, int channel, double celsius) {
    if (channel != 1 && channel != 2) return DashResult::fail(400, "sensor channel is 1 or 2");
    // Written so NaN fails too; 255.9375 is 255 plus 15/16, the largest value in sixteenths below
    // 256.
    if (!(celsius >= 0 && celsius <= 255.9375)) return DashResult::fail(400, "temperature is 0 to 255.9 C");
    std::lock_guard<std::mutex> lk(mu_);
    Board* b;
    DashResult r = lookup_locked(name, &b);
    if (r.status != 200) return r;
    if (sim_board_set_temperature(b->dir.c_str(), channel, celsius) < 0)
        return DashResult::fail(500, "cannot set the sensor");
    return {};
}

DashResult Dashboard::start_plug(const std::string& name) {
    std::unique_lock<std::mutex> lk(mu_);
    Board* b;
    DashResult r = lookup_locked(name, &b);
    if (r.status != 200) return r;
    // Checked under the same lock that stays held until b->child is set, so stop() never misses a
    // supervisor started here.
    if (stopping_) return DashResult::fail(503, "the dashboard is stopping");
    if (b->child > 0) return DashResult::fail(409, name + " already runs from this page");
    BoardStatus st;
    // A plugd alive under a plugsim started elsewhere is refused, since two supervisors would
    // share one board.
    if (board_status_read(b->dir.c_str(), &st) == 0 && st.running)
        return DashResult::fail(409, "plugd already runs on " + name + " (pid " + std::to_string(st.pid) +
                                         ") under a plugsim started elsewhere");
    std::string log = console_path(b->dir);
    struct stat sb;
    // The log is rotated only here, at start, replacing any older console.log.1.
    if (stat(log.c_str(), &sb) == 0 && sb.st_size > CONSOLE_ROTATE_BYTES)
        rename(log.c_str(), (log + ".1").c_str());
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // The supervisor gets /dev/null as stdin and the console log as stdout and stderr.
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || null_fd < 0) {
        if (fd >= 0) close(fd);
        if (null_fd >= 0) close(null_fd);
        return DashResult::fail(500, "cannot open " + log);
    }
    std::vector<std::string> args = {plugsim_, "run", b->dir};
    if (!plugd_.empty()) {
        args.push_back("--plugd");
        args.push_back(plugd_);
    }
    std::vector<char*> argv;
    // execv takes char*; the pointers stay valid as long as args lives, which the child inherits
    // through fork.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Taken before fork so the child can tell whether its parent died before PR_SET_PDEATHSIG took
    // effect.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        setpgid(0, 0);
        // Sent when the forking thread ends; the getppid check covers a parent gone before this
        // call.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        // The mask inherited from the forking thread is cleared and SIGPIPE set back to default,
        // so plugsim starts with ordinary signal handling.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        dup2(null_fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // Only descriptors 0 to 2 survive into plugsim.
        close_range(3, ~0U, 0);   // the server's sockets stay here
        execv(argv[0], argv.data());
        // 127 when exec fails; reaping then clears child, which the wait below reports with the
        // console tail.
        _exit(127);
    }
    // The parent closes its copies whether or not fork worked.
    close(fd);
    close(null_fd);
    if (pid < 0) return DashResult::fail(500, std::string("cannot start plugsim: ") + strerror(errno));
    b->child = pid;
    // Rebuilt at once so the page sees the board as managed.
    refresh_locked(b, true);
    // Started once plugd runs; a supervisor that gives up says why on its
    // console.
    int64_t deadline = plugsim_now_ms() + START_WAIT_MS;
    while (plugsim_now_ms() < deadline) {
        // Each wait releases the lock, so the board is looked up again afterwards; a supervisor
        // already reaped (child no longer pid) means plugsim exited early.
        child_gone_.wait_for(lk, std::chrono::milliseconds(50));
        if (stopping_) return DashResult::fail(503, "the dashboard is stopping");
        b = find_locked(name);
        if (!b) return DashResult::fail(404, "unknown board: " + name);
        if (b->child != pid) {
            std::vector<std::string> tail = board_file_tail(log.c_str(), 3);
            std::string why;
            // The last three console lines joined with " / ".
            for (const std::string& t : tail) why += (why.empty() ? "" : " / ") + t;
            return DashResult::fail(500, "plugsim run stopped at once: " + why);
        }
        if (board_status_read(b->dir.c_str(), &st) == 0 && st.running) return {};
    }
    // A timeout still answers 200.
    return {};   // still powering on: the stream shows the rest
}

DashResult Dashboard::stop_plug(const std::string& name) {
    std::unique_lock<std::mutex> lk(mu_);
    Board* b;
    DashResult r = lookup_locked(name, &b);
    if (r.status != 200) return r;
    // Without a supervisor from this page, the 409 says whether plugd runs under another plugsim
    // or not at all.
    if (b->child <= 0) {
        BoardStatus st;
        if (board_status_read(b->dir.c_str(), &st) == 0 && st.running)
            return DashResult::fail(409, "plugd on " + name + " (pid " + std::to_string(st.pid) +
                                             ") runs under a plugsim this page did not start: stop it there");
        return DashResult::fail(409, "plugd is not running on " + name);
    }
    pid_t pid = b->child;
    kill(pid, SIGTERM);
    // Done when reap_locked has collected this child, the board has gone, or the dashboard is
    // stopping.
    auto gone = [&] {
        Board* x = find_locked(name);
        return stopping_ || !x || x->child != pid;
    };
    // SIGKILL after 8 s, then up to 2 s more; the answer is 200 in every case.
    if (!child_gone_.wait_for(lk, std::chrono::milliseconds(STOP_GRACE_MS), gone)) {
        kill(pid, SIGKILL);
        child_gone_.wait_for(lk, std::chrono::milliseconds(2000), gone);
    }
    return {};
}

DashResult Dashboard::create_board(const std::string& name, unsigned speed, bool onboarding) {
    if (!name_ok(name)) return DashResult::fail(400, "bad board name (letters, digits, '_', '-', '.')");
    // Name and speed are checked before taking the lock.
    if (speed < 1 || speed > BOARD_TIME_SPEED_MAX)
        return DashResult::fail(400, "speed is a whole number from 1 to " + std::to_string(BOARD_TIME_SPEED_MAX));
    std::lock_guard<std::mutex> lk(mu_);
    std::string path = dir_ + "/" + name;
    struct stat sb;
    // lstat so even a dangling link or a plain file of that name is refused.
    if (lstat(path.c_str(), &sb) == 0) return DashResult::fail(409, name + " already exists");
    // An address that no board here uses, even one that is not running.
    std::vector<uint32_t> used;
    // Addresses of every live board, running or not, read from their info files.
    for (auto& e : boards_) {
        SimBoardInfo info;
        if (!e.second->removed && sim_board_read_info(e.second->dir.c_str(), &info) == 0) used.push_back(info.addr);
    }
    std::vector<int> held;
    uint32_t addr = 0;
    for (int tries = 0; tries < 64; tries++) {
        int fd = -1;
        uint32_t a;
        // Each descriptor handed back with a pick stays open until the search ends, then all are
        // closed; up to 64 picks, addr 0 meaning none found.
        if (sim_board_pick_addr(&a, &fd) < 0) break;
        held.push_back(fd);
        bool taken = false;
        for (uint32_t u : used) taken = taken || u == a;
        if (!taken) {
            addr = a;
            break;
        }
    }
    for (int fd : held)
        if (fd >= 0) close(fd);
    if (!addr) return DashResult::fail(500, "no free loopback address for a board");
    char addr_text[16];
    snprintf(addr_text, sizeof addr_text, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255,
             addr & 255);
    SimBoardOptions o;
    o.addr = addr_text;
    o.time_speed = speed;
    // On failure, rmdir removes the board's directory if it was left empty.
    if (sim_board_create(path.c_str(), o) < 0) {
        rmdir(path.c_str());
        return DashResult::fail(500, "cannot create the board " + name);
    }
    // Without onboarding the board gets the simulated home network's station settings at once; if
    // that fails the new board is removed.
    if (!onboarding && netif_sim_join_board(path.c_str(), netif_sim_home_ap()) < 0) {
        sim_board_remove(path.c_str());
        return DashResult::fail(500, "cannot store the network settings of " + name);
    }
    // Rescanned so the new board has a card and an event before the 201 answer.
    rescan_locked(plugsim_now_ms());
    return DashResult{201, ""};
}
