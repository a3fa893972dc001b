// The board time base and its speed: the one mechanism that lets tests pass
// long waits quickly.  Everything on it (osal clocks, sleeps, timers, queue
// time-outs, the simulated wall clock) must move together, and a change of
// speed must never make the clock jump.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "app/osal.h"
#include "board/board.h"

namespace {

uint64_t real_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// Restores real time whatever the test does.
struct SpeedGuard {
    explicit SpeedGuard(unsigned s) { board_set_time_speed(s); }
    ~SpeedGuard() { board_set_time_speed(1); }
};

void on_timer(void* arg) { static_cast<std::atomic<int>*>(arg)->store(1); }

}  // namespace

TEST(TimeSpeed, LongWaitsPassInAFractionOfRealTime) {
    SpeedGuard fast(100);
    EXPECT_EQ(board_time_speed(), 100u);

    // A 30 s sleep on the board clock: the board sees 30 s pass, the host a
    // fraction of that (bounded loosely: this checks the scaling, not speed).
    uint64_t r0 = real_ms(), b0 = osal_time_ms();
    osal_sleep_ms(30000);
    uint64_t real = real_ms() - r0, board = osal_time_ms() - b0;
    EXPECT_GE(board, 30000u);
    EXPECT_LT(real, 3000u);

    // A one-shot timer of 60 s fires, and a queue time-out of 20 s expires.
    ASSERT_EQ(osal_timer_service_start(), 0);
    std::atomic<int> fired{0};
    OsalTimer* t = nullptr;
    ASSERT_EQ(osal_timer_create(&t, on_timer, &fired), 0);
    osal_timer_start(t, 60000);
    OsalMsgq* q = nullptr;
    ASSERT_EQ(osal_msgq_create(&q), 0);
    char buf[OSAL_MSG_SIZE];
    b0 = osal_time_ms();
    EXPECT_EQ(osal_msgq_recv(q, buf, sizeof buf, 20000), -1);
    EXPECT_GE(osal_time_ms() - b0, 20000u);
    for (int i = 0; i < 400 && !fired.load(); i++) osal_sleep_ms(1000);
    EXPECT_EQ(fired.load(), 1);

    // Kernel waits are converted to real time, never to zero.
    EXPECT_EQ(osal_real_ms(5000), 50u);
    EXPECT_EQ(osal_real_ms(10), 1u);
    EXPECT_EQ(osal_real_ms(0), 0u);
}

TEST(TimeSpeed, ChangingTheSpeedNeverMovesTheClockBackOrJumps) {
    uint64_t before = osal_time_ms();
    {
        SpeedGuard fast(1000);
        uint64_t at_change = osal_time_ms();
        EXPECT_GE(at_change, before);
        EXPECT_LT(at_change - before, 1000u);   // no jump by the new factor
        osal_sleep_ms(5000);
        EXPECT_GE(osal_time_ms(), at_change + 5000);
    }
    uint64_t after = osal_time_ms();
    osal_sleep_ms(20);
    EXPECT_GE(osal_time_ms(), after + 20);
    EXPECT_EQ(board_time_speed(), 1u);
}

TEST(TimeSpeed, OutOfRangeSpeedsAreClamped) {
    SpeedGuard g(0);
    EXPECT_EQ(board_time_speed(), 1u);
    board_set_time_speed(BOARD_TIME_SPEED_MAX * 10);
    EXPECT_EQ(board_time_speed(), BOARD_TIME_SPEED_MAX);
}
