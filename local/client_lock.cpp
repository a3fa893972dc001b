// Exclusive-client lock of the request dispatcher.  Off unless the model
// profile asks for it: then the owner buffer exists and request tids are
// checked against it.
#include "local/client_lock.h"

#include <stdio.h>
#include <string.h>

#include "app/osal.h"
#include "local/dispatcher.h"

namespace {

char* g_owner = nullptr;          // CLIENT_TID_MAX + 1 bytes when the lock is on
uint64_t g_owner_time = 0;        // monotonic seconds of the owner's last call; 0 never
int g_lock_timeout = CLIENT_LOCK_DEFAULT_TIMEOUT;
ClientLockClock g_clock = nullptr;

uint64_t now_sec() { return g_clock ? g_clock() : osal_time_sec(); }

bool owner_active(uint64_t now) {
    return g_owner_time != 0 && (int64_t)now <= (int64_t)g_owner_time + g_lock_timeout;
}

}  // namespace

void client_lock_init(int enabled) {
    osal_free(g_owner);
    g_owner = nullptr;
    g_owner_time = 0;
    g_lock_timeout = CLIENT_LOCK_DEFAULT_TIMEOUT;
    if (!enabled) return;
    g_owner = static_cast<char*>(osal_malloc(CLIENT_TID_MAX + 1));
    if (g_owner) memset(g_owner, 0, CLIENT_TID_MAX + 1);
}

int client_lock_enabled() { return g_owner != nullptr; }

char* client_lock_owner() {
    if (!g_owner) return nullptr;
    if (g_owner[0] && !owner_active(now_sec())) g_owner[0] = '\0';
    return g_owner;
}

void set_client_lock_timeout(int seconds) {
    printf("set timeout:%d\n", seconds);
    fflush(stdout);
    g_lock_timeout = seconds;
}

bool client_lock_blocks(const char* tid) {
    if (!g_owner || !tid || !tid[0]) return false;
    if (strncmp(g_owner, tid, CLIENT_TID_MAX) == 0) return false;
    if (!owner_active(now_sec())) return false;
    printf("block\n");
    fflush(stdout);
    return true;
}

void client_lock_take(const char* tid) {
    if (!g_owner || !tid || !tid[0]) return;
    memset(g_owner, 0, CLIENT_TID_MAX + 1);
    strncpy(g_owner, tid, CLIENT_TID_MAX);
    g_owner_time = now_sec();
}

void client_lock_set_clock(ClientLockClock clock) { g_clock = clock; }

uint64_t client_lock_owner_time() { return g_owner_time; }
