// Flash wear and latency of relay switching.  Starts the real plugd on a
// fresh simulated board and, over one TCP connection on loopback:
//   - switches outlet 0 back and forth and reads the simulated flash
//     counters of the configuration partition (/dev/mtd6) before and after:
//     bytes written and erases per switch, both inside one cache area and
//     over enough switches to overflow it several times;
//   - changes a setting (the device alias, alternating two values) and
//     reads the same counters per change;
//   - measures the time from sending a switch request to the close of the
//     relay file's write (inotify on the board's /proc/smart_home).
//
//   relay_bench [--plugd PATH] [--switches N] [--latency N]
//
// Every loop is bounded by count and time; plugd is stopped at the end and
// dies with the bench.  When it can, the bench moves into a network
// namespace of its own first.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/private_net.h"
#include "board/sim_board.h"
#include "local/dispatcher.h"

namespace {

const int CACHE_RECORDS = 1021;   // 4-byte records in one cache area

bool send_frame(int fd, const std::string& f) {
    return send(fd, f.data(), f.size(), MSG_NOSIGNAL) == (ssize_t)f.size();
}

// Reads one reply frame; true when it carries "err_code":0.
bool recv_ok(int fd, int timeout_ms) {
    std::string body;
    if (!bench_recv_frame(fd, &body, timeout_ms) || body.empty()) return false;
    unscramble(reinterpret_cast<uint8_t*>(&body[0]), (int)body.size());
    return body.find("\"err_code\":0") != std::string::npos;
}

bool request(int fd, const std::string& plain) { return send_frame(fd, bench_frame(plain)) && recv_ok(fd, 5000); }

std::string switch_request(const std::string& device_id, int state) {
    return "{\"context\":{\"child_ids\":[\"" + device_id + "00\"]},\"system\":{\"set_relay_state\":{\"state\":" +
           std::to_string(state) + "}}}";
}

struct Flash {
    uint64_t erases = 0, written = 0, writes = 0;
};

Flash config_flash(const char* dir) {
    SimFlashStats st;
    Flash f;
    if (sim_board_flash_stats(dir, &st) != 0) return f;
    int i = sim_mtd_index(6);
    f.erases = st.erases[i];
    f.written = st.written_bytes[i];
    f.writes = st.writes[i];
    return f;
}

void report_flash(const char* what, int n, const Flash& a, const Flash& b) {
    if (n <= 0) return;
    printf("%-34s %6d  %12.1f  %10.2f  %10.4f\n", what, n, (double)(b.written - a.written) / n,
           (double)(b.writes - a.writes) / n, (double)(b.erases - a.erases) / n);
}

// Waits for the close of a write to `name` in the watched directory.
bool wait_close_write(int ino, const char* name, int timeout_ms) {
    alignas(inotify_event) char buf[4096];
    double until = bench_now_s() + timeout_ms / 1000.0;
    while (bench_now_s() < until) {
        if (!bench_wait_in(ino, 50)) continue;
        ssize_t n = read(ino, buf, sizeof buf);
        for (ssize_t off = 0; off < n;) {
            const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + off);
            if ((e->mask & IN_CLOSE_WRITE) && e->len && strcmp(e->name, name) == 0) return true;
            off += (ssize_t)(sizeof(inotify_event) + e->len);
        }
    }
    return false;
}

int connect_tcp(uint32_t addr) {
    sockaddr_in a = bench_plug_addr(addr);
    double t0 = bench_now_s();
    while (bench_now_s() - t0 < 20) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        if (fd >= 0) close(fd);
        usleep(100000);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugd = bench_default_plugd();
    int switches = 3 * CACHE_RECORDS + 10;
    int latency_n = 300;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--plugd" && i + 1 < argc) {
            plugd = argv[++i];
        } else if (a == "--switches" && i + 1 < argc) {
            switches = atoi(argv[++i]);
        } else if (a == "--latency" && i + 1 < argc) {
            latency_n = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: relay_bench [--plugd PATH] [--switches N] [--latency N]\n");
            return 1;
        }
    }
    if (!enter_private_network(false)) printf("note: no private network namespace; running on the host's loopback\n");

    BenchPlug plug;
    if (bench_plug_start("relay_bench", "/tmp/plugd-relay-bench-XXXXXX", plugd, &plug) != 0) return 1;
    const char* dir = plug.dir;
    const SimBoardInfo& info = plug.info;
    int status = 0;
    int fd = connect_tcp(info.addr);
    const std::string id = info.device_id;
    int state = 0;
    auto toggle = [&]() {
        state = !state;
        return request(fd, switch_request(id, state));
    };

    if (fd < 0 || !toggle()) {
        fprintf(stderr, "relay_bench: plugd did not answer (log in %s/plugd.log)\n", dir);
        status = 1;
    } else {
        printf("configuration partition /dev/mtd6 (image + relay-state cache), per operation:\n\n");
        printf("%-34s %6s  %12s  %10s  %10s\n", "", "ops", "bytes written", "writes", "erases");

        // Inside one cache area: the first switch above wrote the image.
        int inside = std::min(switches, CACHE_RECORDS);
        Flash a = config_flash(dir);
        int done = 0;
        for (; done < inside && toggle(); done++) {}
        Flash b = config_flash(dir);
        report_flash("relay switch, cache not full", done, a, b);

        // Further switches overflow the area every 1021 records.
        int more = switches - done;
        int done2 = 0;
        for (; done2 < more && toggle(); done2++) {}
        Flash d = config_flash(dir);
        report_flash("relay switch, incl. cache overflows", done + done2, a, d);

        // A setting change rewrites the whole image.
        const int changes = 50;
        Flash e = config_flash(dir);
        int done3 = 0;
        for (; done3 < changes; done3++) {
            std::string alias = done3 % 2 ? "Bench A" : "Bench B";
            if (!request(fd, "{\"system\":{\"set_dev_alias\":{\"alias\":\"" + alias + "\"}}}")) break;
        }
        Flash f = config_flash(dir);
        report_flash("setting change (device alias)", done3, e, f);
        if (done + done2 < switches || done3 < changes) status = 1;

        // Request sent -> relay file written (close of the write).
        int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        std::string smart_home = std::string(dir) + "/proc/smart_home";
        if (ino < 0 || inotify_add_watch(ino, smart_home.c_str(), IN_CLOSE_WRITE) < 0) {
            printf("\ninotify unavailable: no latency figures\n");
        } else {
            std::vector<double> us, reply_us;
            for (int i = 0; i < latency_n; i++) {
                state = !state;
                double t0 = bench_now_s();
                if (!send_frame(fd, bench_frame(switch_request(id, state)))) break;
                bool written = wait_close_write(ino, "switch_ctrl_out2", 3000);
                double t1 = bench_now_s();
                bool replied = recv_ok(fd, 5000);
                double t2 = bench_now_s();
                if (!written || !replied) {
                    status = 1;
                    break;
                }
                us.push_back((t1 - t0) * 1e6);
                reply_us.push_back((t2 - t0) * 1e6);
            }
            std::sort(us.begin(), us.end());
            std::sort(reply_us.begin(), reply_us.end());
            printf("\nrequest sent -> relay file written over TCP (%zu switches):\n", us.size());
            printf("  p50 %.0f us   p90 %.0f us   p99 %.0f us   max %.0f us\n", bench_percentile(us, 0.5),
                   bench_percentile(us, 0.9), bench_percentile(us, 0.99), bench_percentile(us, 1.0));
            printf("request sent -> reply received (same switches): p50 %.0f us   p99 %.0f us\n",
                   bench_percentile(reply_us, 0.5), bench_percentile(reply_us, 0.99));
            close(ino);
        }
    }
    if (fd >= 0) close(fd);
    bench_plug_stop(&plug);
    return status;
}
