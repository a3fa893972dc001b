// Test helper: one HTTP client request and what came back through its
// callbacks, with a wait for the end mark or failure.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "cloud/httpc.h"

// One request and what came back through its callbacks.
struct Call {
    HttpRequest req{};
    std::string url;
    std::string body;
    std::string header_lines;
    int headers_status = 0;
    long long content_length = -2;
    int end_status = 0;   // status of the end mark, or the failure code
    bool ended = false;   // end mark or failure seen
    bool end_mark = false;
    int abort_after = -1; // data callback returns -1 once this many bytes came
    std::mutex m;
    std::condition_variable cv;

    explicit Call(const std::string& u, int timeout_s = 5) : url(u) {
        req.url = url.c_str();
        req.timeout_s = timeout_s;
        req.user = this;
        req.on_headers = [](HttpRequest* r, int status, const HttpInfo* info) {
            Call* c = static_cast<Call*>(r->user);
            c->headers_status = status;
            c->content_length = info->content_length;
        };
        req.on_header_line = [](HttpRequest* r, const char* line, int len) {
            static_cast<Call*>(r->user)->header_lines.append(line, (size_t)len);
        };
        req.on_data = [](HttpRequest* r, int status, const uint8_t* data, int len) {
            Call* c = static_cast<Call*>(r->user);
            if (len > 0) {
                c->body.append((const char*)data, (size_t)len);
                if (c->abort_after >= 0 && (int)c->body.size() >= c->abort_after) {
                    c->finish(status, false);
                    return -1;
                }
                return 0;
            }
            c->finish(status, status >= 0);
            return 0;
        };
    }
    void finish(int status, bool mark) {
        std::lock_guard<std::mutex> l(m);
        end_status = status;
        end_mark = mark;
        ended = true;
        cv.notify_all();
    }
    bool run(int timeout_ms = 10000) {
        httpc_submit(&req);
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [this] { return ended; });
    }
};

