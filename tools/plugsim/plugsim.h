// plugsim: runs plugd on a simulated board and acts on boards from the shell.
#pragma once
#include <stdint.h>

#include <string>

#include "board/board.h"
#include "board/sim_board.h"

// Lines plugsim prints itself start with this, to stand apart from plugd's.
#define PLUGSIM_PREFIX "[board] "

int64_t plugsim_now_ms();
void plugsim_say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// What the board's outputs and inputs show, followed between polls.
struct LedChange {
    int colour;
    int64_t at;
};

struct BoardView {
    bool quiet = false;      // follow without printing (the dashboard)
    int outputs[7];          // -1 unknown
    // Status LED: debounced colour, recent changes and the blink pattern.
    int led_colour = -1;
    int led_candidate = -1;
    int64_t led_candidate_at = 0;
    LedChange history[6];
    int history_len = 0;
    bool blinking = false;
    int blink_a = 0, blink_b = 0;
    int64_t blink_ta = 0, blink_tb = 0;
    // Buttons: press start (0 when released) and the last long hold.
    int64_t press_start[2] = {0, 0};
    int64_t last_hold_ms[2] = {0, 0};
    int64_t last_hold_end[2] = {0, 0};
    // Daemon state shown on the board (sim/state), as last printed.
    std::string shown[sizeof SIM_SHOWN_STATES / sizeof SIM_SHOWN_STATES[0]];
};

void view_reset(BoardView* v);
// Reads the board and prints every change.
void view_poll(BoardView* v, const char* dir, int64_t now);
// Button (1 or 2) held for at least ten seconds now or in the last 30 s; 0.
int view_long_hold(const BoardView* v, int64_t now);

struct RunOptions {
    std::string plugd;       // plugd binary
};

int plugsim_run(const char* dir, const RunOptions& ro);

// plugsim wifi ... (wifi_cmds.cpp): the simulated radio world.
int cmd_wifi(int argc, char** argv);
