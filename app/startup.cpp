// Start-up sequence run by main before the runtime modules start their tasks.
// Steps owned by other subsystems are weak hooks; a step whose subsystem is not
// linked in is skipped and the remaining steps keep their order.
#include "app/startup.h"

#include <stdio.h>

#include "app/bus.h"
#include "app/osal.h"
#include "app/registry.h"
#include "app/startup_hooks.h"
#include "board/board.h"

namespace {

const char* const I2C_GPIO_DEV = "/dev/i2c-gpio";

// Without the configuration store nothing valid can have been stored, so
// every runtime module that keeps settings starts from its factory values.
void defaults_without_store() {
    int count = 0;
    RuntimeModule* table = modules_table(&count);
    for (int i = 0; table && i < count; i++) {
        const RuntimeModuleHooks* h = table[i].hooks;
        if (table[i].config_kind != CONFIG_NONE && h && h->set_defaults) h->set_defaults(0);
    }
}

}  // namespace

void system_init() {
    if (gpio_handler_start) gpio_handler_start();   // logs its own failure
    osal_timer_service_start();

    if (board_i2c_insmod_and_open() < 0) {
        printf("open %s failed\n", I2C_GPIO_DEV);
        fflush(stdout);
    }

    if (log_store_init) log_store_init();
    bus_init();
    if (profile_load) profile_load();
    if (trait_register_items) trait_register_items();
    if (usage_register_outlets) usage_register_outlets();
    if (rule_storage_setup) rule_storage_setup();
    if (iot_register_contexts) iot_register_contexts();
    if (dset_lock_create) dset_lock_create();

    modules_register_table(g_runtime_modules, RUNTIME_MODULE_COUNT);

    if (dset_derive_key) dset_derive_key();
    if (dset_load_all) {
        dset_load_all();
    } else {
        defaults_without_store();
    }

    modules_init_all();
    if (profile_run_startup_hook) profile_run_startup_hook();
}
