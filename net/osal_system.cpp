// Command execution: a formatted command line run through the board's shell
// in a clean child (board_shell: no inherited descriptors, only the given
// environment).
#include <stdarg.h>
#include <stdio.h>
#include <sys/wait.h>

#include "board/board_net.h"
#include "net/wlan.h"

namespace {

const size_t LINE_MAX_CHARS = 259;

int run(const char* const* env, const char* format, va_list ap) {
    char line[LINE_MAX_CHARS + 1];
    int n = vsnprintf(line, sizeof line, format, ap);
    // A cut command line could mean something else entirely: never run it.
    if (n < 0 || (size_t)n > LINE_MAX_CHARS) {
        printf("osal_system: command line too long\n");
        fflush(stdout);
        return 0;
    }
    static const char* const empty[] = {nullptr};
    int status = board_shell(env ? env : empty, line);
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

}  // namespace

int osal_system(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int rc = run(nullptr, format, ap);
    va_end(ap);
    return rc;
}

int osal_system_env(const char* const* env, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int rc = run(env, format, ap);
    va_end(ap);
    return rc;
}
