// Event bus: subscriber order and masks, nested synchronous delivery,
// deferred asynchronous delivery from callbacks, and "tNotify".
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bus.h"
#include "app/osal.h"

namespace {

// What the callbacks saw, as "name:id/param" strings.
struct Trace {
    // Shared by the callbacks and the test thread. The mutex guards both vectors, and the
    // condition variable wakes wait_for after each add.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;

    void add(const char* who, const BusEvent* ev) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(std::string(who) + ":" + std::to_string(ev->id) + "/" + std::to_string(ev->param));
        threads.push_back(std::this_thread::get_id());
        cv.notify_all();
    }
    // Returns false if fewer than n deliveries have arrived within 3 seconds.
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(3), [&] { return seen.size() >= n; });
    }
};

// Callbacks are plain functions with no context argument, so they reach the current test's Trace
// through this pointer. It is null between tests.
Trace* g_trace = nullptr;

// The whole event, payload included, is zeroed so that unset bytes are deterministic.
BusEvent make_event(int id, int param) {
    BusEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.id = id;
    ev.param = param;
    return ev;
}

class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // bus_init runs once per process, and bus_reset_for_test clears subscribers between tests.
        static bool started = false;
        if (!started) {
            ASSERT_EQ(0, bus_init());
            started = true;
        }
        bus_reset_for_test();
        g_trace = &trace;
    }
    void TearDown() override {
        bus_reset_for_test();
        g_trace = nullptr;
    }

    // All ids are subscribed before the subscriber is registered.
    void add(BusSubscriber* s, BusCallback cb, std::initializer_list<int> ids) {
        bus_subscriber_init(s, cb);
        for (int id : ids) bus_subscribe(s, id);
        bus_register(s);
    }

    Trace trace;
};

// Both callbacks record into the Trace that SetUp installed.
void record_a(const BusEvent* ev) { g_trace->add("A", ev); }
void record_b(const BusEvent* ev) { g_trace->add("B", ev); }

// Subscribers are called in reverse order of registration, and only for ids set in their mask.
TEST_F(BusTest, LastRegisteredFirstAndOnlyWantedIds) {
    BusSubscriber a, b;
    add(&a, record_a, {2, 31});
    add(&b, record_b, {2, 3});
    // The mask layout other modules rely on: bit 7 - id % 8 of byte id / 8.
    EXPECT_EQ(0x30, b.mask[0]);
    // Id 2 sets bit 5 and id 3 sets bit 4 of byte 0, giving 0x30. Id 31 sets bit 0 of byte 3,
    // giving 0x01.
    EXPECT_EQ(0x01, a.mask[3]);

    BusEvent ev = make_event(2, 7);
    bus_publish_sync(&ev);
    ev = make_event(3, 1);
    bus_publish_sync(&ev);
    ev = make_event(9, 0);   // nobody wants it
    bus_publish_sync(&ev);
    ev = make_event(31, 4);
    bus_publish_sync(&ev);
    EXPECT_EQ((std::vector<std::string>{"B:2/7", "A:2/7", "B:3/1", "A:31/4"}), trace.seen);
}

// Publishing synchronously from inside a callback delivers the inner event to every subscriber
// before the outer dispatch moves on.
void nested_sync(const BusEvent* ev) {
    g_trace->add("B", ev);
    if (ev->id == 1) {
        BusEvent inner = make_event(2, 20);
        bus_publish_sync(&inner);
    }
}

TEST_F(BusTest, NestedSyncEventReachesEveryoneBeforeTheNextSubscriber) {
    BusSubscriber a, b;
    add(&a, record_a, {1, 2});
    add(&b, nested_sync, {1, 2});
    BusEvent ev = make_event(1, 10);
    bus_publish_sync(&ev);
    EXPECT_EQ((std::vector<std::string>{"B:1/10", "B:2/20", "A:2/20", "A:1/10"}), trace.seen);
}

std::atomic<int> g_async_rc{99};

// Async publishes made inside a callback are deferred until the callback returns.
void publishes_two_async(const BusEvent* ev) {
    g_trace->add("B", ev);
    if (ev->id == 1) {
        BusEvent first = make_event(2, 21);
        BusEvent second = make_event(2, 22);
        // Only the first publish's return code is kept; the test expects 1 for a deferred publish.
        g_async_rc = bus_publish_async(&first);
        bus_publish_async(&second);
        // The callback's copy is not the deferred slot.
        EXPECT_EQ(1, ev->id);
    }
}

TEST_F(BusTest, AsyncFromCallbackIsDeliveredBeforeTheNextSubscriber) {
    BusSubscriber a, b;
    add(&a, record_a, {1, 2});
    add(&b, publishes_two_async, {1, 2});
    g_async_rc = 99;
    BusEvent ev = make_event(1, 10);
    bus_publish_sync(&ev);
    // 1 means deferred to the running dispatch; 0 means queued for "tNotify".
    EXPECT_EQ(1, g_async_rc.load());   // deferred, not queued
    // Both events published by the callback arrive, in order, on the
    // publisher's own task, before A sees the outer event.
    EXPECT_EQ((std::vector<std::string>{"B:1/10", "B:2/21", "A:2/21", "B:2/22", "A:2/22", "A:1/10"}),
              trace.seen);
    for (auto id : trace.threads) EXPECT_EQ(std::this_thread::get_id(), id);
}

// Outside any callback, async publishes return 0 and reach subscribers in order on a different
// thread.
TEST_F(BusTest, AsyncFromOutsideGoesThroughNotifyInOrder) {
    BusSubscriber a;
    add(&a, record_a, {4});
    BusEvent ev = make_event(4, 1);
    for (size_t i = 0; i < sizeof ev.payload; i++) ev.payload[i] = static_cast<uint8_t>(i);
    // The payload pattern is set so that the queued copy carries real data.
    EXPECT_EQ(0, bus_publish_async(&ev));
    ev.param = 2;
    EXPECT_EQ(0, bus_publish_async(&ev));
    // Delivery happens on another thread, so the test waits for both events.
    ASSERT_TRUE(trace.wait_for(2));
    EXPECT_EQ((std::vector<std::string>{"A:4/1", "A:4/2"}), trace.seen);
    EXPECT_NE(std::this_thread::get_id(), trace.threads[0]);
}

// Written by the "tNotify" delivery thread and read by the test thread, hence atomics.
struct PayloadCheck {
    std::atomic<int> ok{0};
    std::atomic<int> calls{0};
} g_payload;

void check_payload(const BusEvent* ev) {
    bool ok = true;
    // The pattern 255 - i checks that every payload byte survived the queue.
    for (size_t i = 0; i < sizeof ev->payload; i++) ok = ok && ev->payload[i] == static_cast<uint8_t>(255 - i);
    g_payload.ok = ok ? 1 : 0;
    g_payload.calls++;
}

TEST_F(BusTest, PayloadArrivesWhole) {
    g_payload.ok = 0;
    g_payload.calls = 0;
    BusSubscriber a;
    add(&a, check_payload, {6});
    BusEvent ev = make_event(6, 0);
    for (size_t i = 0; i < sizeof ev.payload; i++) ev.payload[i] = static_cast<uint8_t>(255 - i);
    ASSERT_EQ(0, bus_publish_async(&ev));
    // Polls for up to 3 s and then checks that exactly one delivery arrived.
    for (int i = 0; i < 300 && g_payload.calls == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(1, g_payload.calls.load());
    EXPECT_EQ(1, g_payload.ok.load());
}

// A synchronous publisher on another task waits for a running dispatch
// instead of joining it.
std::atomic<int> g_in_slow{0};
std::atomic<int> g_overlap{0};

// Event 5 holds the dispatch for 300 ms. Event 6 arriving during that time would mean two
// dispatches overlapped.
void slow_subscriber(const BusEvent* ev) {
    if (ev->id == 5) {
        g_in_slow = 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        g_in_slow = 0;
    } else {
        if (g_in_slow) g_overlap = 1;
    }
    g_trace->add("S", ev);
}

void record_t(const BusEvent* ev) { g_trace->add("T", ev); }

TEST_F(BusTest, DispatchesOfDifferentTasksNeverOverlap) {
    BusSubscriber s, t;
    add(&s, slow_subscriber, {5, 6});
    add(&t, record_t, {8});
    g_overlap = 0;
    g_in_slow = 0;
    BusEvent slow = make_event(5, 0);
    ASSERT_EQ(0, bus_publish_async(&slow));
    // Waits until "tNotify" is inside the slow callback.
    for (int i = 0; i < 300 && !g_in_slow; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(1, g_in_slow.load());
    // An async publish from this task while "tNotify" dispatches is queued.
    BusEvent queued = make_event(8, 1);
    // Event 8 is published while event 5 is still being dispatched.
    EXPECT_EQ(0, bus_publish_async(&queued));
    BusEvent sync = make_event(6, 0);
    // This synchronous publish blocks until the dispatch of event 5 has finished.
    bus_publish_sync(&sync);
    EXPECT_EQ(0, g_overlap.load());
    ASSERT_TRUE(trace.wait_for(3));
    // Event 6 and the queued event 8 race for the lock once 5 is done.
    ASSERT_EQ(3u, trace.seen.size());
    // Event 5 is always first, while the order of the other two is not fixed, so they are compared
    // after sorting.
    EXPECT_EQ("S:5/0", trace.seen[0]);
    std::vector<std::string> rest(trace.seen.begin() + 1, trace.seen.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ((std::vector<std::string>{"S:6/0", "T:8/1"}), rest);
}

}  // namespace
