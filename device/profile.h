// Device identity: firmware version, the model profile table and the
// selected row, the profile store in region 1 (model, MAC and device id
// overrides), the values in effect, the start-up banner, the delayed reboot
// and the "get_sysinfo" handler of the "system" module.
#pragma once
#include <stdint.h>
#include "app/registry.h"

struct JsonValue;
struct ModelProfile;

typedef void (*ProfileApplyHook)(JsonValue* profile_json, ModelProfile* selected);

// One row of the model table.  All texts are fixed strings.
struct ModelProfile {
    const char* match_name;
    const char* model;
    const char* short_model;
    const char* device_name;
    const char* oem_id;          // 32 upper-case hexadecimal digits
    const char* hw_id;           // 32 upper-case hexadecimal digits
    const char* hw_ver;
    const char* region;
    const char* device_type;
    const char* alias_prefix;    // default device alias prefix
    int network_option;
    int tid_flag;
    int auto_update;
    void (*board_setup)();       // registers the board's relays, LEDs, buttons
    void (*startup_hook)();      // last start-up step, when present
    int (*idle_check)();         // 1 when idle; without a hook: idle
    int (*led_option)();         // 1 for "yes"; without a hook: no
    ProfileApplyHook apply;      // gets the profile JSON and the selected row
};

// Hooks of this board's row, defined by the subsystems that own them.
void outlets_board_setup() PLUGD_WEAK;   // relays, LEDs and buttons of this board
void ntc_board_setup() PLUGD_WEAK;       // over-temperature sensors of this board
int any_outlet_on() PLUGD_WEAK;          // 1 when either outlet is on

static const uint32_t PROFILE_MAGIC = 0x20160215;
static const int PROFILE_MODEL_MAX = 32;

// Firmware version.
const char* fw_version();         // "1.0.15 Build 200825 Rel.111911"
const char* fw_version_short();   // "1.0.15"

// Model table.  profile_register_model_table() registers the built-in table
// (one row); profile_register_table() registers any table (row 0 is the
// default).  The table must outlive the process.
void profile_register_model_table();
void profile_register_table(const ModelProfile* rows, int count);

// Reads the profile store, selects the model row, runs its board set-up and
// profile-apply hooks and prints the banner.
void profile_load();
void profile_run_startup_hook();

// The selected row (the first row of the table before profile_load, never
// null once a table is registered; a built-in row otherwise).
const ModelProfile* profile();
int profile_is_default();   // 1 when "use default profile" was taken

// Field accessors of the selected row (never null).
const char* profile_model();
const char* profile_short_model();
const char* profile_device_name();
const char* profile_oem_id();
const char* profile_hw_id();
const char* profile_hw_ver();
const char* profile_region();
const char* profile_device_type();
const char* profile_alias_prefix();
int profile_network_option();
int profile_tid_flag();
int profile_auto_update();
int profile_led_option();   // the LED option hook's answer, 0 without a hook
int is_idle();              // the idle check hook's answer, 1 without a hook

// Values in effect: the profile override when valid, else the factory value.
void device_mac(uint8_t out[6]);
// Zeroes out[0..n) (n is at most 40) and writes the device id; the caller
// provides 41 zeroed bytes.
void device_id(char* out, int n);
// "%s%02d" of the device id and the outlet index; out holds >= 43 bytes.
void make_child_id(char* out, int index);

void mac_compact(const uint8_t mac[6], char* out);   // "A1B2C3D4E5F6", out >= 13
void mac_colon(const uint8_t mac[6], char* out);     // "A1:B2:C3:D4:E5:F6", out >= 18
// 2n hexadecimal characters (either case) to n bytes; out is zeroed first.
// -1 on a null argument or a non-hexadecimal character, else 0.
int hex_to_bytes(const char* text, uint8_t* out, int n);

// Overrides in the profile store.  Each returns 0 when the profile was
// saved, -1 otherwise.  A null argument removes the MAC / device id
// override; set_profile_model(nullptr) does nothing and returns 0.
int set_profile_model(const char* text);
int set_profile_mac(const uint8_t* mac6);
int set_profile_device_id(const char* text);
int save_profile();
// Removes the profile member `key` and, when `value` is not null, sets it to
// a copy of `value`; nothing is saved.  0, or -1 when memory ran out.
int profile_set_member(const char* key, const JsonValue* value);

// Reboots at once for 0 seconds; otherwise after a one-shot timer of
// seconds x 1000 ms.  While such a timer is pending further calls do nothing.
void reboot_after(int seconds);

// "system" "get_sysinfo" handler (device/sysinfo.cpp).
int sysinfo_get(JsonValue* params, JsonValue* ctx, JsonValue* result);

// Tests: replace the reboot action (null restores board_reboot) and forget
// everything profile_load, the overrides and reboot_after have set up.
void profile_set_reboot_action(void (*action)());
void profile_reset_for_test();
