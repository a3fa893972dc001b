// Values that the system information reply gathers from other subsystems.
// Each is defined by its owner; the reply uses a neutral value while an
// owner is absent.
#pragma once
#include <stdint.h>
#include "app/registry.h"

// Outlets: device record, LED-off setting and the slot mapping.
int trait_device_alias(char* out, int cap) PLUGD_WEAK;        // 0 or -1
int trait_device_location(int32_t* longitude_i, int32_t* latitude_i) PLUGD_WEAK;
int trait_led_off() PLUGD_WEAK;                                // 0 or 1
int trait_slot_outlet(int slot) PLUGD_WEAK;                    // outlet id of a slot, -1 none
int trait_outlet_state(int outlet_id) PLUGD_WEAK;              // 0, 1 or -1
int trait_outlet_alias(int outlet_id, char* out, int cap) PLUGD_WEAK;

// Rules and statistics.
int rule_next_action(int outlet_id, int* type, uint32_t* schd_sec, int* action) PLUGD_WEAK;  // type -1 none
uint32_t usage_on_time(int outlet_id) PLUGD_WEAK;             // seconds on

// Network, firmware and temperature protection.
int netif_rssi() PLUGD_WEAK;
int netif_onboarding_done() PLUGD_WEAK;                        // 1 when "configured"
int fw_download_status() PLUGD_WEAK;                           // 1 while downloading
int ntc_state() PLUGD_WEAK;
