// In-process event bus: subscribers with id masks, synchronous delivery on
// the publisher's task, asynchronous delivery through "tNotify".
#pragma once
#include <stdint.h>

enum BusEventId {
    EV_NETWORK = 1,       // param: network-manager code (0 up, 1 down, ...)
    EV_OUTLET = 2,        // outlet state changed
    EV_BUTTON = 3,        // button / hardware input
    EV_CLOUD_BIND = 4,    // 0 bound, 1 unbound, 2 removed by the cloud
    EV_TIME_SET = 5,      // time synchronised
    EV_RULE_ACTION = 6,   // rule runner action
    EV_RESET = 7,         // reset, one per outlet key
    EV_OVERHEAT = 8,      // 0 overheat, 1 recovered
};

static const int BUS_EVENT_SIZE = 176;

struct BusEvent {
    int32_t id;
    int32_t param;
    uint8_t payload[BUS_EVENT_SIZE - 8];
};
static_assert(sizeof(BusEvent) == BUS_EVENT_SIZE, "BusEvent is 176 bytes");

typedef void (*BusCallback)(const BusEvent* ev);

struct BusSubscriber {
    BusSubscriber* next;
    BusCallback callback;
    uint8_t mask[4];   // bit (7 - id % 8) of byte id / 8
};

int bus_init();
void bus_subscriber_init(BusSubscriber* s, BusCallback cb);
void bus_subscribe(BusSubscriber* s, int id);
void bus_register(BusSubscriber* s);
void bus_publish_sync(const BusEvent* ev);
int bus_publish_async(const BusEvent* ev);   // 0 queued, 1 deferred, -1 lost

// Tests only: forgets every subscriber and any deferred event, so that each
// test registers its own.  bus_init must have run.
void bus_reset_for_test();
