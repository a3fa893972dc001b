// plugsim run: the board's power and its hardware watchdog around plugd.
//
// States of one board run:
//   POWERED   plugd running; its output is passed through line by line
//   RESETTING a reboot request, an unfed watchdog, (with an armed watchdog)
//             plugd's exit, or an armed power cut that ended plugd inside a
//             flash operation: plugd is killed and the board powers on
//             again, keeping flash (as the cut left it) and settings
//   STOPPED   SIGINT/SIGTERM to plugsim (plugd gets SIGTERM), or plugd exited
//             with no watchdog armed to restart the board
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board/sim_launch.h"
#include "tools/plugsim/board_status.h"
#include "tools/plugsim/plugsim.h"

extern char** environ;

namespace {

volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int sig) { g_stop_signal = sig; }

const int POLL_MS = 20;
const int64_t PARTIAL_LINE_MS = 200;

struct Child {
    pid_t pid = -1;
    int out_fd = -1;          // plugd's standard output and error
    std::string pending;      // output not yet ended by a newline
    int64_t pending_since = 0;
};

// Starts plugd with PLUGD_BOARD=dir in its own process group; it dies with
// plugsim.
bool spawn(const char* dir, const std::string& plugd, Child* c) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "PLUGD_BOARD=", 12) != 0) env_store.push_back(*e);
    env_store.push_back(std::string("PLUGD_BOARD=") + dir);
    std::vector<char*> envp;
    for (std::string& e : env_store) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args = sim_plugd_command(plugd);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) return false;
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        if (null_fd >= 0) close(null_fd);
        return false;
    }
    if (pid == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        // A board of its own for System V IPC too: plugd's message queues go
        // with it however it ends (when plugsim may create the namespace).
        unshare(CLONE_NEWIPC);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (null_fd >= 0) dup2(null_fd, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execve(argv[0], argv.data(), envp.data());
        fprintf(stderr, "plugsim: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    if (null_fd >= 0) close(null_fd);
    c->pid = pid;
    c->out_fd = fds[0];
    c->pending.clear();
    return true;
}

void flush_pending(Child* c) {
    if (c->pending.empty()) return;
    fwrite(c->pending.data(), 1, c->pending.size(), stdout);
    if (c->pending.back() != '\n') fputc('\n', stdout);
    fflush(stdout);
    c->pending.clear();
}

// Passes plugd's output through, whole lines at a time.  False at EOF.
bool pump_output(Child* c, int timeout_ms) {
    if (c->out_fd < 0) {
        if (timeout_ms > 0) usleep((useconds_t)timeout_ms * 1000);
        return false;
    }
    struct pollfd p = {c->out_fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    bool open_ = true;
    if (r > 0) {
        char buf[4096];
        ssize_t n = read(c->out_fd, buf, sizeof buf);
        if (n > 0) {
            if (c->pending.empty()) c->pending_since = plugsim_now_ms();
            c->pending.append(buf, (size_t)n);
            size_t nl = c->pending.rfind('\n');
            if (nl != std::string::npos) {
                fwrite(c->pending.data(), 1, nl + 1, stdout);
                fflush(stdout);
                c->pending.erase(0, nl + 1);
                c->pending_since = plugsim_now_ms();
            }
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            open_ = false;
        }
    }
    if (!c->pending.empty() && (!open_ || plugsim_now_ms() - c->pending_since > PARTIAL_LINE_MS))
        flush_pending(c);
    if (!open_) {
        close(c->out_fd);
        c->out_fd = -1;
    }
    return open_;
}

void describe_status(int st, char* out, size_t cap) {
    if (WIFEXITED(st)) snprintf(out, cap, "exit status %d", WEXITSTATUS(st));
    else if (WIFSIGNALED(st)) snprintf(out, cap, "signal %d (%s)", WTERMSIG(st), strsignal(WTERMSIG(st)));
    else snprintf(out, cap, "status %d", st);
}

// Reaps plugd if it has exited; true with its wait status then.
bool reaped(Child* c, int* status) {
    if (c->pid <= 0) return false;
    pid_t r = waitpid(c->pid, status, WNOHANG);
    if (r == c->pid) {
        c->pid = -1;
        return true;
    }
    return false;
}

// Kills plugd's process group and collects the rest of its output.
void kill_child(Child* c, int sig, int grace_ms) {
    if (c->pid > 0) {
        kill(-c->pid, sig);
        kill(c->pid, sig);
        if (sig != SIGKILL) kill(c->pid, SIGCONT);
        int64_t deadline = plugsim_now_ms() + grace_ms;
        int st;
        while (c->pid > 0 && !reaped(c, &st)) {
            if (plugsim_now_ms() >= deadline) {
                kill(-c->pid, SIGKILL);
                kill(c->pid, SIGKILL);
                waitpid(c->pid, &st, 0);
                c->pid = -1;
                break;
            }
            pump_output(c, 10);
        }
    }
    int64_t deadline = plugsim_now_ms() + 1000;
    while (c->out_fd >= 0 && plugsim_now_ms() < deadline && pump_output(c, 20)) {
    }
    flush_pending(c);
    if (c->out_fd >= 0) {
        close(c->out_fd);
        c->out_fd = -1;
    }
}

// What plugd noted as the reason of the restart it asked for ("" if nothing).
void read_restart_cause(const char* dir, char* out, size_t cap) {
    char path[4096];
    out[0] = '\0';
    sim_board_file(dir, "sim/restart_cause", path, sizeof path);
    FILE* f = path[0] ? fopen(path, "re") : nullptr;
    if (!f) return;
    size_t n = fread(out, 1, cap - 1, f);
    fclose(f);
    out[n] = '\0';
    for (size_t i = 0; i < n; i++) {
        if (out[i] == '\n' || out[i] == '\r') out[i] = '\0';
    }
}

bool reboot_requested(const char* dir) {
    char path[4096], text[16] = "";
    sim_board_file(dir, "proc/smart_home/reboot", path, sizeof path);
    FILE* f = path[0] ? fopen(path, "re") : nullptr;
    if (!f) return false;
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    return strncmp(text, "reboot", 6) == 0;
}

void write_pid(const char* dir, pid_t pid) {
    char path[4096];
    sim_board_file(dir, "sim/plugd.pid", path, sizeof path);
    if (!path[0]) return;
    if (pid <= 0) {
        unlink(path);
        return;
    }
    FILE* f = fopen(path, "we");
    if (!f) return;
    fprintf(f, "%d\n", (int)pid);
    fclose(f);
}

// "power cut during erase of mtd6 after 1234 of 65536 bytes (at 0x0)" from
// the board's report "op=erase mtd=6 offset=0 length=65536 at=1234".
std::string power_cut_text(const char* report) {
    char op[16] = "?";
    int mtd = -1;
    unsigned offset = 0, length = 0, at = 0;
    if (sscanf(report, "op=%15s mtd=%d offset=%u length=%u at=%u", op, &mtd, &offset, &length, &at) != 5)
        return std::string("power cut (") + report + ")";
    char text[160];
    snprintf(text, sizeof text, "power cut during %s of mtd%d after %u of %u bytes (at 0x%x)", op, mtd, at,
             length, offset);
    return text;
}

}  // namespace

int plugsim_run(const char* dir, const RunOptions& ro) {
    SimBoardInfo info;
    if (sim_board_read_info(dir, &info) < 0) {
        fprintf(stderr, "plugsim: %s holds no board\n", dir);
        return 1;
    }
    if (access(ro.plugd.c_str(), X_OK) != 0) {
        fprintf(stderr, "plugsim: cannot run %s\n", ro.plugd.c_str());
        return 1;
    }
    // Whoever runs a board holds its address reservation: a second runner
    // of the same board (or of another board with this address) is refused.
    int reserve = sim_board_reserve_addr(info.addr);
    if (reserve < 0) {
        fprintf(stderr, "plugsim: address %u.%u.%u.%u of %s is in use by another running board\n",
                info.addr >> 24, (info.addr >> 16) & 255, (info.addr >> 8) & 255, info.addr & 255,
                dir);
        return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    char addr_text[16];
    snprintf(addr_text, sizeof addr_text, "%u.%u.%u.%u", info.addr >> 24, (info.addr >> 16) & 255,
             (info.addr >> 8) & 255, info.addr & 255);
    plugsim_say("board %s: MAC %s, device id %s, watchdog time-out %d s", dir, info.mac,
                info.device_id, info.watchdog_timeout);
    plugsim_say("plugd listens on %s port 9999 (UDP and TCP)", addr_text);
    std::string plugctl = ro.plugd.substr(0, ro.plugd.rfind('/') + 1) + "plugctl";
    if (access(plugctl.c_str(), X_OK) == 0)
        plugsim_say("try: %s --host %s info", plugctl.c_str(), addr_text);

    Child child;
    BoardView view;
    int boots = 0;
    int rc = 0;
    for (;;) {
        if (g_stop_signal) break;
        if (sim_board_boot(dir) < 0 || !spawn(dir, ro.plugd, &child)) {
            fprintf(stderr, "plugsim: cannot power the board on\n");
            rc = 1;
            break;
        }
        boots++;
        write_pid(dir, child.pid);
        plugsim_say("power-on #%d: plugd pid %d", boots, (int)child.pid);
        SimBootInfo booted;
        if (sim_board_read_boot(dir, &booted) == 0 && booted.slot)
            plugsim_say("boot loader: booted slot %c seq %u", booted.slot, booted.seq);
        else
            plugsim_say("boot loader: no firmware slot holds a valid record");
        view_reset(&view);

        // POWERED: watch until something resets or stops the board.
        std::string cause;
        bool stop = false;
        bool exited = false;
        int64_t exited_at = 0;
        while (cause.empty() && !stop) {
            pump_output(&child, POLL_MS);
            int64_t now = plugsim_now_ms();
            view_poll(&view, dir, now);
            if (g_stop_signal) {
                stop = true;
                break;
            }
            int st;
            if (!exited && reaped(&child, &st)) {
                write_pid(dir, 0);
                char report[256];
                if (sim_board_take_power_cut(dir, report, sizeof report)) {
                    // An armed power cut ended plugd inside a flash operation.
                    cause = power_cut_text(report);
                    break;
                }
                char how[96];
                describe_status(st, how, sizeof how);
                plugsim_say("plugd exited: %s", how);
                exited = true;
                exited_at = now;
            }
            SimWatchdogState wd;
            sim_board_watchdog_state(dir, &wd);
            if (reboot_requested(dir)) {
                int b = view_long_hold(&view, now);
                char text[96];
                char noted[64] = "";
                read_restart_cause(dir, noted, sizeof noted);
                if (noted[0]) snprintf(text, sizeof text, "%s", noted);
                else if (b) snprintf(text, sizeof text, "factory reset (button %d held 10 s)", b);
                else snprintf(text, sizeof text, "reboot request");
                cause = text;
            } else if (wd.armed && wd.unfed_seconds > info.watchdog_timeout) {
                char text[96];
                snprintf(text, sizeof text, "watchdog (unfed for %d s)", info.watchdog_timeout);
                cause = text;
            } else if (exited && !wd.armed && now - exited_at > 100) {
                plugsim_say("no watchdog armed: the board stays halted");
                stop = true;
                rc = 1;
            }
        }
        if (stop) break;
        kill_child(&child, SIGKILL, 2000);   // the board loses power at once
        write_pid(dir, 0);
        plugsim_say("reboot #%d: %s", boots, cause.c_str());
        board_note_reboot(dir, boots, cause.c_str());   // for status and the dashboard
    }
    if (child.pid > 0 || child.out_fd >= 0) {
        kill_child(&child, SIGTERM, 3000);
        plugsim_say("stopped plugd");
    }
    write_pid(dir, 0);
    close(reserve);
    return rc;
}
