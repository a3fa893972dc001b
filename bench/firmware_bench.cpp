// firmware_bench: download of a firmware image of realistic size (3.5 MB)
// over loopback from nginx, against curl fetching the same file from the
// same server in the same run:
//   - the HTTP client in this process into a null sink (the client alone);
//   - plugd on a simulated board through download_firmware (client, MD5,
//     flash erase/write/read-back and the signature check);
// and the flash erases of the target slot against the minimum
// (image payload / 64 KiB, rounded up).
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "cloud/httpc.h"
#include "local/dispatcher.h"
#include "tests/support/nginx_server.h"

namespace {

// Payload size before signing: 3500 KiB, that is 3,584,000 bytes. The signed image that make_image
// returns is whatever fwimage builds from it, and the image's size is what the MB/s figures use.
const size_t PAYLOAD = 3500 * 1024;
const int ROUNDS = 3;
const char* const HWID = "9D31E7A40C5B28F6E4A17C0D93B6F258";

// Runs a shell command and returns its standard output. A failed popen, an abnormal end or a
// nonzero exit status all give "", so callers cannot tell a failure from a command that printed
// nothing.
std::string run(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "";
    return out;
}

// Key, payload and signed image in dir with the fwimage tool; the image.
std::string make_image(const std::string& fwimage, const std::string& dir, std::string* key_text) {
    std::vector<char> payload(PAYLOAD);
    // A 32-bit xorshift seeded with 12345 fills the payload, so every run downloads the same
    // bytes. The first 8 bytes are set to 0xFF instead.
    uint32_t x = 12345;
    for (size_t i = 0; i < PAYLOAD; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        payload[i] = i < 8 ? (char)0xFF : (char)x;
    }
    std::ofstream(dir + "/payload", std::ios::binary).write(payload.data(), (std::streamsize)payload.size());
    // Fails only when keygen printed nothing and key.pem is also not readable, so a keygen that
    // writes the key silently still goes on.
    if (run(fwimage + " keygen " + dir + "/key.pem").empty() && access((dir + "/key.pem").c_str(), R_OK))
        return "";
    *key_text = run(fwimage + " pubkey " + dir + "/key.pem");
    while (!key_text->empty() && key_text->back() == '\n') key_text->pop_back();
    if (run(fwimage + " build --key " + dir + "/key.pem --hwid " + HWID + " " + dir + "/payload " +
            dir + "/image.bin").empty())
        return "";
    std::ifstream f(dir + "/image.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

double curl_seconds(const std::string& url) {
    // curl's -w prints the total transfer time in seconds while the body goes to /dev/null. An
    // empty result, as when curl fails, becomes -1.
    std::string out = run("curl -s -o /dev/null -w '%{time_total}' '" + url + "'");
    return out.empty() ? -1 : atof(out.c_str());
}

// The HTTP client of this process: seconds for one download to a null sink.
struct Sink {
    std::mutex m;
    std::condition_variable cv;
    long long bytes = 0;
    int status = 0;
    bool done = false;
};

// Submits one request and blocks until the final callback. Chunks with len > 0 only add to bytes;
// a call with len <= 0 records the status, sets done under the mutex and wakes this thread. The
// result is -1 unless the status was 200.
double httpc_seconds(const std::string& url, long long* bytes) {
    Sink sink;
    HttpRequest req{};
    req.url = url.c_str();
    req.timeout_s = 20;
    req.user = &sink;
    req.on_data = [](HttpRequest* r, int status, const uint8_t*, int len) {
        Sink* s = static_cast<Sink*>(r->user);
        if (len > 0) {
            s->bytes += len;
            return 0;
        }
        std::lock_guard<std::mutex> l(s->m);
        s->status = status;
        s->done = true;
        s->cv.notify_all();
        return 0;
    };
    double t0 = bench_now_s();
    httpc_submit(&req);
    std::unique_lock<std::mutex> l(sink.m);
    sink.cv.wait(l, [&] { return sink.done; });
    *bytes = sink.bytes;
    return sink.status == 200 ? bench_now_s() - t0 : -1;
}

// One request to the plug over TCP; the plain reply, or "".
std::string plug_request(const BenchPlug& plug, const std::string& json) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = bench_plug_addr(plug.info.addr);
    std::string reply;
    if (connect(fd, (sockaddr*)&sa, sizeof sa) == 0) {
        std::string frame = bench_frame(json);
        if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == (ssize_t)frame.size() &&
            bench_recv_frame(fd, &reply, 3000))
            unscramble((uint8_t*)&reply[0], (int)reply.size());
    }
    close(fd);
    return reply;
}

int download_state(const BenchPlug& plug) {
    std::string r = plug_request(plug, "{\"system\":{\"get_download_state\":{}}}");
    size_t p = r.find("\"status\":");
    // 9 is the length of "status": so atoi starts at the number. It gives -1 when the reply is
    // empty or has no status key, which the callers treat as no answer yet.
    return p == std::string::npos ? -1 : atoi(r.c_str() + p + 9);
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugd = argc > 1 ? argv[1] : bench_default_plugd();
    // fwimage is looked up beside plugd, so build/plugd gives build/fwimage. With no slash in the
    // path, rfind gives npos, npos + 1 wraps to 0, and the bare name fwimage is used.
    std::string fwimage = plugd.substr(0, plugd.rfind('/') + 1) + "fwimage";
    if (!NginxServer::available()) {
        fprintf(stderr, "firmware_bench: nginx is not installed (scripts/deps.sh)\n");
        return 1;
    }
    char tmpl[] = "/tmp/plugd-fwbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    std::string key_text;
    std::string image = make_image(fwimage, dir, &key_text);
    if (image.empty()) {
        fprintf(stderr, "firmware_bench: could not make the image with %s\n", fwimage.c_str());
        return 1;
    }
    NginxServer nginx;
    if (!nginx.ok() || !nginx.put("image.bin", image)) return 1;
    std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/image.bin";
    const double mb = (double)image.size() / 1e6;
    printf("image: %zu bytes (payload %zu), nginx on loopback\n", image.size(), PAYLOAD);

    // 1e9 stays as the best when every round fails, and the printed times and rates are then
    // computed from it.
    double curl_best = 1e9;
    for (int i = 0; i < ROUNDS; i++) {
        double t = curl_seconds(url);
        if (t > 0) curl_best = std::min(curl_best, t);
    }
    httpc_init();
    double httpc_best = 1e9;
    for (int i = 0; i < ROUNDS; i++) {
        long long bytes = 0;
        double t = httpc_seconds(url, &bytes);
        // A round counts only when it returned 200 and delivered exactly the image's size.
        if (t > 0 && bytes == (long long)image.size()) httpc_best = std::min(httpc_best, t);
    }
    printf("curl, best of %d:                    %8.1f ms  %7.1f MB/s\n", ROUNDS, curl_best * 1e3,
           mb / curl_best);
    printf("HTTP client to a null sink, best of %d: %8.1f ms  %7.1f MB/s  (%.2f x curl's time)\n",
           ROUNDS, httpc_best * 1e3, mb / httpc_best, httpc_best / curl_best);

    BenchPlug plug;
    if (bench_plug_start("firmware_bench", "/tmp/plugd-fwbench-board-XXXXXX", plugd, &plug) < 0) return 1;
    // The public key printed by fwimage pubkey goes to the board before the download starts.
    sim_board_set_fw_test_key(plug.dir, key_text.c_str());
    // Polls every 50 ms for up to 20 s until get_download_state yields a status, so the timing
    // below leaves out plugd's start.
    for (double w = bench_now_s(); download_state(plug) < 0 && bench_now_s() - w < 20;)
        usleep(50 * 1000);   // until plugd answers
    SimFlashStats before, after;
    sim_board_flash_stats(plug.dir, &before);
    double t0 = bench_now_s();
    // The reply to download_firmware is not checked; progress comes only from polling the download
    // state.
    plug_request(plug, "{\"system\":{\"download_firmware\":{\"url\":\"" + url + "\"}}}");
    int status = 1;
    // Polls every 20 ms while the status is 1 or there is no answer (-1), giving up after 300 s. t
    // can therefore include up to 20 ms of polling delay.
    while (status == 1 || status == -1) {
        usleep(20 * 1000);
        status = download_state(plug);
        if (bench_now_s() - t0 > 300) break;
    }
    double t = bench_now_s() - t0;
    sim_board_flash_stats(plug.dir, &after);
    int slot = sim_mtd_index(11);
    unsigned long long erases = after.erases[slot] - before.erases[slot];
    // Erases the payload needs at 64 KiB each, rounded up: (3,584,000 + 65,535) / 65,536 = 55.
    unsigned long long minimum = (PAYLOAD + 65535) / 65536;
    printf("plugd download_firmware into flash:    %8.1f ms  %7.1f MB/s  (%.2f x curl's time), status %d\n",
           t * 1e3, mb / t, t / curl_best, status);
    printf("flash erases on the target slot: %llu (minimum %llu)\n", erases, minimum);
    bench_plug_stop(&plug);
    std::string rm = "rm -rf '" + dir + "'";
    // The result of rm is ignored, so a leftover directory does not change the exit status.
    if (system(rm.c_str()) != 0) {
    }
    // Exit status 0 only when the last polled download state was 2.
    return status == 2 ? 0 : 1;
}
