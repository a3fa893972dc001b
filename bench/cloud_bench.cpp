// Cloud link figures: time from plugd's start to online against the local
// test cloud (entry server, device server, TLS on loopback, real time), and
// the cost of one passthrough round trip compared with the same request
// over local UDP.
//
//   cloud_bench [--plugd PATH] [--starts N] [--count N]
//
// The test cloud runs inside the bench; each start uses a fresh simulated
// board attached to it.  Every wait is bounded.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/private_net.h"
#include "tools/testcloud/testcloud.h"

namespace {

const char* const REQUEST = R"({"system":{"get_sysinfo":{}}})";

void attach(const char* dir, void* cloud) { ((TestCloud*)cloud)->attach_board(dir); }

void report(const char* name, std::vector<double> v, const char* unit, double scale) {
    std::sort(v.begin(), v.end());
    printf("%-28s %5zu  p50 %9.1f %s  p99 %9.1f %s  best %9.1f %s\n", name, v.size(),
           bench_percentile(v, 0.5) * scale, unit, bench_percentile(v, 0.99) * scale, unit,
           (v.empty() ? 0 : v[0]) * scale, unit);
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugd = bench_default_plugd();
    int starts = 5, count = 500;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--plugd" && i + 1 < argc) plugd = argv[++i];
        else if (a == "--starts" && i + 1 < argc) starts = atoi(argv[++i]);
        else if (a == "--count" && i + 1 < argc) count = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: cloud_bench [--plugd PATH] [--starts N] [--count N]\n");
            return 1;
        }
    }
    if (!enter_private_network(true)) printf("note: no private network namespace; running on the host's loopback\n");
    uint32_t addr;
    int reserve = -1;
    if (sim_board_pick_addr(&addr, &reserve) < 0) return 1;
    TestCloud cloud;
    TestCloudOptions o;
    char text[20];
    snprintf(text, sizeof text, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
    o.addr = text;
    if (cloud.start(o) < 0) return 1;

    std::vector<double> online_s;
    int last = 0, status = 0;
    BenchPlug plug;
    for (int i = 0; i < starts; ++i) {
        double t0 = bench_now_s();
        if (bench_plug_start("cloud_bench", "/tmp/plugd-cloud-bench-XXXXXX", plugd, &plug, attach, &cloud) != 0)
            return 1;
        int conn = cloud.wait_online(30000, last);
        if (conn < 0) {
            fprintf(stderr, "cloud_bench: the plug did not come online (log in %s/plugd.log)\n", plug.dir);
            bench_plug_stop(&plug);
            return 1;
        }
        online_s.push_back(bench_now_s() - t0);
        last = conn;
        if (i + 1 < starts) bench_plug_stop(&plug);
    }
    printf("plugd start to online (entry hello, device hello; %d starts)\n", starts);
    report("start -> online", online_s, "s ", 1);

    // Round trips on the last plug: passthrough over the cloud session and
    // the same request over local UDP.
    usleep(300 * 1000);   // let the plug see the hello reply
    std::vector<double> cloud_us, udp_us;
    std::string reply;
    const std::string params = std::string("{\"requestData\":") + REQUEST + "}";
    for (int i = 0; i < count; ++i) {
        double t0 = bench_now_s();
        if (cloud.push(last, "passthrough", params, &reply, 5000) != 0) {
            status = 1;
            break;
        }
        cloud_us.push_back((bench_now_s() - t0) * 1e6);
    }
    sockaddr_in to = bench_plug_addr(plug.info.addr);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    connect(udp, (sockaddr*)&to, sizeof to);
    const std::string wire = bench_wire(REQUEST);
    char buf[2048];
    for (int i = 0; i < count; ++i) {
        double t0 = bench_now_s();
        if (send(udp, wire.data(), wire.size(), 0) < 0 || !bench_wait_in(udp, 2000) ||
            recv(udp, buf, sizeof buf, 0) <= 0) {
            status = 1;
            break;
        }
        udp_us.push_back((bench_now_s() - t0) * 1e6);
    }
    close(udp);
    printf("\nrequest %s, %d round trips each\n", REQUEST, count);
    report("passthrough over the cloud", cloud_us, "us", 1);
    report("local UDP", udp_us, "us", 1);
    bench_plug_stop(&plug);
    cloud.stop();
    close(reserve);
    return status;
}
