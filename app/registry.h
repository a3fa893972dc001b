// Runtime modules (life-cycle hooks, optional data set in the configuration
// image) and request modules (method tables looked up by the dispatcher).
#pragma once
#include <stdint.h>

struct JsonValue;

typedef int (*MethodHandler)(JsonValue* params, JsonValue* context, JsonValue* result);

struct MethodEntry {
    const char* name;
    MethodHandler handler;   // table ends with {"", nullptr}
};

struct RequestModule {
    const char* name;
    const MethodEntry* methods;   // nullptr: module never matched
};

struct RuntimeModuleHooks {
    void (*init)();
    void (*start)();
    void (*set_defaults)(int reason);
    void (*load)(const char* text);
    void* (*save)(int32_t* length);
    void (*after_reset)();
};

enum { CONFIG_NONE = 0, CONFIG_TEXT = 1, CONFIG_BINARY = 2 };

struct RuntimeModule {
    const char* name;
    int32_t loaded;
    uint8_t config_kind;
    const RuntimeModuleHooks* hooks;
};

static const int REQUEST_MODULE_MAX = 20;
static const int RUNTIME_MODULE_COUNT = 13;

void register_request_module(const RequestModule* m);
const RequestModule* find_request_module(const char* name);
MethodHandler find_method(const RequestModule* m, const char* name);
void request_registry_reset();   // tests only

void modules_register_table(RuntimeModule* table, uint8_t count);
RuntimeModule* modules_table(int* count);
void modules_init_all();
void modules_start_all();

// The device's 13 runtime modules, in start-up order.
extern RuntimeModule g_runtime_modules[RUNTIME_MODULE_COUNT];

// Hooks of each runtime module.  Each is defined (as `extern const`) by the
// subsystem that implements it; a module whose subsystem is not linked in has
// no hooks.
#define PLUGD_WEAK __attribute__((weak))
extern const RuntimeModuleHooks gpio_module_hooks PLUGD_WEAK;
extern const RuntimeModuleHooks monitor_module_hooks PLUGD_WEAK;
extern const RuntimeModuleHooks httpc_module_hooks PLUGD_WEAK;
extern const RuntimeModuleHooks trait_module_hooks PLUGD_WEAK;
extern const RuntimeModuleHooks temp_detect_module_hooks PLUGD_WEAK;
extern const RuntimeModuleHooks netif_module_hooks PLUGD_WEAK;
extern const RuntimeModuleHooks app_module_hooks PLUGD_WEAK;
extern const RuntimeModuleHooks timezone_module_hooks PLUGD_WEAK;
extern const RuntimeModuleHooks usage_module_hooks PLUGD_WEAK;
extern const RuntimeModuleHooks schedule_module_hooks PLUGD_WEAK;
extern const RuntimeModuleHooks cloud_module_hooks PLUGD_WEAK;
extern const RuntimeModuleHooks iot_api_module_hooks PLUGD_WEAK;
extern const RuntimeModuleHooks auto_update_module_hooks PLUGD_WEAK;

// Method tables of the ten request modules, defined by their subsystems.
extern const MethodEntry system_methods[] PLUGD_WEAK;
extern const MethodEntry netif_methods[] PLUGD_WEAK;
extern const MethodEntry time_methods[] PLUGD_WEAK;
extern const MethodEntry cncloud_methods[] PLUGD_WEAK;
extern const MethodEntry schedule_methods[] PLUGD_WEAK;
extern const MethodEntry anti_theft_methods[] PLUGD_WEAK;
extern const MethodEntry count_down_methods[] PLUGD_WEAK;
extern const MethodEntry debug_methods[] PLUGD_WEAK;
extern const MethodEntry smartpowerstrip_methods[] PLUGD_WEAK;
extern const MethodEntry common_debug_methods[] PLUGD_WEAK;
