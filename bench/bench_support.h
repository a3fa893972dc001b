// Helpers shared by the benches that run the real plugd on a simulated board
// and talk to it over loopback: the clock, request framing, reading reply
// frames, percentiles, and starting and stopping plugd on a fresh board.
//
// bench_support.cpp is compiled once and linked into every bench program
// (see CMakeLists.txt); it is not a program of its own.
#pragma once
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "board/sim_board.h"

const uint16_t BENCH_PLUG_PORT = 9999;   // the plug's local server, UDP and TCP

double bench_now_s();                     // monotonic clock in seconds
bool bench_wait_in(int fd, int ms);       // true when fd is readable within ms
// Reads exactly n bytes, waiting at most timeout_ms for each chunk.
bool bench_recv_exact(int fd, char* p, size_t n, int timeout_ms);

// A plain JSON request as the wire carries it: scrambled (UDP), or with the
// 4-byte big-endian length prefix in front (TCP).
std::string bench_wire(const std::string& plain);
std::string bench_frame(const std::string& plain);
// Reads one length-prefixed reply frame into *body (still scrambled); false
// on time-out, close, or a length above 64 KiB.
bool bench_recv_frame(int fd, std::string* body, int timeout_ms);

// The plug's server at addr (host order) on BENCH_PLUG_PORT.
sockaddr_in bench_plug_addr(uint32_t addr);

// Value at fraction p (0..1) of an ascending vector; 0 when it is empty.
double bench_percentile(const std::vector<double>& sorted, double p);

// $PLUGD_EXE, else plugd next to the bench's build directory:
// <build>/bench/.. /plugd.  plugd is started through $PLUGD_LAUNCHER when set
// (board/sim_launch.h).
std::string bench_default_plugd();

// plugd running on a fresh simulated board under /tmp.
struct BenchPlug {
    char dir[64] = {};
    int reserve_fd = -1;   // keeps the board's loopback address taken
    SimBoardInfo info = {};
    pid_t pid = -1;
};

// Creates and boots a board in a new directory made from dir_template
// ("/tmp/...-XXXXXX") and starts plugd on it (its output goes to
// <dir>/plugd.log; it dies with the bench).  0, or -1 with the failure
// printed under the name prog.
// prepare (optional) runs on the board directory before plugd starts.
typedef void (*BenchPrepare)(const char* dir, void* arg);
int bench_plug_start(const char* prog, const char* dir_template, const std::string& plugd, BenchPlug* plug,
                     BenchPrepare prepare = nullptr, void* arg = nullptr);
// Stops plugd (SIGTERM, SIGKILL after 5 s) and removes the board.
void bench_plug_stop(BenchPlug* plug);
