// Reading one HTTP/1.1 response: status line and header lines (names
// matched without regard to case), then the body framed by Content-Length,
// by chunked transfer coding or by the end of the connection.  Everything
// passes through the caller's fixed buffer; body pieces are delivered in
// place.
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "cloud/httpc.h"

namespace {

class Reader {
public:
    Reader(const HttpResponseIo* io, uint8_t* buf, int cap) : io_(io), buf_(buf), cap_(cap) {}

    int buffered() const { return fill_ - pos_; }
    const uint8_t* data() const { return buf_ + pos_; }
    void consume(int n) { pos_ += n; }

    // Receives more bytes behind those held (at most limit when limit > 0).
    // >0 received, 0 peer closed, <0 error, time-out or no room.
    int more(int limit = 0) {
        if (pos_ > 0) {
            memmove(buf_, buf_ + pos_, (size_t)(fill_ - pos_));
            fill_ -= pos_;
            pos_ = 0;
        }
        int room = cap_ - fill_;
        if (room <= 0) return -1;
        if (limit > 0 && limit < room) room = limit;
        int n = io_->recv(io_->ctx, buf_ + fill_, room);
        if (n > room) return -1;
        if (n > 0) fill_ += n;
        return n;
    }

    // Length of the next line with its CR LF, waiting for it; -1 when the
    // connection ends first or the line does not fit in the buffer.
    int line() {
        for (;;) {
            for (int i = pos_; i + 1 < fill_; i++)
                if (buf_[i] == '\r' && buf_[i + 1] == '\n') return i + 2 - pos_;
            if (more() <= 0) return -1;
        }
    }

private:
    const HttpResponseIo* io_;
    uint8_t* buf_;
    int cap_;
    int pos_ = 0;
    int fill_ = 0;
};

// Header name (before the colon) equals `name`, any case; *value points
// past the colon and leading blanks.
bool header_is(const uint8_t* line, int len, const char* name, const uint8_t** value) {
    int n = (int)strlen(name);
    if (len < n + 1 || strncasecmp((const char*)line, name, (size_t)n) != 0 || line[n] != ':')
        return false;
    const uint8_t* v = line + n + 1;
    while (v < line + len && (*v == ' ' || *v == '\t')) v++;
    *value = v;
    return true;
}

// A decimal number up to the CR LF (blanks around it allowed); -1 when it
// is not one or does not fit in 63 bits.
long long parse_length(const uint8_t* v, const uint8_t* end) {
    while (end > v && (end[-1] == '\r' || end[-1] == '\n' || end[-1] == ' ' || end[-1] == '\t'))
        end--;
    if (v == end) return -1;
    long long n = 0;
    for (; v < end; v++) {
        if (*v < '0' || *v > '9' || n > (0x7FFFFFFFFFFFFFFFLL - 9) / 10) return -1;
        n = n * 10 + (*v - '0');
    }
    return n;
}

// "chunked" as the last transfer coding of the value.
bool is_chunked(const uint8_t* v, const uint8_t* end) {
    while (end > v && (end[-1] == '\r' || end[-1] == '\n' || end[-1] == ' ' || end[-1] == '\t'))
        end--;
    return end - v >= 7 && strncasecmp((const char*)end - 7, "chunked", 7) == 0 &&
           (end - v == 7 || end[-8] == ' ' || end[-8] == ',' || end[-8] == '\t');
}

// Chunk-size line: hexadecimal, optionally followed by extensions.  -1 bad.
long long parse_chunk_size(const uint8_t* p, int len) {
    long long n = 0;
    int digits = 0;
    for (int i = 0; i < len - 2; i++) {
        int c = p[i];
        int d = isdigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) {
            if (c == ';' || c == ' ' || c == '\t') break;
            return -1;
        }
        if (n > 0x7FFFFFFFFFFFFFFLL) return -1;
        n = n * 16 + d;
        digits++;
    }
    return digits ? n : -1;
}

struct Response {
    const HttpResponseIo* io;
    HttpRequest* req;
    Reader r;
    int status = -1;
    bool server_closes = false;

    Response(const HttpResponseIo* i, HttpRequest* q, uint8_t* buf, int cap)
        : io(i), req(q), r(i, buf, cap) {}

    int fail() { return HTTP_RESPONSE_FAILED; }

    // Delivers up to `want` bytes that are already buffered.  false: aborted.
    bool deliver_buffered(long long* want) {
        int take = r.buffered();
        if (*want >= 0 && take > *want) take = (int)*want;
        if (take <= 0) return true;
        int rc = req->on_data ? req->on_data(req, status, r.data(), take) : 0;
        r.consume(take);
        if (*want >= 0) *want -= take;
        return rc >= 0;
    }

    // Delivers exactly `length` body bytes.  0, or a result.
    int body_bytes(long long length) {
        if (!deliver_buffered(&length)) return HTTP_RESPONSE_ABORTED;
        while (length > 0) {
            int limit = length < 0x40000000LL ? (int)length : 0x40000000;
            int n = r.more(limit);
            if (n <= 0) return fail();
            if (!deliver_buffered(&length)) return HTTP_RESPONSE_ABORTED;
        }
        return 0;
    }

    int read() {
        // Status line; interim 1xx responses are skipped.
        bool chunked = false;
        long long length = -1;
        for (;;) {
            int len = r.line();
            if (len < 0) return fail();
            char text[64];
            int n = len - 2 < (int)sizeof text - 1 ? len - 2 : (int)sizeof text - 1;
            memcpy(text, r.data(), (size_t)n);
            text[n] = '\0';
            int major, minor, code;
            char after = 0;
            int fields = sscanf(text, "HTTP/%d.%d %3d%c", &major, &minor, &code, &after);
            if (fields < 3 || code < 100 || code > 999 || (fields == 4 && after != ' '))
                return fail();
            status = code;
            if (req->on_header_line) req->on_header_line(req, (const char*)r.data(), len);
            r.consume(len);
            // Header lines up to the empty line.
            chunked = false;
            length = -1;
            server_closes = false;
            bool bad_length = false;
            for (;;) {
                len = r.line();
                if (len < 0) return fail();
                const uint8_t* line = r.data();
                const uint8_t* value;
                if (header_is(line, len, "Transfer-Encoding", &value)) {
                    chunked = is_chunked(value, line + len);
                } else if (header_is(line, len, "Content-Length", &value)) {
                    long long v = parse_length(value, line + len);
                    if (v < 0 || (length >= 0 && v != length)) bad_length = true;
                    length = v;
                } else if (header_is(line, len, "Connection", &value)) {
                    server_closes = len - (int)(value - line) >= 7 &&
                                    strncasecmp((const char*)value, "close", 5) == 0;
                }
                if (req->on_header_line) req->on_header_line(req, (const char*)line, len);
                r.consume(len);
                if (len == 2) break;
            }
            if (status >= 200 || status == 101) {
                if (bad_length && !chunked) return fail();
                break;
            }
        }
        if (chunked) length = -1;
        bool no_body = status == 204 || status == 304 || status < 200;
        if (no_body) length = 0;
        HttpInfo info{chunked ? -1 : length};
        if (req->on_headers) req->on_headers(req, status, &info);

        int keep = HTTP_RESPONSE_KEEP;
        if (chunked) {
            for (;;) {
                int len = r.line();
                if (len < 0) return fail();
                long long size = parse_chunk_size(r.data(), len);
                if (size < 0) return fail();
                r.consume(len);
                if (size == 0) break;
                int rc = body_bytes(size);
                if (rc) return rc;
                len = r.line();   // the CR LF after the chunk's data
                if (len != 2) return fail();
                r.consume(len);
            }
            for (;;) {   // trailer fields, up to the empty line
                int len = r.line();
                if (len < 0) return fail();
                r.consume(len);
                if (len == 2) break;
            }
        } else if (length >= 0) {
            int rc = body_bytes(length);
            if (rc) return rc;
        } else {
            // No length: the body ends with the connection.
            long long all = -1;
            if (!deliver_buffered(&all)) return HTTP_RESPONSE_ABORTED;
            for (;;) {
                int n = r.more();
                if (n == 0) break;
                if (n < 0) return fail();
                if (!deliver_buffered(&all)) return HTTP_RESPONSE_ABORTED;
            }
            keep = HTTP_RESPONSE_CLOSE;
        }
        // Bytes beyond the response would be taken for the next one.
        if (r.buffered() > 0 || server_closes) keep = HTTP_RESPONSE_CLOSE;
        if (req->on_data && req->on_data(req, status, nullptr, 0) < 0) return HTTP_RESPONSE_ABORTED;
        return keep;
    }
};

}  // namespace

int http_read_response(const HttpResponseIo* io, HttpRequest* req, uint8_t* buf, int cap) {
    Response resp(io, req, buf, cap);
    return resp.read();
}
