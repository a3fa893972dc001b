// Request dispatcher: checks and parses a request, fills in its context,
// calls the registered method handlers and emits the reply, either into a
// buffer or as a stream of 1024-byte pieces.
#include "local/dispatcher.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/osal.h"
#include "app/registry.h"
#include "local/client_lock.h"
#include "local/errors.h"
#include "local/json.h"

namespace {

// Streamed replies go out in pieces of this many bytes; only the last piece may be shorter.
const int STREAM_WINDOW = 1024;
// Bytes 0-3 stay free in front of each piece, then the window and its NUL.
const int STREAM_HEAD = 4;
// 4 + 1024 + 1 = 1029 bytes, so a full window can still be NUL-terminated at piece[1024].
const int STREAM_BUF_SIZE = STREAM_HEAD + STREAM_WINDOW + 1;

// Guards the caller's sink and the running scramble key of a streamed reply.
OsalMutex* g_raw_stream_lock = nullptr;
// The sink that scrambling_sink forwards to; run_stream sets it while holding g_raw_stream_lock.
ReplySink g_user_sink = nullptr;
// Carried from piece to piece so a streamed reply scrambles as one message; run_stream resets it
// for each request.
uint8_t g_stream_key = SCRAMBLE_KEY;

void log_line(const char* text) {
    printf("%s\n", text);
    fflush(stdout);
}

// The first top-level member named exactly "context", unlinked from the
// request, or nullptr.
JsonValue* detach_context(JsonValue* request) {
    // The index counts every child, named or not, so json_array_detach removes exactly the member
    // found.
    if (!json_is_object(request)) return nullptr;
    int index = 0;
    for (JsonValue* m = request->value.child; m; m = m->next, index++) {
        if (m->name && strcmp(m->name, "context") == 0) return json_array_detach(request, index);
    }
    return nullptr;
}

// The request's context, always an object unless memory ran out, with
// "source", "__h_src" and "protocol" filled in.
JsonValue* prepare_context(JsonValue* request, int is_local, int is_udp) {
    JsonValue* context = detach_context(request);
    if (context && !json_is_object(context)) {   // any other type counts as empty
        json_delete(context);
        context = nullptr;
    }
    // With no usable context, an empty object is created so later lookups and adds always have an
    // object.
    if (!context) context = json_create_object();
    if (!context) return nullptr;
    // A client-supplied "source" is kept as is, and then "__h_src" is not added either; "protocol"
    // below is added in every case.
    if (!json_object_get(context, "source")) {
        json_object_add(context, "source", json_create_string_ref(is_local ? "local" : "remote"));
        json_object_add(context, "__h_src", json_create_int(is_local ? 0 : 1));
    }
    json_object_add(context, "protocol", json_create_string_ref(is_udp ? "udp" : "tcp"));
    return context;
}

const char* context_tid(const JsonValue* context) {
    return json_string_value(json_object_get(context, "tid"));
}

void set_error(JsonValue* result, int code, const char* msg) {
    json_object_add(result, "err_code", json_create_int(code));
    if (msg) json_object_add(result, "err_msg", json_create_string_ref(msg));
}

// If even the empty object cannot be allocated, a zeroed stack value typed as an object stands in,
// so handlers never see a non-object.
int call_handler(MethodHandler handler, JsonValue* params, JsonValue* context, JsonValue* result) {
    if (json_is_object(params)) return handler(params, context, result);
    // Handlers read params as an object: anything else is handed over empty.
    JsonValue* empty = json_create_object();
    if (empty) {
        int rc = handler(empty, context, result);
        json_delete(empty);
        return rc;
    }
    JsonValue fallback;
    memset(&fallback, 0, sizeof(fallback));
    fallback.type = JSON_OBJECT;
    return handler(&fallback, context, result);
}

// One method call of a known module; the result is added to `module_reply`.
void dispatch_method(const RequestModule* module, JsonValue* method, JsonValue* context,
                     JsonValue* module_reply) {
    // The lock is checked before the handler runs, using the tid as the request brought it.
    const char* tid = context_tid(context);
    bool blocked = client_lock_blocks(tid);
    JsonValue* result = json_create_object();
    if (!result) return;

    MethodHandler handler = find_method(module, method->name);
    // A blocked client is refused only for known methods; unknown ones still get "member not
    // support".
    if (handler && blocked) {
        set_error(result, ERR_IN_USE, err_msg(ERR_IN_USE));
    } else if (handler) {
        int rc = call_handler(handler, method, context, result);
        // The lock's message belongs to the dispatcher alone.
        set_error(result, rc, rc == ERR_IN_USE ? nullptr : err_msg(rc));
    } else {
        set_error(result, ERR_MEMBER_NOT_SUPPORT, err_msg(ERR_MEMBER_NOT_SUPPORT));
    }

    tid = context_tid(context);   // re-read: the handler had the context
    // Every unblocked call refreshes ownership, even a call to an unknown method; a blocked call
    // never does.
    if (!blocked) client_lock_take(tid);
    json_object_add_copy(module_reply, method->name, result);
}

int emit_stream(JsonValue* reply, ReplySink sink) {
    char buf[STREAM_BUF_SIZE];
    char* piece = buf + STREAM_HEAD;
    // With total 2500: offsets 0 and 1024 send full pieces (offset_after 1024 and 2048); offset
    // 2048 sends the last 452 bytes with offset_after 3072. Only the last sink call's return value
    // is passed back.
    for (int offset = 0;; offset += STREAM_WINDOW) {
        int total = json_print_window(reply, offset, piece, STREAM_WINDOW);
        if (total < 0) return -1;
        if (offset + STREAM_WINDOW < total) {
            piece[STREAM_WINDOW] = '\0';
            sink(piece, STREAM_WINDOW, total, offset + STREAM_WINDOW);
            continue;
        }
        int n = total - offset;
        if (n < 0) n = 0;
        piece[n] = '\0';
        return sink(piece, n, total, offset + STREAM_WINDOW);
    }
}

int emit_buffer(JsonValue* reply, char* out, int* out_len) {
    // The caller passes its buffer's capacity in *out_len, and it must be positive.
    if (!out || !out_len || *out_len <= 0) return -1;
    int cap = *out_len;
    char* text = json_print_into(reply, out, cap);
    if (!text) return -1;
    // json_print_into returns `out` itself when the text fits, and otherwise a separate
    // allocation.
    if (text == out) {
        *out_len = (int)strlen(out);
        return 0;
    }
    // Too long for the caller's buffer: send what fits, without terminator.
    log_line("WARN:outbuf small");
    // With cap 100 and 150 bytes of text, the first 100 bytes are sent and *out_len stays 100.
    memcpy(out, text, cap);
    free(text);
    return 0;
}

// Same autokey as scramble(), except that the key comes from g_stream_key and is saved back, so
// each piece continues where the previous one stopped.
int scrambling_sink(char* piece, int len, int total, int offset_after) {
    uint8_t key = g_stream_key;
    uint8_t* p = reinterpret_cast<uint8_t*>(piece);
    for (int i = 0; i < len; i++) {
        key ^= p[i];
        p[i] = key;
    }
    g_stream_key = key;
    return g_user_sink(piece, len, total, offset_after);
}

// The lock is held for the whole request because g_user_sink and g_stream_key are shared by all
// streamed replies.
int run_stream(char* in, int in_len, ReplySink sink, int is_local, int is_udp, bool scrambled) {
    if (!sink) return -1;
    OsalLock lock(g_raw_stream_lock);
    g_user_sink = sink;
    g_stream_key = SCRAMBLE_KEY;
    if (scrambled) {
        if (in && in_len > 0) unscramble(reinterpret_cast<uint8_t*>(in), in_len);
        return process_request(in, in_len, nullptr, nullptr, scrambling_sink, is_local, is_udp);
    }
    return process_request(in, in_len, nullptr, nullptr, sink, is_local, is_udp);
}

}  // namespace

// Calling it again does nothing once the mutex exists; if creation fails, the mutex stays null and
// only a log line reports it.
void dispatcher_init() {
    if (g_raw_stream_lock) return;
    if (osal_mutex_create(&g_raw_stream_lock) != 0) log_line("raw_stream_lock fail");
}

// Each named top-level member is a module, since "context" was detached first. Every module gets
// an entry in the reply, including unknown ones and non-object members (which get an empty
// object). The return value is always 0.
int dispatch_request(JsonValue* request, JsonValue* reply, int is_local, int is_udp) {
    JsonValue* context = prepare_context(request, is_local, is_udp);
    if (json_is_object(request) && reply) {
        for (JsonValue* m = request->value.child; m; m = m->next) {
            if (!m->name) continue;
            JsonValue* module_reply = json_create_object();
            if (!module_reply) continue;
            const RequestModule* module = find_request_module(m->name);
            if (!module) {
                set_error(module_reply, ERR_MODULE_NOT_SUPPORT, err_msg(ERR_MODULE_NOT_SUPPORT));
            } else if (json_is_object(m)) {
                for (JsonValue* method = m->value.child; method; method = method->next) {
                    if (method->name) dispatch_method(module, method, context, module_reply);
                }
            }
            json_object_add_copy(reply, m->name, module_reply);
        }
    }
    json_delete(context);
    return 0;
}

int emit_reply(JsonValue* reply, char* out, int* out_len, ReplySink sink) {
    if (sink) return emit_stream(reply, sink);
    return emit_buffer(reply, out, out_len);
}

int process_request(char* text, int len, char* out, int* out_len, ReplySink sink, int is_local,
                    int is_udp) {
    // The text must start with '{' and end with '}'. text[len] is then overwritten with a NUL, so
    // the buffer needs one byte past len.
    if (!text || len < 1 || text[0] != '{' || text[len - 1] != '}') return -1;
    text[len] = '\0';
    JsonValue* reply = json_create_object();
    JsonValue* request = reply ? json_parse(text) : nullptr;
    if (!request) {
        json_delete(reply);
        return -1;
    }
    int rc = dispatch_request(request, reply, is_local, is_udp);
    // The reply is printed before the request is freed. The result of printing matters only in
    // buffer mode.
    int emitted = emit_reply(reply, out, out_len, sink);
    json_delete(request);
    json_delete(reply);
    // In stream mode, failed printing still returns the dispatch result.
    if (!sink && emitted < 0) return -1;   // nothing printable: no reply
    return rc;
}

int handle_request_plain(char* in, int in_len, char* out, int* out_len, int is_local, int is_udp) {
    return process_request(in, in_len, out, out_len, nullptr, is_local, is_udp);
}

int handle_request_scrambled(char* in, int in_len, char* out, int* out_len, int is_local,
                             int is_udp) {
    if (!in || in_len < 1) return -1;
    // The input is unscrambled in place, so the caller's bytes are plain text afterwards.
    unscramble(reinterpret_cast<uint8_t*>(in), in_len);
    int rc = process_request(in, in_len, out, out_len, nullptr, is_local, is_udp);
    if (rc != 0) return rc;
    // Only a successful reply is scrambled in place over the *out_len bytes that emit_buffer
    // reported.
    scramble(reinterpret_cast<uint8_t*>(out), *out_len);
    return 0;
}

int handle_request_plain_stream(char* in, int in_len, ReplySink sink, int is_local, int is_udp) {
    return run_stream(in, in_len, sink, is_local, is_udp, false);
}

int handle_request_scrambled_stream(char* in, int in_len, ReplySink sink, int is_local,
                                    int is_udp) {
    return run_stream(in, in_len, sink, is_local, is_udp, true);
}
