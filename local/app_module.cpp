// The second runtime module "app": the request dispatcher and the local
// server.  Its init prepares the dispatcher and registers the ten request
// modules in their fixed order; its start creates "tApp".
#include "app/bus.h"
#include "app/registry.h"
#include "app/startup_hooks.h"
#include "local/dispatcher.h"
#include "local/server.h"

namespace {

// A module whose method table is not linked in has no methods: it is never
// matched and its requests are answered "module not support".
const RequestModule kRequestModules[] = {
    {"system", system_methods},
    {"netif", netif_methods},
    {"time", time_methods},
    {"cnCloud", cncloud_methods},
    {"schedule", schedule_methods},
    {"anti_theft", anti_theft_methods},
    {"count_down", count_down_methods},
    {"ZirevEvad_debug", debug_methods},
    {"hearth.iot.smartpowerstrip.manage", smartpowerstrip_methods},
    {"hearth.common.debug", common_debug_methods},
};

BusSubscriber g_network_subscriber;

void app_init() {
    client_lock_init(profile_tid_flag && profile_tid_flag() != 0);
    dispatcher_init();
    bus_subscriber_init(&g_network_subscriber, server_network_event);
    bus_subscribe(&g_network_subscriber, EV_NETWORK);
    bus_register(&g_network_subscriber);
    for (const RequestModule& m : kRequestModules) register_request_module(&m);
}

void app_start() { server_start(); }

}  // namespace

extern const RuntimeModuleHooks app_module_hooks = {app_init, app_start, nullptr, nullptr, nullptr, nullptr};
