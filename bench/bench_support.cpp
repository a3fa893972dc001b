// Helpers shared by the plugd benches; see bench_support.h.
#include "bench/bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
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

#include <string>
#include <vector>

#include "board/board.h"
#include "board/sim_launch.h"
#include "local/dispatcher.h"

// CLOCK_MONOTONIC does not jump when the wall clock is changed, so differences between two calls
// are real elapsed time.
double bench_now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A time-out (0) and a poll error (-1) both come back as false.
bool bench_wait_in(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// The timeout applies to each wait, so a slow peer sending byte by byte can take much longer in
// total. A peer close (recv returns 0) or an error ends it with false.
bool bench_recv_exact(int fd, char* p, size_t n, int timeout_ms) {
    while (n > 0) {
        if (!bench_wait_in(fd, timeout_ms)) return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

std::string bench_wire(const std::string& plain) {
    std::string s = plain;
    scramble(reinterpret_cast<uint8_t*>(&s[0]), (int)s.size());
    return s;
}

std::string bench_frame(const std::string& plain) {
    std::string s = bench_wire(plain);
    // The prefix counts the scrambled body; a 10-byte request becomes 00 00 00 0A followed by its
    // 10 scrambled bytes.
    uint32_t prefix = htonl((uint32_t)s.size());
    return std::string(reinterpret_cast<const char*>(&prefix), 4) + s;
}

bool bench_recv_frame(int fd, std::string* body, int timeout_ms) {
    char head[4];
    if (!bench_recv_exact(fd, head, 4, timeout_ms)) return false;
    uint32_t len;
    memcpy(&len, head, 4);
    len = ntohl(len);
    // Capping the length before assign stops a garbled header from asking for a buffer of up to 4
    // GiB.
    if (len > 65536) return false;
    body->assign(len, '\0');
    return bench_recv_exact(fd, &(*body)[0], len, timeout_ms);
}

sockaddr_in bench_plug_addr(uint32_t addr) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(BENCH_PLUG_PORT);
    a.sin_addr.s_addr = htonl(addr);
    return a;
}

double bench_percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    // Rounds to the nearest rank: with 5 values, p = 0.9 gives 0.9*4+0.5 = 4.1, so index 4; p =
    // 0.5 gives 2.5, so index 2. The clamp below covers p above 1.
    size_t i = (size_t)(p * (sorted.size() - 1) + 0.5);
    return sorted[i < sorted.size() - 1 ? i : sorted.size() - 1];
}

std::string bench_default_plugd() {
    char self[PATH_MAX];
    // readlink does not NUL-terminate, so one byte is kept back for the terminator. On failure the
    // bare name "plugd" is returned.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return "plugd";
    self[n] = '\0';
    std::string dir = dirname(self);   // .../build/bench
    return sim_plugd_program(dir + "/../plugd");
}

namespace {

pid_t spawn_plugd(const std::string& plugd, const char* board) {
    // argv is built before fork so the child only redirects output and execs; its pointers stay
    // valid because args lives on until execv.
    std::vector<std::string> args = sim_plugd_command(plugd);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Makes the kernel kill plugd if the bench process dies first.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setenv(BOARD_ENV, board, 1);
    std::string log = std::string(board) + "/plugd.log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    execv(argv[0], argv.data());
    // _exit keeps the child from running the bench's atexit handlers or flushing stdio buffers it
    // shares with the parent; 127 is the usual exec-failure status.
    _exit(127);
}

void stop_plugd(pid_t pid) {
    kill(pid, SIGTERM);
    // 50 polls 100 ms apart give plugd 5 s to exit on SIGTERM.
    for (int i = 0; i < 50; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(100000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int bench_plug_start(const char* prog, const char* dir_template, const std::string& plugd, BenchPlug* plug,
                     BenchPrepare prepare, void* arg) {
    snprintf(plug->dir, sizeof plug->dir, "%s", dir_template);
    if (!mkdtemp(plug->dir)) {
        perror("mkdtemp");
        return -1;
    }
    SimBoardOptions opt;
    if (sim_board_create(plug->dir, opt, &plug->reserve_fd) != 0 || sim_board_boot(plug->dir) != 0 ||
        sim_board_read_info(plug->dir, &plug->info) != 0) {
        fprintf(stderr, "%s: cannot create a simulated board in %s\n", prog, plug->dir);
        rmdir(plug->dir);
        return -1;
    }
    // Runs before the spawn so plugd finds whatever prepare wrote into the board directory.
    if (prepare) prepare(plug->dir, arg);
    plug->pid = spawn_plugd(plugd, plug->dir);
    return 0;
}

void bench_plug_stop(BenchPlug* plug) {
    if (plug->pid > 0) stop_plugd(plug->pid);
    plug->pid = -1;
    // The reserved address is released only after plugd has stopped.
    if (plug->reserve_fd >= 0) close(plug->reserve_fd);
    plug->reserve_fd = -1;
    sim_board_remove(plug->dir);
}
