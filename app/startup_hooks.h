// Start-up steps that belong to other subsystems.  Each is defined by the
// subsystem that owns it; start-up skips a step whose subsystem is absent.
#pragma once
#include "app/registry.h"

void profile_register_model_table() PLUGD_WEAK;   // device profile: the model table
int gpio_handler_start() PLUGD_WEAK;              // outlets: netlink button thread
void log_store_init() PLUGD_WEAK;                 // log store and its lock
void profile_load() PLUGD_WEAK;                   // device profile + banner
void trait_register_items() PLUGD_WEAK;           // outlets: device, slots, 256, 257
void usage_register_outlets() PLUGD_WEAK;         // usage statistics of 256, 257
void rule_storage_setup() PLUGD_WEAK;             // rule blocks of both outlets
void iot_register_contexts() PLUGD_WEAK;          // IoT API device contexts
void dset_lock_create() PLUGD_WEAK;               // configuration lock
void dset_derive_key() PLUGD_WEAK;                // key and IV of the sealed section
void dset_load_all() PLUGD_WEAK;                  // configuration image
void profile_run_startup_hook() PLUGD_WEAK;       // model's own start-up hook
int profile_tid_flag() PLUGD_WEAK;                // exclusive-client lock wanted
