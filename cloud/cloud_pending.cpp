// Requests sent to the cloud whose replies are awaited: a list pushed at the
// front, counted down by the tick, completed by every reply with their id.
#include <stdio.h>

#include <new>

#include "cloud/cloud_internal.h"

// Pushes the record at the front with CLOUD_REQUEST_SECONDS to wait. Returns -1 only when
// allocation fails; duplicate ids are allowed.
int pending_add(CloudContext* c, uint16_t id, void* user, CloudStatusCallback status,
                CloudResponseCallback response) {
    PendingRequest* p = new (std::nothrow) PendingRequest{id, CLOUD_REQUEST_SECONDS, user, status, response,
                                                          c->pending};
    if (!p) return -1;
    c->pending = p;
    return 0;
}

// Each match is unlinked before its response callback runs. A reply whose id matches several
// records completes all of them; their status callbacks are not called.
int pending_complete(CloudContext* c, uint16_t id, JsonValue* reply) {
    int n = 0;
    for (PendingRequest** pp = &c->pending; *pp;) {
        PendingRequest* p = *pp;
        if (p->id != id) {
            pp = &p->next;
            continue;
        }
        *pp = p->next;
        if (p->response) p->response(reply, p->user);
        delete p;
        n++;
    }
    return n;
}

// Example: records with 5 and 3 seconds left and elapsed 3 drop to 2 and 0. The second reports
// CLOUD_REQ_NO_REPLY and is freed, and 2 is returned.
int pending_expire(CloudContext* c, int elapsed) {
    int next = 0;
    for (PendingRequest** pp = &c->pending; *pp;) {
        PendingRequest* p = *pp;
        p->remaining -= elapsed;
        if (p->remaining <= 0) {
            *pp = p->next;
            printf("CREQ %d tmo\n", p->id);
            if (p->status) p->status(CLOUD_REQ_NO_REPLY, p->user);
            delete p;
            continue;
        }
        if (next == 0 || p->remaining < next) next = p->remaining;
        pp = &p->next;
    }
    return next;
}

// Each record is unlinked before its status callback runs, ending with an empty list.
void pending_fail_all(CloudContext* c, int status) {
    while (c->pending) {
        PendingRequest* p = c->pending;
        c->pending = p->next;
        if (p->status) p->status(status, p->user);
        delete p;
    }
}
