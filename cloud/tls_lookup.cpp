// cv_getaddrinfo: a name lookup that costs its caller at most 5 s.  The
// lookup runs in a detached worker, "thread_getaddrinfo"; caller and worker
// share one request record, counted by references, and the worker hands its
// result over under the record's lock only while the caller is still
// waiting, so a late worker never writes where the caller no longer looks
// and the result is freed exactly once.
#include <netdb.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "app/osal.h"
#include "board/board.h"
#include "cloud/tls_client.h"

namespace {

const int kValid = 12345;

struct LookupRequest {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<int> refs{2};   // caller and worker
    std::string host;
    std::string service;
    struct addrinfo hints = {};
    struct addrinfo* result = nullptr;   // handed over by the worker
    bool has_result_slot = true;
    bool caller_waiting = true;
    bool worker_done = false;
    int valid = kValid;
    unsigned caller_tid = 0;
};

unsigned thread_id() { return (unsigned)syscall(SYS_gettid); }

void release(LookupRequest* r) {
    if (r->refs.fetch_sub(1) == 1) {
        if (r->result) board_freeaddrinfo(r->result);
        r->valid = 0;
        delete r;
    }
}

void* thread_getaddrinfo(void* arg) {
    LookupRequest* r = (LookupRequest*)arg;
    uint64_t start = osal_time_ms();
    struct addrinfo* list = nullptr;
    int rc = board_getaddrinfo(r->host.c_str(), r->service.empty() ? nullptr : r->service.c_str(),
                               &r->hints, &list);
    if (rc != 0) list = nullptr;
    pthread_mutex_lock(&r->lock);
    if (list && osal_time_ms() - start <= CV_WORKER_BUDGET_MS) {
        if (!r->has_result_slot) {
            printf("thread_getaddrinfo pid:%u: inputparas == NULL\n", thread_id());
        } else if (!r->caller_waiting || r->valid != kValid) {
            printf("thread_getaddrinfo pid:%u cv_getaddrinfo %u has gone\n", thread_id(), r->caller_tid);
        } else {
            r->result = list;
            list = nullptr;
        }
    }
    r->worker_done = true;
    pthread_mutex_unlock(&r->lock);
    if (list) board_freeaddrinfo(list);   // not handed over
    release(r);
    return nullptr;
}

}  // namespace

int cv_getaddrinfo(const char* host, const char* service, const struct addrinfo* hints,
                   struct addrinfo** res) {
    if (!host || !res) return -1;
    *res = nullptr;
    LookupRequest* r = new (std::nothrow) LookupRequest;
    if (!r) return -1;
    r->host = host;
    if (service) r->service = service;
    if (hints) r->hints = *hints;
    r->caller_tid = thread_id();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, thread_getaddrinfo, r);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete r;
        return -1;
    }
    uint64_t start = osal_time_ms();
    int result = -1;
    for (;;) {
        pthread_mutex_lock(&r->lock);
        if (r->worker_done) {
            if (r->result) {
                *res = r->result;
                r->result = nullptr;
                result = 0;
            }
            pthread_mutex_unlock(&r->lock);
            break;
        }
        if (osal_time_ms() - start > CV_LOOKUP_BUDGET_MS) {
            r->caller_waiting = false;   // from here the worker keeps its list to itself
            pthread_mutex_unlock(&r->lock);
            break;
        }
        pthread_mutex_unlock(&r->lock);
        osal_sleep_ms(50);
    }
    release(r);
    return result;
}
