// NTP client: the thread "ntpclient_get_time" that queries the server list
// over UDP port 123 (NTP version 3, client mode), sets the board's wall clock
// from the first acceptable answer, records when it did so, sleeps 30
// minutes and starts again.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

static const int NTP_PORT = 123;
static const int NTP_PACKET_SIZE = 48;
static const int NTP_SERVER_MAX = 10;
static const int NTP_SERVER_NAME_MAX = 64;
static const int NTP_RECV_BUF = 1300;
static const int NTP_REQUESTS_PER_SERVER = 3;
static const uint32_t NTP_UNIX_OFFSET = 2208988800u;   // 1900 -> 1970
static const int NTP_REFRESH_SECONDS = 1800;

// Server list: up to 10 names, copied at module initialisation from the
// built-in list (two public pool hosts), or, on a simulated board whose
// directory holds the file "ntp_servers", from that file (one name per
// line; an empty file means no servers).
void ntp_servers_init();
void ntp_set_servers(const char* const* names, int count);   // also tests
int ntp_server_count();
// Copies name i into out; false when there is no such entry.
bool ntp_server(int i, char* out, size_t cap);

// Creates the thread once per process.  0 when it runs (or already ran);
// -1 (after printing the failure line) when it could not be created.
int ntp_thread_start();
bool ntp_thread_started();

// Last accepted answer: Unix seconds and the monotonic seconds at which it
// was accepted; both 0 until the first.
void ntp_result(uint32_t* unix_s, uint32_t* mono_s);
void ntp_result_set_for_test(uint32_t unix_s, uint32_t mono_s);

// Packet helpers.  The request carries `now` as its transmit timestamp,
// which is returned in *sec / *frac for the originate check.
void ntp_build_request(uint8_t out[NTP_PACKET_SIZE], const struct timeval* now, uint32_t* sec,
                       uint32_t* frac);
uint32_t ntp_fraction_of_usec(uint32_t usec);
uint32_t ntp_usec_of_fraction(uint32_t frac);
// True when a reply answers the request whose transmit timestamp was
// (sec, frac) and may be trusted.
bool ntp_reply_acceptable(const uint8_t* pkt, size_t len, uint32_t sec, uint32_t frac);

// One exchange with one server (resolve, up to three requests, replies
// checked); sets the board clock on acceptance.  Returns 1 when an answer
// was accepted, 0 when none was, -1 when the server could not be reached
// (socket, name resolution or connect failed).
int ntp_query_server(const char* host);

// Wait after each request (5000 ms); tests shorten it.
void ntp_set_probe_timeout_ms(int ms);
