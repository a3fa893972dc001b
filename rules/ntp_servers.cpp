// NTP server list of the "timezone" module: up to 10 host names, copied at
// module initialisation.  On the real board it is the built-in list of two
// public pool hosts.  A simulated board uses the same list unless its
// directory holds the file "ntp_servers" (one name per line, '#' starts a
// comment line); an empty file means no servers at all.
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "board/board.h"
#include "rules/ntp.h"

namespace {

const char* const kBuiltinServers[] = {"0.pool.ntp.org", "1.pool.ntp.org"};

std::mutex g_lock;
char g_names[NTP_SERVER_MAX][NTP_SERVER_NAME_MAX];
int g_count = 0;

// Appends one name (trimmed of blanks); over-long names are skipped.
void add_name(const char* begin, size_t len) {
    while (len > 0 && (*begin == ' ' || *begin == '\t')) {
        ++begin;
        --len;
    }
    while (len > 0 && (begin[len - 1] == ' ' || begin[len - 1] == '\t' ||
                       begin[len - 1] == '\r' || begin[len - 1] == '\n'))
        --len;
    if (len == 0 || len >= (size_t)NTP_SERVER_NAME_MAX || *begin == '#') return;
    if (g_count >= NTP_SERVER_MAX) return;
    memcpy(g_names[g_count], begin, len);
    g_names[g_count][len] = '\0';
    ++g_count;
}

// Reads the simulated board's own list; false when there is none.
bool load_board_list() {
    if (!board_is_simulated()) return false;
    char path[512];
    if (snprintf(path, sizeof path, "%s/ntp_servers", board_dir()) >= (int)sizeof path) return true;
    FILE* f = fopen(path, "r");
    if (!f) return false;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        const size_t len = strlen(line);
        if (len > 0 && line[len - 1] != '\n' && !feof(f)) {
            // Longer than any host name: skip the rest of the line.
            int c;
            while ((c = fgetc(f)) != EOF && c != '\n') {
            }
            continue;
        }
        add_name(line, len);
    }
    fclose(f);
    return true;
}

}  // namespace

void ntp_servers_init() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_count = 0;
    if (load_board_list()) return;
    for (const char* name : kBuiltinServers) add_name(name, strlen(name));
}

void ntp_set_servers(const char* const* names, int count) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_count = 0;
    for (int i = 0; i < count; ++i)
        if (names[i]) add_name(names[i], strlen(names[i]));
}

int ntp_server_count() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_count;
}

bool ntp_server(int i, char* out, size_t cap) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (i < 0 || i >= g_count || cap == 0) return false;
    snprintf(out, cap, "%s", g_names[i]);
    return true;
}
