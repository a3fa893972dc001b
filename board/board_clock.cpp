// Board time base: the monotonic clock on which every wait and time-out of
// the daemon is measured, and the speed at which it runs.
//
// The real board runs at speed 1.  A simulated board may run faster
// (time_speed in its board.conf) so that long waits, such as back-offs,
// heartbeats, association and idle time-outs, pass in a fraction of the real
// time in tests and demonstrations.  Code above the board layer measures time
// with board_monotonic_ms() (through osal_time_ms) and hands waits to the
// kernel through board_real_ms(), so one setting speeds up the whole daemon
// alike.  The board's wall clock (sim_clock.cpp) runs on the same base.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include "board/board.h"

namespace {

// Board time = board_at + (real - real_at) * speed; re-anchored at every
// change of speed so that the board clock never jumps.
struct TimeBase {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    bool anchored = false;
    int64_t real_at_us = 0;
    int64_t board_at_us = 0;
    unsigned speed = 1;
};
TimeBase g_base;

int64_t real_monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Caller holds the lock.
int64_t board_now_locked(int64_t real_us) {
    if (!g_base.anchored) {
        g_base.anchored = true;
        g_base.real_at_us = real_us;
        g_base.board_at_us = real_us;   // speed 1: the host's monotonic clock
    }
    return g_base.board_at_us + (real_us - g_base.real_at_us) * (int64_t)g_base.speed;
}

}  // namespace

unsigned board_time_speed() {
    pthread_mutex_lock(&g_base.lock);
    unsigned s = g_base.speed;
    pthread_mutex_unlock(&g_base.lock);
    return s;
}

void board_set_time_speed(unsigned speed) {
    if (speed < 1) speed = 1;
    if (speed > BOARD_TIME_SPEED_MAX) speed = BOARD_TIME_SPEED_MAX;
    pthread_mutex_lock(&g_base.lock);
    int64_t real = real_monotonic_us();
    int64_t now = board_now_locked(real);
    g_base.real_at_us = real;
    g_base.board_at_us = now;
    g_base.speed = speed;
    pthread_mutex_unlock(&g_base.lock);
}

int64_t board_monotonic_us() {
    pthread_mutex_lock(&g_base.lock);
    int64_t t = board_now_locked(real_monotonic_us());
    pthread_mutex_unlock(&g_base.lock);
    return t;
}

uint64_t board_monotonic_ms() { return (uint64_t)(board_monotonic_us() / 1000); }

uint32_t board_real_ms(uint32_t board_ms) {
    if (board_ms == 0) return 0;
    unsigned s = board_time_speed();
    uint32_t real = board_ms / s;
    return real > 0 ? real : 1;
}

void board_sleep_ms(uint32_t board_ms) {
    uint64_t us = (uint64_t)board_ms * 1000 / board_time_speed();
    if (board_ms > 0 && us == 0) us = 1;
    struct timespec req;
    req.tv_sec = (time_t)(us / 1000000);
    req.tv_nsec = (long)(us % 1000000) * 1000;
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}
