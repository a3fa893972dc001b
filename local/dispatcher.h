// Request codec and JSON dispatcher: scrambling, request checks, context,
// exclusive-client lock, method dispatch and reply emission.
#pragma once
#include <stdint.h>

struct JsonValue;

// Sink of a streamed reply: piece (NUL-terminated in place), its length, the
// total reply length and the offset just after this piece.
typedef int (*ReplySink)(char* piece, int len, int total, int offset_after);

static const uint8_t SCRAMBLE_KEY = 0x5E;
void scramble(uint8_t* buf, int len);
void unscramble(uint8_t* buf, int len);

// `in` must have one spare byte after in_len for the terminator.
int handle_request_scrambled(char* in, int in_len, char* out, int* out_len, int is_local, int is_udp);
int handle_request_plain(char* in, int in_len, char* out, int* out_len, int is_local, int is_udp);
int handle_request_scrambled_stream(char* in, int in_len, ReplySink sink, int is_local, int is_udp);
int handle_request_plain_stream(char* in, int in_len, ReplySink sink, int is_local, int is_udp);
int process_request(char* text, int len, char* out, int* out_len, ReplySink sink, int is_local, int is_udp);

// Creates raw_stream_lock (logs "raw_stream_lock fail" when it cannot).
void dispatcher_init();

int dispatch_request(JsonValue* request, JsonValue* reply, int is_local, int is_udp);
int emit_reply(JsonValue* reply, char* out, int* out_len, ReplySink sink);

// Outlet ids named by the context's "child_ids"; *count holds the capacity on
// entry.  0, -3 or -14.
int resolve_child_ids(JsonValue* context, int* ids, int* count);

// Exclusive-client lock.
void client_lock_init(int enabled);   // allocates the owner when enabled
int client_lock_enabled();
char* client_lock_owner();
void set_client_lock_timeout(int seconds);

// Outlet lookup of a child id; provided by the outlet module.
extern int outlet_lookup_child_id(const char* child_id, int* outlet_id) __attribute__((weak));
