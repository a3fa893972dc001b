// The IoT API base URL override: written by a request task, read by the
// "iot_api" task.
#include "cloud/iot_override.h"

#include <string.h>
#include <strings.h>

#include <mutex>

namespace {

std::mutex g_mutex;
char g_url[IOT_URL_MAX + 1];

}  // namespace

int iot_set_override_url(const char* url) {
    if (!url) return -1;
    size_t n = strlen(url);
    if (n > (size_t)IOT_URL_MAX) return -1;
    if (n > 0 && (n <= 8 || strncasecmp(url, "https://", 8) != 0)) return -1;
    std::lock_guard<std::mutex> g(g_mutex);
    memcpy(g_url, url, n + 1);
    return 0;
}

int iot_override_url(char* out, size_t cap) {
    if (!out || cap == 0) return 0;
    std::lock_guard<std::mutex> g(g_mutex);
    size_t n = strlen(g_url);
    if (n >= cap) n = 0;   // a buffer too small gets nothing rather than a cut URL
    memcpy(out, g_url, n);
    out[n] = '\0';
    return n > 0 ? 1 : 0;
}
