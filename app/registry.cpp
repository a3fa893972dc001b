// The two registries: the fixed table of runtime modules with their life-cycle
// hooks, and the request modules that the dispatcher looks requests up in.
#include "app/registry.h"

#include <string.h>

namespace {

// Filled by the "app" runtime module's init before any request task starts;
// read without a lock afterwards.
const RequestModule* g_request_modules[REQUEST_MODULE_MAX];
int g_request_count = 0;

RuntimeModule* g_table = nullptr;
uint8_t g_table_count = 0;

}  // namespace

void register_request_module(const RequestModule* m) {
    if (!m || g_request_count >= REQUEST_MODULE_MAX) return;   // 21st and later: dropped
    g_request_modules[g_request_count++] = m;
}

const RequestModule* find_request_module(const char* name) {
    if (!name) return nullptr;
    for (int i = 0; i < g_request_count; i++) {
        const RequestModule* m = g_request_modules[i];
        if (m->methods && m->name && strcmp(m->name, name) == 0) return m;
    }
    return nullptr;
}

MethodHandler find_method(const RequestModule* m, const char* name) {
    if (!m || !m->methods || !name) return nullptr;
    for (const MethodEntry* e = m->methods; e->handler; e++) {
        if (e->name && strcmp(e->name, name) == 0) return e->handler;
    }
    return nullptr;
}

void request_registry_reset() {
    g_request_count = 0;
    memset(g_request_modules, 0, sizeof(g_request_modules));
}

void modules_register_table(RuntimeModule* table, uint8_t count) {
    g_table = table;
    g_table_count = table ? count : 0;
}

RuntimeModule* modules_table(int* count) {
    if (count) *count = g_table_count;
    return g_table;
}

void modules_init_all() {
    for (int i = 0; i < g_table_count; i++) {
        const RuntimeModuleHooks* h = g_table[i].hooks;
        if (h && h->init) h->init();
    }
}

void modules_start_all() {
    for (int i = 0; i < g_table_count; i++) {
        const RuntimeModuleHooks* h = g_table[i].hooks;
        if (h && h->start) h->start();
    }
}
