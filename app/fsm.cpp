// State-machine engine: creation, the machine's task loop, posting,
// timeouts, the emergency slot and transitions.
//
// One pass of the task loop handles, in this order: the emergency message,
// the timeouts that have run out, then the queued message; each goes to the
// handler of the state current at that moment.
#include "app/fsm.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/logstore.h"

namespace {

// Runs the current state's handler. Only queued messages pass report, so an unhandled emergency or
// timeout message is never printed. The first four bytes are copied out as the event number for
// the log line, which shows 0 when the message is shorter; the copy avoids reading an unaligned
// int32_t.
void run_handler(Fsm* m, const void* message, int length, bool report) {
    const FsmState* st = &m->states[m->current];
    if (!st->handler) return;
    if (st->handler(m->user, message, length) == 0 && report) {
        int32_t event = 0;
        if (length >= static_cast<int>(sizeof event)) memcpy(&event, message, sizeof event);
        printf("FSM:%s event %d not handled in state %d\n", m->name, event, m->current);
        fflush(stdout);
    }
}

// Time to wait for a message: the smallest remaining time of the pending
// timeouts (0 when one is already due), or -1 for no limit.
int wait_time(const Fsm* m) {
    // Example: remaining values 300, null, 120 give 120. A value of 0 or below gives 0, so the
    // receive returns at once and the due timeout fires on this pass.
    bool any = false;
    int32_t best = 0;
    for (int i = 0; i < m->timeout_count; i++) {
        const FsmTimeout* t = m->timeouts[i];
        if (!t) continue;
        if (!any || t->remaining < best) best = t->remaining;
        any = true;
    }
    if (!any) return -1;
    return best > 0 ? best : 0;
}

void run_timeouts(Fsm* m, uint32_t elapsed) {
    // Count every pending timeout down first, then fire those that ran out,
    // so a timeout added by a handler here is not counted down for time
    // that passed before it was added.
    for (int i = 0; i < m->timeout_count; i++) {
        FsmTimeout* t = m->timeouts[i];
        if (!t) continue;
        // The subtraction is done in 64 bits so that a large elapsed time cannot wrap, and the
        // result stops at 0. For example, 50 left minus 80 elapsed stores 0.
        int64_t left = static_cast<int64_t>(t->remaining) - elapsed;
        t->remaining = left > 0 ? static_cast<int32_t>(left) : 0;
    }
    for (int i = 0; i < m->timeout_count; i++) {
        FsmTimeout* t = m->timeouts[i];
        if (!t || t->remaining > 0) continue;
        // The slot is cleared before the handler runs, so the handler may add the same timeout
        // again with a new remaining time, and it fires only once per add.
        m->timeouts[i] = nullptr;
        run_handler(m, t->message, t->length, false);
    }
}

void fsm_task(void* arg) {
    Fsm* m = static_cast<Fsm*>(arg);
    // The initial state's entry action runs on this task before the first receive, so it may
    // already add timeouts.
    if (m->states[m->current].entry) m->states[m->current].entry(m->user);
    for (;;) {
        uint64_t start = osal_time_ms();
        // When no timeouts are pending the wait is -1, so the task blocks until a message arrives.
        // On a time-out got is not 1, and the buffer keeps the last message but is not handled.
        int got = osal_msgq_recv(m->queue, m->message, m->message_size, wait_time(m));

        int pending;
        {
            OsalLock hold(m->emergency_lock);
            pending = m->emergency_pending;
            if (pending) {
                // The slot is copied into a separate buffer under the lock and cleared. The
                // handler then runs without the lock, so a poster can store the next emergency
                // message meanwhile.
                memcpy(m->emergency_delivery, m->emergency_message, static_cast<size_t>(m->message_size));
                m->emergency_pending = 0;
            }
        }
        if (pending) run_handler(m, m->emergency_delivery, m->message_size, false);

        // The elapsed time covers the wait and the emergency handler, measured from just before
        // the receive.
        uint32_t elapsed = static_cast<uint32_t>(osal_time_ms() - start);
        run_timeouts(m, elapsed);

        // The queued message is handled last, by whatever state the emergency message and the
        // timeouts left current.
        if (got == 1) run_handler(m, m->message, m->message_size, true);
    }
}

// Copies up to message_size bytes into the emergency slot, zero-filled.
void store_emergency(Fsm* m, const void* message, int length) {
    OsalLock hold(m->emergency_lock);
    if (m->emergency_pending) {
        printf("FSM:%s emergency message overflow\n", m->name);
        fflush(stdout);
    }
    // Example: with message_size 16 and length 4, four bytes are copied and twelve zeros follow. A
    // length above message_size is cut to message_size. A message already pending is overwritten,
    // so only the newest survives.
    size_t n = length < m->message_size ? static_cast<size_t>(length) : static_cast<size_t>(m->message_size);
    memset(m->emergency_message, 0, static_cast<size_t>(m->message_size));
    if (n > 0) memcpy(m->emergency_message, message, n);
    m->emergency_pending = 1;
}

}  // namespace

int fsm_create(Fsm* m, const char* name, uint8_t initial, void* user, const FsmState* states,
               uint8_t state_count, int32_t message_size, int32_t timeout_count) {
    if (!m || !states || state_count == 0 || initial >= state_count) return -1;
    for (int i = 0; i < state_count; i++) {
        // Handlers are looked up as states[current], so each row's id must equal its index.
        if (states[i].id != i) return -1;
    }
    if (message_size <= 0 || message_size > OSAL_MSG_SIZE || timeout_count < 0) return -1;

    memset(m, 0, sizeof *m);
    m->name = name ? name : "";
    m->message_size = message_size;
    m->current = initial;
    m->target = initial;
    m->state_count = state_count;
    m->states = states;
    m->user = user;
    m->flags &= ~FSM_FLAG_TRANSITION;

    // Everything the task touches exists before the task starts.
    size_t size = static_cast<size_t>(message_size);
    // The message buffers are message_size bytes each. The emergency slot and its delivery copy
    // are kept apart so storing and delivering never share a buffer.
    m->message = static_cast<uint8_t*>(calloc(1, size));
    if (!m->message) return -1;
    m->emergency_message = static_cast<uint8_t*>(calloc(1, size));
    m->emergency_delivery = static_cast<uint8_t*>(calloc(1, size));
    if (!m->emergency_message || !m->emergency_delivery) return -1;
    if (timeout_count > 0) {
        m->timeouts = static_cast<FsmTimeout**>(calloc(static_cast<size_t>(timeout_count), sizeof(FsmTimeout*)));
        if (!m->timeouts) return -1;
    }
    // With timeout_count 0 the table stays null, and every loop over it runs zero times.
    m->timeout_count = timeout_count;
    if (osal_mutex_create(&m->emergency_lock) != 0) return -1;
    OsalMsgq* queue = nullptr;
    if (osal_msgq_create(&queue) != 0) return -1;
    m->queue = queue;
    // The task is created last, because it reads the queue, the lock and the buffers at once.
    if (osal_task_create(&m->task, m->name, fsm_task, m) != 0) return -1;
    return 0;
}

int fsm_post(Fsm* m, const void* message, int length, int wait) {
    if (!m || !m->queue || !m->emergency_lock) {
        printf("FSM not init\n");
        fflush(stdout);
        return -1;
    }
    // A zero length is accepted with a null message.
    if (length < 0 || length > OSAL_MSG_SIZE || (length > 0 && !message)) return -1;
    if (wait) {
        if (osal_msgq_send_wait(m->queue, message, length) != 0) {
            printf("FSM:%s dispatch err\n", m->name);
            fflush(stdout);
            return -1;
        }
        return 0;
    }
    // A full queue does not fail the post: the message goes to the emergency slot and 0 is
    // returned, even when that replaces an earlier emergency message.
    if (osal_msgq_send(m->queue, message, length) != 0) store_emergency(m, message, length);
    return 0;
}

void fsm_post_emergency(Fsm* m, const void* message) {
    if (!m || !m->emergency_lock || !message) return;
    store_emergency(m, message, m->message_size);
}

void fsm_transition(Fsm* m, uint8_t next) {
    if (!m || next >= m->state_count) return;
    printf("FSM:%s %d=>%d\n", m->name, m->current, next);
    fflush(stdout);
    log_store("FSM: %s: transition %d => %d \n", m->name, m->current, next);
    // target is set before the exit action runs, so exit and entry actions can read the state
    // being entered. current changes only between exit and entry.
    m->flags |= FSM_FLAG_TRANSITION;
    m->target = next;
    if (m->states[m->current].exit) m->states[m->current].exit(m->user);
    m->current = next;
    if (m->states[next].entry) m->states[next].entry(m->user);
    m->target = m->current;
    m->flags &= ~FSM_FLAG_TRANSITION;
}

void fsm_timeout_add(Fsm* m, FsmTimeout* t) {
    if (!m || !t) return;
    int empty = -1;
    // Every slot is scanned, so adding a timeout that is already present does nothing. Otherwise
    // the first empty slot is used.
    for (int i = 0; i < m->timeout_count; i++) {
        if (m->timeouts[i] == t) return;
        if (!m->timeouts[i] && empty < 0) empty = i;
    }
    if (empty < 0) {
        printf("FSM:%s No space for tmo\n", m->name);
        fflush(stdout);
        return;
    }
    m->timeouts[empty] = t;
}

// Clears every slot holding t; a timeout that is not present is ignored.
void fsm_timeout_remove(Fsm* m, FsmTimeout* t) {
    if (!m || !t) return;
    for (int i = 0; i < m->timeout_count; i++) {
        if (m->timeouts[i] == t) m->timeouts[i] = nullptr;
    }
}

uint8_t fsm_current_state(const Fsm* m) { return m ? m->current : 0; }
uint8_t fsm_target_state(const Fsm* m) { return m ? m->target : 0; }
