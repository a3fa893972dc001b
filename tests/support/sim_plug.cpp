// Test fixture: one plug on a simulated board (see sim_plug.h).
#include "tests/support/sim_plug.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "board/sim_board.h"
#include "local/dispatcher.h"
#include "net/netif_sim_join.h"

#ifndef PLUGD_BIN
// Used when the build does not define a path; execve does not search PATH, so a bare name is
// resolved against the working directory.
#define PLUGD_BIN "plugd"
#endif

extern char** environ;

namespace {

// wait_ready sends this probe; any non-empty reply counts as ready.
const char* const READY_PROBE = "{\"system\":{\"get_sysinfo\":{}}}";
// The plug's port for both the UDP and the framed TCP protocol.
const uint16_t PLUG_PORT = 9999;

// The monotonic clock keeps every deadline here unaffected by changes to the wall clock.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    // nanosleep writes the remaining time back into ts, so a retry after a signal sleeps only the
    // rest.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// Waits for fd to become readable (or writable); false on time-out.
bool wait_fd(int fd, short events, int64_t deadline) {
    for (;;) {
        // The time left is recomputed on each pass, so EINTR retries never extend the deadline;
        // clamping at 0 makes poll check once without blocking. Any returned event counts as
        // ready, including an error or hang-up, which the following read or send then reports.
        int left = (int)(deadline - now_ms());
        if (left < 0) left = 0;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, left);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

std::string read_whole(const std::string& path) {
    std::string out;
    // A missing file gives an empty string; reading stops at end of file or on the first error.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    close(fd);
    return out;
}

// With FTW_DEPTH the entries of a directory are removed before the directory itself; errors are
// ignored and the walk goes on.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

struct sockaddr_in plug_addr(uint32_t addr) {
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(PLUG_PORT);
    // addr is in host byte order, as addr_ is kept.
    sa.sin_addr.s_addr = htonl(addr);
    return sa;
}

}  // namespace

SimPlug::SimPlug(const SimPlugOptions& opt) : opt_(opt) {
    const char* base = getenv("TMPDIR");
    // TMPDIR is used only when set and non-empty.
    std::string tmpl = std::string(base && base[0] ? base : "/tmp") + "/plugsim-XXXXXX";
    // mkdtemp rewrites the template in place, so it needs a writable buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        fprintf(stderr, "SimPlug: mkdtemp %s: %s\n", tmpl.c_str(), strerror(errno));
        return;
    }
    dir_ = name.data();
    SimBoardOptions o;
    // Empty option strings are passed as null, leaving the choice to sim_board.
    o.mac = opt.mac.empty() ? nullptr : opt.mac.c_str();
    o.device_id = opt.device_id.empty() ? nullptr : opt.device_id.c_str();
    o.addr = opt.addr.empty() ? nullptr : opt.addr.c_str();
    o.watchdog = opt.watchdog;
    o.caldata = opt.caldata;
    // A negative free_memory_kb keeps the board's own value.
    if (opt.free_memory_kb >= 0) o.free_memory_kb = opt.free_memory_kb;
    o.clock_start = opt.clock_start.empty() ? nullptr : opt.clock_start.c_str();
    o.time_speed = opt.time_speed;
    // Every early return leaves created_ false, so start() and the power-cut calls refuse;
    // reserve_fd_ is closed by the destructor.
    if (sim_board_create(dir_.c_str(), o, &reserve_fd_) < 0) return;
    // An onboarding plug is not joined to the home access point.
    if (!opt.onboarding && netif_sim_join_board(dir_.c_str(), netif_sim_home_ap()) < 0) return;
    SimBoardInfo info;
    if (sim_board_read_info(dir_.c_str(), &info) < 0) return;
    mac_ = info.mac;
    device_id_ = info.device_id;
    addr_ = info.addr;
    created_ = true;
    // Tests stay off the internet: an empty server list unless a test names
    // its own servers.
    const std::string ntp = dir_ + "/ntp_servers";
    // A server list already on the board is left as it is.
    if (access(ntp.c_str(), F_OK) != 0) {
        FILE* f = fopen(ntp.c_str(), "w");
        if (f) fclose(f);
    }
    // Waits only when asked to and only after a successful start.
    if (opt.start && start() && opt.wait_ready) wait_ready(opt.ready_timeout_ms);
}

SimPlug::~SimPlug() {
    // plugd is stopped before its board files are removed.
    stop(2000);
    if (reserve_fd_ >= 0) close(reserve_fd_);
    if (dir_.empty()) return;
    if (getenv("KEEP_BOARDS")) {
        fprintf(stderr, "SimPlug: board kept in %s\n", dir_.c_str());
        return;
    }
    nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string SimPlug::path(const std::string& board_path) const {
    // "x" and "/x" both map to dir_/x.
    if (board_path.empty() || board_path[0] != '/') return dir_ + "/" + board_path;
    return dir_ + board_path;
}

std::string SimPlug::addr_text() const {
    struct in_addr a;
    a.s_addr = htonl(addr_);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// ---- process -----------------------------------------------------------------

bool SimPlug::start() {
    if (!created_) return false;
    // A plugd still running is killed outright, not stopped, before the board is booted again.
    if (pid_ > 0) kill();
    ready_ = false;
    if (sim_board_boot(dir_.c_str()) < 0) return false;
    return spawn();
}

bool SimPlug::spawn() {
    // Everything the child needs is prepared before fork.
    std::string board_env = std::string("PLUGD_BOARD=") + dir_;
    std::vector<std::string> env_store;
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "PLUGD_BOARD=", 12) != 0) env_store.push_back(*e);
    env_store.push_back(board_env);
    for (const std::string& e : opt_.env) env_store.push_back(e);
    std::vector<char*> envp;
    // The pointers point into env_store's strings, so env_store must not change until execve.
    for (std::string& e : env_store) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string bin = PLUGD_BIN;
    char* argv[] = {&bin[0], nullptr};
    std::string log = dir_ + "/plugd.log";
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) return false;
    // The log is appended across starts, and this line marks where each start's output begins.
    static const char marker[] = "--- power-on ---\n";
    if (write(log_fd, marker, sizeof marker - 1) < 0) {
        close(log_fd);
        return false;
    }
    // If /dev/null cannot be opened, the child keeps the test's stdin.
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(log_fd);
        if (null_fd >= 0) close(null_fd);
        return false;
    }
    if (pid == 0) {
        // Dies with the test; its own process group keeps terminal signals off.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        // plugd's System V message queues live in an IPC namespace of its
        // own, which the kernel removes with the process however it ends.
        // Without the privilege for it, plugd shares the host's.
        unshare(CLONE_NEWIPC);
        // execve keeps the signal mask, so one inherited from the test is cleared here to let
        // stop's SIGTERM arrive.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (null_fd >= 0) dup2(null_fd, 0);
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        // argv[0] is the binary path itself; no PATH lookup is done.
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    // The parent closes its copies; the child holds the log through stdout and stderr.
    close(log_fd);
    if (null_fd >= 0) close(null_fd);
    pid_ = pid;
    return true;
}

bool SimPlug::wait_ready(int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
        // An exited plugd ends the wait at once; each probe waits up to 250 ms, followed by a 50
        // ms pause.
        if (!running()) return false;
        if (!request_udp(READY_PROBE, 250).empty()) {
            ready_ = true;
            return true;
        }
        sleep_ms(50);
    }
    return false;
}

bool SimPlug::running() {
    if (pid_ <= 0) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    // ECHILD means the child is already reaped; in either case the pid is forgotten.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        pid_ = -1;
        ready_ = false;
        return false;
    }
    return true;
}

int SimPlug::reap(int timeout_ms) {
    // Returns the raw wait status; on timeout it returns -1 and keeps pid_, and on any other error
    // it clears pid_. It polls every 10 ms.
    if (pid_ <= 0) return -1;
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            ready_ = false;
            return st;
        }
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            ready_ = false;
            return -1;
        }
        if (now_ms() >= deadline) return -1;
        sleep_ms(10);
    }
}

int SimPlug::wait_exit(int timeout_ms) { return reap(timeout_ms); }

int SimPlug::stop(int timeout_ms) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);
    int st = reap(timeout_ms);
    if (pid_ > 0) return kill();
    return st;
}

int SimPlug::kill() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGKILL);
    int st = reap(5000);
    if (pid_ > 0) {   // cannot happen short of a kernel hang; do not wait forever
        fprintf(stderr, "SimPlug: plugd %d did not die\n", (int)pid_);
        pid_ = -1;
    }
    return st;
}

bool SimPlug::restart(bool wait) {
    stop(2000);
    if (!start()) return false;
    // Without wait, true only means the process was spawned.
    return wait ? wait_ready(opt_.ready_timeout_ms) : true;
}

// SIGSTOP cannot be caught, so the process freezes until resume().
bool SimPlug::pause() { return pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
bool SimPlug::resume() { return pid_ > 0 && ::kill(pid_, SIGCONT) == 0; }

// ---- power cuts ------------------------------------------------------------------

bool SimPlug::arm_power_cut(const SimPowerCut& cut) const {
    return created_ && sim_board_arm_power_cut(dir_.c_str(), cut) == 0;
}

bool SimPlug::disarm_power_cut() const { return created_ && sim_board_disarm_power_cut(dir_.c_str()) == 0; }

std::string SimPlug::wait_power_cut(int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (running() && now_ms() < deadline) sleep_ms(5);
    if (running()) return std::string();
    char report[512];
    if (!sim_board_take_power_cut(dir_.c_str(), report, sizeof report)) return std::string();
    return report;
}

std::string SimPlug::request_until_cut(const std::string& json, int timeout_ms, std::string* report) {
    if (report) report->clear();
    int fd = udp_socket();
    if (fd < 0) return std::string();
    std::string wire = scrambled(json);
    std::string reply;
    int64_t deadline = now_ms() + timeout_ms;
    if (send_udp_raw(fd, wire.data(), wire.size())) {
        // Polls for the reply in 10 ms slices, so plugd dying ends the wait early; a reply sent
        // before the cut is still returned.
        while (reply.empty() && now_ms() < deadline) {
            reply = recv_udp_raw(fd, 10);
            if (reply.empty() && !running()) break;
        }
    }
    close(fd);
    char text[512];
    // The cut report is taken only when plugd is no longer running.
    if (!running() && sim_board_take_power_cut(dir_.c_str(), text, sizeof text) && report) *report = text;
    return unscrambled(reply);
}

// ---- local protocol ------------------------------------------------------------

std::string SimPlug::scrambled(const std::string& plain) {
    std::string s = plain;
    // An empty string is passed through unchanged.
    if (!s.empty()) scramble(reinterpret_cast<uint8_t*>(&s[0]), (int)s.size());
    return s;
}

std::string SimPlug::unscrambled(const std::string& wire) {
    std::string s = wire;
    if (!s.empty()) unscramble(reinterpret_cast<uint8_t*>(&s[0]), (int)s.size());
    return s;
}

int SimPlug::udp_socket() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

bool SimPlug::send_udp_raw(int fd, const void* data, size_t len) {
    struct sockaddr_in sa = plug_addr(addr_);
    // Sends one datagram; true only if every byte went out.
    return sendto(fd, data, len, MSG_NOSIGNAL, (struct sockaddr*)&sa, sizeof sa) == (ssize_t)len;
}

std::string SimPlug::recv_udp_raw(int fd, int timeout_ms) {
    if (!wait_fd(fd, POLLIN, now_ms() + timeout_ms)) return std::string();
    // 64 KiB covers the largest UDP payload; MSG_DONTWAIT because poll already reported data; an
    // empty datagram reads as no reply.
    std::vector<char> buf(65536);
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    return n > 0 ? std::string(buf.data(), (size_t)n) : std::string();
}

std::string SimPlug::request_udp(const std::string& json, int timeout_ms) {
    int fd = udp_socket();
    if (fd < 0) return std::string();
    std::string wire = scrambled(json);
    std::string reply;
    // Only the first reply datagram is read, and an empty reply stays empty after unscrambling.
    if (send_udp_raw(fd, wire.data(), wire.size())) reply = recv_udp_raw(fd, timeout_ms);
    close(fd);
    return unscrambled(reply);
}

int SimPlug::tcp_connect(int timeout_ms) {
    // A non-blocking connect lets timeout_ms apply; the socket is made blocking again on success.
    // If the wait times out, r stays -1.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    struct sockaddr_in sa = plug_addr(addr_);
    int r = connect(fd, (struct sockaddr*)&sa, sizeof sa);
    if (r < 0 && errno == EINPROGRESS) {
        if (wait_fd(fd, POLLOUT, now_ms() + timeout_ms)) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            r = err == 0 ? 0 : -1;
        }
    }
    if (r < 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool SimPlug::send_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    // Allows 5 s in total, whatever the caller's timeout.
    int64_t deadline = now_ms() + 5000;
    while (done < len) {
        if (!wait_fd(fd, POLLOUT, deadline)) return false;
        ssize_t n = send(fd, p + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

bool SimPlug::send_frame(int fd, const std::string& plain_json) {
    std::string wire = scrambled(plain_json);
    // A 4-byte big-endian length comes before the scrambled body, e.g. a 10-byte body gets 00 00
    // 00 0A.
    uint32_t len = htonl((uint32_t)wire.size());
    std::string frame(reinterpret_cast<const char*>(&len), 4);
    frame += wire;
    return send_all(fd, frame.data(), frame.size());
}

// Reads exactly len bytes before the deadline.
static bool read_exact(int fd, char* out, size_t len, int64_t deadline) {
    // Reads loop until len bytes arrive; a closed peer or an error gives false.
    size_t done = 0;
    while (done < len) {
        if (!wait_fd(fd, POLLIN, deadline)) return false;
        ssize_t n = recv(fd, out + done, len - done, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

std::string SimPlug::recv_frame(int fd, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    unsigned char prefix[4];
    if (!read_exact(fd, reinterpret_cast<char*>(prefix), 4, deadline)) return std::string();
    // The prefix and the body share one deadline; a length above 1 MiB gives an empty result
    // without reading the body.
    uint32_t len = (uint32_t)prefix[0] << 24 | (uint32_t)prefix[1] << 16 |
                   (uint32_t)prefix[2] << 8 | prefix[3];
    if (len > (1u << 20)) return std::string();
    std::string body(len, '\0');
    if (len && !read_exact(fd, &body[0], len, deadline)) return std::string();
    return unscrambled(body);
}

std::string SimPlug::request_tcp(const std::string& json, int timeout_ms) {
    int fd = tcp_connect(timeout_ms);
    if (fd < 0) return std::string();
    std::string reply;
    // recv_frame has already unscrambled the reply.
    if (send_frame(fd, json)) reply = recv_frame(fd, timeout_ms);
    close(fd);
    return reply;
}

// ---- board files -----------------------------------------------------------------

std::string SimPlug::read_file(const std::string& board_path) const {
    return read_whole(path(board_path));
}

bool SimPlug::write_file(const std::string& board_path, const std::string& content) const {
    // Truncates first and writes once; a short write gives false.
    int fd = open(path(board_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, content.data(), content.size()) == (ssize_t)content.size();
    close(fd);
    return ok;
}

bool SimPlug::file_exists(const std::string& board_path) const {
    return access(path(board_path).c_str(), F_OK) == 0;
}

int SimPlug::output_value(const std::string& name) const {
    int v;
    // -1 both when unreadable and when the output holds -1.
    return sim_board_read_output(dir_.c_str(), name.c_str(), &v) == 0 ? v : -1;
}

bool SimPlug::wait_value(const std::string& name, int value, int timeout_ms) const {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (output_value(name) == value) return true;
        if (now_ms() >= deadline) return false;
        sleep_ms(10);
    }
}

std::string SimPlug::watchdog_bytes() const { return read_file("/dev/watchdog"); }

bool SimPlug::reboot_requested() const {
    // A missing file reads as empty and does not match.
    return read_file("/proc/smart_home/reboot").compare(0, 6, "reboot") == 0;
}

bool SimPlug::wait_reboot_request(int timeout_ms) const {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (reboot_requested()) return true;
        if (now_ms() >= deadline) return false;
        sleep_ms(20);
    }
}

std::vector<uint8_t> SimPlug::read_flash(const std::string& dev, uint32_t offset,
                                         uint32_t len) const {
    std::vector<uint8_t> out;
    int fd = open(path(dev).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    out.resize(len);
    // A short read shrinks the result; a failed read or open gives an empty vector.
    ssize_t n = pread(fd, out.data(), len, offset);
    close(fd);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

bool SimPlug::write_flash(const std::string& dev, uint32_t offset, const void* data,
                          size_t len) const {
    // No O_CREAT: the device file must already exist on the board.
    int fd = open(path(dev).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = pwrite(fd, data, len, offset) == (ssize_t)len;
    close(fd);
    return ok;
}

std::string SimPlug::commands_log() const { return read_whole(dir_ + "/sim/commands.log"); }

std::string SimPlug::netlink_registration() const {
    return read_whole(dir_ + "/sim/netlink_reg");
}

// ---- inputs ------------------------------------------------------------------------

void SimPlug::press_begin(int button) {
    // Sets the input to 0 and sends the button event; press_end sets it back to 1.
    sim_board_set_input(dir_.c_str(), button, 0);
    sim_board_send_button(dir_.c_str(), button);
}

void SimPlug::press_end(int button) { sim_board_set_input(dir_.c_str(), button, 1); }

void SimPlug::press(int button, int hold_ms) {
    press_begin(button);
    // The input stays at 0 for hold_ms.
    sleep_ms(hold_ms);
    press_end(button);
}

bool SimPlug::set_temperature(int channel, double celsius) {
    return sim_board_set_temperature(dir_.c_str(), channel, celsius) == 0;
}

bool SimPlug::set_free_memory_kb(long kb) {
    return sim_board_set_free_memory(dir_.c_str(), kb) == 0;
}

// ---- captured output ---------------------------------------------------------------

std::string SimPlug::output() const { return read_whole(dir_ + "/plugd.log"); }

size_t SimPlug::output_mark() const {
    struct stat st;
    // The current size of the log in bytes; passing it as since makes wait_output and count_output
    // look only at later output.
    return stat((dir_ + "/plugd.log").c_str(), &st) == 0 ? (size_t)st.st_size : 0;
}

bool SimPlug::wait_output(const std::string& text, int timeout_ms, size_t since) const {
    int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        // Re-reads the whole log every 20 ms until the text appears after since.
        std::string out = output();
        if (out.size() > since && out.find(text, since) != std::string::npos) return true;
        if (now_ms() >= deadline) return false;
        sleep_ms(20);
    }
}

int SimPlug::count_output(const std::string& text, size_t since) const {
    // An empty text returns 0, since it would match at every position. The search resumes after
    // each match, so "aa" in "aaaa" counts 2.
    if (text.empty()) return 0;
    std::string out = output();
    int count = 0;
    for (size_t p = out.size() > since ? out.find(text, since) : std::string::npos;
         p != std::string::npos; p = out.find(text, p + text.size()))
        count++;
    return count;
}
