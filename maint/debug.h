// Debug and factory helpers shared by the "ZirevEvad_debug" methods and
// their tests.
#pragma once
#include <stdint.h>

// "%x:%x:%x:%x:%x:%x" with every field at most 0xFF and nothing after it:
// 0 and the six bytes, else -1.
int parse_colon_mac(const char* text, uint8_t out[6]);

// Received bytes of the wired port (eth0) from the board's /proc/net/dev:
// 0 and the count, or -1 when the file or the port's line cannot be read.
int wired_port_rx_bytes(uint64_t* bytes);
// 1 when the wired port has received data.
int wired_port_has_traffic();

// Log upload of "get_all_log": POSTs the 4096-byte log area to url (at most
// 128 characters, else -3).  0 queued, -44 while an upload is still queued
// or running.
int log_upload_start(const char* url);
int log_upload_busy();
int m_get_all_log(struct JsonValue* params, struct JsonValue* context, struct JsonValue* result);
