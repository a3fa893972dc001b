// What a simulated board shows from outside: the one reading behind
// `plugsim status` and the dashboard's cards.
#pragma once
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "board/sim_board.h"

struct JsonValue;

struct BoardStatus {
    std::string dir;
    SimBoardInfo info;
    int pid = 0;              // plugd under plugsim (sim/plugd.pid), 0 none
    bool running = false;     // ... and alive
    int outputs[7];           // sim_outputs order; -1 unreadable
    int inputs[2];            // "1" released, "0" pressed; -1 unreadable
    int led_colour = -1;      // status LED colour code now, -1 unknown
    // Blink pattern of the status LED as a watcher saw it over time (the
    // dashboard); a single reading (`plugsim status`) leaves it unset.
    bool led_blinking = false;
    int blink_a = 0, blink_b = 0;
    long blink_ms_a = 0, blink_ms_b = 0;
    double temperature[2] = {0, 0};
    SimWatchdogState watchdog;
    bool boot_known = false;
    SimBootInfo boot;
    // Lines plugd shows on the board (sim/state): SIM_SHOWN_STATES in order.
    std::vector<std::pair<std::string, std::string>> shown;
    std::string alias;        // sim/state/alias: the device alias
    std::string outlet_alias[2];
    bool cut_armed = false;   // a power cut waits for a flash operation
    SimPowerCut cut;
    bool flash_known = false;
    SimFlashStats flash;
    std::vector<std::string> reboots;   // the last reboots plugsim noted
};

// Reads the board in dir.  0, or -1 when dir holds no board.
int board_status_read(const char* dir, BoardStatus* st);
// The `plugsim status` listing.
void board_status_print(const BoardStatus& st, FILE* out);
// The same as a JSON object (caller deletes with json_delete).
JsonValue* board_status_json(const BoardStatus& st);

// Reboots plugsim noted on the board (sim/reboots): appended by `run`,
// the last `max` lines read back.
void board_note_reboot(const char* dir, int number, const char* cause);
std::vector<std::string> board_read_reboots(const char* dir, size_t max);

// The last `max_lines` lines of a text file (at most the last 16 KiB).
std::vector<std::string> board_file_tail(const char* path, size_t max_lines);
