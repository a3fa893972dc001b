// What plugsim shows of a running board: relays, outlet LEDs, the status-LED
// colour and its blink pattern, and how long buttons are held.
//
// The status LED is three files written one after the other, so a colour is
// taken only when two polls in a row agree.  A blink pattern is recognised
// from four changes A, B, A, B whose third lasted about as long as the
// first; it is reported once and ends when the LED stays put for more than
// twice the longer half.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tools/plugsim/plugsim.h"

// Milliseconds on the monotonic clock, so wall-clock changes never disturb hold or blink timing:
// 12 s plus 345678901 ns gives 12345.
int64_t plugsim_now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Messages longer than 511 characters are cut; stdout is flushed per line so a piped or logged
// console sees each one at once.
void plugsim_say(const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    printf(PLUGSIM_PREFIX "%s\n", line);
    fflush(stdout);
}

// Only relays and outlet LEDs are announced by name; outputs 4 to 6 make up the status LED, which
// poll_led reports as a colour.
static const char* const OUTPUT_LABELS[7] = {"relay 1",      "relay 2",     "outlet LED 1",
                                             "outlet LED 2", nullptr,       nullptr,
                                             nullptr};

// plugsim_say unless the view follows quietly.
#define VIEW_SAY(v, ...) \
    do {                 \
        if (!(v)->quiet) plugsim_say(__VA_ARGS__); \
    } while (0)

// Keeps quiet across the reset and marks every output unknown (-1), so the first poll announces
// every readable output.
void view_reset(BoardView* v) {
    bool quiet = v->quiet;
    *v = BoardView();
    v->quiet = quiet;
    for (int& o : v->outputs) o = -1;
}

// Nearest 50 ms, halves up: 524 gives 500, 525 gives 550.
static int64_t round_ms(int64_t ms) { return (ms + 25) / 50 * 50; }

// Records one debounced change in a six-entry history, then reports a new blink pattern, stays
// silent while a known pattern continues, or reports the plain colour.
static void led_changed(BoardView* v, int colour, int64_t at) {
    if (v->history_len == 6) {
        memmove(v->history, v->history + 1, 5 * sizeof v->history[0]);
        v->history_len = 5;
    }
    v->history[v->history_len++] = {colour, at};
    // While blinking, flips between the two known colours are expected and not reported; any third
    // colour ends the pattern.
    if (v->blinking && (colour == v->blink_a || colour == v->blink_b)) return;
    v->blinking = false;
    if (v->history_len >= 4) {
        const LedChange* e = v->history + v->history_len - 4;
        int64_t ta = e[1].at - e[0].at, tb = e[2].at - e[1].at, ta2 = e[3].at - e[2].at;
        // Tolerance is a quarter of the first half, at least 60 ms. Changes at 0 (A), 500 (B),
        // 1000 (A), 1510 (B) give ta 500, tb 500, ta2 510; 10 is within 125, so the blink is A 505
        // ms, reported as 500.
        int64_t slack = ta / 4 > 60 ? ta / 4 : 60;
        if (e[0].colour == e[2].colour && e[1].colour == e[3].colour &&
            e[0].colour != e[1].colour && llabs(ta2 - ta) <= slack) {
            v->blinking = true;
            v->blink_a = e[0].colour;
            v->blink_b = e[1].colour;
            v->blink_ta = (ta + ta2) / 2;   // A was seen twice: halve the jitter
            v->blink_tb = tb;
            VIEW_SAY(v, "status LED: blinking %s %lld ms / %s %lld ms",
                        sim_led_colour_name(v->blink_a), (long long)round_ms(v->blink_ta),
                        sim_led_colour_name(v->blink_b), (long long)round_ms(tb));
            return;
        }
    }
    VIEW_SAY(v, "status LED: %s", sim_led_colour_name(colour));
}

static void poll_led(BoardView* v, const int* out, int64_t now) {
    int colour = -1;
    if (out[4] >= 0 && out[5] >= 0 && out[6] >= 0) colour = sim_led_colour(out[4], out[5], out[6]);
    if (colour < 0) return;
    // A new colour becomes a candidate dated at its first sighting; only when the next poll shows
    // it again is it taken, keeping that first date.
    if (colour != v->led_candidate) {
        v->led_candidate = colour;
        v->led_candidate_at = now;
    } else if (colour != v->led_colour) {
        v->led_colour = colour;
        led_changed(v, colour, v->led_candidate_at);
    }
    if (v->blinking && v->history_len > 0) {
        int64_t longer = v->blink_ta > v->blink_tb ? v->blink_ta : v->blink_tb;
        // Steady after twice the longer half plus 250 ms without a change: halves of 500 and 300
        // ms end the pattern after 1250 ms; the history is cleared so a new pattern needs four
        // fresh changes.
        if (now - v->history[v->history_len - 1].at > 2 * longer + 250) {
            v->blinking = false;
            v->history_len = 0;
            VIEW_SAY(v, "status LED: %s (steady)", sim_led_colour_name(v->led_colour));
        }
    }
}

static void poll_buttons(BoardView* v, const char* dir, int64_t now) {
    for (int b = 0; b < 2; b++) {
        char rel[64], path[4096], text[16] = "";
        snprintf(rel, sizeof rel, "proc/smart_home/%s", sim_inputs[b]);
        sim_board_file(dir, rel, path, sizeof path);
        FILE* f = path[0] ? fopen(path, "re") : nullptr;
        if (!f) continue;
        size_t n = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[n] = '\0';
        if (n == 0) continue;
        // A level of 0 means pressed; a press_start of 0 means the button is not held.
        bool pressed = atoi(text) == 0;
        if (pressed && !v->press_start[b]) {
            v->press_start[b] = now;
        } else if (!pressed && v->press_start[b]) {
            v->last_hold_ms[b] = now - v->press_start[b];
            v->last_hold_end[b] = now;
            v->press_start[b] = 0;
        }
    }
}

int view_long_hold(const BoardView* v, int64_t now) {
    for (int b = 0; b < 2; b++) {
        // Returns the first button, 1 before 2, held 10 s or more now, or released after such a
        // hold within the last 30 s; 0 otherwise.
        if (v->press_start[b] && now - v->press_start[b] >= 10000) return b + 1;
        if (v->last_hold_ms[b] >= 10000 && now - v->last_hold_end[b] <= 30000) return b + 1;
    }
    return 0;
}

void view_poll(BoardView* v, const char* dir, int64_t now) {
    int out[7];
    for (int i = 0; i < 7; i++) {
        // An unreadable output keeps its last known value in v->outputs, so the LED poll never
        // works from a missing level.
        if (sim_board_read_output(dir, sim_outputs[i], &out[i]) < 0) out[i] = -1;
        if (i < 4 && out[i] >= 0 && out[i] != v->outputs[i] && OUTPUT_LABELS[i])
            VIEW_SAY(v, "%s: %s", OUTPUT_LABELS[i], out[i] ? "on" : "off");
        if (out[i] >= 0) v->outputs[i] = out[i];
    }
    poll_led(v, v->outputs, now);
    poll_buttons(v, dir, now);
    for (size_t i = 0; i < sizeof SIM_SHOWN_STATES / sizeof SIM_SHOWN_STATES[0]; i++) {
        char text[256];
        if (sim_board_read_state(dir, SIM_SHOWN_STATES[i], text, sizeof text) < 0) text[0] = '\0';
        // A state that cannot be read counts as empty; its clearing is recorded but not announced.
        if (v->shown[i] != text) {
            if (text[0]) VIEW_SAY(v, "%s: %s", SIM_SHOWN_STATES[i], text);
            v->shown[i] = text;
        }
    }
}
