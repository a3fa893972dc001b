// Request throughput and latency of the local server, and plugd's idle
// memory.  Starts the real plugd on a fresh simulated board, sends
// {"system":{"get_sysinfo":{}}} one request at a time over UDP and then over
// one TCP connection on loopback, and prints requests/s, p50 and p99 for
// each; then reads VmRSS of the idle plugd from /proc/PID/status.
//
//   request_bench [--plugd PATH] [--count N] [--seconds S]
//
// Every loop is bounded by count and time; plugd is stopped at the end and
// dies with the bench (parent-death signal).  When it can, the bench moves
// into a network namespace of its own first, so that nothing the device does
// reaches another host.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device/board.h"
#include "device/sim_board.h"
#include "local/dispatcher.h"

namespace {

const char* const REQUEST = R"({"system":{"get_sysinfo":{}}})";
const uint16_t PORT = 9999;

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

bool private_network() {
    // A private IPC namespace as well: the device's message queues go away
    // with the namespace whatever way the processes end.
    const int ns = CLONE_NEWNET | CLONE_NEWIPC;
    if (unshare(ns) != 0 && unshare(CLONE_NEWUSER | ns) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

std::string wire(const std::string& plain) {
    std::string s = plain;
    scramble(reinterpret_cast<uint8_t*>(&s[0]), (int)s.size());
    return s;
}

bool wait_in(int fd, int ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

sockaddr_in plug_addr(uint32_t addr) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(PORT);
    a.sin_addr.s_addr = htonl(addr);
    return a;
}

// One UDP request; true when a reply came within timeout_ms.
bool udp_once(int fd, const std::string& req, int timeout_ms) {
    if (send(fd, req.data(), req.size(), 0) < 0) return false;
    char buf[2048];
    if (!wait_in(fd, timeout_ms)) return false;
    return recv(fd, buf, sizeof(buf), 0) > 0;
}

bool recv_exact(int fd, char* p, size_t n, int timeout_ms) {
    while (n > 0) {
        if (!wait_in(fd, timeout_ms)) return false;
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool tcp_once(int fd, const std::string& frame, int timeout_ms) {
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != (ssize_t)frame.size()) return false;
    char head[4];
    if (!recv_exact(fd, head, 4, timeout_ms)) return false;
    uint32_t len;
    memcpy(&len, head, 4);
    len = ntohl(len);
    if (len > 65536) return false;
    std::vector<char> body(len);
    return recv_exact(fd, body.data(), len, timeout_ms);
}

struct Result {
    int done = 0;
    int failed = 0;
    double seconds = 0;
    std::vector<double> lat_us;
};

template <typename Fn>
Result measure(int count, double max_seconds, Fn once) {
    Result r;
    double start = now_s();
    for (int i = 0; i < count && now_s() - start < max_seconds; i++) {
        double t0 = now_s();
        if (!once()) {
            r.failed++;
            if (r.failed > 10) break;
            continue;
        }
        r.lat_us.push_back((now_s() - t0) * 1e6);
        r.done++;
    }
    r.seconds = now_s() - start;
    std::sort(r.lat_us.begin(), r.lat_us.end());
    return r;
}

double pct(const std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    size_t i = (size_t)(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void report(const char* name, const Result& r) {
    printf("%-4s  %7d  %7d  %10.0f  %9.1f  %9.1f\n", name, r.done, r.failed,
           r.seconds > 0 ? r.done / r.seconds : 0.0, pct(r.lat_us, 0.50), pct(r.lat_us, 0.99));
}

long vm_rss_kb(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof(line), f)) {
        if (sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    }
    fclose(f);
    return kb;
}

std::string default_plugd() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return "plugd";
    self[n] = '\0';
    std::string dir = dirname(self);   // .../build/bench
    return dir + "/../plugd";
}

pid_t spawn_plugd(const std::string& plugd, const char* board) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setenv(BOARD_ENV, board, 1);
    std::string log = std::string(board) + "/plugd.log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    execl(plugd.c_str(), plugd.c_str(), (char*)nullptr);
    _exit(127);
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(100000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugd = default_plugd();
    int count = 5000;
    double seconds = 10;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--plugd" && i + 1 < argc) {
            plugd = argv[++i];
        } else if (a == "--count" && i + 1 < argc) {
            count = atoi(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else {
            fprintf(stderr, "usage: request_bench [--plugd PATH] [--count N] [--seconds S]\n");
            return 1;
        }
    }
    if (!private_network()) {
        printf("note: no private network namespace; running on the host's loopback\n");
    }

    char dir[] = "/tmp/plugd-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        return 1;
    }
    SimBoardOptions opt;
    int reserve_fd = -1;
    SimBoardInfo info;
    if (sim_board_create(dir, opt, &reserve_fd) != 0 || sim_board_boot(dir) != 0 ||
        sim_board_read_info(dir, &info) != 0) {
        fprintf(stderr, "request_bench: cannot create a simulated board in %s\n", dir);
        rmdir(dir);
        return 1;
    }
    pid_t pid = spawn_plugd(plugd, dir);
    sockaddr_in to = plug_addr(info.addr);
    const std::string req = wire(REQUEST);
    int status = 0;

    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    connect(udp, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    bool ready = false;
    for (double t0 = now_s(); !ready && now_s() - t0 < 20;) ready = udp_once(udp, req, 200);
    if (!ready) {
        fprintf(stderr, "request_bench: plugd did not answer (log in %s/plugd.log)\n", dir);
        status = 1;
    } else {
        printf("request %s on %s (plugd pid %d)\n\n", REQUEST, inet_ntoa(to.sin_addr), (int)pid);
        printf("%-4s  %7s  %7s  %10s  %9s  %9s\n", "", "done", "failed", "requests/s", "p50 us", "p99 us");
        report("UDP", measure(count, seconds, [&] { return udp_once(udp, req, 2000); }));

        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
            uint32_t prefix = htonl((uint32_t)req.size());
            std::string frame(reinterpret_cast<const char*>(&prefix), 4);
            frame += req;
            report("TCP", measure(count, seconds, [&] { return tcp_once(tcp, frame, 3000); }));
        } else {
            printf("TCP   connect failed: %s\n", strerror(errno));
            status = 1;
        }
        close(tcp);

        usleep(3000000);   // let it settle into idle
        printf("\nplugd idle VmRSS: %ld kB\n", vm_rss_kb(pid));
    }
    close(udp);
    stop(pid);
    if (reserve_fd >= 0) close(reserve_fd);
    sim_board_remove(dir);
    return status;
}
