// Table-driven state machines.  Each machine owns a task, a message queue of
// fixed-size messages, a few one-shot timeouts that deliver stored messages,
// and one emergency slot used when its queue is full.
//
// Handlers, entry and exit actions of one machine all run on the machine's
// own task; timeouts are added and removed only from there.
#pragma once
#include <stdint.h>
#include "app/osal.h"

typedef void (*FsmAction)(void* user);
// Returns non-zero when the message was handled, 0 when not.
typedef int (*FsmHandler)(void* user, const void* message, int length);

// One row of a machine's state table; `id` must equal the row's index.
struct FsmState {
    uint8_t id;
    FsmAction entry;      // may be null
    FsmAction exit;       // may be null
    FsmHandler handler;
};

// Owned and filled by the machine's user: `remaining` is set before
// fsm_timeout_add and counted down by the engine.
struct FsmTimeout {
    int32_t remaining;      // milliseconds
    const void* message;    // handed to the handler on expiry
    int32_t length;
};

static const uint32_t FSM_FLAG_TRANSITION = 0x80000000u;   // set while a transition runs

struct Fsm {
    uint8_t current;
    uint8_t target;          // state being entered during a transition
    uint8_t state_count;
    const char* name;        // also the task name
    uint8_t* message;        // receives each queued message
    int32_t message_size;    // at most OSAL_MSG_SIZE
    const FsmState* states;
    void* user;
    uint32_t flags;
    OsalMsgq* queue;
    OsalTask* task;
    FsmTimeout** timeouts;   // timeout_count slots, null = empty
    int32_t timeout_count;
    OsalMutex* emergency_lock;
    int32_t emergency_pending;
    uint8_t* emergency_message;
    uint8_t* emergency_delivery;
};

// Checks the table, sets the machine up and starts its task (named `name`),
// which runs the initial state's entry action first.  0 or -1.
int fsm_create(Fsm* m, const char* name, uint8_t initial, void* user,
               const FsmState* states, uint8_t state_count,
               int32_t message_size, int32_t timeout_count);

// wait != 0: blocking send, -1 on failure.  wait == 0: non-blocking send; a
// full queue puts the message in the emergency slot (0).  -1 when the machine
// was never created or the length does not fit a queue message.
int fsm_post(Fsm* m, const void* message, int length, int wait);
// Copies message_size bytes of `message` into the emergency slot.
void fsm_post_emergency(Fsm* m, const void* message);

// Runs exit of the current state and entry of `next`, logging the change.
void fsm_transition(Fsm* m, uint8_t next);

void fsm_timeout_add(Fsm* m, FsmTimeout* t);
void fsm_timeout_remove(Fsm* m, FsmTimeout* t);

uint8_t fsm_current_state(const Fsm* m);
uint8_t fsm_target_state(const Fsm* m);
