// Helpers for the cloud tests: a test cloud on its own loopback address, a
// plug attached to it, cnCloud requests, and a frame decoder of our own.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board/sim_board.h"
#include "tests/support/sim_plug.h"
#include "tests/system/plug_requests.h"
#include "tools/testcloud/testcloud.h"

inline std::string addr_text(uint32_t a) {
    char t[20];
    snprintf(t, sizeof t, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return t;
}

// A loopback address nobody uses (kept reserved while the object lives).
struct FreeAddr {
    uint32_t addr = 0;
    int fd = -1;
    FreeAddr() { sim_board_pick_addr(&addr, &fd); }
    ~FreeAddr() {
        if (fd >= 0) close(fd);
    }
    std::string text() const { return addr_text(addr); }
};

struct CloudFixture : ::testing::Test {
    FreeAddr cloud_addr;
    TestCloud cloud;
    void SetUp() override {
        TestCloudOptions o;
        o.addr = cloud_addr.text();
        ASSERT_EQ(cloud.start(o), 0);
        cloud.add_account("alice", "secret");
        cloud.add_account("bob", "hunter2");
    }
    // A plug attached to the test cloud, started and answering locally.
    std::unique_ptr<SimPlug> plug(unsigned speed, bool attach = true) {
        SimPlugOptions o;
        o.start = false;
        o.time_speed = speed;
        std::unique_ptr<SimPlug> p(new SimPlug(o));
        EXPECT_TRUE(p->created());
        if (attach) {
            EXPECT_EQ(cloud.attach_board(p->dir()), 0);
        }
        EXPECT_TRUE(p->start()) << p->output();
        EXPECT_TRUE(p->wait_ready()) << p->output();
        return p;
    }
};

// Waits (real ms) for a condition, polling.
template <class F>
bool eventually(F cond, int timeout_ms, int step_ms = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return cond();
}

inline std::string cn_request(SimPlug& p, const std::string& method, const std::string& params = "{}",
                              int timeout_ms = 8000) {
    return p.request_tcp(make_request("cnCloud", method, params), timeout_ms);
}

inline int cn_err(SimPlug& p, const std::string& method, const std::string& params = "{}") {
    return err_code(cn_request(p, method, params), "cnCloud", method);
}

// "get_info" member as an int (-999 when missing) or a string.
inline int info_int(SimPlug& p, const char* name) {
    JsonPtr r = parse_reply(cn_request(p, "get_info"));
    const JsonValue* v = json_object_get(method_reply(r.get(), "cnCloud", "get_info"), name);
    return json_is_int(v) ? v->value.i : -999;
}
inline std::string info_str(SimPlug& p, const char* name) {
    JsonPtr r = parse_reply(cn_request(p, "get_info"));
    const char* s = json_string_value(json_object_get(method_reply(r.get(), "cnCloud", "get_info"), name));
    return s ? s : "";
}

// Waits until the test cloud has a new online session (after `after`) and
// the plug itself reports it; the connection id, or -1.
inline int wait_plug_online(TestCloud& cloud, SimPlug& p, int timeout_ms = 15000, int after = 0) {
    int conn = cloud.wait_online(timeout_ms, after);
    if (conn < 0) return -1;
    return eventually([&] { return info_int(p, "cld_connection") == 1; }, 5000) ? conn : -1;
}

// The plug's cloud state as the board shows it.
inline std::string shown_cloud(const SimPlug& p) {
    char t[256];
    return sim_board_read_state(p.dir().c_str(), "cloud", t, sizeof t) == 0 ? t : "";
}

// Frames decoded from raw stream bytes, independently of plugd's codec:
// 0xA1 0xB2, 16-bit big-endian length, payload.  ok is false when the stream
// is not a clean sequence of frames (a trailing partial frame is allowed).
struct Decoded {
    bool ok = true;
    std::vector<std::string> payloads;
};
inline Decoded decode_frames(const std::string& s) {
    Decoded d;
    size_t i = 0;
    while (i + 4 <= s.size()) {
        const unsigned char* h = (const unsigned char*)s.data() + i;
        if (h[0] != 0xA1 || h[1] != 0xB2) {
            d.ok = false;
            return d;
        }
        size_t len = ((size_t)h[2] << 8) | h[3];
        if (i + 4 + len > s.size()) break;
        d.payloads.push_back(s.substr(i + 4, len));
        i += 4 + len;
    }
    return d;
}

// Member names of a JSON object text at its top level (or of the object
// under `member`), in order, read by a small scanner of our own.
inline std::vector<std::string> member_names(const std::string& text, const std::string& member = "") {
    std::vector<std::string> names;
    size_t start = 0;
    if (!member.empty()) {
        size_t at = text.find("\"" + member + "\":{");
        if (at == std::string::npos) return names;
        start = at + member.size() + 3;
    } else {
        start = text.find('{');
        if (start == std::string::npos) return names;
    }
    int depth = 0;
    bool in_str = false, expect_name = true;
    std::string cur;
    for (size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        if (in_str) {
            if (c == '\\') {
                cur += text[++i];
                continue;
            }
            if (c == '"') {
                in_str = false;
                if (depth == 1 && expect_name) names.push_back(cur);
                continue;
            }
            cur += c;
            continue;
        }
        if (c == '"') {
            in_str = true;
            cur.clear();
        } else if (c == '{' || c == '[') {
            depth++;
            if (depth == 1) expect_name = true;
        } else if (c == '}' || c == ']') {
            if (--depth == 0) break;
        } else if (c == ':' && depth == 1) {
            expect_name = false;
        } else if (c == ',' && depth == 1) {
            expect_name = true;
        }
    }
    return names;
}
