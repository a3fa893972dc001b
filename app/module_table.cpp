// The device's runtime modules, in the order start-up, data-set storage and
// factory reset visit them.  Each entry's hooks come from the subsystem that
// implements it; an entry whose subsystem is absent has none.
#include "app/registry.h"

RuntimeModule g_runtime_modules[RUNTIME_MODULE_COUNT] = {
    {"app", 0, CONFIG_NONE, &gpio_module_hooks},
    {"monitor", 0, CONFIG_NONE, &monitor_module_hooks},
    {"httpc", 0, CONFIG_NONE, &httpc_module_hooks},
    {"trait", 0, CONFIG_TEXT, &trait_module_hooks},
    {"temp_detect", 0, CONFIG_NONE, &temp_detect_module_hooks},
    {"netif", 0, CONFIG_TEXT, &netif_module_hooks},
    {"app", 0, CONFIG_NONE, &app_module_hooks},
    {"timezone", 0, CONFIG_TEXT, &timezone_module_hooks},
    {"usage", 0, CONFIG_NONE, &usage_module_hooks},
    {"schedule", 0, CONFIG_BINARY, &schedule_module_hooks},
    {"cloud", 0, CONFIG_TEXT, &cloud_module_hooks},
    {"iot_api", 0, CONFIG_NONE, &iot_api_module_hooks},
    {"auto_update", 0, CONFIG_NONE, &auto_update_module_hooks},
};
