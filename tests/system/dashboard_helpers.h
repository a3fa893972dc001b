// Test helpers for `plugsim dashboard`: the dashboard as a child process on
// a fresh boards directory, a small HTTP client on loopback (requests as
// sent, so that malformed ones can be sent too), the event stream read in
// the background, and plugctl.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local/json.h"

namespace dash {

// Monotonic milliseconds, so deadlines ignore changes to the wall clock.
inline int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Returns the whole file as bytes; a missing file gives "".
inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// cond runs before the deadline test, so it runs at least once even with a timeout of 0; it is
// polled every 30 ms.
inline bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (cond()) return true;
        if (now_ms() > deadline) return false;
        usleep(30000);
    }
}

// Relays 1 and 2 of a board as "01"; "" while plugd is rewriting a file.
inline std::string relays(const std::string& board_dir) {
    // When whole, each file holds one character. Any other size gives "", which callers treat as
    // not known yet.
    std::string a = slurp(board_dir + "/proc/smart_home/switch_ctrl_out1");
    std::string b = slurp(board_dir + "/proc/smart_home/switch_ctrl_out2");
    return a.size() == 1 && b.size() == 1 ? a + b : "";
}

// remove errors are ignored, and returning 0 keeps nftw walking.
inline int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p), 0; }
// FTW_DEPTH visits a directory's contents before the directory, so it is empty when removed.
// FTW_PHYS removes links themselves rather than what they point to.
inline void remove_tree(const std::string& dir) { nftw(dir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS); }

// A parsed JSON document, freed with the object.
struct Json {
    // Null when the text does not parse.
    JsonValue* v = nullptr;
    explicit Json(const std::string& text) : v(json_parse(text.c_str())) {}
    ~Json() { json_delete(v); }
    // Copying is deleted so that two objects never free the same tree.
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
};

// Member path "a.b.0.c" of a JSON value (array indexes as numbers).
inline const JsonValue* at(const JsonValue* v, const std::string& path) {
    // Takes one dot-separated key at a time: arrays read it as an index through atoi, objects as a
    // member name. Example: "boards.1.name" means member boards, element 1, member name. The walk
    // stops at the first null.
    size_t start = 0;
    while (v && start <= path.size()) {
        size_t dot = path.find('.', start);
        std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (json_is_array(v)) v = json_array_get(v, atoi(key.c_str()));
        else v = json_object_get(v, key.c_str());
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return v;
}
// Reads an integer or a boolean (true is 1, false is 0); anything else, or a missing path, gives
// dflt.
inline int int_at(const JsonValue* v, const std::string& path, int dflt = -99) {
    const JsonValue* x = at(v, path);
    if (json_is_int(x)) return x->value.i;
    if (x && json_type(x) == JSON_TRUE) return 1;
    if (x && json_type(x) == JSON_FALSE) return 0;
    return dflt;
}
// Gives "" both for a missing member and for a value that is not a string.
inline std::string str_at(const JsonValue* v, const std::string& path) {
    const char* s = json_string_value(at(v, path));
    return s ? s : "";
}

// Returns -1, with the socket closed, if socket or connect fails.
inline int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa) < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Undoes chunked transfer coding; false while the text is incomplete.
inline bool dechunk(const std::string& in, std::string* out) {
    // Each chunk is a hex size line, the data, then CRLF. For example, "5\r\nhello\r\n0\r\n\r\n"
    // gives "hello", and the zero-size chunk returns true. On false, out still holds the whole
    // chunks decoded so far.
    out->clear();
    size_t pos = 0;
    for (;;) {
        size_t eol = in.find("\r\n", pos);
        if (eol == std::string::npos) return false;
        size_t n = strtoul(in.substr(pos, eol - pos).c_str(), nullptr, 16);
        if (n == 0) return true;
        // The chunk's data and its trailing CRLF must both have arrived before it is appended.
        if (in.size() < eol + 2 + n + 2) return false;
        out->append(in, eol + 2, n);
        pos = eol + 2 + n + 2;
    }
}

struct HttpReply {
    int status = 0;    // 0: no answer
    std::string headers;
    std::string body;
};

// A whole response: headers and the body its length or chunks announce.
inline bool complete_response(const std::string& in) {
    // A response with neither chunked coding nor Content-Length counts as incomplete, so reading
    // goes on until the server closes or time runs out.
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string headers = in.substr(0, end);
    std::string body = in.substr(end + 4), plain;
    if (headers.find("Transfer-Encoding: chunked") != std::string::npos) return dechunk(body, &plain);
    size_t cl = headers.find("Content-Length: ");
    if (cl == std::string::npos) return false;
    // cl + 16 skips "Content-Length: " to reach the number.
    return body.size() >= strtoul(headers.c_str() + cl + 16, nullptr, 10);
}

// Sends `raw` as it is and reads the answer until the server closes.
inline HttpReply http_raw(int port, const std::string& raw, int timeout_ms = 10000) {
    // Status stays 0 when nothing connects or the reply lacks an "HTTP/1.1 " status line and a
    // blank line.
    HttpReply r;
    int fd = connect_loopback(port);
    if (fd < 0) return r;
    size_t off = 0;
    while (off < raw.size()) {
        // MSG_NOSIGNAL makes an early close by the server a send error, not a SIGPIPE. A failed
        // send stops sending, but the answer is still read.
        ssize_t n = send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += (size_t)n;
    }
    std::string in;
    int64_t deadline = now_ms() + timeout_ms;
    char buf[8192];
    // Polls in 100 ms steps until the deadline, end of stream, or a complete response.
    while (now_ms() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, (size_t)n);
        if (complete_response(in)) break;   // the server may keep the connection
    }
    close(fd);
    size_t end = in.find("\r\n\r\n");
    if (in.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return r;
    r.status = atoi(in.c_str() + 9);
    r.headers = in.substr(0, end);
    r.body = in.substr(end + 4);
    if (r.headers.find("Transfer-Encoding: chunked") != std::string::npos) {
        std::string plain;
        dechunk(r.body, &plain);
        r.body = plain;
    }
    return r;
}

inline HttpReply http(int port, const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& type = "application/json") {
    // Connection: close lets the server end the connection after one answer. Only POST gets
    // Content-Length, and Content-Type is left out when type is empty.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    if (method == "POST") {
        if (!type.empty()) req += "Content-Type: " + type + "\r\n";
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return http_raw(port, req + "\r\n" + body);
}

// `plugsim dashboard ROOT --port 0` with its output in ROOT/../dashboard.log.
class DashboardProcess {
public:
    DashboardProcess(const std::string& root, const std::string& log) : log_(log) {
        // Port 0 lets the dashboard pick a free port; it prints its URL, which is read from the
        // log below.
        std::vector<std::string> args = {PLUGSIM_BIN, "dashboard", root, "--port", "0"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // Truncated, so a URL found in it comes from this run.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // Exits without starting the dashboard if the parent died before the death signal was
            // set.
            if (getppid() != parent) _exit(127);
            dup2(fd, 1);
            dup2(fd, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fd);
        wait_until([&] {
            std::string out = slurp(log_);
            size_t at = out.find("http://127.0.0.1:");
            if (at == std::string::npos) return false;
            port_ = atoi(out.c_str() + at + 17);
            return port_ > 0;
        }, 10000);
    }
    ~DashboardProcess() { stop(); }
    int port() const { return port_; }
    std::string output() const { return slurp(log_); }
    // SIGTERM (the supervisors it started stop with it); wait status or -1.
    int stop(int timeout_ms = 15000) {
        // After one stop pid_ is -1, so the destructor's later call returns -1 and signals
        // nothing.
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int st = -1;
        // WNOHANG reaps the process once it has exited. After the time-out it is killed with
        // SIGKILL, and -1 replaces its status.
        if (!wait_until([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, timeout_ms)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            st = -1;
        }
        pid_ = -1;
        return st;
    }

private:
    std::string log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// /api/events read in the background; events are kept as (name, data).
class EventStream {
public:
    // Sends one GET and leaves the connection open; the thread appends the raw response, headers
    // and chunked body alike, to raw_. If connecting fails, no thread starts and events() stays
    // empty.
    explicit EventStream(int port) {
        fd_ = connect_loopback(port);
        if (fd_ < 0) return;
        std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAccept: text/event-stream\r\n\r\n";
        send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
        reader_ = std::thread([this] { read_loop(); });
    }
    // The reader sees stop_ within one 100 ms poll. The socket is closed only after the join, so
    // the thread never reads a closed descriptor.
    ~EventStream() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    struct Event {
        std::string name, data;
    };
    // Reparses all of raw_ on every call, so earlier events keep their indexes. Blocks end at a
    // blank line, and the text of several "data: " lines is joined.
    std::vector<Event> events() {
        std::lock_guard<std::mutex> lk(mu_);
        std::vector<Event> out;
        std::string text;
        size_t end = raw_.find("\r\n\r\n");
        if (end == std::string::npos) return out;
        dechunk(raw_.substr(end + 4), &text);
        // dechunk stops at an incomplete chunk: what it has is whole events
        size_t pos = 0;
        for (;;) {
            size_t stop = text.find("\n\n", pos);
            if (stop == std::string::npos) break;
            std::string block = text.substr(pos, stop - pos);
            pos = stop + 2;
            Event e;
            std::istringstream lines(block);
            std::string line;
            while (std::getline(lines, line)) {
                if (line.compare(0, 7, "event: ") == 0) e.name = line.substr(7);
                else if (line.compare(0, 6, "data: ") == 0) e.data += line.substr(6);
            }
            // Blocks without an "event: " line are dropped.
            if (!e.name.empty()) out.push_back(e);
        }
        return out;
    }
    // Waits for a "board" event (or the snapshot) for which `pred` holds on
    // the board `name`; the index of events seen is kept so that each wait
    // looks only at events after the previous match.
    bool wait_board(const std::string& name, const std::function<bool(const JsonValue*)>& pred, int timeout_ms) {
        // A snapshot event lists every board under "boards"; a board event carries one board.
        return wait_until([&] {
            std::vector<Event> ev = events();
            for (size_t i = next_; i < ev.size(); i++) {
                Json j(ev[i].data);
                std::vector<const JsonValue*> boards;
                if (ev[i].name == "board") boards.push_back(j.v);
                if (ev[i].name == "snapshot") {
                    const JsonValue* all = at(j.v, "boards");
                    for (int k = 0; k < json_array_size(all); k++) boards.push_back(json_array_get(all, k));
                }
                for (const JsonValue* b : boards) {
                    if (str_at(b, "name") == name && pred(b)) {
                        // Example: a match at index 4 sets next_ to 5, so the next wait ignores
                        // events 0 to 4.
                        next_ = i + 1;
                        return true;
                    }
                }
            }
            return false;
        }, timeout_ms);
    }
    // Used with events() to look only at events that arrive after this count.
    size_t count() { return events().size(); }

private:
    // Holds mu_ only while appending; stops on stop_, end of stream, or a receive error.
    void read_loop() {
        char buf[8192];
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lk(mu_);
            raw_.append(buf, (size_t)n);
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::mutex mu_;
    std::string raw_;
    // Index of the first event the next wait_board looks at.
    size_t next_ = 0;
};

// Runs plugctl against a plug; its output.
inline std::string plugctl(const std::string& addr, const std::string& args, int* status = nullptr) {
    // timeout kills plugctl after 20 s; 2>&1 puts its error text in the returned output.
    std::string cmd = std::string("timeout -s KILL 20 ") + PLUGCTL_BIN + " --host " + addr + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose returns a wait status, so 0 means plugctl exited with 0; *status is left unset when
    // popen fails.
    int st = pclose(p);
    if (status) *status = st;
    return out;
}

}  // namespace dash
