// Request throughput and latency of the local server, and plugd's idle
// memory.  Starts the real plugd on a fresh simulated board, sends
// {"system":{"get_sysinfo":{}}} one request at a time over UDP and then over
// one TCP connection on loopback, then three get_sysinfo calls in one request
// over the same connection (a reply of three 1,024-byte pieces), and prints
// requests/s, p50 and p99 for each; then reads VmRSS of the idle plugd from
// /proc/PID/status.
//
//   request_bench [--plugd PATH] [--count N] [--seconds S]
//
// Every loop is bounded by count and time; plugd is stopped at the end and
// dies with the bench (parent-death signal).  When it can, the bench moves
// into a network namespace of its own first, so that nothing the device does
// reaches another host.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/private_net.h"

namespace {

const char* const REQUEST = R"({"system":{"get_sysinfo":{}}})";
const char* const LONG_REQUEST = R"({"system":{"get_sysinfo":{},"get_sysinfo":{},"get_sysinfo":{}}})";

// One UDP request; true when a reply came within timeout_ms.
bool udp_once(int fd, const std::string& req, int timeout_ms) {
    if (send(fd, req.data(), req.size(), 0) < 0) return false;
    char buf[2048];
    if (!bench_wait_in(fd, timeout_ms)) return false;
    return recv(fd, buf, sizeof(buf), 0) > 0;
}

// One TCP request; true when the whole reply frame came within timeout_ms.
// The reply is read with as few calls as it arrives in (usually one), like
// the UDP client, so that both transports cost the client alike.
bool tcp_once(int fd, const std::string& frame, int timeout_ms) {
    if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != (ssize_t)frame.size()) return false;
    static char buf[4 + 16384];
    size_t have = 0, need = 4;
    while (have < need) {
        ssize_t n = recv(fd, buf + have, sizeof(buf) - have, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (!bench_wait_in(fd, timeout_ms)) return false;
            continue;
        }
        have += (size_t)n;
        if (have >= 4 && need == 4) {
            uint32_t len;
            memcpy(&len, buf, 4);
            need = 4 + ntohl(len);
            if (need > sizeof(buf)) return false;
        }
    }
    return true;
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
    double start = bench_now_s();
    for (int i = 0; i < count && bench_now_s() - start < max_seconds; i++) {
        double t0 = bench_now_s();
        if (!once()) {
            r.failed++;
            if (r.failed > 10) break;
            continue;
        }
        r.lat_us.push_back((bench_now_s() - t0) * 1e6);
        r.done++;
    }
    r.seconds = bench_now_s() - start;
    std::sort(r.lat_us.begin(), r.lat_us.end());
    return r;
}

void report(const char* name, const Result& r) {
    printf("%-4s  %7d  %7d  %10.0f  %9.1f  %9.1f\n", name, r.done, r.failed,
           r.seconds > 0 ? r.done / r.seconds : 0.0, bench_percentile(r.lat_us, 0.50),
           bench_percentile(r.lat_us, 0.99));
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

}  // namespace

int main(int argc, char** argv) {
    std::string plugd = bench_default_plugd();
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
    if (!enter_private_network(true)) {
        printf("note: no private network namespace; running on the host's loopback\n");
    }

    BenchPlug plug;
    if (bench_plug_start("request_bench", "/tmp/plugd-bench-XXXXXX", plugd, &plug) != 0) return 1;
    sockaddr_in to = bench_plug_addr(plug.info.addr);
    const std::string req = bench_wire(REQUEST);
    int status = 0;

    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    connect(udp, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    bool ready = false;
    for (double t0 = bench_now_s(); !ready && bench_now_s() - t0 < 20;) ready = udp_once(udp, req, 200);
    if (!ready) {
        fprintf(stderr, "request_bench: plugd did not answer (log in %s/plugd.log)\n", plug.dir);
        status = 1;
    } else {
        printf("request %s on %s (plugd pid %d)\n\n", REQUEST, inet_ntoa(to.sin_addr), (int)plug.pid);
        printf("%-4s  %7s  %7s  %10s  %9s  %9s\n", "", "done", "failed", "requests/s", "p50 us", "p99 us");
        report("UDP", measure(count, seconds, [&] { return udp_once(udp, req, 2000); }));

        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
            const std::string frame = bench_frame(REQUEST);
            report("TCP", measure(count, seconds, [&] { return tcp_once(tcp, frame, 3000); }));
            // A reply of about 2.2 KB, which the server sends in three pieces.
            const std::string long_frame = bench_frame(LONG_REQUEST);
            report("TCP3", measure(count, seconds, [&] { return tcp_once(tcp, long_frame, 3000); }));
        } else {
            printf("TCP   connect failed: %s\n", strerror(errno));
            status = 1;
        }
        close(tcp);

        usleep(3000000);   // let it settle into idle
        printf("\nplugd idle VmRSS: %ld kB\n", vm_rss_kb(plug.pid));
    }
    close(udp);
    bench_plug_stop(&plug);
    return status;
}
