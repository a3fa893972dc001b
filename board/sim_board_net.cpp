// Simulated board, seen from outside: the hosts file, the hanging lookup and
// the extra trust anchors that board_getaddrinfo and
// board_read_extra_trust_anchors (sim_resolver.cpp) read inside plugd.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "board/sim_board.h"

namespace {

// Writes the text to <dir>/<rel> through a temporary file and a rename, so a
// reader sees the old or the new contents.
int replace_file(const char* dir, const char* rel, const char* text) {
    char path[PATH_MAX], tmp[PATH_MAX + 8];
    sim_board_file(dir, rel, path, sizeof path);
    if (!path[0]) return -1;
    snprintf(tmp, sizeof tmp, "%s.new", path);
    FILE* f = fopen(tmp, "w");
    if (!f) return -1;
    size_t n = strlen(text);
    bool ok = fwrite(text, 1, n, f) == n;
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp, path) < 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

int remove_file(const char* dir, const char* rel) {
    char path[PATH_MAX];
    sim_board_file(dir, rel, path, sizeof path);
    if (!path[0]) return -1;
    return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

int sim_board_add_host(const char* dir, const char* name, const char* addr) {
    uint32_t lo;
    if (!name || !name[0] || strpbrk(name, " \t\r\n#") || !addr || sim_parse_loopback(addr, &lo) < 0)
        return -1;
    char path[PATH_MAX];
    sim_board_file(dir, "sim/hosts", path, sizeof path);
    if (!path[0]) return -1;
    FILE* f = fopen(path, "a");
    if (!f) return -1;
    int rc = fprintf(f, "%s %s\n", addr, name) > 0 ? 0 : -1;
    if (fclose(f) != 0) rc = -1;
    return rc;
}

int sim_board_set_lookup_hang(const char* dir, int board_seconds) {
    if (board_seconds <= 0) return remove_file(dir, "sim/lookup_hang");
    char text[32];
    snprintf(text, sizeof text, "%d\n", board_seconds);
    return replace_file(dir, "sim/lookup_hang", text);
}

int sim_board_set_trust_anchors(const char* dir, const char* pem) {
    if (!pem || !pem[0]) return remove_file(dir, "sim/trust_anchors.pem");
    return replace_file(dir, "sim/trust_anchors.pem", pem);
}

int sim_board_map_port(const char* dir, int from, int to) {
    if (from <= 0 || from > 65535 || to <= 0 || to > 65535) return -1;
    char path[PATH_MAX];
    sim_board_file(dir, "sim/ports", path, sizeof path);
    if (!path[0]) return -1;
    FILE* f = fopen(path, "a");
    if (!f) return -1;
    int rc = fprintf(f, "%d %d\n", from, to) > 0 ? 0 : -1;
    if (fclose(f) != 0) rc = -1;
    return rc;
}
