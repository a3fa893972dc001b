// Base URL override of the IoT API client, set by the debug method
// "set_lumo_cloud_url" for the running process (never stored).  The client
// takes it as its base URL whenever it goes online.
#pragma once
#include <stddef.h>

static const int IOT_URL_MAX = 128;

// Sets the override; an empty text clears it.  Only "https://" URLs of at
// most 128 characters are taken: every IoT request carries the device's
// tokens and the bound user's e-mail.  0, or -1 when refused.
int iot_set_override_url(const char* url);
// Copies the override into out (cap >= IOT_URL_MAX + 1); 1 when one is set,
// 0 when none (out is then empty).
int iot_override_url(char* out, size_t cap);
