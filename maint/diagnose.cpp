// Diagnose provider list.  Providers register from start-up steps and init
// hooks, before any request task runs; the report is read from request
// tasks.  A small lock keeps a late registration safe all the same.
#include "maint/diagnose.h"

#include <mutex>

namespace {

std::mutex g_mutex;
DiagnoseProvider g_providers[DIAGNOSE_MAX_PROVIDERS];
int g_count = 0;

}  // namespace

int diagnose_register(DiagnoseProvider provider) {
    if (!provider) return -1;
    std::lock_guard<std::mutex> g(g_mutex);
    for (int i = 0; i < g_count; i++)
        if (g_providers[i] == provider) return 0;
    if (g_count >= DIAGNOSE_MAX_PROVIDERS) return -1;
    g_providers[g_count++] = provider;
    return 0;
}

int diagnose_report(JsonValue* result) {
    DiagnoseProvider list[DIAGNOSE_MAX_PROVIDERS];
    int n = 0;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        n = g_count;
        for (int i = 0; i < n; i++) list[i] = g_providers[i];
    }
    for (int i = 0; i < n; i++) list[i](result);
    return n;
}

void diagnose_reset_for_test() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_count = 0;
}
