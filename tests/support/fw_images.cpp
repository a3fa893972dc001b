// Test keys and images made with fwimage (see fw_images.h).
#include "tests/support/fw_images.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// Wraps s in single quotes for the shell; each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's turns into 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool write_all(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write((const char*)data.data(), (std::streamsize)data.size());
    return (bool)f;
}

}  // namespace

int FwImages::run(const std::vector<std::string>& args, std::string* out) {
    std::string cmd = quote(FWIMAGE_BIN);
    for (const std::string& a : args) cmd += " " + quote(a);
    // stderr is merged into the captured text so that fwimage's error messages reach *out as well.
    cmd += " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    // Also -1 when fwimage did not exit normally, for example when it was killed by a signal.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

FwImages::FwImages() {
    char tmpl[] = "/tmp/plugd-fw-XXXXXX";
    // If the directory cannot be made, dir_ stays empty, ok() is false and the destructor removes
    // nothing.
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    key_ = dir_ + "/test_key.pem";
    std::string text;
    // keygen writes the PEM key; pubkey prints the key text, which becomes key_text_ once trailing
    // CR and LF are stripped.
    if (run({"keygen", key_}) != 0 || run({"pubkey", key_}, &text) != 0) return;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    key_text_ = text;
    ok_ = !key_text_.empty();
}

FwImages::~FwImages() {
    // Setting KEEP_BOARDS leaves the directory in place for inspection; a failing rm is ignored.
    if (!dir_.empty() && !getenv("KEEP_BOARDS")) {
        std::string cmd = "rm -rf " + quote(dir_);
        if (system(cmd.c_str()) != 0) {
        }
    }
}

std::vector<uint8_t> FwImages::payload(size_t n, uint32_t seed) {
    std::vector<uint8_t> p(n, 0xFF);
    // A 32-bit xorshift (shifts 13, 17, 5) starts from a state mixed from seed, and the low byte
    // of each step is stored. The first 8 bytes stay 0xFF, and n below 8 gives only 0xFF.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 8; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = (uint8_t)x;
    }
    return p;
}

std::vector<uint8_t> FwImages::build(const std::vector<uint8_t>& payload,
                                     const std::vector<std::string>& hwids, int type,
                                     const std::vector<std::string>& extra) {
    // Both names use the same counter_ value, so call k writes payloadk and imagek.bin and no call
    // overwrites another call's image.
    std::string in = dir_ + "/payload" + std::to_string(counter_);
    std::string out = dir_ + "/image" + std::to_string(counter_++) + ".bin";
    if (!write_all(in, payload)) return {};
    std::vector<std::string> args = {"build", "--key", key_, "--type", std::to_string(type)};
    for (const std::string& h : hwids) {
        args.push_back("--hwid");
        args.push_back(h);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(in);
    args.push_back(out);
    std::string text;
    // On failure the payload file is left in dir_ and the tool's output goes to stderr.
    if (run(args, &text) != 0) {
        fprintf(stderr, "fwimage build failed: %s\n", text.c_str());
        return {};
    }
    unlink(in.c_str());
    return read_all(out);
}
