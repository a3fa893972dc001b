// Operating-system layer: timers, semaphores, message queues and their
// removal at exit, MAC text parsing and MD5.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/osal.h"

namespace {

// Records timer callbacks in firing order.
struct FireLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> order;
    std::vector<uint64_t> at_ms;

    void add(int id) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(id);
        at_ms.push_back(osal_time_ms());
        cv.notify_all();
    }
    bool wait_for(size_t n, int ms) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return order.size() >= n; });
    }
    size_t size() {
        std::lock_guard<std::mutex> g(m);
        return order.size();
    }
};

struct TimerArg {
    FireLog* log;
    int id;
};

void record_fire(void* p) {
    TimerArg* a = static_cast<TimerArg*>(p);
    a->log->add(a->id);
}

// Objects of this layer live for the whole run; keeping them here keeps
// them reachable.
template <typename T>
T* keep(T* object) {
    static std::vector<T*>* all = new std::vector<T*>();   // never destroyed
    all->push_back(object);
    return object;
}

OsalTimer* make_timer(TimerArg* arg) {
    OsalTimer* t = nullptr;
    EXPECT_EQ(0, osal_timer_create(&t, record_fire, arg));
    return keep(t);
}

class OsalTimerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, osal_timer_service_start()); }
};

TEST_F(OsalTimerTest, FiresByDueTickAndSameTickInStartOrder) {
    FireLog log;
    TimerArg a{&log, 1}, b{&log, 2}, c{&log, 3}, d{&log, 4};
    OsalTimer* ta = make_timer(&a);
    OsalTimer* tb = make_timer(&b);
    OsalTimer* tc = make_timer(&c);
    OsalTimer* td = make_timer(&d);
    uint64_t start = osal_time_ms();
    // c and d land on the same tick (2 ticks); a is later, b is at once.
    osal_timer_start(ta, 450);
    osal_timer_start(tc, 150);
    osal_timer_start(td, 200);
    osal_timer_start(tb, 0);
    ASSERT_TRUE(log.wait_for(4, 3000));
    EXPECT_EQ((std::vector<int>{2, 3, 4, 1}), log.order);
    // Ticks are counted by sleeping, so timers are never early: 150 ms
    // rounds up to 2 ticks, the second of which is a full 100 ms sleep.
    EXPECT_GE(log.at_ms[1] - start, 100u);
    EXPECT_GE(log.at_ms[3] - start, 400u);
}

TEST_F(OsalTimerTest, RestartMovesTheDueTimeAndFiresOnce) {
    FireLog log;
    TimerArg a{&log, 1};
    OsalTimer* t = make_timer(&a);
    uint64_t start = osal_time_ms();
    osal_timer_start(t, 1000);
    osal_timer_start(t, 100);
    ASSERT_TRUE(log.wait_for(1, 3000));
    EXPECT_LT(log.at_ms[0] - start, 900u);
    // Past the first due time: the earlier start left nothing behind.
    uint64_t spent = osal_time_ms() - start;
    if (spent < 1300) osal_sleep_ms(static_cast<uint32_t>(1300 - spent));
    EXPECT_EQ(1u, log.size());

    // Restarting later instead of earlier also fires exactly once.
    FireLog log2;
    TimerArg b{&log2, 2};
    OsalTimer* t2 = make_timer(&b);
    osal_timer_start(t2, 100);
    osal_timer_start(t2, 400);
    uint64_t s2 = osal_time_ms();
    ASSERT_TRUE(log2.wait_for(1, 3000));
    EXPECT_GE(log2.at_ms[0] - s2, 300u);
    osal_sleep_ms(300);
    EXPECT_EQ(1u, log2.size());
}

TEST_F(OsalTimerTest, StopBeforeDueKeepsItFromFiring) {
    FireLog log;
    TimerArg a{&log, 1};
    OsalTimer* t = make_timer(&a);
    osal_timer_start(t, 200);
    osal_timer_stop(t);
    osal_sleep_ms(500);
    EXPECT_EQ(0u, log.size());
    // A stopped timer can be started again.
    osal_timer_start(t, 0);
    EXPECT_TRUE(log.wait_for(1, 2000));
}

struct SlowCallback {
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
};

void slow_callback(void* p) {
    SlowCallback* s = static_cast<SlowCallback*>(p);
    s->entered = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    s->finished = 1;
}

TEST_F(OsalTimerTest, StopWaitsForARunningCallback) {
    SlowCallback s;
    OsalTimer* t = nullptr;
    ASSERT_EQ(0, osal_timer_create(&t, slow_callback, &s));
    keep(t);
    osal_timer_start(t, 0);
    for (int i = 0; i < 300 && !s.entered; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(1, s.entered.load());
    osal_timer_stop(t);
    EXPECT_EQ(1, s.finished.load());
}

// A callback may start another timer and stop a third one on the worker
// without waiting for itself.
struct ChainArg {
    OsalTimer* to_start;
    OsalTimer* to_stop;
    FireLog* log;
};

void chain_callback(void* p) {
    ChainArg* c = static_cast<ChainArg*>(p);
    osal_timer_stop(c->to_stop);
    osal_timer_start(c->to_start, 0);
    c->log->add(10);
}

TEST_F(OsalTimerTest, CallbackStartsAndStopsOtherTimers) {
    FireLog log;
    TimerArg next{&log, 11}, victim{&log, 12};
    OsalTimer* t_next = make_timer(&next);
    OsalTimer* t_victim = make_timer(&victim);
    ChainArg chain{t_next, t_victim, &log};
    OsalTimer* t_chain = nullptr;
    ASSERT_EQ(0, osal_timer_create(&t_chain, chain_callback, &chain));
    keep(t_chain);
    osal_timer_start(t_chain, 100);
    osal_timer_start(t_victim, 100);   // same tick, after the chain timer
    ASSERT_TRUE(log.wait_for(2, 2000));
    osal_sleep_ms(300);
    EXPECT_EQ((std::vector<int>{10, 11}), log.order);
}

// A callback may restart its own timer (a periodic timer made of one-shots)
// without waiting for itself.
struct SelfRestart {
    OsalTimer* timer = nullptr;
    FireLog* log = nullptr;
    int left = 3;
};

void restart_self(void* p) {
    SelfRestart* s = static_cast<SelfRestart*>(p);
    s->log->add(s->left);
    if (--s->left > 0) osal_timer_start(s->timer, 100);
}

TEST_F(OsalTimerTest, CallbackRestartsItsOwnTimer) {
    FireLog log;
    SelfRestart s;
    s.log = &log;
    ASSERT_EQ(0, osal_timer_create(&s.timer, restart_self, &s));
    keep(s.timer);
    osal_timer_start(s.timer, 0);
    ASSERT_TRUE(log.wait_for(3, 3000));
    // Another task's stop still waits for the callback and then holds.
    osal_timer_stop(s.timer);
    osal_sleep_ms(300);
    EXPECT_EQ((std::vector<int>{3, 2, 1}), log.order);
}

TEST(OsalSem, PostsDoNotAccumulate) {
    OsalSem* s = nullptr;
    ASSERT_EQ(0, osal_sem_create(&s));
    keep(s);
    osal_sem_post(s);
    osal_sem_post(s);
    std::atomic<int> waits_done{0};
    std::thread waiter([&] {
        osal_sem_wait(s);
        waits_done = 1;
        osal_sem_wait(s);
        waits_done = 2;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, waits_done.load());
    osal_sem_post(s);
    waiter.join();
    EXPECT_EQ(2, waits_done.load());
}

class OsalMsgqTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, osal_msgq_create(&q));
        keep(q);
    }
    OsalMsgq* q = nullptr;
};

TEST_F(OsalMsgqTest, CarriesBytesAndZeroFillsTheRest) {
    const char text[] = "hello";
    ASSERT_EQ(0, osal_msgq_send(q, text, sizeof text));
    char buf[64];
    memset(buf, 0x5A, sizeof buf);
    ASSERT_EQ(1, osal_msgq_recv(q, buf, sizeof buf, 0));
    EXPECT_STREQ("hello", buf);
    for (size_t i = sizeof text; i < sizeof buf; i++) ASSERT_EQ(0, buf[i]) << i;

    // Nothing there: -1 and a zeroed buffer.
    memset(buf, 0x5A, sizeof buf);
    EXPECT_EQ(-1, osal_msgq_recv(q, buf, sizeof buf, 0));
    for (size_t i = 0; i < sizeof buf; i++) ASSERT_EQ(0, buf[i]) << i;

    // Messages are at most 512 bytes.
    std::vector<char> big(OSAL_MSG_SIZE + 1, 'x');
    EXPECT_EQ(-1, osal_msgq_send(q, big.data(), static_cast<int>(big.size())));
    EXPECT_EQ(0, osal_msgq_send(q, big.data(), OSAL_MSG_SIZE));
    EXPECT_EQ(1, osal_msgq_recv(q, big.data(), static_cast<int>(big.size()), 0));
    EXPECT_EQ(0, big[OSAL_MSG_SIZE]);
}

TEST_F(OsalMsgqTest, TimeoutPollsIn100msSteps) {
    char buf[8];
    uint64_t start = osal_time_ms();
    EXPECT_EQ(-1, osal_msgq_recv(q, buf, sizeof buf, 250));
    // Three tries 100 ms apart, each followed by a 100 ms sleep.
    EXPECT_GE(osal_time_ms() - start, 290u);

    // A message sent during the wait is picked up by a later poll.
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        int v = 42;
        osal_msgq_send(q, &v, sizeof v);
    });
    int got = 0;
    EXPECT_EQ(1, osal_msgq_recv(q, &got, sizeof got, 2000));
    EXPECT_EQ(42, got);
    sender.join();
}

TEST_F(OsalMsgqTest, FullQueueFailsAtOnceAndSendWaitWaitsForRoom) {
    int sent = 0;
    while (sent < 100000 && osal_msgq_send(q, &sent, sizeof sent) == 0) sent++;
    ASSERT_GT(sent, 0);
    ASSERT_LT(sent, 100000);

    std::atomic<int> done{0};
    std::thread waiter([&] {
        int v = -7;
        done = osal_msgq_send_wait(q, &v, sizeof v) == 0 ? 1 : 2;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0, done.load());
    int v = -1;
    ASSERT_EQ(1, osal_msgq_recv(q, &v, sizeof v, 0));
    EXPECT_EQ(0, v);   // first in, first out
    waiter.join();
    EXPECT_EQ(1, done.load());
    for (int i = 1; i < sent; i++) {
        ASSERT_EQ(1, osal_msgq_recv(q, &v, sizeof v, 0));
        ASSERT_EQ(i, v);
    }
    ASSERT_EQ(1, osal_msgq_recv(q, &v, sizeof v, 0));
    EXPECT_EQ(-7, v);
}

bool queue_exists(int id) {
    struct msqid_ds ds;
    return msgctl(id, IPC_STAT, &ds) == 0;
}

// Runs a child that creates two queues and reports their ids, then ends it
// by `how`: a signal number, or 0 for a normal exit.
std::vector<int> run_child_with_queues(int how, int* status) {
    int ids_pipe[2];
    int go_pipe[2];
    if (pipe(ids_pipe) != 0 || pipe(go_pipe) != 0) return {};
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(ids_pipe[0]);
        close(go_pipe[1]);
        osal_install_exit_cleanup();
        OsalMsgq* a = nullptr;
        OsalMsgq* b = nullptr;
        if (osal_msgq_create(&a) != 0 || osal_msgq_create(&b) != 0) _exit(3);
        int ids[2] = {osal_msgq_id(a), osal_msgq_id(b)};
        if (write(ids_pipe[1], ids, sizeof ids) != static_cast<ssize_t>(sizeof ids)) _exit(4);
        char c;
        if (read(go_pipe[0], &c, 1) == 1) exit(0);   // normal exit: atexit cleanup
        for (;;) pause();
    }
    close(ids_pipe[1]);
    close(go_pipe[0]);
    int ids[2] = {-1, -1};
    std::vector<int> out;
    if (pid > 0 && read(ids_pipe[0], ids, sizeof ids) == static_cast<ssize_t>(sizeof ids)) {
        out.assign(ids, ids + 2);
        EXPECT_TRUE(queue_exists(ids[0]));
        EXPECT_TRUE(queue_exists(ids[1]));
    }
    if (how == 0) {
        char c = 1;
        EXPECT_EQ(1, write(go_pipe[1], &c, 1));
    } else if (pid > 0) {
        kill(pid, how);
    }
    if (pid > 0) waitpid(pid, status, 0);
    close(ids_pipe[0]);
    close(go_pipe[1]);
    return out;
}

TEST(OsalMsgqCleanup, QueuesAreRemovedOnExitAndTerminatingSignals) {
#ifdef PLUGD_TSAN
    // Under ThreadSanitizer the forked child, waiting in pause(), does not
    // end on these signals and the test would hang.
    GTEST_SKIP() << "signals to a paused forked child under ThreadSanitizer";
#endif
    const int endings[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, 0};
    for (int how : endings) {
        SCOPED_TRACE(how);
        int status = 0;
        std::vector<int> ids = run_child_with_queues(how, &status);
        ASSERT_EQ(2u, ids.size());
        if (how == 0) {
            // (Under the leak checker the exit code reports the objects the
            // child inherited from this process.)
            EXPECT_TRUE(WIFEXITED(status)) << status;
        } else {
            // The signal still ends the process as it would have.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == how) << status;
        }
        for (int id : ids) EXPECT_FALSE(queue_exists(id)) << "queue " << id << " left behind";
    }
}

TEST(OsalMsgqCleanup, ChildExitLeavesTheParentsQueues) {
    OsalMsgq* mine = nullptr;
    ASSERT_EQ(0, osal_msgq_create(&mine));
    keep(mine);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) exit(0);   // runs the inherited atexit cleanup
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(queue_exists(osal_msgq_id(mine)));
}

TEST(ParseMacText, AcceptsSeparatorsAndCase) {
    struct Case {
        const char* text;
        int rc;
        uint8_t mac[6];
    } cases[] = {
        {"AA:BB:CC:DD:EE:FF", 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"aa-bb-cc-dd-ee-0f", 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x0F}},
        {"0123456789aB", 0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}},
        {"12:34-56789A:bc", 0, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}},
        {"12:34:56:zz:00:00", -1, {}},
        {"12:34:56:0z:00:00", -1, {}},   // second digit checked too
        {"12:34:5", -1, {}},             // ends inside a pair
        {"12:34:56:78:9a", -1, {}},
        {"12::34:56:78:9a:bc", -1, {}},  // one separator per pair
        {"", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Exact-size heap copy, so a read past the end shows under ASan.
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        uint8_t out[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(c.rc, parse_mac_text(text.data(), out));
        if (c.rc == 0) {
            EXPECT_EQ(0, memcmp(out, c.mac, 6));
        } else {
            const uint8_t untouched[6] = {1, 2, 3, 4, 5, 6};
            EXPECT_EQ(0, memcmp(out, untouched, 6));
        }
    }
}

std::string hex(const uint8_t d[16]) {
    char buf[33];
    for (int i = 0; i < 16; i++) snprintf(buf + 2 * i, 3, "%02x", d[i]);
    return buf;
}

TEST(Md5, Rfc1321TestSuite) {
    const struct {
        const char* input;
        const char* digest;
    } vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.input);
        size_t len = strlen(v.input);
        uint8_t d[16];
        md5_digest(v.input, len, d);
        EXPECT_EQ(v.digest, hex(d));
        // Fed in pieces of every size: the same digest.
        for (size_t piece = 1; piece <= len; piece += 7) {
            Md5Context* ctx = md5_create();
            ASSERT_NE(nullptr, ctx);
            for (size_t off = 0; off < len; off += piece) {
                md5_update(ctx, v.input + off, len - off < piece ? len - off : piece);
            }
            uint8_t d2[16];
            md5_finish(ctx, d2);
            EXPECT_EQ(v.digest, hex(d2)) << "piece " << piece;
        }
    }
}

}  // namespace
