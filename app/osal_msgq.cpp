// System V message queues of fixed 512-byte messages, and their removal
// when the process ends.
//
// Every queue created here is linked into a list that a normal exit and
// the handlers of the terminating signals walk to remove the queues, so
// the daemon never leaves kernel queues behind.  The list is only ever
// pushed to (lock-free) and read, so a signal handler may walk it.
#include "app/osal.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>
#include <atomic>
#include <new>

#ifdef PLUGD_TSAN
#include <sanitizer/tsan_interface.h>
#endif

struct OsalMsgq {
    std::atomic<int> id;   // -1 once removed
    pid_t owner;      // process that created it
    OsalMsgq* next;   // cleanup list
};

namespace {

// A message hands data from the sender's thread to the receiver's through
// the kernel, which ThreadSanitizer cannot see; tell it, so that what the
// sender wrote before sending counts as seen by the receiver.
inline void handoff_release(OsalMsgq* q) {
#ifdef PLUGD_TSAN
    __tsan_release(q);
#else
    (void)q;
#endif
}

inline void handoff_acquire(OsalMsgq* q) {
#ifdef PLUGD_TSAN
    __tsan_acquire(q);
#else
    (void)q;
#endif
}

struct Message {
    long type;
    char text[OSAL_MSG_SIZE];
};

const long MSG_TYPE = 1;
const int POLL_MS = 100;

std::atomic<OsalMsgq*> g_queues{nullptr};
pthread_once_t g_atexit_once = PTHREAD_ONCE_INIT;

void remove_all_at_exit() { osal_msgq_remove_all(); }
void install_atexit() { atexit(remove_all_at_exit); }

void track(OsalMsgq* q) {
    q->owner = getpid();
    OsalMsgq* head = g_queues.load();
    do {
        q->next = head;
    } while (!g_queues.compare_exchange_weak(head, q));
}

int send_message(OsalMsgq* q, const void* data, int len, int flags) {
    if (!q || len < 0 || len > OSAL_MSG_SIZE || (len > 0 && !data)) return -1;
    Message msg;
    msg.type = MSG_TYPE;
    memset(msg.text, 0, sizeof msg.text);
    if (len > 0) memcpy(msg.text, data, static_cast<size_t>(len));
    handoff_release(q);
    for (;;) {
        if (msgsnd(q->id, &msg, sizeof msg.text, flags) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// One receive attempt; 1 received, 0 nothing there, -1 the queue failed.
int receive_once(OsalMsgq* q, Message* msg, int flags) {
    for (;;) {
        if (msgrcv(q->id, msg, sizeof msg->text, MSG_TYPE, flags) >= 0) {
            handoff_acquire(q);
            return 1;
        }
        if (errno == EINTR) {
            if (flags & IPC_NOWAIT) return 0;
            continue;
        }
        if (errno == ENOMSG) return 0;
        return -1;
    }
}

}  // namespace

int osal_msgq_create(OsalMsgq** out) {
    if (!out) return -1;
    OsalMsgq* q = new (std::nothrow) OsalMsgq();
    if (!q) return -1;
    q->id = msgget(IPC_PRIVATE, IPC_CREAT | 0666);
    if (q->id.load() < 0) {
        printf("msgget: %s\n", strerror(errno));
        fflush(stdout);
        delete q;
        return -1;
    }
    pthread_once(&g_atexit_once, install_atexit);
    track(q);
    *out = q;
    return 0;
}

int osal_msgq_send(OsalMsgq* q, const void* data, int len) {
    return send_message(q, data, len, IPC_NOWAIT);
}

int osal_msgq_send_wait(OsalMsgq* q, const void* data, int len) {
    return send_message(q, data, len, 0);
}

int osal_msgq_recv(OsalMsgq* q, void* buf, int len, int timeout_ms) {
    if (len < 0 || (len > 0 && !buf)) return -1;
    Message msg;
    memset(msg.text, 0, sizeof msg.text);
    int got = 0;
    if (q) {
        if (timeout_ms < 0) {
            got = receive_once(q, &msg, 0);
            // A queue that vanished (removed at exit) must not turn the
            // caller's receive loop into a busy loop.
            if (got < 0) osal_sleep_ms(POLL_MS);
        } else {
            int waited = 0;
            for (;;) {
                got = receive_once(q, &msg, IPC_NOWAIT);
                if (got != 0) break;
                osal_sleep_ms(POLL_MS);
                waited += POLL_MS;
                if (waited >= timeout_ms) break;
            }
        }
    }
    if (got != 1) memset(msg.text, 0, sizeof msg.text);
    size_t n = static_cast<size_t>(len) < sizeof msg.text ? static_cast<size_t>(len) : sizeof msg.text;
    if (n > 0) memcpy(buf, msg.text, n);
    if (static_cast<size_t>(len) > n) memset(static_cast<char*>(buf) + n, 0, static_cast<size_t>(len) - n);
    return got == 1 ? 1 : -1;
}

int osal_msgq_id(const OsalMsgq* q) { return q ? q->id.load() : -1; }

// Async-signal-safe: only msgctl and atomic loads.  A forked child that
// exits without exec must not remove its parent's queues.
void osal_msgq_remove_all() {
    pid_t self = getpid();
    for (OsalMsgq* q = g_queues.load(); q; q = q->next) {
        if (q->owner != self) continue;
        // Clear the id first: a removed id may be reused by another queue.
        int id = q->id.exchange(-1);
        if (id >= 0) msgctl(id, IPC_RMID, nullptr);
    }
}

namespace {

// SIGALRM is left alone: the daemon sets no alarms, and a handler for a
// timer-raised SIGALRM would hand it on to the default action, which ends
// the process.
const int CLEANUP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2,
                               SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
const int CLEANUP_SIGNAL_COUNT = sizeof CLEANUP_SIGNALS / sizeof CLEANUP_SIGNALS[0];
struct sigaction g_previous[CLEANUP_SIGNAL_COUNT];

void cleanup_signal_handler(int sig, siginfo_t* info, void*) {
    int saved_errno = errno;
    osal_msgq_remove_all();
    // Hand the signal on to whatever handled it before (usually the
    // default action, which ends the process).
    for (int i = 0; i < CLEANUP_SIGNAL_COUNT; i++) {
        if (CLEANUP_SIGNALS[i] == sig) {
            sigaction(sig, &g_previous[i], nullptr);
            break;
        }
    }
    // A fault raised by the kernel recurs when the handler returns; a signal
    // sent by someone must be raised again.
    if (!info || info->si_code <= 0) raise(sig);
    errno = saved_errno;
}

void install_signal_handlers() {
    for (int i = 0; i < CLEANUP_SIGNAL_COUNT; i++) {
        struct sigaction old;
        if (sigaction(CLEANUP_SIGNALS[i], nullptr, &old) != 0) continue;
        // A signal the process ignores does not end it: leave it alone.
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
        g_previous[i] = old;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = cleanup_signal_handler;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(CLEANUP_SIGNALS[i], &sa, nullptr);
    }
}

pthread_once_t g_signals_once = PTHREAD_ONCE_INIT;

}  // namespace

void osal_install_exit_cleanup() {
    pthread_once(&g_atexit_once, install_atexit);
    pthread_once(&g_signals_once, install_signal_handlers);
}
