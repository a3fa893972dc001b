// State-machine engine: table check, transitions, the order of emergency
// message, timeouts and queued message, the emergency slot and timeouts.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/fsm.h"
#include "app/logstore.h"
#include "app/osal.h"

namespace {

// These are the values of Msg.event. The two timeouts deliver EV_TIMEOUT and EV_TIMEOUT+1.
enum {
    EV_BLOCK = 1,       // handler signals `entered` and waits for `gate`
    EV_ARM_ORDER = 2,   // adds a due timeout, then blocks like EV_BLOCK
    EV_ARM_TWO = 3,     // adds timeout 1 twice and timeout 2 (250 ms each)
    EV_GO = 4,          // transition to `value`
    EV_RECORD = 5,
    EV_IGNORED = 7,     // not handled
    EV_TIMEOUT = 100,
};

// A fixed 32-byte message (two int32 fields and 24 pad bytes), the size passed to fsm_create.
struct Msg {
    int32_t event;
    int32_t value;
    uint8_t pad[24];
};

// The whole struct is zeroed so the pad bytes are fixed when messages are copied through the
// queue.
Msg make(int event, int value = 0) {
    Msg m;
    memset(&m, 0, sizeof m);
    m.event = event;
    m.value = value;
    return m;
}

// Pairs one machine with what its callbacks recorded. seen is guarded by m, and cv wakes wait_for.
// gate and entered let a test hold the machine's thread inside a handler and know when it got
// there.
struct Machine {
    Fsm fsm;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    uint64_t armed_at = 0;
    uint64_t fired_at[2] = {0, 0};
    OsalSem* gate = nullptr;
    OsalSem* entered = nullptr;
    Msg timeout_msg[2];
    FsmTimeout timeouts[2];

    // Each timeout carries its own message. remaining is set by the handler just before the
    // timeout is added.
    Machine() {
        osal_sem_create(&gate);
        osal_sem_create(&entered);
        for (int i = 0; i < 2; i++) {
            timeout_msg[i] = make(EV_TIMEOUT + i);
            timeouts[i].remaining = 0;
            timeouts[i].message = &timeout_msg[i];
            timeouts[i].length = sizeof(Msg);
        }
    }
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(s);
        cv.notify_all();
    }
    // Returns false if fewer than n entries have appeared after ms milliseconds (3 s by default).
    bool wait_for(size_t n, int ms = 3000) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return seen.size() >= n; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
    // With wait 1 the post waits for queue room; the overflow test posts with 0 and still expects
    // 0 back.
    void post(int event, int value = 0, int wait = 1) {
        Msg msg = make(event, value);
        ASSERT_EQ(0, fsm_post(&fsm, &msg, sizeof msg, wait));
    }
};

// Builds entries such as "exit0>1*": the current state, the target, and "*" while
// FSM_FLAG_TRANSITION is set.
void state_note(void* user, const char* what) {
    Machine* mc = static_cast<Machine*>(user);
    mc->add(std::string(what) + std::to_string(fsm_current_state(&mc->fsm)) + ">" +
            std::to_string(fsm_target_state(&mc->fsm)) +
            ((mc->fsm.flags & FSM_FLAG_TRANSITION) ? "*" : ""));
}
void on_entry(void* user) { state_note(user, "entry"); }
void on_exit(void* user) { state_note(user, "exit"); }

// Copies at most sizeof(Msg), so a shorter message leaves the rest zero. Returns 1 for a handled
// event and 0 for anything else, which the engine reports as not handled.
int handler(void* user, const void* message, int length) {
    Machine* mc = static_cast<Machine*>(user);
    Msg msg;
    memset(&msg, 0, sizeof msg);
    memcpy(&msg, message, static_cast<size_t>(length) < sizeof msg ? static_cast<size_t>(length) : sizeof msg);
    switch (msg.event) {
    // remaining 0 makes the timeout due at once. Falling into EV_BLOCK then keeps the thread busy
    // while it is due.
    case EV_ARM_ORDER:
        mc->timeouts[0].remaining = 0;
        fsm_timeout_add(&mc->fsm, &mc->timeouts[0]);
        // fall through
    case EV_BLOCK:
        mc->add("block" + std::to_string(msg.value));
        osal_sem_post(mc->entered);
        osal_sem_wait(mc->gate);
        return 1;
    case EV_ARM_TWO:
        mc->armed_at = osal_time_ms();
        mc->timeouts[0].remaining = 250;
        mc->timeouts[1].remaining = 250;
        fsm_timeout_add(&mc->fsm, &mc->timeouts[0]);
        // The same timeout is added twice on purpose, to show that a repeat does not take a second
        // slot.
        fsm_timeout_add(&mc->fsm, &mc->timeouts[0]);
        fsm_timeout_add(&mc->fsm, &mc->timeouts[1]);
        return 1;
    case EV_GO:
        fsm_transition(&mc->fsm, static_cast<uint8_t>(msg.value));
        return 1;
    case EV_RECORD:
        mc->add("msg" + std::to_string(msg.value));
        return 1;
    case EV_TIMEOUT:
    case EV_TIMEOUT + 1: {
        int i = msg.event - EV_TIMEOUT;
        mc->fired_at[i] = osal_time_ms();
        bool still_held = false;
        // Checks whether the engine still lists this timeout while its message is being handled,
        // and marks that with "!held".
        for (int s = 0; s < mc->fsm.timeout_count; s++) still_held |= mc->fsm.timeouts[s] == &mc->timeouts[i];
        mc->add("tmo" + std::to_string(i) + (still_held ? "!held" : ""));
        return 1;
    }
    default:
        return 0;
    }
}

// Machines and their tasks live until the process ends, so their records
// are never freed.
Machine& new_machine() {
    // The vector is on the heap and never destroyed, so no machine is freed while its thread may
    // still run.
    static std::vector<Machine*>* all = new std::vector<Machine*>();   // never destroyed
    all->push_back(new Machine());
    return *all->back();
}

// Each state's id equals its position. State 2 has no entry or exit action.
const FsmState kStates[] = {
    {0, on_entry, on_exit, handler},
    {1, on_entry, on_exit, handler},
    {2, nullptr, nullptr, handler},
};

TEST(Fsm, CreateChecksTheTableBeforeTouchingAnything) {
    // The ids 0, 1, 3 leave a gap at position 2.
    FsmState bad[] = {
        {0, nullptr, nullptr, handler},
        {1, nullptr, nullptr, handler},
        {3, nullptr, nullptr, handler},
    };
    Fsm m;
    // The record is filled with 0xAB and copied, so the memcmp proves a refused create wrote no
    // byte. The captured output shows no thread was started.
    memset(&m, 0xAB, sizeof m);
    Fsm before;
    memcpy(&before, &m, sizeof m);
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, fsm_create(&m, "t_bad", 0, nullptr, bad, 3, 32, 1));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, out.find("creating thread")) << out;
    EXPECT_EQ(0, memcmp(&before, &m, sizeof m));

    // An initial state outside the table, or messages larger than a queue
    // message, are refused as well.
    EXPECT_EQ(-1, fsm_create(&m, "t_bad", 3, nullptr, kStates, 3, 32, 1));
    EXPECT_EQ(-1, fsm_create(&m, "t_bad", 0, nullptr, kStates, 3, OSAL_MSG_SIZE + 1, 1));
}

TEST(Fsm, PostToAMachineNeverCreatedFails) {
    // Being static, the record is zero-initialized, the same as a machine that was never created.
    static Fsm never;   // zeroed like the machines' static records
    Msg msg = make(EV_RECORD);
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, fsm_post(&never, &msg, sizeof msg, 0));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("FSM not init\n"));
}

TEST(Fsm, TransitionRunsExitThenEntryAndIsLogged) {
    Machine& mc = new_machine();
    ASSERT_EQ(0, fsm_create(&mc.fsm, "t_fsm_tr", 0, &mc, kStates, 3, sizeof(Msg), 1));
    // Creating the machine runs the initial state's entry action, giving "entry0>0".
    ASSERT_TRUE(mc.wait_for(1));
    EXPECT_EQ("entry0>0", mc.snapshot()[0]);

    log_init();   // entries from the start of the area, none cut at its end
    testing::internal::CaptureStdout();
    mc.post(EV_GO, 1);
    mc.post(EV_GO, 1);   // to the same state: exit and entry again
    mc.post(EV_GO, 2);   // state 2 has no actions
    mc.post(EV_RECORD, 9);
    // Seven entries: the initial entry, two exit/entry pairs, the exit into state 2 (which has no
    // entry action), and msg9.
    ASSERT_TRUE(mc.wait_for(7));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ((std::vector<std::string>{"entry0>0", "exit0>1*", "entry1>1*", "exit1>1*", "entry1>1*",
                                        "exit1>2*", "msg9"}),
              mc.snapshot());
    // After the transitions, current and target are both 2 and the transition flag is cleared.
    EXPECT_EQ(2, fsm_current_state(&mc.fsm));
    EXPECT_EQ(2, fsm_target_state(&mc.fsm));
    EXPECT_EQ(0u, mc.fsm.flags & FSM_FLAG_TRANSITION);
    EXPECT_NE(std::string::npos, out.find("FSM:t_fsm_tr 0=>1\n")) << out;
    EXPECT_NE(std::string::npos, out.find("FSM:t_fsm_tr 1=>2\n")) << out;
    // The log area is checked as a raw buffer of LOG_AREA_SIZE bytes.
    std::string area(log_area(), LOG_AREA_SIZE);
    EXPECT_NE(std::string::npos, area.find("FSM: t_fsm_tr: transition 1 => 1 \n"));
    EXPECT_NE(std::string::npos, area.find("FSM: t_fsm_tr: transition 1 => 2 \n"));
}

TEST(Fsm, EmergencyThenTimeoutsThenQueuedMessage) {
    Machine& mc = new_machine();
    ASSERT_EQ(0, fsm_create(&mc.fsm, "t_fsm_order", 2, &mc, kStates, 3, sizeof(Msg), 1));
    // The machine starts in state 2. Its thread is held in the handler with a due timeout while
    // one queued message and one emergency message wait.
    mc.post(EV_ARM_ORDER, 0);
    osal_sem_wait(mc.entered);
    mc.post(EV_RECORD, 1);
    Msg urgent = make(EV_RECORD, 2);
    fsm_post_emergency(&mc.fsm, &urgent);
    osal_sem_post(mc.gate);
    ASSERT_TRUE(mc.wait_for(4));
    // When the gate opens, the emergency message runs first, then the due timeout, then the queued
    // message.
    EXPECT_EQ((std::vector<std::string>{"block0", "msg2", "tmo0", "msg1"}), mc.snapshot());
}

TEST(Fsm, FullQueueUsesTheEmergencySlotAndTheLatestOverflowWins) {
    Machine& mc = new_machine();
    ASSERT_EQ(0, fsm_create(&mc.fsm, "t_fsm_full", 2, &mc, kStates, 3, sizeof(Msg), 1));
    mc.post(EV_BLOCK, 0);
    osal_sem_wait(mc.entered);
    testing::internal::CaptureStdout();
    // The thread is held, so the 200 non-waiting posts fill the queue and the overflow goes to the
    // emergency slot. Each overflow replaces the last one there, so only msg200 survives.
    for (int i = 1; i <= 200; i++) mc.post(EV_RECORD, i, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("FSM:t_fsm_full emergency message overflow\n"));
    osal_sem_post(mc.gate);
    mc.post(EV_RECORD, 999);   // waits for room, goes last
    std::vector<std::string> seen;
    for (int i = 0; i < 300; i++) {
        seen = mc.snapshot();
        if (!seen.empty() && seen.back() == "msg999") break;
        osal_sleep_ms(10);
    }
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ("block0", seen[0]);
    EXPECT_EQ("msg200", seen[1]);   // the emergency message jumps the queue
    // Then the queued messages in order, up to what the queue could hold.
    size_t k = seen.size() - 3;
    ASSERT_LT(k, 199u);
    for (size_t i = 0; i < k; i++) EXPECT_EQ("msg" + std::to_string(i + 1), seen[2 + i]);
    EXPECT_EQ("msg999", seen.back());
}

TEST(Fsm, TimeoutsFireOnceAndFreeTheirSlot) {
    Machine& mc = new_machine();
    // This machine has two timeout slots (the last argument).
    ASSERT_EQ(0, fsm_create(&mc.fsm, "t_fsm_tmo2", 2, &mc, kStates, 3, sizeof(Msg), 2));
    testing::internal::CaptureStdout();
    mc.post(EV_ARM_TWO);
    ASSERT_TRUE(mc.wait_for(2));
    // Another 400 ms, well past the 250 ms delay, shows that neither timeout fires again.
    osal_sleep_ms(400);   // nothing fires twice
    std::string out = testing::internal::GetCapturedStdout();
    std::vector<std::string> seen = mc.snapshot();
    std::sort(seen.begin(), seen.end());
    // Adding timeout 0 twice kept one slot, so timeout 1 found room.
    EXPECT_EQ((std::vector<std::string>{"tmo0", "tmo1"}), seen);
    EXPECT_EQ(std::string::npos, out.find("No space for tmo")) << out;
    EXPECT_GE(mc.fired_at[0] - mc.armed_at, 250u);
    EXPECT_GE(mc.fired_at[1] - mc.armed_at, 250u);
}

TEST(Fsm, NoFreeSlotDropsTheSecondTimeout) {
    Machine& mc = new_machine();
    // With one slot, the repeated add of timeout 0 reuses it and timeout 1 finds no room. The
    // emptied slot is checked afterwards.
    ASSERT_EQ(0, fsm_create(&mc.fsm, "t_fsm_tmo1", 2, &mc, kStates, 3, sizeof(Msg), 1));
    testing::internal::CaptureStdout();
    mc.post(EV_ARM_TWO);
    ASSERT_TRUE(mc.wait_for(1));
    osal_sleep_ms(600);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ((std::vector<std::string>{"tmo0"}), mc.snapshot());
    EXPECT_NE(std::string::npos, out.find("FSM:t_fsm_tmo1 No space for tmo\n")) << out;
    EXPECT_EQ(nullptr, mc.fsm.timeouts[0]);
}

TEST(Fsm, UnhandledQueuedEventIsLogged) {
    Machine& mc = new_machine();
    ASSERT_EQ(0, fsm_create(&mc.fsm, "cloud", 2, &mc, kStates, 3, sizeof(Msg), 1));
    testing::internal::CaptureStdout();
    // Event 7 is not handled in state 2. Waiting for the later EV_RECORD ensures the log line for
    // 7 is printed before the capture ends.
    mc.post(EV_IGNORED);
    mc.post(EV_RECORD, 1);
    ASSERT_TRUE(mc.wait_for(1));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("FSM:cloud event 7 not handled in state 2\n")) << out;
}

}  // namespace
