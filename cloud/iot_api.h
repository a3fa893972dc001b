// IoT API client: reports device and outlet events to the IoT service over
// HTTPS.  The machine "iot_api" fetches a service token through the cloud
// session ("getDeviceTokenWithServices"), says hello for the device and its
// two outlets ("helloIotCloud"), keeps their tokens fresh
// ("refreshDeviceToken") and posts queued events ("postEvent").
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "cloud/iot_override.h"

// Reporting devices: the device itself (key 0) and its outlets (256, 257).
static const int IOT_DEVICE_COUNT = 3;
static const int IOT_KEY_DEVICE = 0;
static const int IOT_ID_MAX = 47;
static const int IOT_TOKEN_MAX = 1200;
static const int IOT_SERVICE_TOKEN_MAX = 64;
static const int IOT_BUF_SIZE = 4096;
static const int IOT_ALIAS_MAX = 32;
static const int IOT_SOURCE_MAX = 32;
static const int IOT_QUEUE_LEN = 10;

// Event types of the queue; the name sent is iot_event_name(type).
enum IotEventType {
    IOT_EVT_ON = 0,
    IOT_EVT_OFF = 1,
    IOT_EVT_LIGHT_ON = 2,
    IOT_EVT_LIGHT_OFF = 3,
    IOT_EVT_COLOR = 4,
    IOT_EVT_COLOR_TEMPERATURE = 5,
    IOT_EVT_BRIGHTNESS = 6,
    IOT_EVT_DOUBLE_CLICK = 7,
    IOT_EVT_ALIAS_CHANGE = 8,
    IOT_EVT_TEMP_OVERHEAT = 9,
    IOT_EVT_TEMP_RECOVER = 10,
    IOT_EVT_TYPE_COUNT = 11,
};
const char* iot_event_name(int type);

// Completion of a queued event: 1 delivered, 0 failed.  The alias method of
// the "system" module waits on it.
typedef void (*IotDone)(int ok);

// Alias hook of the "system" methods.  -1 for an unknown key or when the
// event cannot be queued; otherwise 0, and `done` is called exactly once
// (at once with 1 while the service is not reachable for that device).
int iot_alias_changed(uint32_t key, const char* alias, const char* source, IotDone done);

// Start-up step: the three device contexts.
void iot_register_contexts();

// --- answers of the service and of the cloud (iot_answer.cpp) -------------
enum IotStatus {
    IOT_STATUS_SUCCESS = 0,
    IOT_STATUS_ERROR = 1,
    IOT_STATUS_FAILED = 2,
    IOT_STATUS_UNAUTHORIZED = 3,
    IOT_STATUS_FORBIDDEN = 4,
    IOT_STATUS_OTHER = 5,
};
static const int32_t IOT_CODE_HELLO_LATER = -99121;   // hello refused for a day
static const int32_t IOT_CODE_TOKEN_EXPIRED = -20651;

enum IotHelloKind {
    IOT_HELLO_OK = 0,        // tokens and events URL taken
    IOT_HELLO_REDIRECT = 1,  // new base URL
    IOT_HELLO_REFUSED = 2,
    IOT_HELLO_LATER = 3,     // refused with -99121: try again in a day
};
struct IotHelloResult {
    int kind;
    char base_url[IOT_URL_MAX + 1];        // REDIRECT
    char token[IOT_TOKEN_MAX + 1];         // OK
    char refresh_token[IOT_TOKEN_MAX + 1]; // OK
    char events_url[IOT_URL_MAX + 1];      // OK
};
// Reads a "helloIotCloud" answer body (NUL-terminated).
void iot_parse_hello(const char* body, IotHelloResult* out);

enum IotRefreshKind { IOT_REFRESH_OK = 0, IOT_REFRESH_REFUSED = 1 };
struct IotRefreshResult {
    int kind;
    int has_token;
    char token[IOT_TOKEN_MAX + 1];
    char refresh_token[IOT_TOKEN_MAX + 1];
};
void iot_parse_refresh(const char* body, IotRefreshResult* out);

enum IotPostKind { IOT_POST_OK = 0, IOT_POST_REFUSED = 1, IOT_POST_UNAUTHORIZED = 2 };
int iot_parse_post(const char* body);

struct JsonValue;
struct IotTokenResult {
    char token[IOT_SERVICE_TOKEN_MAX + 1];
    char base_url[IOT_URL_MAX + 1];
    int has_expires;
    int64_t expires_s;   // clamped to 0 .. 10 years
};
// Reads the cloud's "getDeviceTokenWithServices" reply.  0, or -1 when it
// is not a usable answer.
int iot_parse_token_answer(const JsonValue* reply, IotTokenResult* out);

// A base or events URL the client will use: "https://" and a host, at most
// IOT_URL_MAX characters.  Tokens and the user's e-mail never go out in
// clear text.
bool iot_url_acceptable(const char* url);

// --- tests -----------------------------------------------------------------
// Current state of "iot_api" (0 before it exists).
int iot_state();
