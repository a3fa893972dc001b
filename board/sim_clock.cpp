// Wall clock of the simulated board.  The board keeps its own clock in the
// process, an offset over the board's monotonic time base (board_clock.cpp,
// which may run fast), and never touches the host's clock.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "board/board.h"
#include "board/sim_backend.h"

static pthread_mutex_t g_clock_lock = PTHREAD_MUTEX_INITIALIZER;
static int64_t g_clock_base_us;   // board time at g_clock_mono_us
static int64_t g_clock_mono_us;

static void clock_set(int64_t board_us) {
    pthread_mutex_lock(&g_clock_lock);
    g_clock_base_us = board_us;
    g_clock_mono_us = board_monotonic_us();
    pthread_mutex_unlock(&g_clock_lock);
}

void sim_clock_start(const char* clock_start, unsigned time_speed) {
    board_set_time_speed(time_speed);
    // Without a clock chip the kernel starts at the epoch.
    int64_t start = 0;
    if (!strcmp(clock_start, "host")) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        start = (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    } else if (strcmp(clock_start, "epoch") != 0) {
        start = atoll(clock_start) * 1000000;
    }
    clock_set(start);
}

int sim_gettime(struct timeval* tv) {
    pthread_mutex_lock(&g_clock_lock);
    int64_t t = g_clock_base_us + (board_monotonic_us() - g_clock_mono_us);
    pthread_mutex_unlock(&g_clock_lock);
    tv->tv_sec = (time_t)(t / 1000000);
    tv->tv_usec = (suseconds_t)(t % 1000000);
    return 0;
}

int sim_settime(const struct timeval* tv) {
    if (tv->tv_usec < 0 || tv->tv_usec >= 1000000 || tv->tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    clock_set((int64_t)tv->tv_sec * 1000000 + tv->tv_usec);
    return 0;
}
