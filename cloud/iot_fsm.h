// The machine "iot_api" and its context, shared by the client's files.
#pragma once
#include "cloud/iot_internal.h"

enum IotState : uint8_t {
    IOT_INIT = 0,
    IOT_OFFLINE = 1,
    IOT_GET_TOKEN = 2,
    IOT_ONLINE = 3,
    IOT_STATE_COUNT = 4,
};

struct IotContext {
    Fsm fsm;                 // first member: the machine's user pointer is the context
    int created;
    IotDevice dev[IOT_DEVICE_COUNT];
    // Service token and base URL: written here, and by the cloud's answer
    // (under token_lock) into `fetched`.
    OsalMutex* token_lock;
    char service_token[IOT_SERVICE_TOKEN_MAX + 1];
    char base_url[IOT_URL_MAX + 1];
    uint64_t valid_until;    // monotonic seconds, 0 = none
    int global_retry;        // 0..10
    uint32_t token_generation;
    IotTokenResult fetched;
    IotMsg timer_msg;
    FsmTimeout timer;
    int posted;              // posts accepted (shown on the simulated board)
};

extern IotContext g_iot;
extern const FsmState kIotStates[IOT_STATE_COUNT];

// Token request through the cloud session (iot_module.cpp).  0 when sent.
int iot_request_token(IotContext* c);
// Takes the fetched token into the context; 0, or -1 when there is none.
int iot_take_token(IotContext* c);
// Posts from other tasks: without waiting (event bus), and the token answer.
void iot_post_nowait(int32_t type);
void iot_post_token_result(int32_t type, uint32_t generation);
