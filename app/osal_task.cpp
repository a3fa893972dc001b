// Tasks, mutexes and binary semaphores on POSIX threads.
#include "app/osal.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <new>

// Pairs the thread handle with the kernel thread id that the new thread records for itself; the
// handle is detached at creation, so it can never be joined.
struct OsalTask {
    pthread_t thread;
    int tid;
};

struct OsalMutex {
    pthread_mutex_t m;
};

// Binary semaphore: count is only ever 0 or 1, so two posts before a wait let just one wait
// through.
struct OsalSem {
    pthread_mutex_t m;
    pthread_cond_t c;
    int32_t count;   // only ever 0 or 1
};

namespace {

// Handed to a new thread; the creator waits until the thread has recorded
// its kernel id so that it can log it.
struct TaskStart {
    OsalTaskEntry entry;
    void* arg;
    char name[16];
    pthread_mutex_t m;
    pthread_cond_t c;
    int tid;
    bool ready;
};

// Copies entry and arg into locals before setting ready, because the creator returns as soon as it
// sees ready and the TaskStart on its stack goes with it.
void* task_trampoline(void* p) {
    TaskStart* s = static_cast<TaskStart*>(p);
    OsalTaskEntry entry = s->entry;
    void* arg = s->arg;
    pthread_setname_np(pthread_self(), s->name);
    pthread_mutex_lock(&s->m);
    // The kernel thread id read through the raw syscall, which is what gets logged; it is not the
    // same as the pthread_t.
    s->tid = static_cast<int>(syscall(SYS_gettid));
    s->ready = true;
    pthread_cond_signal(&s->c);
    pthread_mutex_unlock(&s->m);
    // s belongs to the creator and is gone from here on.
    entry(arg);
    return nullptr;
}

}  // namespace

int osal_task_create(OsalTask** out, const char* name, OsalTaskEntry entry, void* arg) {
    if (!out || !entry) return -1;
    if (!name) name = "";
    printf("creating thread... name = %s\n", name);
    fflush(stdout);
    OsalTask* t = new (std::nothrow) OsalTask();
    if (!t) return -1;
    TaskStart s;
    s.entry = entry;
    s.arg = arg;
    snprintf(s.name, sizeof s.name, "%s", name);   // kernel thread names hold 15 characters
    pthread_mutex_init(&s.m, nullptr);
    pthread_cond_init(&s.c, nullptr);
    s.tid = 0;
    s.ready = false;
    // &s points into this stack frame, so the function must not return on success until the thread
    // has set ready. pthread_create reports failure through its return value, not errno, which is
    // why rc goes to strerror.
    int rc = pthread_create(&t->thread, nullptr, task_trampoline, &s);
    if (rc != 0) {
        printf("pthread_create: %s\n", strerror(rc));
        fflush(stdout);
        pthread_cond_destroy(&s.c);
        pthread_mutex_destroy(&s.m);
        delete t;
        return -1;
    }
    // Checking ready under the mutex means a signal sent before this wait starts is not lost, and
    // the loop absorbs spurious wakeups.
    pthread_mutex_lock(&s.m);
    while (!s.ready) pthread_cond_wait(&s.c, &s.m);
    pthread_mutex_unlock(&s.m);
    pthread_cond_destroy(&s.c);
    pthread_mutex_destroy(&s.m);
    // Tasks are never joined; detaching lets short-lived ones release their
    // resources when they return.
    pthread_detach(t->thread);
    // tid is safe to read here because the thread wrote it under s.m before setting ready.
    t->tid = s.tid;
    printf("created thread %s, tid = %d\n", name, t->tid);
    fflush(stdout);
    *out = t;
    return 0;
}

int osal_mutex_create(OsalMutex** out) {
    if (!out) return -1;
    OsalMutex* m = new (std::nothrow) OsalMutex();
    if (!m) return -1;
    if (pthread_mutex_init(&m->m, nullptr) != 0) {
        delete m;
        return -1;
    }
    *out = m;
    return 0;
}

// A null mutex is silently ignored, as is a null one in unlock.
void osal_mutex_lock(OsalMutex* m) {
    if (m) pthread_mutex_lock(&m->m);
}

void osal_mutex_unlock(OsalMutex* m) {
    if (m) pthread_mutex_unlock(&m->m);
}

int osal_sem_create(OsalSem** out) {
    if (!out) return -1;
    OsalSem* s = new (std::nothrow) OsalSem();
    if (!s) return -1;
    if (pthread_mutex_init(&s->m, nullptr) != 0) {
        delete s;
        return -1;
    }
    if (pthread_cond_init(&s->c, nullptr) != 0) {
        pthread_mutex_destroy(&s->m);
        delete s;
        return -1;
    }
    s->count = 0;
    *out = s;
    return 0;
}

void osal_sem_post(OsalSem* s) {
    if (!s) return;
    pthread_mutex_lock(&s->m);
    // Posting an already-posted semaphore changes nothing and signals no one.
    if (s->count != 1) {
        s->count = 1;
        pthread_cond_signal(&s->c);
    }
    pthread_mutex_unlock(&s->m);
}

void osal_sem_wait(OsalSem* s) {
    if (!s) return;
    pthread_mutex_lock(&s->m);
    while (s->count == 0) pthread_cond_wait(&s->c, &s->m);
    // The wait consumes the single count, so the next wait blocks until another post.
    s->count = 0;
    pthread_mutex_unlock(&s->m);
}
