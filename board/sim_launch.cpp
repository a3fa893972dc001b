// Command line of plugd on a simulated board (see sim_launch.h).
#include "board/sim_launch.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// The first executable `name` in PATH, or `name` itself.
std::string find_in_path(const std::string& name) {
    // A name containing a slash is used as given, without searching.
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    // When PATH is unset or empty, a fixed default list is searched.
    std::string dirs = path && path[0] ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
        // An empty entry, as in "a::b" or a trailing colon, stands for the current directory.
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        // When no entry holds an executable, the bare name is returned and the later exec reports
        // the failure.
        if (end == std::string::npos) return name;
        start = end + 1;
    }
}

}  // namespace

std::string sim_plugd_program(const std::string& fallback) {
    const char* exe = getenv("PLUGD_EXE");
    return exe && exe[0] ? std::string(exe) : fallback;
}

std::vector<std::string> sim_plugd_command(const std::string& program) {
    std::vector<std::string> words;
    const char* launcher = getenv("PLUGD_LAUNCHER");
    if (launcher) {
        // The launcher is split on spaces and tabs only, with no quoting, so an unset or blank
        // launcher leaves just program.
        const char* p = launcher;
        while (*p) {
            size_t skip = strspn(p, " \t");
            p += skip;
            size_t n = strcspn(p, " \t");
            if (n) words.emplace_back(p, n);
            p += n;
        }
    }
    // Only the first word is looked up in PATH.
    if (!words.empty()) words[0] = find_in_path(words[0]);
    words.push_back(program);
    return words;
}
