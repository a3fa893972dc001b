// Fuzz target: what the cloud sends.  The input is the decrypted byte stream
// of a session, cut into the pieces the reader hands over (the first byte
// picks the piece size); frames are reassembled as on the plug and every
// message is handled as in the online state (pushed methods, replies,
// heartbeat and account replies) of a fully started device on a simulated
// board.  Nothing leaves the process: the session handle is empty, so every
// reply the device writes fails as on a closed link.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "app/osal.h"
#include "app/registry.h"
#include "app/startup.h"
#include "app/startup_hooks.h"
#include "bench/private_net.h"
#include "board/board.h"
#include "board/sim_board.h"
#include "cloud/cloud_frame.h"
#include "cloud/cloud_internal.h"
#include "local/json.h"

namespace {

char g_board_dir[] = "/tmp/plugd-cloud-fuzz-XXXXXX";
bool g_board_made = false;
CloudContext g_ctx;   // the fuzzer's own context: the device's cloud task keeps its own

void remove_board() {
    if (g_board_made) sim_board_remove(g_board_dir);
}

void on_message(JsonValue* doc, void*) {
    // Account replies are looked at when their id is the outstanding one.
    const JsonValue* id = json_object_get(doc, "id");
    if (json_is_int(id)) {
        g_ctx.acc_outstanding = 1;
        g_ctx.acc_req_id = (uint16_t)id->value.i;
        g_ctx.hb_unanswered = 1;
        g_ctx.hb_last_id = (uint16_t)id->value.i;
    }
    cloud_online_message(&g_ctx, doc);
    json_delete(doc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!enter_private_network(true)) {
        fprintf(stderr, "cloud_fuzz: cannot enter a private network namespace\n");
        exit(1);
    }
    if (!mkdtemp(g_board_dir)) {
        perror("mkdtemp");
        exit(1);
    }
    SimBoardOptions opt;
    opt.time_speed = 1000;   // the pushed unbind's 500 ms pause passes at once
    if (sim_board_create(g_board_dir, opt) != 0) {
        fprintf(stderr, "cloud_fuzz: cannot create a simulated board\n");
        exit(1);
    }
    g_board_made = true;
    atexit(remove_board);
    sim_board_boot(g_board_dir);
    setenv(BOARD_ENV, g_board_dir, 1);
    if (board_init() != 0) {
        fprintf(stderr, "cloud_fuzz: board_init failed\n");
        exit(1);
    }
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
    if (size < 2 || size > 64 * 1024) return 0;
    size_t piece = 1 + data[0] % 64;
    g_ctx.acc_state = data[1] % 5;
    g_ctx.hb_interval = 200;
    g_ctx.next_id = 1;
    data += 2;
    size -= 2;
    static CloudRx rx;
    memset(&rx, 0, sizeof rx);
    for (size_t i = 0; i < size; i += piece) {
        size_t n = size - i < piece ? size - i : piece;
        cloud_rx_feed(&rx, data + i, (int)n, on_message, nullptr);
    }
    pending_fail_all(&g_ctx, CLOUD_REQ_LOST);
    return 0;
}
