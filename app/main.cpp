// Process entry: start-up in its fixed order, then the main thread feeds the
// hardware watchdog for the rest of the run.
#include <stdio.h>
#include <string.h>

#include "app/bus.h"
#include "app/osal.h"
#include "app/registry.h"
#include "app/startup.h"
#include "app/startup_hooks.h"
#include "board/board.h"

namespace {

// "C" once after opening, then "R" at once and every 2 seconds.  Without the
// device the loop still runs and writes nothing.
[[noreturn]] void watchdog_loop() {
    int fd = board_watchdog_open();
    bool have_watchdog = fd > 0;
    if (!have_watchdog) {
        printf("open /dev/watchdog failed.\n");
        fflush(stdout);
    } else {
        board_watchdog_write(fd, 'C');
    }
    int counter = 2;
    for (;;) {
        if (counter != 1) {
            if (have_watchdog) board_watchdog_write(fd, 'R');
            counter = 0;
        }
        osal_sleep_ms(1000);
        counter++;
    }
}

}  // namespace

int main() {
    // The console may be a pipe or a file (a supervisor's log): keep each
    // line whole and prompt.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (board_init() < 0) {
        printf("board init failed: %s\n", board_dir());
        fflush(stdout);
        return 1;
    }
    osal_install_exit_cleanup();

    if (profile_register_model_table) profile_register_model_table();
    system_init();
    modules_start_all();

    watchdog_loop();
}
