// Outlets: the "trait" items (device, slot array, two outlets) with their
// persistent values, the GPIO devices behind them (relays, outlet LEDs, the
// status LED, buttons) and the event payloads the outlets publish and read.
//
// Item ids: bits 15-8 the item type, bits 7-0 the index.
//   0x0000 device, 0x03FF slot array, 0x0100 + N outlet N (N = 0, 1).
//
// Events published (bus id, parameter):
//   (2, 0) announce at module init  payload ItemRecord (device, outlets)
//   (2, 1) item reset to defaults   payload ItemRecord
//   (2, 2) item changed             payload ItemRecord, `flags` = what changed,
//                                   `changed` bit 0 = relay state changed
//   (3, 0) button held 5 s          no payload
//   (3, 1) button released 5001-10000 ms
//   (3, 2) button held 10 s (factory reset and reboot follow)
//   (3, 4) click (released <= 5000 ms)  payload ButtonClickPayload
// Events consumed:
//   1 network state (status-LED patterns; parameter = network-manager code)
//   3 buttons: (3, 4) toggles; 0, 2 and 5 set status-LED patterns
//   4 cloud binding: (4, 2) removed by the cloud = reset every setting
//   6 rule action: (6, 0) payload RuleActionPayload
//   7 outlet reset: (7, 0) payload OutletResetPayload
//   8 over-temperature: (8, 0) lock hardware and switch both outlets off,
//                       (8, 1) unlock; the payload is not read
//
// Payloads sit at BusEvent::payload (offset 8).  Read them with memcpy or the
// helpers below, never through a cast of the byte array.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "app/bus.h"

// ---- item ids -------------------------------------------------------------
static const uint32_t ITEM_TYPE_DEVICE = 0;
static const uint32_t ITEM_TYPE_OUTLET = 1;
static const uint32_t ITEM_TYPE_SLOTS = 3;

static const uint32_t ITEM_DEVICE = 0x0000;
static const uint32_t ITEM_SLOTS = 0x03FF;
static const uint32_t OUTLET_ID_BASE = 0x0100;   // outlet N is 0x100 + N
static const int OUTLET_COUNT = 2;
static const int ITEM_MAX = 8;

static inline uint32_t item_type(uint32_t id) { return (id >> 8) & 0xFF; }
static inline uint32_t item_index(uint32_t id) { return id & 0xFF; }
static inline int outlet_index(uint32_t id) {
    return (item_type(id) == ITEM_TYPE_OUTLET && item_index(id) < (uint32_t)OUTLET_COUNT)
               ? (int)item_index(id) : -1;
}

// ---- item record ----------------------------------------------------------
static const int ITEM_ALIAS_MAX = 32;      // characters used of `alias`
static const int ITEM_SOURCE_MAX = 31;     // characters used of `source`

// ItemRecord::flags
static const uint32_t ITEM_F_ALIAS = 1;     // alias given / changed
static const uint32_t ITEM_F_STATE = 2;     // outlet state, location or slots
static const uint32_t ITEM_F_LED_OFF = 4;   // device: led_off given / changed
static const uint32_t ITEM_F_REDRIVE = 4;   // outlet event: re-drive hardware only
static const uint32_t ITEM_F_CLOUD = 8;     // device alias also pushed to the cloud

// ItemRecord::changed
static const uint32_t ITEM_CHANGED_RELAY = 1;

struct ItemRecord {
    uint32_t id;
    uint32_t changed;      // bit 0: relay state changed (outlet (2, 2) only)
    char alias[36];        // NUL-terminated
    int32_t value;         // outlet state 0/1, or the device's led_off 0/1
    union {
        char source[32];   // outlet: "manual", "schedule", "timer", "away",
                           // "hardware", a request's "source", or "unknown"
        struct {
            int32_t longitude_i;   // degrees x 10000
            int32_t latitude_i;
        } loc;             // device
        int32_t slots[2];  // slot array: slot of outlet 0, slot of outlet 1
    } u;
    uint32_t flags;
};
static_assert(sizeof(ItemRecord) <= BUS_EVENT_SIZE - 8, "ItemRecord fits an event payload");

// Event 2 parameters
enum { OUTLET_EV_ANNOUNCE = 0, OUTLET_EV_RESET = 1, OUTLET_EV_CHANGED = 2 };

// Event 3 parameters
enum {
    BUTTON_EV_HELD_5S = 0,
    BUTTON_EV_RELEASED_LONG = 1,   // released after 5001-10000 ms
    BUTTON_EV_HELD_10S = 2,        // factory reset follows
    BUTTON_EV_CLICK = 4,           // released after at most 5000 ms
    BUTTON_EV_FACTORY_TEST = 5,    // factory test mode (Wi-Fi helpers)
};

struct ButtonClickPayload {
    uint32_t outlet_id;            // outlet of the button's slot
};

// Event 6 (rule action), parameter 0
enum { RULE_SRC_SCHEDULE = 1, RULE_SRC_TIMER = 2, RULE_SRC_AWAY = 3 };
struct RuleActionPayload {
    uint32_t outlet_id;
    uint32_t source;               // RULE_SRC_*
    uint8_t action[16];            // action[0]: the new state (0 off, 1 on)
};

// Event 7 (outlet reset), parameter 0
struct OutletResetPayload {
    uint32_t outlet_id;
};

// Event 4 parameter that resets every setting
static const int CLOUD_BIND_REMOVED = 2;

static inline void item_record_from_event(const BusEvent* ev, ItemRecord* rec) {
    memcpy(rec, ev->payload, sizeof *rec);
}

// ---- item operations (any task) -------------------------------------------
// 0, or -1 for an unknown id.
int item_get(uint32_t id, ItemRecord* rec);
// Applies the fields named by rec->flags.  0 changed, 2 nothing changed,
// -1 unknown id or bad value.  For outlets the record's `source` names the
// cause (empty: "unknown").
int item_set(uint32_t id, const ItemRecord* rec);
// The item's defaults with reason 1 (announced, not saved).  0 or -1.
int item_reset(uint32_t id);

int outlet_state(uint32_t id);            // 0/1, -1 unknown outlet
int any_outlet_on();                      // 1 when either outlet is on
int outlet_for_slot(int slot, uint32_t* id);   // 1 found, 0 not
int outlet_by_child_id(const char* text, uint32_t* id);   // 1 found, 0 not
// Slot of an outlet, or -1.
int outlet_slot(uint32_t id);
// Child id of an outlet (device id + "%02d"); out holds at least 43 bytes.
int outlet_child_id(uint32_t id, char* out, size_t cap);

// Registers the four items (start-up, before the configuration is loaded).
void trait_register_items();

// ---- GPIO devices ---------------------------------------------------------
enum GpioType {
    GPIO_RELAY = 0,
    GPIO_OUTLET_LED = 1,
    GPIO_STATUS_LED = 3,
    GPIO_BUTTON = 4,
};
static const int GPIO_MAX_DEVICES = 8;
static const int GPIO_NO_SLOT = 255;

// Id of the GPIO device of that type in the outlet's slot, or -1.
int gpio_device_for(int type, uint32_t outlet_id);

// Registers a device (board set-up hook of the model profile).  `files` holds
// one name for relays, LEDs and buttons, three (red, green, white) for the
// status LED.  0, or -1 when the table is full.
int gpio_register_device(int type, uint32_t id, int slot, const char* const* files, int active_level);
// Board set-up hook of the model profile: this board's two buttons, two
// relays, two outlet LEDs and the status LED.
void outlets_board_setup();

// GPIO message (nine words) to "tGpio".
struct GpioMsg {
    uint32_t w[9];
};
// Queues a message to "tGpio"; 0, or -1 when it could not be queued.
int gpio_post(const GpioMsg* m);
// Handles a message at once on the caller's thread (start-up only).
void gpio_handle_now(const GpioMsg* m);

// Status-LED colour codes
enum {
    LED_WHITE_ALL = 1,     // red + green + white
    LED_RED = 2,
    LED_GREEN = 3,
    LED_AMBER = 4,         // red + green
    LED_WHITE = 5,
    LED_DARK = 6,
};

// Shows a status-LED pattern: colour a for time_a ms, then colour b for
// time_b ms, repeating (time 0: steady).  now != 0 handles it at once.
void status_led_pattern(int start, int a, int time_a, int b, int time_b, int now);

// LED-off mode (equal to the device's led_off) and the hardware lock.
int led_off_mode();
int hardware_locked();

// Netlink button thread (start-up step 2).  0, or -1.
int gpio_handler_start();
