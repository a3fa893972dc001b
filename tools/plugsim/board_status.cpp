// Reading a simulated board from outside: address, identity, plugd's
// process, outputs, inputs, sensors, watchdog, booted slot, the lines plugd
// shows on the board, flash counters and the reboots plugsim noted.  One
// reading serves `plugsim status` (text) and the dashboard (JSON).
#include "tools/plugsim/board_status.h"

#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "local/json.h"

namespace {

// Number of reboot lines board_status_read keeps, the newest ones, for both the text listing and
// the JSON.
const size_t REBOOTS_KEPT = 8;
const off_t REBOOTS_ROTATE_BYTES = 64 * 1024;
// board_file_tail reads at most this many bytes from the end of a file, so it can return fewer
// than max_lines when lines are long.
const size_t TAIL_BYTES = 16 * 1024;

// Returns the first line of a board file with CR/LF stripped, cut to 255 characters; an
// unbuildable path, a missing file or an empty file all give "", which the pid read turns into 0
// through atoi.
std::string read_line(const char* dir, const char* rel) {
    char path[4096], text[256] = "";
    sim_board_file(dir, rel, path, sizeof path);
    FILE* f = path[0] ? fopen(path, "re") : nullptr;
    if (!f) return "";
    if (!fgets(text, sizeof text, f)) text[0] = '\0';
    fclose(f);
    text[strcspn(text, "\r\n")] = '\0';
    return text;
}

std::string addr_text(uint32_t a) {
    char t[16];
    snprintf(t, sizeof t, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return t;
}

// -1, the marker of an unreadable file, prints as "?"; any other nonzero level is on.
const char* on_off(int v) { return v < 0 ? "?" : v ? "on" : "off"; }

// A null value from a failed json_create_* is dropped, so the object simply lacks that key.
void add(JsonValue* obj, const char* name, JsonValue* v) {
    if (v) json_object_add(obj, name, v);
}

// Unreadable levels (-1) become JSON null, so the page can tell them from off.
JsonValue* level(int v) { return v < 0 ? json_create_null() : json_create_int(v); }

// The library takes a 64-bit number as high and low 32-bit halves: 2^32 + 5 goes in as (1, 5).
JsonValue* u64(uint64_t v) { return json_create_uint64((uint32_t)(v >> 32), (uint32_t)v); }

// Scaled by 10^4, rounded and marked with four decimals: 21.5625 becomes 215625 at scale 4.
JsonValue* celsius(double t) {
    // Sensors read in sixteenths of a degree: four decimals are exact.
    return json_create_decimal((int32_t)lround(t * 10000), 4);
}

}  // namespace

std::vector<std::string> board_file_tail(const char* path, size_t max_lines) {
    std::vector<std::string> lines;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lines;
    struct stat sb;
    std::string text;
    // Only a regular file is read; anything else gives an empty list.
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
        // Start offset of the tail: a 20000-byte file gives 20000 - 16384 = 3616; a file of 16 KiB
        // or less is read from its start.
        off_t from = sb.st_size > (off_t)TAIL_BYTES ? sb.st_size - (off_t)TAIL_BYTES : 0;
        text.resize(TAIL_BYTES);
        ssize_t n = pread(fd, &text[0], TAIL_BYTES, from);
        // A failed pread (-1) or an empty file leaves no text, hence no lines.
        text.resize(n > 0 ? (size_t)n : 0);
        // A tail cut in the middle of a line starts after that line.
        if (from > 0) {
            size_t nl = text.find('\n');
            // If the tail holds no newline at all, the whole of it is one cut line and is dropped.
            text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
        }
    }
    close(fd);
    size_t start = 0;
    // Splits on '\n'; a final newline adds no empty line because the loop stops at the text's end,
    // while empty lines in the middle are kept.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    // Only the newest max_lines stay: 50 lines with max_lines 40 drop the first 10.
    if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - (long)max_lines);
    return lines;
}

// Appends one line per reboot, "<local time> reboot #N: cause"; every failure (no path, no file)
// returns silently.
void board_note_reboot(const char* dir, int number, const char* cause) {
    char path[4096], old[4096];
    sim_board_file(dir, "sim/reboots", path, sizeof path);
    sim_board_file(dir, "sim/reboots.1", old, sizeof old);
    if (!path[0] || !old[0]) return;
    struct stat sb;
    // Rotation is checked before opening, so the file passes the limit by at most one line.
    if (stat(path, &sb) == 0 && sb.st_size > REBOOTS_ROTATE_BYTES) rename(path, old);
    FILE* f = fopen(path, "ae");
    if (!f) return;
    time_t now = time(nullptr);
    struct tm tm;
    char when[32] = "";
    // If the local time cannot be worked out, the line starts with an empty timestamp.
    if (localtime_r(&now, &tm)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    fprintf(f, "%s reboot #%d: %s\n", when, number, cause);
    fclose(f);
}

// An unbuildable path gives an empty list rather than an error.
std::vector<std::string> board_read_reboots(const char* dir, size_t max) {
    char path[4096];
    sim_board_file(dir, "sim/reboots", path, sizeof path);
    if (!path[0]) return {};
    return board_file_tail(path, max);
}

// Only a missing board or an unreadable info file fails; every other part that cannot be read
// keeps its default, -1 or unset flag, so a board caught mid-write still gives a reading.
int board_status_read(const char* dir, BoardStatus* st) {
    *st = BoardStatus();
    st->dir = dir;
    if (!sim_board_exists(dir) || sim_board_read_info(dir, &st->info) < 0) return -1;
    for (int i = 0; i < 7; i++)
        if (sim_board_read_output(dir, sim_outputs[i], &st->outputs[i]) < 0) st->outputs[i] = -1;
    for (int i = 0; i < 2; i++)
        if (sim_board_read_output(dir, sim_inputs[i], &st->inputs[i]) < 0) st->inputs[i] = -1;
    const int* o = st->outputs;
    // The status-LED colour is derived from outputs 4 to 6 only when all three read; one
    // unreadable file leaves it -1.
    if (o[4] >= 0 && o[5] >= 0 && o[6] >= 0) st->led_colour = sim_led_colour(o[4], o[5], o[6]);
    // atoi of a missing or empty pid file gives 0, which counts as no plugd.
    st->pid = atoi(read_line(dir, "sim/plugd.pid").c_str());
    // Signal 0 only checks that the process exists; a stale pid file left by a dead plugd reads as
    // not running while pid stays set.
    st->running = st->pid > 0 && kill(st->pid, 0) == 0;
    // Board channels are numbered from 1; the result of the read is not checked.
    for (int ch = 0; ch < 2; ch++) sim_board_read_temperature(dir, ch + 1, &st->temperature[ch]);
    // Zeroed first so a watchdog whose state cannot be read shows as absent and unarmed.
    memset(&st->watchdog, 0, sizeof st->watchdog);
    sim_board_watchdog_state(dir, &st->watchdog);
    st->boot_known = sim_board_read_boot(dir, &st->boot) == 0;
    // Only a result of exactly 1 counts as armed; 0 and errors both read as no cut.
    st->cut_armed = sim_board_power_cut_armed(dir, &st->cut) == 1;
    for (const char* what : SIM_SHOWN_STATES) {
        char text[256];
        // A state that cannot be read is left out, so shown may be shorter than SIM_SHOWN_STATES
        // but keeps its order.
        if (sim_board_read_state(dir, what, text, sizeof text) == 0) st->shown.emplace_back(what, text);
    }
    char text[256];
    // Aliases that cannot be read stay empty strings.
    if (sim_board_read_state(dir, "alias", text, sizeof text) == 0) st->alias = text;
    if (sim_board_read_state(dir, "alias_outlet1", text, sizeof text) == 0) st->outlet_alias[0] = text;
    if (sim_board_read_state(dir, "alias_outlet2", text, sizeof text) == 0) st->outlet_alias[1] = text;
    st->flash_known = sim_board_flash_stats(dir, &st->flash) == 0;
    st->reboots = board_read_reboots(dir, REBOOTS_KEPT);
    return 0;
}

void board_status_print(const BoardStatus& st, FILE* out) {
    const SimBoardInfo& info = st.info;
    fprintf(out, "board        %s\n", st.dir.c_str());
    fprintf(out, "address      %s\n", addr_text(info.addr).c_str());
    fprintf(out, "MAC          %s\n", info.mac);
    fprintf(out, "device id    %s\n", info.device_id);
    if (!st.alias.empty()) fprintf(out, "alias        %s\n", st.alias.c_str());
    if (st.running) fprintf(out, "plugd        running, pid %d\n", st.pid);
    else fprintf(out, "plugd        not running under plugsim\n");
    fprintf(out, "relays       1 %s, 2 %s\n", on_off(st.outputs[0]), on_off(st.outputs[1]));
    fprintf(out, "outlet LEDs  1 %s, 2 %s\n", on_off(st.outputs[2]), on_off(st.outputs[3]));
    fprintf(out, "status LED   %s\n", st.led_colour < 0 ? "?" : sim_led_colour_name(st.led_colour));
    // Only a level of 0 is pressed; an unreadable button (-1) prints as released.
    fprintf(out, "buttons      1 %s, 2 %s\n", st.inputs[0] == 0 ? "pressed" : "released",
            st.inputs[1] == 0 ? "pressed" : "released");
    fprintf(out, "temperature  %.2f C, %.2f C\n", st.temperature[0], st.temperature[1]);
    const SimWatchdogState& wd = st.watchdog;
    // Three cases: no watchdog device, a device not yet armed, or armed with the seconds since its
    // last feed.
    if (!wd.present) fprintf(out, "watchdog     absent\n");
    else if (!wd.armed) fprintf(out, "watchdog     not armed (time-out %d s)\n", info.watchdog_timeout);
    else fprintf(out, "watchdog     armed, fed %.1f s ago (time-out %d s)\n", wd.unfed_seconds,
                 info.watchdog_timeout);
    if (st.boot_known) {
        // A slot of 0 means the boot record named no valid slot.
        if (st.boot.slot) fprintf(out, "booted       slot %c seq %u\n", st.boot.slot, st.boot.seq);
        else fprintf(out, "booted       no valid firmware slot\n");
    }
    for (const auto& s : st.shown) fprintf(out, "%-12s %s\n", s.first.c_str(), s.second.c_str());
    if (st.cut_armed) {
        const SimPowerCut& cut = st.cut;
        char mtd[16];
        // A negative mtd means the cut waits on any partition; the "any" format takes no argument,
        // so cut.mtd goes unused there.
        snprintf(mtd, sizeof mtd, cut.mtd < 0 ? "any" : "mtd%d", cut.mtd);
        fprintf(out, "power cut    armed: %s, %s, skip %ld, at %s\n", mtd,
                cut.op == SIM_FLASH_ERASE ? "erase" : cut.op == SIM_FLASH_WRITE ? "write" : "any operation",
                cut.skip, cut.at < 0 ? "random" : std::to_string(cut.at).c_str());
    }
    if (st.flash_known) {
        for (int i = 0; i < SIM_MTD_COUNT; i++) {
            // Partitions with neither an erase nor a write are left out, here and in the JSON.
            if (!st.flash.erases[i] && !st.flash.writes[i]) continue;
            fprintf(out, "flash mtd%-3d %llu erases, %llu writes, %llu bytes written\n",
                    sim_mtd_parts[i].num, (unsigned long long)st.flash.erases[i],
                    (unsigned long long)st.flash.writes[i],
                    (unsigned long long)st.flash.written_bytes[i]);
        }
    }
    for (const std::string& r : st.reboots) fprintf(out, "reboot       %s\n", r.c_str());
}

// Builds the same reading as nested JSON; each failed json_create_* just drops its key through
// add, and only a failed top object returns null.
JsonValue* board_status_json(const BoardStatus& st) {
    JsonValue* o = json_create_object();
    if (!o) return nullptr;
    const SimBoardInfo& info = st.info;
    add(o, "address", json_create_string(addr_text(info.addr).c_str()));
    add(o, "mac", json_create_string(info.mac));
    add(o, "device_id", json_create_string(info.device_id));
    // alias is always present, as "" when unset, whereas the text listing omits it.
    add(o, "alias", json_create_string(st.alias.c_str()));
    add(o, "time_speed", json_create_int((int32_t)info.time_speed));
    JsonValue* plugd = json_create_object();
    if (plugd) {
        add(plugd, "running", json_create_bool(st.running));
        // pid is 0 whenever plugd is not alive, even if a stale pid file named one.
        add(plugd, "pid", json_create_int(st.running ? st.pid : 0));
        add(o, "plugd", plugd);
    }
    // Relays and outlet LEDs by their board files (switch_ctrl_outN,
    // switch_ledN), as `status` lists them: which outlet drives which is
    // plugd's business.  The aliases are those of plugd's two outlets
    // (children 00 and 01).
    JsonValue* relays = json_create_array();
    JsonValue* leds = json_create_array();
    JsonValue* aliases = json_create_array();
    for (int i = 0; i < 2; i++) {
        if (relays) json_array_append(relays, level(st.outputs[i]));
        if (leds) json_array_append(leds, level(st.outputs[2 + i]));
        if (aliases) json_array_append(aliases, json_create_string(st.outlet_alias[i].c_str()));
    }
    add(o, "relays", relays);
    add(o, "outlet_leds", leds);
    add(o, "outlet_aliases", aliases);
    JsonValue* led = json_create_object();
    if (led) {
        add(led, "colour", st.led_colour < 0 ? json_create_null()
                                             : json_create_string(sim_led_colour_name(st.led_colour)));
        add(led, "blinking", json_create_bool(st.led_blinking));
        // Two steps, A then B, each with its duration; present only when a watcher filled the
        // blink fields.
        if (st.led_blinking) {
            JsonValue* pattern = json_create_array();
            const int colours[2] = {st.blink_a, st.blink_b};
            const long ms[2] = {st.blink_ms_a, st.blink_ms_b};
            for (int i = 0; pattern && i < 2; i++) {
                JsonValue* step = json_create_object();
                if (!step) continue;
                add(step, "colour", json_create_string(sim_led_colour_name(colours[i])));
                add(step, "ms", json_create_int((int32_t)ms[i]));
                json_array_append(pattern, step);
            }
            add(led, "pattern", pattern);
        }
        add(o, "status_led", led);
    }
    JsonValue* buttons = json_create_array();
    // true only for level 0, so unreadable buttons show as not pressed.
    for (int i = 0; buttons && i < 2; i++) json_array_append(buttons, json_create_bool(st.inputs[i] == 0));
    add(o, "buttons_pressed", buttons);
    JsonValue* temps = json_create_array();
    for (int i = 0; temps && i < 2; i++) json_array_append(temps, celsius(st.temperature[i]));
    add(o, "temperatures", temps);
    JsonValue* wd = json_create_object();
    if (wd) {
        add(wd, "present", json_create_bool(st.watchdog.present));
        add(wd, "armed", json_create_bool(st.watchdog.armed));
        add(wd, "timeout_s", json_create_int(info.watchdog_timeout));
        // Whole seconds once feeding is late (a fed watchdog would change
        // every reading).
        double unfed = st.watchdog.armed ? st.watchdog.unfed_seconds : 0;
        // 0 unless armed and at least 3 s late: 2.9 s gives 0, 7.8 s gives 7.
        add(wd, "unfed_s", json_create_int(unfed >= 3 ? (int32_t)unfed : 0));
        add(o, "watchdog", wd);
    }
    if (!st.boot_known) {
        add(o, "booted", json_create_null());
    } else {
        JsonValue* b = json_create_object();
        if (b) {
            char slot[2] = {st.boot.slot, 0};
            add(b, "slot", st.boot.slot ? json_create_string(slot) : json_create_null());
            add(b, "seq", u64(st.boot.seq));
            add(o, "booted", b);
        }
    }
    JsonValue* states = json_create_object();
    for (size_t i = 0; states && i < st.shown.size(); i++)
        json_object_add_copy(states, st.shown[i].first.c_str(), json_create_string(st.shown[i].second.c_str()));
    add(o, "states", states);
    JsonValue* flash = json_create_array();
    // flash stays an empty array when the counters are unknown.
    for (int i = 0; flash && st.flash_known && i < SIM_MTD_COUNT; i++) {
        if (!st.flash.erases[i] && !st.flash.writes[i]) continue;
        JsonValue* p = json_create_object();
        if (!p) continue;
        add(p, "mtd", json_create_int(sim_mtd_parts[i].num));
        add(p, "erases", u64(st.flash.erases[i]));
        add(p, "writes", u64(st.flash.writes[i]));
        add(p, "bytes_written", u64(st.flash.written_bytes[i]));
        json_array_append(flash, p);
    }
    add(o, "flash", flash);
    JsonValue* reboots = json_create_array();
    for (size_t i = 0; reboots && i < st.reboots.size(); i++)
        json_array_append(reboots, json_create_string(st.reboots[i].c_str()));
    add(o, "reboots", reboots);
    return o;
}
