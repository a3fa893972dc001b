// Fuzz target: one HTTP response read from an untrusted server.  The first
// input byte sets how many bytes each receive hands over (1..64, 0: as many
// as asked), so responses are also split at every awkward place.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cloud/httpc.h"

namespace {

struct Source {
    const uint8_t* data;
    size_t len;
    size_t pos;
    size_t step;
};

int source_recv(void* ctx, uint8_t* buf, int cap) {
    Source* s = static_cast<Source*>(ctx);
    if (s->pos >= s->len) return 0;   // the server closed
    size_t n = s->len - s->pos;
    if (s->step && n > s->step) n = s->step;
    if (n > (size_t)cap) n = (size_t)cap;
    memcpy(buf, s->data + s->pos, n);
    s->pos += n;
    return (int)n;
}

struct Seen {
    long long body = 0;
    int ends = 0;
};

uint8_t g_buf[HTTPC_BUFFER_SIZE];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Source src = {data + 1, size - 1, 0, (size_t)(data[0] % 65)};
    Seen seen;
    HttpRequest req{};
    req.user = &seen;
    req.on_header_line = [](HttpRequest*, const char* line, int len) {
        // A line lies inside the buffer and ends with CR LF.
        if (len < 2 || (const uint8_t*)line < g_buf || (const uint8_t*)line + len > g_buf + sizeof g_buf ||
            line[len - 2] != '\r' || line[len - 1] != '\n')
            __builtin_trap();
    };
    req.on_headers = [](HttpRequest*, int status, const HttpInfo* info) {
        if (status < 100 || status > 999 || info->content_length < -1) __builtin_trap();
    };
    req.on_data = [](HttpRequest* r, int status, const uint8_t* d, int len) {
        Seen* s = static_cast<Seen*>(r->user);
        if (status < 100 || s->ends) __builtin_trap();   // nothing after the end mark
        if (len > 0) {
            if (d < g_buf || d + len > g_buf + sizeof g_buf) __builtin_trap();
            s->body += len;
        } else {
            s->ends++;
        }
        return 0;
    };
    HttpResponseIo io = {source_recv, &src};
    int rc = http_read_response(&io, &req, g_buf, sizeof g_buf);
    if ((rc >= 0) != (seen.ends == 1)) __builtin_trap();   // success exactly with an end mark
    return 0;
}
