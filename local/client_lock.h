// Exclusive-client lock: while a client identified by its "tid" keeps calling
// methods, other tids are refused for lock_timeout seconds after its last call.
// The state lives only in memory and is read and written without a lock.
#pragma once
#include <stdint.h>

static const int CLIENT_TID_MAX = 64;
static const int CLIENT_LOCK_DEFAULT_TIMEOUT = 120;

// True when a call carrying `tid` must be refused ("block" is logged).
// A null or empty tid is never blocked.
bool client_lock_blocks(const char* tid);
// Makes `tid` the owner (first 64 characters) from now on; does nothing when
// the lock is off or the tid is null or empty.
void client_lock_take(const char* tid);

// Monotonic seconds used by the lock; tests replace it (null restores).
typedef uint64_t (*ClientLockClock)();
void client_lock_set_clock(ClientLockClock clock);
uint64_t client_lock_owner_time();
