// plugsim: simulated boards for running plugd on a development machine.
//
//   plugsim run DIR [--new] [board options] [--plugd PATH]
//   plugsim create DIR [board options]
//   plugsim press DIR N [--hold SECONDS]
//   plugsim temp DIR CHANNEL CELSIUS
//   plugsim memory DIR KB
//   plugsim status DIR
//   plugsim wifi DIR ...   (the radio world: wifi_cmds.cpp)
//   plugsim cut DIR [--mtd N|any] [--op erase|write|any] [--skip K] [--at BYTES|random]
//   plugsim cut DIR --off
//   plugsim dashboard [BOARDS_DIR] ...   (a web page: dashboard*.cpp)
//
// Board options: --mac AA:BB:CC:DD:EE:FF, --device-id HEX40, --addr 127.0.0.x,
// --no-watchdog, --no-caldata, --watchdog-timeout SECONDS, --free-kb KB,
// --clock epoch|host|SECONDS, --speed N, --onboarding (a new board with no
// stored network; without it a new board is created joined to "SimHome").
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "board/sim_launch.h"
#include "net/netif_sim_join.h"
#include "tools/plugsim/board_status.h"
#include "tools/plugsim/dashboard.h"
#include "tools/plugsim/plugsim.h"
#include "tools/testcloud/testcloud.h"

namespace {

// Returns nothing, so callers write usage(), 2 to print the usage and exit with status 2.
void usage() {
    fprintf(stderr,
            "usage: plugsim run DIR [--new] [board options] [--plugd PATH] [--cloud TESTCLOUD_DIR]\n"
            "       plugsim create DIR [board options] [--cloud TESTCLOUD_DIR]\n"
            "       plugsim press DIR N [--hold SECONDS]\n"
            "       plugsim temp DIR CHANNEL CELSIUS\n"
            "       plugsim memory DIR KB\n"
            "       plugsim fw-key DIR KEYTEXT|FILE|--clear\n"
            "       plugsim status DIR\n"
            "       plugsim wifi DIR list|status|add|change|remove|link|dhcp|lease-lost|eth-traffic ...\n"
            "       plugsim cut DIR [--mtd N|any] [--op erase|write|any] [--skip K]\n"
            "                       [--at BYTES|random] | --off\n"
            "       plugsim dashboard [BOARDS_DIR] [--addr 127.0.0.x] [--port N] [--plugd PATH]\n"
            "board options: --mac AA:BB:CC:DD:EE:FF  --device-id HEX40  --addr 127.0.0.x\n"
            "               --no-watchdog  --no-caldata  --watchdog-timeout SECONDS\n"
            "               --free-kb KB  --clock epoch|host|SECONDS  --speed N\n"
            "               --onboarding (new board without a stored network: soft AP)\n");
}

// The whole text must be a number. "1e3" gives 1000, while "", "3x" and "nan" are refused, since v
// != v is true only for NaN. Infinity passes and is left to the callers' range checks.
bool parse_number(const char* text, double* out) {
    if (!text || !*text) return false;
    char* end;
    double v = strtod(text, &end);
    if (*end || v != v) return false;
    *out = v;
    return true;
}

// Board options shared by run and create; i is advanced past what is used.
// Returns 1 when argv[i] was a board option, 0 when not, -1 on a bad value.
int board_option(int argc, char** argv, int* i, SimBoardOptions* o) {
    const char* a = argv[*i];
    // Takes the next argument as the option's value and moves i onto it. With nothing left, it
    // names the option and gives -1.
    auto value = [&](const char** out) {
        if (*i + 1 >= argc) {
            fprintf(stderr, "plugsim: %s needs a value\n", a);
            return -1;
        }
        *out = argv[++*i];
        return 1;
    };
    if (!strcmp(a, "--mac")) return value(&o->mac);
    if (!strcmp(a, "--device-id")) return value(&o->device_id);
    if (!strcmp(a, "--addr")) return value(&o->addr);
    if (!strcmp(a, "--clock")) return value(&o->clock_start);
    if (!strcmp(a, "--no-watchdog")) return o->watchdog = false, 1;
    if (!strcmp(a, "--no-caldata")) return o->caldata = false, 1;
    if (!strcmp(a, "--speed")) {
        const char* v;
        double n;
        if (value(&v) < 0) return -1;
        // n != (unsigned)n refuses fractions such as 2.5. The range test runs first, so the cast
        // only sees values from 1 to the maximum.
        if (!parse_number(v, &n) || n < 1 || n > BOARD_TIME_SPEED_MAX || n != (unsigned)n) {
            fprintf(stderr, "plugsim: --speed takes a whole number from 1 to %u\n",
                    BOARD_TIME_SPEED_MAX);
            return -1;
        }
        o->time_speed = (unsigned)n;
        return 1;
    }
    if (!strcmp(a, "--watchdog-timeout") || !strcmp(a, "--free-kb")) {
        const char* v;
        double n;
        if (value(&v) < 0) return -1;
        if (!parse_number(v, &n) || n < 0 || n > 1e9) {
            fprintf(stderr, "plugsim: bad value for %s: %s\n", a, v);
            return -1;
        }
        // Both values are truncated toward zero, so --watchdog-timeout 3.7 stores 3. Values below
        // 3 are refused for the time-out only.
        if (!strcmp(a, "--free-kb")) o->free_memory_kb = (long)n;
        else if (n < 3) {
            fprintf(stderr, "plugsim: the watchdog time-out must be at least 3 s\n");
            return -1;
        } else o->watchdog_timeout = (int)n;
        return 1;
    }
    return 0;
}

// Looks for plugd next to the running binary: /home/u/build/plugsim gives /home/u/build/plugd. If
// the link cannot be read or holds no slash, the bare name is used.
std::string default_plugd() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "plugd";
    self[n] = '\0';
    char* slash = strrchr(self, '/');
    if (!slash) return "plugd";
    slash[1] = '\0';
    return std::string(self) + "plugd";
}

// run creates a board when DIR holds none and then starts it; create only makes a new board and
// reports it. Board options take effect only when a board is made here. For an existing board, run
// applies --speed alone.
int cmd_create_or_run(bool run, int argc, char** argv) {
    if (argc < 3) return usage(), 2;
    const char* dir = argv[2];
    SimBoardOptions o;
    bool fresh = false, speed_given = false, onboarding = false;
    const char* cloud = nullptr;
    RunOptions ro;
    ro.plugd = sim_plugd_program(default_plugd());
    for (int i = 3; i < argc; i++) {
        int r = board_option(argc, argv, &i, &o);
        if (r < 0) return 2;
        if (r > 0) {
            // board_option has moved i onto the value, so the option itself sits at i - 1.
            if (!strcmp(argv[i - 1], "--speed")) speed_given = true;
            continue;
        }
        // Only run accepts --new and --plugd, and --plugd and --cloud are taken only with a value.
        // Anything else, including these in the wrong command, is an unknown option.
        if (run && !strcmp(argv[i], "--new")) fresh = true;
        else if (!strcmp(argv[i], "--onboarding")) onboarding = true;
        else if (run && !strcmp(argv[i], "--plugd") && i + 1 < argc) ro.plugd = argv[++i];
        else if (!strcmp(argv[i], "--cloud") && i + 1 < argc) cloud = argv[++i];
        else {
            fprintf(stderr, "plugsim: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // --new discards an existing board so that a fresh one is created below.
    if (fresh && sim_board_exists(dir) && sim_board_remove(dir) < 0) {
        fprintf(stderr, "plugsim: cannot remove the old board in %s\n", dir);
        return 1;
    }
    if (!sim_board_exists(dir)) {
        if (sim_board_create(dir, o) < 0) return 1;
        // A new board knows the simulated home network unless it is to be
        // onboarded.
        if (!onboarding && netif_sim_join_board(dir, netif_sim_home_ap()) < 0) {
            fprintf(stderr, "plugsim: cannot store the network settings in %s\n", dir);
            return 1;
        }
        if (cloud && testcloud_attach_dir(cloud, dir) < 0) return 1;
        if (!run) {
            SimBoardInfo info;
            sim_board_read_info(dir, &info);
            // info.addr holds the first byte of the address highest, so 0x7F000002 prints as
            // 127.0.0.2.
            printf("created board %s: address %u.%u.%u.%u, MAC %s, device id %s\n", dir,
                   info.addr >> 24, (info.addr >> 16) & 255, (info.addr >> 8) & 255,
                   info.addr & 255, info.mac, info.device_id);
            return 0;
        }
    } else if (!run) {
        fprintf(stderr, "plugsim: %s already holds a board\n", dir);
        return 1;
    } else if (speed_given && sim_board_set_time_speed(dir, o.time_speed) < 0) {
        fprintf(stderr, "plugsim: cannot set the time speed of %s\n", dir);
        return 1;
    }
    if (cloud && testcloud_attach_dir(cloud, dir) < 0) return 1;
    // plugsim_run gets an absolute path when realpath can make one, and the path as given
    // otherwise.
    char abs[PATH_MAX];
    const char* d = realpath(dir, abs) ? abs : dir;
    return plugsim_run(d, ro);
}

bool need_board(const char* dir) {
    if (sim_board_exists(dir)) return true;
    fprintf(stderr, "plugsim: %s holds no board\n", dir);
    return false;
}

int cmd_press(int argc, char** argv) {
    if (argc < 4) return usage(), 2;
    const char* dir = argv[2];
    double hold = 0.3;
    // atoi gives 0 for text that is not a number, so the button check refuses such input.
    int n = atoi(argv[3]);
    if (n != 1 && n != 2) {
        fprintf(stderr, "plugsim: button is 1 or 2\n");
        return 2;
    }
    for (int i = 4; i < argc; i++) {
        // The hold is 0.3 s unless --hold gives 0 to 3600 seconds. A missing, non-numeric or
        // out-of-range value is a bad option.
        if (!strcmp(argv[i], "--hold") && i + 1 < argc && parse_number(argv[i + 1], &hold) &&
            hold >= 0 && hold <= 3600) {
            i++;
        } else {
            fprintf(stderr, "plugsim: bad option %s\n", argv[i]);
            return 2;
        }
    }
    if (!need_board(dir)) return 1;
    // Pressed level for the whole hold, the report at press time.
    if (sim_board_set_input(dir, n, 0) < 0) return 1;
    // A failed report does not end the command early. The hold still runs and the input is
    // released, and only then does the exit status become 1.
    int sent = sim_board_send_button(dir, n);
    if (sent < 0) fprintf(stderr, "plugsim: no plugd listens for button reports on %s\n", dir);
    // Splits the hold into whole seconds and nanoseconds, so 2.5 gives {2, 500000000}.
    struct timespec ts = {(time_t)hold, (long)((hold - (double)(time_t)hold) * 1e9)};
    // An interrupted nanosleep writes the time still left into ts, so the loop sleeps out the
    // rest.
    while (nanosleep(&ts, &ts) < 0) {
    }
    sim_board_set_input(dir, n, 1);
    return sent < 0 ? 1 : 0;
}

// The channel is parsed as a number and must equal 1 or 2 exactly, so 1.5 is refused. The
// temperature range matches the dashboard's.
int cmd_temp(int argc, char** argv) {
    double ch, c;
    if (argc != 5 || !parse_number(argv[3], &ch) || !parse_number(argv[4], &c) ||
        (ch != 1 && ch != 2) || c < 0 || c > 255.9375) {
        fprintf(stderr, "usage: plugsim temp DIR 1|2 CELSIUS (0 to 255.9)\n");
        return 2;
    }
    if (!need_board(argv[2])) return 1;
    return sim_board_set_temperature(argv[2], (int)ch, c) < 0 ? 1 : 0;
}

int cmd_memory(int argc, char** argv) {
    double kb;
    if (argc != 4 || !parse_number(argv[3], &kb) || kb < 0 || kb > 1e9) {
        fprintf(stderr, "usage: plugsim memory DIR KB\n");
        return 2;
    }
    if (!need_board(argv[2])) return 1;
    // A fractional count of kilobytes is truncated, so 12.9 gives 12.
    return sim_board_set_free_memory(argv[2], (long)kb) < 0 ? 1 : 0;
}

// The firmware test key the board names (sim/fw_test_key): the key text
// that `fwimage pubkey` prints, given as is or in a file.
int cmd_fw_key(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: plugsim fw-key DIR KEYTEXT|FILE|--clear\n");
        return 2;
    }
    if (!need_board(argv[2])) return 1;
    std::string text = argv[3];
    // --clear stores an empty key.
    if (text == "--clear") return sim_board_set_fw_test_key(argv[2], "") < 0 ? 1 : 0;
    // If the argument names a file that can be opened, its first line of up to 1023 characters is
    // the key; otherwise the argument itself is. An empty file gives an empty key.
    if (FILE* f = fopen(argv[3], "re")) {
        char line[1024] = "";
        if (!fgets(line, sizeof line, f)) line[0] = '\0';
        fclose(f);
        text = line;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (sim_board_set_fw_test_key(argv[2], text.c_str()) < 0) return 1;
    printf("board %s trusts firmware signed with this test key (until --clear)\n", argv[2]);
    return 0;
}

// Arms (or with --off removes) a power cut inside a coming flash operation.
int cmd_cut(int argc, char** argv) {
    if (argc < 3) return usage(), 2;
    const char* dir = argv[2];
    SimPowerCut cut;
    bool off = false;
    std::string plan;
    for (int i = 3; i < argc; i++) {
        const char* a = argv[i];
        // The four options that take a value map to the key names the plan text uses. Any other
        // argument except --off is refused.
        const char* key = !strcmp(a, "--mtd") ? "mtd" : !strcmp(a, "--op") ? "op"
                        : !strcmp(a, "--skip") ? "skip" : !strcmp(a, "--at") ? "at" : nullptr;
        if (!strcmp(a, "--off")) {
            off = true;
        } else if (key && i + 1 < argc) {
            // Values are copied into the plan unchecked, and sim_parse_power_cut judges them
            // below. For example, --op write --skip 2 adds "op=write skip=2 ".
            plan += std::string(key) + "=" + argv[++i] + " ";
        } else {
            fprintf(stderr, "plugsim: bad option %s\n", a);
            return 2;
        }
    }
    if (!need_board(dir)) return 1;
    // --off wins over any other options given with it.
    if (off) return sim_board_disarm_power_cut(dir) < 0 ? 1 : 0;
    // Options the plan does not name keep their defaults.
    std::string text = "mtd=6 op=any skip=0 at=random " + plan;
    if (sim_parse_power_cut(text.c_str(), &cut) < 0) {
        fprintf(stderr, "plugsim: bad cut: --mtd takes a partition number or any, --op erase, write or "
                        "any, --skip a count, --at a byte count or random\n");
        return 2;
    }
    if (sim_board_arm_power_cut(dir, cut) < 0) {
        fprintf(stderr, "plugsim: cannot arm the cut on %s\n", dir);
        return 1;
    }
    char mtd[16], at[24];
    // A negative mtd or at is printed as any partition or a random byte. Skip 2, op write, mtd 6
    // and a random byte print "after 2 write operations on mtd6, at a random byte of the next
    // one".
    snprintf(mtd, sizeof mtd, cut.mtd < 0 ? "any partition" : "mtd%d", cut.mtd);
    snprintf(at, sizeof at, cut.at < 0 ? "a random byte" : "byte %ld", cut.at);
    printf("power cut armed: after %ld %s operation%s on %s, at %s of the next one\n", cut.skip,
           cut.op == SIM_FLASH_ERASE ? "erase" : cut.op == SIM_FLASH_WRITE ? "write" : "flash",
           cut.skip == 1 ? "" : "s", mtd, at);
    return 0;
}

int cmd_status(int argc, char** argv) {
    if (argc != 3) return usage(), 2;
    BoardStatus st;
    // Fails with 1 if DIR holds no board or its status cannot be read.
    if (!need_board(argv[2]) || board_status_read(argv[2], &st) < 0) return 1;
    board_status_print(st, stdout);
    return 0;
}

}  // namespace

// Dispatches on the command word. help, --help and -h print the usage and succeed, while an
// unknown command prints the usage and exits with 2.
int main(int argc, char** argv) {
    if (argc < 2) return usage(), 2;
    const char* cmd = argv[1];
    if (!strcmp(cmd, "run")) return cmd_create_or_run(true, argc, argv);
    if (!strcmp(cmd, "create")) return cmd_create_or_run(false, argc, argv);
    if (!strcmp(cmd, "press")) return cmd_press(argc, argv);
    if (!strcmp(cmd, "temp")) return cmd_temp(argc, argv);
    if (!strcmp(cmd, "memory")) return cmd_memory(argc, argv);
    if (!strcmp(cmd, "status")) return cmd_status(argc, argv);
    if (!strcmp(cmd, "fw-key")) return cmd_fw_key(argc, argv);
    if (!strcmp(cmd, "wifi")) return cmd_wifi(argc, argv);
    if (!strcmp(cmd, "cut")) return cmd_cut(argc, argv);
    if (!strcmp(cmd, "dashboard")) return cmd_dashboard(argc, argv);
    if (!strcmp(cmd, "help") || !strcmp(cmd, "--help") || !strcmp(cmd, "-h")) {
        usage();
        return 0;
    }
    fprintf(stderr, "plugsim: unknown command %s\n", cmd);
    usage();
    return 2;
}
