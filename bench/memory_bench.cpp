// plugd's resident memory when idle and after a number of requests.
//
// Starts the real plugd on a fresh simulated board, lets it settle, reads its
// VmRSS (idle), then sends --count requests (default 10 000) one at a time:
// a mix of what the phone application asks for most — system information,
// time, schedule and count-down rules, daily statistics — with every tenth
// request switching outlet 1, alternating between UDP and TCP (a new TCP
// connection every 50 requests).  After it settles again it reads VmRSS and
// the peak VmHWM.
//
//   memory_bench [--plugd PATH] [--count N] [--settle S]
//
// With PLUGD_LAUNCHER (and PLUGD_EXE) set, plugd is started through the
// launcher, e.g. the board's build under qemu-mips (bench/memory.sh); the
// figures are then those of the emulator process, which holds the guest's
// memory and the emulator's own.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/private_net.h"

namespace {

const char* const REQUESTS[] = {
    R"({"system":{"get_sysinfo":{}}})",
    R"({"time":{"get_time":{}}})",
    R"({"schedule":{"get_rules":{}}})",
    R"({"count_down":{"get_rules":{}}})",
    R"({"schedule":{"get_daystat":{"year":2024,"month":5}}})",
};
const int REQUEST_KINDS = sizeof REQUESTS / sizeof REQUESTS[0];

long status_kb(pid_t pid, const char* key) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    const size_t klen = strlen(key);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, key, klen) == 0 && line[klen] == ':') {
            kb = strtol(line + klen + 1, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return kb;
}

bool udp_once(int fd, const std::string& wire, int timeout_ms) {
    if (send(fd, wire.data(), wire.size(), 0) < 0) return false;
    char buf[4096];
    if (!bench_wait_in(fd, timeout_ms)) return false;
    return recv(fd, buf, sizeof buf, 0) > 0;
}

bool tcp_once(int* fd, const sockaddr_in& to, const std::string& frame, int timeout_ms) {
    if (*fd < 0) {
        *fd = socket(AF_INET, SOCK_STREAM, 0);
        if (*fd < 0) return false;
        if (connect(*fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            close(*fd);
            *fd = -1;
            return false;
        }
    }
    std::string body;
    return send(*fd, frame.data(), frame.size(), MSG_NOSIGNAL) == (ssize_t)frame.size() &&
           bench_recv_frame(*fd, &body, timeout_ms);
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugd = bench_default_plugd();
    int count = 10000;
    int settle_s = 3;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--plugd" && i + 1 < argc) {
            plugd = argv[++i];
        } else if (a == "--count" && i + 1 < argc) {
            count = atoi(argv[++i]);
        } else if (a == "--settle" && i + 1 < argc) {
            settle_s = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: memory_bench [--plugd PATH] [--count N] [--settle S]\n");
            return 1;
        }
    }
    if (!enter_private_network(true)) {
        printf("note: no private network namespace; running on the host's loopback\n");
    }
    BenchPlug plug;
    if (bench_plug_start("memory_bench", "/tmp/plugd-bench-XXXXXX", plugd, &plug) != 0) return 1;
    const sockaddr_in to = bench_plug_addr(plug.info.addr);
    std::vector<std::string> wires, frames;
    for (const char* r : REQUESTS) {
        wires.push_back(bench_wire(r));
        frames.push_back(bench_frame(r));
    }
    std::string relay_wire[2], relay_frame[2];
    for (int s = 0; s < 2; s++) {
        const std::string r = std::string(R"({"system":{"set_relay_state":{"state":)") +
                              (s ? "1" : "0") + "}}}";
        relay_wire[s] = bench_wire(r);
        relay_frame[s] = bench_frame(r);
    }

    int status = 0;
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    connect(udp, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    bool ready = false;
    for (double t0 = bench_now_s(); !ready && bench_now_s() - t0 < 60;) ready = udp_once(udp, wires[0], 500);
    if (!ready) {
        fprintf(stderr, "memory_bench: plugd did not answer (log in %s/plugd.log)\n", plug.dir);
        status = 1;
    } else {
        sleep((unsigned)settle_s);
        const long idle_rss = status_kb(plug.pid, "VmRSS");
        int tcp = -1, failed = 0, done = 0;
        const double t0 = bench_now_s();
        for (int i = 0; i < count && failed <= 10; i++) {
            const bool relay = i % 10 == 9;
            const int kind = i % REQUEST_KINDS;
            const int state = (i / 10) % 2;
            bool ok;
            if (i % 2 == 0) {
                ok = udp_once(udp, relay ? relay_wire[state] : wires[kind], 5000);
            } else {
                ok = tcp_once(&tcp, to, relay ? relay_frame[state] : frames[kind], 5000);
                if (i % 100 == 99 && tcp >= 0) {
                    close(tcp);
                    tcp = -1;
                }
            }
            if (ok) done++;
            else failed++;
        }
        const double secs = bench_now_s() - t0;
        if (tcp >= 0) close(tcp);
        sleep((unsigned)settle_s);
        const long after_rss = status_kb(plug.pid, "VmRSS");
        const long hwm = status_kb(plug.pid, "VmHWM");
        printf("plugd %s (pid %d)\n", plugd.c_str(), (int)plug.pid);
        printf("idle VmRSS                 %6ld kB\n", idle_rss);
        printf("after %5d requests VmRSS %6ld kB (peak VmHWM %ld kB)\n", done, after_rss, hwm);
        printf("requests: %d answered, %d failed, %.1f s\n", done, failed, secs);
        if (failed) status = 1;
    }
    close(udp);
    bench_plug_stop(&plug);
    return status;
}
