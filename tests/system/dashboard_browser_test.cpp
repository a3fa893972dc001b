// The dashboard page in headless Chromium (Debian's /usr/bin/chromium),
// driven over its DevTools pipe (--remote-debugging-pipe: JSON messages
// ended by NUL on descriptors 3 and 4): two running plugs show as live
// cards, an outlet switched by plugctl changes its card, and a mouse click
// on a card's button reaches plugd and changes the relay on the card.  A
// screenshot is left in the build directory (tests/artifacts/dashboard.png).
#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <sys/stat.h>

#include "tests/system/dashboard_helpers.h"

using namespace dash;

namespace {

// The test checks this path with access() first and is skipped, not failed, when it is not
// executable.
const char* const CHROMIUM = "/usr/bin/chromium";

// Builds a quoted and escaped JSON string literal from s, so selectors and JavaScript can be
// placed inside DevTools parameters; if printing fails the result is "\"\"".
std::string json_quote(const std::string& s) {
    JsonValue* v = json_create_string(s.c_str());
    char* t = json_print(v);
    std::string out = t ? t : "\"\"";
    free(t);
    json_delete(v);
    return out;
}

// Chromium with its DevTools protocol on a pipe.
class Chromium {
public:
    // to_chrome carries commands and from_chrome carries answers. If pipe2 fails, the constructor
    // returns with out_, in_ and pid_ still -1, so writes fail and call returns "".
    Chromium(const std::string& profile_dir, const std::string& log) {
        int to_chrome[2], from_chrome[2];
        if (pipe2(to_chrome, O_CLOEXEC) < 0 || pipe2(from_chrome, O_CLOEXEC) < 0) return;
        // --remote-debugging-pipe makes Chromium read protocol messages on descriptor 3 and write
        // them on 4. The profile directory keeps the browser's state inside the test's temporary
        // tree.
        std::vector<std::string> args = {CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                         "--no-first-run", "--disable-background-networking",
                                         "--disable-component-update", "--disable-sync",
                                         "--disable-default-apps", "--mute-audio",
                                         "--user-data-dir=" + profile_dir, "--remote-debugging-pipe",
                                         "--window-size=1400,1000", "about:blank"};
        // argv points into the buffers of args, so args must stay alive until execv.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The parent pid is read before fork. After PR_SET_PDEATHSIG, the child can then see
        // whether the parent already died in between (getppid differs) and exit 127 instead of
        // starting Chromium.
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // The child leads a new process group, so the destructor's kill(-pid_) also reaches
            // the processes Chromium forks.
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            // Its own copies first: 3 and 4 may be taken by the pipes.
            int in = fcntl(to_chrome[0], F_DUPFD, 10), out = fcntl(from_chrome[1], F_DUPFD, 10);
            // Descriptors made by dup2 have close-on-exec off, so 3 and 4 stay open across execv
            // while the O_CLOEXEC pipe ends close.
            dup2(in, 3);
            dup2(out, 4);
            // stdout and stderr both go to the log file.
            dup2(log_fd, 1);
            dup2(log_fd, 2);
            // Closes every descriptor from 5 up, including the copies from F_DUPFD (which leaves
            // close-on-exec off), so Chromium keeps only 0 to 4.
            close_range(5, ~0U, 0);
            execv(argv[0], argv.data());
            // _exit keeps the forked copy from running the test's exit handlers and destructors.
            _exit(127);
        }
        // The parent closes the child's ends; otherwise a read on in_ would not see end of file
        // once Chromium exits.
        close(to_chrome[0]);
        close(from_chrome[1]);
        if (log_fd >= 0) close(log_fd);
        out_ = to_chrome[1];
        in_ = from_chrome[0];
    }
    // Closes both pipes, kills the whole group and the browser itself, then reaps it with waitpid.
    ~Chromium() {
        if (out_ >= 0) close(out_);
        if (in_ >= 0) close(in_);
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Sends a command and waits for its answer; the "result" member as
    // text, or "" on an error or time-out (the error text in *error).
    std::string call(const std::string& method, const std::string& params = "{}", int timeout_ms = 15000,
                     std::string* error = nullptr) {
        // Ids count up from 1 in each object. Answers are matched by id, so a late answer to an
        // earlier timed-out call is skipped and not taken for this one.
        int id = ++next_id_;
        // params is inserted as raw JSON, so callers pass a whole object such as "{}". Once a
        // session is set, each command also carries its sessionId.
        std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
        if (!session_.empty()) msg += ",\"sessionId\":\"" + session_ + "\"";
        msg += "}";
        // A NUL byte ends each message, as the pipe protocol frames them; incoming data is split
        // on the same byte.
        msg.push_back('\0');
        if (!write_all(msg)) return "";
        int64_t deadline = now_ms() + timeout_ms;
        for (;;) {
            size_t nul;
            // buf_ keeps bytes between calls. One read may hold several messages or only part of
            // one, and whatever follows this answer stays for the next call.
            while ((nul = buf_.find('\0')) != std::string::npos) {
                std::string one = buf_.substr(0, nul);
                buf_.erase(0, nul + 1);
                Json j(one);
                // Events have no "id", so they read as -1 and are dropped, like answers to other
                // ids.
                if (int_at(j.v, "id", -1) != id) continue;   // events and other answers
                const JsonValue* result = at(j.v, "result");
                // An answer without "result" is an error answer; its whole text goes to *error.
                if (!result) {
                    if (error) *error = one;
                    return "";
                }
                char* t = json_print(result);
                std::string s = t ? t : "";
                free(t);
                return s;
            }
            // Example: with a 15000 ms timeout and 14900 ms spent, poll waits at most 100 ms. A
            // poll time-out loops back, and the next pass returns "".
            int64_t left = deadline - now_ms();
            if (left <= 0) return "";
            struct pollfd p = {in_, POLLIN, 0};
            if (poll(&p, 1, (int)left) <= 0) continue;
            char chunk[65536];
            ssize_t n = read(in_, chunk, sizeof chunk);
            // End of file or a read error ends the call with "".
            if (n <= 0) return "";
            buf_.append(chunk, (size_t)n);
        }
    }
    // Set after Target.attachToTarget; every later call is sent to that page.
    void use_session(const std::string& s) { session_ = s; }

    // Evaluates a JavaScript expression in the page; its value as JSON text.
    std::string eval(const std::string& expr) {
        // returnByValue asks for the value itself, not a handle to a remote object. When
        // result.value is absent the method returns "".
        std::string r = call("Runtime.evaluate", "{\"expression\":" + json_quote(expr) + ",\"returnByValue\":true}");
        Json j(r);
        const JsonValue* v = at(j.v, "result.value");
        if (!v) return "";
        char* t = json_print(v);
        std::string s = t ? t : "";
        free(t);
        return s;
    }
    // Polls through wait_until; the !! turns any truthy value into the JSON text true.
    bool wait_true(const std::string& expr, int timeout_ms) {
        return wait_until([&] { return eval("!!(" + expr + ")") == "true"; }, timeout_ms);
    }
    // A real mouse click in the middle of the element `selector`.
    bool click(const std::string& selector) {
        // JSON-quoting the selector turns its double quotes, as in [data-board="a"], into a valid
        // JavaScript string literal.
        std::string q = "document.querySelector(" + json_quote(selector) + ")";
        // Scrolls the element to the middle of the viewport first, because mouse events use
        // viewport coordinates; the script returns the centre of the element's box.
        std::string rect = eval("(() => { const e = " + q + "; e.scrollIntoView({block: 'center'}); "
                                "const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
        Json j(rect);
        if (!json_is_array(j.v)) return false;
        // A coordinate comes back as an integer or a decimal. A decimal is its mantissa divided by
        // ten once per decimal place, e.g. mantissa 7125 with 1 decimal gives 712.5; anything else
        // gives -1.
        auto num = [&](int i) {
            const JsonValue* v = json_array_get(j.v, i);
            if (json_is_int(v)) return (double)v->value.i;
            if (v && json_type(v) == JSON_DECIMAL) {
                double d = v->value.dec->mantissa;
                for (int k = 0; k < v->value.dec->decimals; k++) d /= 10;
                return d;
            }
            return -1.0;
        };
        // std::to_string prints six decimals, such as 712.500000, which is still a valid JSON
        // number.
        std::string at_xy = "\"x\":" + std::to_string(num(0)) + ",\"y\":" + std::to_string(num(1));
        // Move, press and release in that order, like a real pointer; press and release carry the
        // left button and clickCount 1. Any empty answer ends the click with false.
        for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
            std::string extra = strcmp(type, "mouseMoved") ? ",\"button\":\"left\",\"clickCount\":1" : "";
            if (call("Input.dispatchMouseEvent", std::string("{\"type\":\"") + type + "\"," + at_xy + extra + "}")
                    .empty())
                return false;
        }
        return true;
    }

private:
    // Loops because write may take only part of a large message.
    bool write_all(const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = write(out_, s.data() + off, s.size() - off);
            if (n <= 0) return false;
            off += (size_t)n;
        }
        return true;
    }
    // -1 when no child was started, so the destructor kills nothing.
    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    int next_id_ = 0;
    // buf_ holds bytes read but not yet consumed; session_ stays empty until use_session.
    std::string buf_, session_;
};

// Returns the directory of the test binary, read from /proc/self/exe, plus "/artifacts". readlink
// writes no NUL, so one byte is kept free for it. If the link cannot be read the current directory
// is used, and mkdir failing on an existing directory is harmless.
std::string artifacts_dir() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return ".";
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/'));
    dir += "/artifacts";
    mkdir(dir.c_str(), 0755);
    return dir;
}

// Retries "plugctl info" with a 500 ms reply time-out until it exits 0, for at most 20 s.
bool plug_answers(const std::string& addr) {
    return wait_until([&] {
        int st;
        plugctl(addr, "--timeout 500 info", &st);
        return st == 0;
    }, 20000);
}

TEST(DashboardBrowserTest, CardsFollowPlugsAndClicksReachPlugd) {
    if (access(CHROMIUM, X_OK) != 0)
        GTEST_SKIP() << CHROMIUM << " is not installed (scripts/deps.sh installs Debian's chromium with apt)";
    // mkdtemp fills in the X's in place, so tmpl then holds the created path.
    char tmpl[] = "/tmp/dashboard-browser-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string top = tmpl, root = top + "/boards";
    // Declared before the dashboard and Chromium, so it is destroyed after them and removes the
    // tree only once they are gone. KEEP_BOARDS keeps the tree.
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            if (!getenv("KEEP_BOARDS")) remove_tree(dir);
        }
    } cleanup{top};
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);

    // Plug "a" is started from the dashboard, plug "b" by a plugsim of its own.
    DashboardProcess dash(root, top + "/dashboard.log");
    // The dashboard is started with port 0; the helper reads the real port from its log, and 0
    // means none appeared.
    int port = dash.port();
    ASSERT_GT(port, 0) << dash.output();
    for (const char* name : {"a", "b"}) {
        // Both boards are created through the API. a is then started by the dashboard, while b
        // gets a plugsim of its own, so its card must say it runs elsewhere.
        HttpReply c = http(port, "POST", "/api/boards", std::string("{\"name\":\"") + name + "\"}");
        ASSERT_EQ(c.status, 201) << c.body << dash.output();
    }
    HttpReply r = http(port, "POST", "/api/boards/a/start", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string b_dir = root + "/b";
    // exec makes the shell replace itself with plugsim, so b_pid is plugsim and StopB's SIGTERM
    // reaches it.
    std::string b_cmd = std::string("exec ") + PLUGSIM_BIN + " run " + b_dir + " > " + top + "/b.log 2>&1";
    pid_t b_pid = fork();
    if (b_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execl("/bin/sh", "sh", "-c", b_cmd.c_str(), (char*)nullptr);
        _exit(127);
    }
    // Stops b's plugsim on every way out of the test, including a failed ASSERT.
    struct StopB {
        pid_t pid;
        ~StopB() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop_b{b_pid};
    Json boards(http(port, "GET", "/api/boards").body);
    // Relies on the listing order: index 0 is a and index 1 is b, and the next check confirms b.
    std::string addr_a = str_at(boards.v, "boards.0.address"), addr_b = str_at(boards.v, "boards.1.address");
    ASSERT_EQ(str_at(boards.v, "boards.1.name"), "b");
    ASSERT_TRUE(plug_answers(addr_a)) << slurp(root + "/a/sim/console.log");
    ASSERT_TRUE(plug_answers(addr_b)) << slurp(top + "/b.log");

    Chromium chrome(top + "/chromium-profile", top + "/chromium.log");
    std::string err;
    // Allows 30 s for the first command, which also covers Chromium starting up.
    std::string created = chrome.call("Target.createTarget", "{\"url\":\"about:blank\"}", 30000, &err);
    ASSERT_FALSE(created.empty()) << err << slurp(top + "/chromium.log");
    Json target(created);
    // flatten:true lets the page's commands share this pipe, marked with sessionId.
    std::string attached = chrome.call(
        "Target.attachToTarget", "{\"targetId\":\"" + str_at(target.v, "targetId") + "\",\"flatten\":true}");
    Json session(attached);
    ASSERT_FALSE(str_at(session.v, "sessionId").empty()) << attached;
    chrome.use_session(str_at(session.v, "sessionId"));
    chrome.call("Page.enable");
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_FALSE(chrome.call("Page.navigate", "{\"url\":\"" + url + "\"}").empty());

    // Both plugs show, live and running; b runs elsewhere, a from the page.
    const std::string card_a = "[data-board=\"a\"]", card_b = "[data-board=\"b\"]";
    ASSERT_TRUE(chrome.wait_true("document.body.dataset.live === '1' && "
                                 "document.querySelectorAll('[data-board]').length === 2 && "
                                 "[...document.querySelectorAll('[data-board] .plugd')]"
                                 ".every((p) => p.classList.contains('running'))", 15000))
        << chrome.eval("document.body.innerText");
    EXPECT_EQ(chrome.eval("document.querySelector('" + card_b + " .plugd').textContent.includes('elsewhere')"),
              "true");
    EXPECT_EQ(chrome.eval("document.querySelector('" + card_a + " .address').textContent"),
              "\"" + addr_a + " port 9999\"");
    EXPECT_TRUE(chrome.wait_true("document.querySelector('" + card_a + " [data-state=network]')"
                                 ".textContent.startsWith('connected')", 10000));

    // An outlet of b switched with plugctl changes b's card.
    auto relay = [&](const std::string& card, int n) {
        // Example: card_b and 1 give document.querySelector('[data-board="b"]
        // [data-relay="1"]').dataset.state.
        return "document.querySelector('" + card + " [data-relay=\"" + std::to_string(n) + "\"]').dataset.state";
    };
    // Outlet 1 of b starts off, so an 'on' seen later comes from the plugctl switch.
    ASSERT_EQ(chrome.eval(relay(card_b, 1)), "\"off\"");
    int st;
    std::string out = plugctl(addr_b, "on 1", &st);
    ASSERT_EQ(st, 0) << out;
    EXPECT_TRUE(chrome.wait_true(relay(card_b, 1) + " === 'on'", 5000)) << chrome.eval("document.body.innerText");

    // A click on button 1 of a's card: plugd toggles an outlet and the card
    // follows the board.
    ASSERT_EQ(relays(root + "/a"), "00") << slurp(root + "/a/sim/console.log");
    // Waits until the button is enabled, because a disabled button ignores clicks.
    ASSERT_TRUE(chrome.wait_true("!document.querySelector('" + card_a + " [data-press=\"1\"][data-hold=\"click\"]').disabled", 5000));
    ASSERT_TRUE(chrome.click(card_a + " [data-press=\"1\"][data-hold=\"click\"]")) << slurp(top + "/chromium.log");
    std::string now;
    // Either outlet may be the one toggled, so both "10" and "01" count; now keeps the last value
    // for the card check.
    EXPECT_TRUE(wait_until([&] {
        now = relays(root + "/a");
        return now == "10" || now == "01";
    }, 5000)) << slurp(root + "/a/sim/console.log");
    // Checks the card relay that matches the files: "10" means relay 1, anything else relay 2.
    EXPECT_TRUE(chrome.wait_true(relay(card_a, now == "10" ? 1 : 2) + " === 'on'", 5000))
        << chrome.eval("document.body.innerText");
    EXPECT_NE(slurp(root + "/a/sim/console.log").find("button1 press"), std::string::npos);

    std::string shot = chrome.call("Page.captureScreenshot", "{\"format\":\"png\"}");
    Json png(shot);
    std::string b64 = str_at(png.v, "data");
    ASSERT_FALSE(b64.empty());
    // Base64 decodes to fewer bytes than its text, so b64.size() bytes are enough; len gets the
    // decoded size.
    std::vector<unsigned char> bytes(b64.size());
    size_t len = 0;
    ASSERT_EQ(mbedtls_base64_decode(bytes.data(), bytes.size(), &len, (const unsigned char*)b64.data(), b64.size()), 0);
    std::string path = artifacts_dir() + "/dashboard.png";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The file is written before the checks, so it exists even when they fail.
    fwrite(bytes.data(), 1, len, f);
    fclose(f);
    ASSERT_GT(len, 8u);
    // Compares against the first four bytes of the PNG signature.
    EXPECT_EQ(memcmp(bytes.data(), "\x89PNG", 4), 0);
    printf("screenshot: %s\n", path.c_str());
}

}  // namespace
