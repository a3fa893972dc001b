// Fuzz target: the whole path of a local request as the server runs it.
// Input is the bytes of one request on the wire (scrambled).  It is
// unscrambled, checked, parsed, dispatched to the real request modules of a
// fully started device on a simulated board, printed and scrambled again;
// the same bytes also go through the streamed reply path.
//
// The process first moves into network and IPC namespaces of its own (only a
// loopback interface), so no handler can reach any other host and the
// device's message queues never outlive the run.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "app/osal.h"
#include "app/registry.h"
#include "app/startup.h"
#include "app/startup_hooks.h"
#include "bench/private_net.h"
#include "board/board.h"
#include "board/sim_board.h"
#include "local/dispatcher.h"

namespace {

char g_board_dir[] = "/tmp/plugd-fuzz-XXXXXX";
bool g_board_made = false;

void remove_board() {
    if (g_board_made) sim_board_remove(g_board_dir);
}

int count_sink(char*, int len, int, int) { return len >= 0 ? 0 : -1; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!enter_private_network(true)) {
        fprintf(stderr, "request_fuzz: cannot enter a private network namespace\n");
        exit(1);
    }
    if (!mkdtemp(g_board_dir)) {
        perror("mkdtemp");
        exit(1);
    }
    SimBoardOptions opt;
    if (sim_board_create(g_board_dir, opt) != 0) {
        fprintf(stderr, "request_fuzz: cannot create a simulated board\n");
        exit(1);
    }
    g_board_made = true;
    atexit(remove_board);
    sim_board_boot(g_board_dir);
    setenv(BOARD_ENV, g_board_dir, 1);
    if (board_init() != 0) {
        fprintf(stderr, "request_fuzz: board_init failed\n");
        exit(1);
    }
    // No exit-cleanup signal handlers here: the fuzzer's own crash and
    // time-out handlers must stay in charge, and the private IPC namespace
    // takes the queues away with the process.
    // The console output of the device would drown the fuzzer's own.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        dup2(devnull, STDOUT_FILENO);
        close(devnull);
    }
    if (profile_register_model_table) profile_register_model_table();
    system_init();
    modules_start_all();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int TCP_REPLY_CAP = 16380;
    static char out[TCP_REPLY_CAP];
    if (size > 64 * 1024) return 0;

    std::vector<char> in(data, data + size);
    in.push_back('\0');   // the spare byte
    int out_len = TCP_REPLY_CAP;
    if (handle_request_scrambled(in.data(), (int)size, out, &out_len, 1, 0) == 0) {
        if (out_len < 0 || out_len > TCP_REPLY_CAP) abort();
        unscramble(reinterpret_cast<uint8_t*>(out), out_len);
        if (out_len > 0 && out[0] != '{') abort();   // every reply is an object
    }

    std::vector<char> again(data, data + size);
    again.push_back('\0');
    handle_request_scrambled_stream(again.data(), (int)size, count_sink, 0, 1);
    return 0;
}
