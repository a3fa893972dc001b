// Simulated shell of the board: every command line plugd runs is appended to
// sim/commands.log and answered by a small table of tool handlers.
//
// A line is split into commands at "&&" and ";" (outside quotes); a command
// is split into words (quotes removed, redirections dropped); the tool is the
// base name of the first word.  A tool's exit status comes from, in order:
// a "<tool> <status>" line in sim/tool_status (set by tests), its handler,
// 0 for a known tool without handler, 127 for an unknown tool.  The result
// is a system()-style wait status.
//
// To give a tool an effect on the board, add a handler to TOOLS.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board/board_backend.h"
#include "board/sim_board.h"
#include "board/sim_radio.h"

namespace {

const int MAX_WORDS = 32;
const size_t MAX_LINE = 1024;

struct SimCommand {
    const char* dir;    // board directory
    int argc;
    char** argv;
};

typedef int (*SimToolHandler)(const SimCommand& cmd);

struct SimTool {
    const char* name;
    SimToolHandler handler;   // null: succeeds without effect
};

// Host path of a board path named on a command line; "" when unusable.
void board_file(const char* dir, const char* board_path, char* buf, size_t cap) {
    buf[0] = '\0';
    if (board_path[0] != '/' || strstr(board_path, "..")) return;
    int n = snprintf(buf, cap, "%s%s", dir, board_path);
    if (n < 0 || (size_t)n >= cap) buf[0] = '\0';
}

// Module name of a .ko path: base name without the extension.
void module_name(const char* path, char* out, size_t cap) {
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    snprintf(out, cap, "%s", base);
    char* dot = strstr(out, ".ko");
    if (dot) *dot = '\0';
}

bool module_loaded(const char* dir, const char* name) {
    char path[PATH_MAX], line[128];
    sim_board_file(dir, "sim/modules", path, sizeof path);
    FILE* f = path[0] ? fopen(path, "re") : nullptr;
    if (!f) return false;
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = '\0';
        found = !strcmp(line, name);
    }
    fclose(f);
    return found;
}

int tool_insmod(const SimCommand& cmd) {
    if (cmd.argc < 2) return 1;
    char path[PATH_MAX], name[64];
    board_file(cmd.dir, cmd.argv[1], path, sizeof path);
    if (!path[0] || access(path, R_OK) != 0) return 1;   // no such module file
    module_name(cmd.argv[1], name, sizeof name);
    if (module_loaded(cmd.dir, name)) return 1;          // already loaded
    sim_board_file(cmd.dir, "sim/modules", path, sizeof path);
    FILE* f = path[0] ? fopen(path, "ae") : nullptr;
    if (!f) return 1;
    fprintf(f, "%s\n", name);
    fclose(f);
    if (!strcmp(name, "i2c-gpio")) {
        // The expander's device node appears with its driver.
        sim_board_file(cmd.dir, "dev/i2c-gpio", path, sizeof path);
        unlink(path);
        if (symlink("../sim/i2c_regs", path) < 0) return 1;
    }
    return 0;
}

int tool_rmmod(const SimCommand& cmd) {
    if (cmd.argc < 2) return 1;
    char name[64], path[PATH_MAX], tmp[PATH_MAX], line[128];
    module_name(cmd.argv[1], name, sizeof name);
    if (!module_loaded(cmd.dir, name)) return 1;
    sim_board_file(cmd.dir, "sim/modules", path, sizeof path);
    sim_board_file(cmd.dir, "sim/modules.new", tmp, sizeof tmp);
    FILE* in = fopen(path, "re");
    FILE* out = fopen(tmp, "we");
    if (!in || !out) {
        if (in) fclose(in);
        if (out) fclose(out);
        return 1;
    }
    while (fgets(line, sizeof line, in)) {
        char bare[128];
        snprintf(bare, sizeof bare, "%s", line);
        bare[strcspn(bare, "\n")] = '\0';
        if (strcmp(bare, name) != 0) fputs(line, out);
    }
    fclose(in);
    fclose(out);
    rename(tmp, path);
    if (!strcmp(name, "i2c-gpio")) {
        sim_board_file(cmd.dir, "dev/i2c-gpio", path, sizeof path);
        unlink(path);
    }
    return 0;
}

const SimTool TOOLS[] = {
    {"insmod", tool_insmod},   {"rmmod", tool_rmmod},     {"ifconfig", nullptr},
    {"iwpriv", nullptr},       {"wlanconfig", nullptr},   {"iwlist", nullptr},
    {"iwconfig", nullptr},     {"brctl", nullptr},        {"wpa_supplicant", nullptr},
    {"hostapd", nullptr},      {"udhcpc", nullptr},       {"udhcpd", nullptr},
    {"arping", nullptr},       {"tftp", nullptr},         {"tar", nullptr},
    {"chmod", nullptr},        {"route", nullptr},        {"cd", nullptr},
    {"echo", nullptr},         {"killall", nullptr},      {"kill", nullptr},
    {"nart.out", nullptr},     {"true", nullptr},         {"sync", nullptr},
};

// Exit status override from sim/tool_status, or -1.
int status_override(const char* dir, const char* tool) {
    char path[PATH_MAX], line[128];
    sim_board_file(dir, "sim/tool_status", path, sizeof path);
    FILE* f = path[0] ? fopen(path, "re") : nullptr;
    if (!f) return -1;
    int status = -1;
    while (fgets(line, sizeof line, f)) {
        char name[64];
        int st;
        if (sscanf(line, "%63s %d", name, &st) == 2 && !strcmp(name, tool)) status = st & 0xFF;
    }
    fclose(f);
    return status;
}

// Splits one command into words in place.  Returns the word count.
int split_words(char* text, char** argv) {
    int argc = 0;
    char* r = text;
    bool skip_next = false;
    while (*r) {
        while (*r == ' ' || *r == '\t') r++;
        if (!*r) break;
        char* word = r;
        char* w = r;
        char quote = 0;
        while (*r && (quote || (*r != ' ' && *r != '\t'))) {
            if (quote && *r == quote) quote = 0;
            else if (!quote && (*r == '"' || *r == '\'')) quote = *r;
            else *w++ = *r;
            r++;
        }
        if (*r) r++;
        *w = '\0';
        if (skip_next) {
            skip_next = false;
            continue;
        }
        // Redirections do not reach the tool.
        if (word[0] == '>' || word[0] == '<' || !strncmp(word, "2>", 2)) {
            skip_next = !strcmp(word, ">") || !strcmp(word, ">>") || !strcmp(word, "<") ||
                        !strcmp(word, "2>");
            continue;
        }
        if (argc < MAX_WORDS - 1) argv[argc++] = word;
    }
    argv[argc] = nullptr;
    return argc;
}

int run_command(const char* dir, char* text) {
    char* argv[MAX_WORDS];
    int argc = split_words(text, argv);
    if (argc == 0) return 0;
    const char* tool = strrchr(argv[0], '/');
    tool = tool ? tool + 1 : argv[0];
    int forced = status_override(dir, tool);
    if (forced >= 0) return forced;
    int radio = sim_radio_tool(dir, tool, argc, argv);   // network tools: sim_radio_tools.cpp
    if (radio != SIM_RADIO_NOT_MINE) return radio;
    for (const SimTool& t : TOOLS) {
        if (strcmp(t.name, tool) != 0) continue;
        SimCommand cmd = {dir, argc, argv};
        return t.handler ? t.handler(cmd) : 0;
    }
    return 127;
}

void log_line(const char* dir, const char* cmdline) {
    char path[PATH_MAX], line[MAX_LINE + 2];
    sim_board_file(dir, "sim/commands.log", path, sizeof path);
    size_t n = 0;
    for (const char* p = cmdline; *p && n < MAX_LINE; p++) line[n++] = *p == '\n' ? ' ' : *p;
    line[n++] = '\n';
    int fd = path[0] ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (fd < 0) return;
    ssize_t w = write(fd, line, n);
    (void)w;
    close(fd);
}

}  // namespace

int sim_shell_run(const char* dir, const char* cmdline) {
    if (!dir || !cmdline) return -1;
    log_line(dir, cmdline);
    char text[MAX_LINE + 1];
    snprintf(text, sizeof text, "%s", cmdline);
    // Trailing "&": started in the background, the shell itself exits 0.
    size_t len = strlen(text);
    while (len && (text[len - 1] == ' ' || text[len - 1] == '\n')) text[--len] = '\0';
    bool background = len && text[len - 1] == '&' && (len < 2 || text[len - 2] != '&');
    if (background) text[--len] = '\0';

    int status = 0;
    char* cmd = text;
    bool run = true;   // false after a failed "a && b"
    while (cmd) {
        char* sep = nullptr;
        bool and_next = false;
        char quote = 0;
        for (char* p = cmd; *p; p++) {
            if (quote) {
                if (*p == quote) quote = 0;
            } else if (*p == '"' || *p == '\'') {
                quote = *p;
            } else if (*p == ';') {
                sep = p;
                break;
            } else if (p[0] == '&' && p[1] == '&') {
                sep = p;
                and_next = true;
                break;
            }
        }
        char* next = nullptr;
        if (sep) {
            *sep = '\0';
            next = sep + (and_next ? 2 : 1);
        }
        if (run) status = run_command(dir, cmd);
        run = and_next ? (run && status == 0) : true;
        cmd = next;
    }
    return background ? 0 : (status & 0xFF) << 8;
}
