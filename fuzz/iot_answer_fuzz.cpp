// Fuzz target: answers of the IoT service ("helloIotCloud",
// "refreshDeviceToken", "postEvent") and the cloud's token answer, read
// from untrusted bytes.  The input is cut to the client's 4,096-byte buffer
// as the client does.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cloud/iot_api.h"
#include "local/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static char body[IOT_BUF_SIZE + 1];
    size_t n = size < (size_t)IOT_BUF_SIZE ? size : (size_t)IOT_BUF_SIZE;
    memcpy(body, data, n);
    body[n] = '\0';

    static IotHelloResult hello;
    iot_parse_hello(body, &hello);
    if (hello.kind == IOT_HELLO_OK && (!iot_url_acceptable(hello.events_url) || strlen(hello.token) > 1200)) __builtin_trap();
    if (hello.kind == IOT_HELLO_REDIRECT && !iot_url_acceptable(hello.base_url)) __builtin_trap();

    static IotRefreshResult refresh;
    iot_parse_refresh(body, &refresh);
    (void)iot_parse_post(body);

    JsonValue* doc = json_parse(body);
    IotTokenResult token;
    if (iot_parse_token_answer(doc, &token) == 0 && token.base_url[0] && !iot_url_acceptable(token.base_url))
        __builtin_trap();
    json_delete(doc);
    return 0;
}
