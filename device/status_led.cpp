// LED logic: drives relays and outlet LEDs from outlet events, keeps the
// LED-off mode, and shows the system state on the three-colour status LED.
// Also the outlet-LED and status-LED behaviour that runs on "tGpio".
//
// Status-LED patterns (colour a for time a, colour b for time b, repeating;
// time 0 = steady), chosen by the event that sets them:
//   (2, 0) device announce      4 steady (at start-up, handled at once)
//   (3, 0) button held 5 s      3 1000 / 4 1000
//   (3, 2) button held 10 s     4 150 / 6 150
//   (3, 5) factory test mode    2 150 / 6 150
//   (1, 0) connected            5 steady
//   (1, 1) (1, 3) (1, 6)        3 250 / 6 250
//   (1, 2) (1, 5)               4 1000 / 3 1000 (4 100 / 6 100 with the
//                               profile's LED option)
//   (1, 4)                      3 5000 / 6 500
//   (1, 7)                      2 steady
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "app/bus.h"
#include "device/gpio_internal.h"
#include "device/outlets.h"
#include "device/profile.h"
#include "device/trait_internal.h"

namespace {

// Device id carried in w[1] of every status-LED message.
const uint32_t STATUS_LED_ID = 0x1000A;

// One status-LED pattern. It holds the (event, param) pair it answers, the colour shown first, and
// the two alternating colours with their times in ms. at_once makes show_pattern handle the
// message synchronously instead of posting it.
struct Pattern {
    int32_t event;
    int32_t param;
    int start, a, time_a, b, time_b;
    bool at_once;
};

// pattern_event uses the first entry whose event and param both match. An event with no entry
// leaves the LED as it is.
const Pattern PATTERNS[] = {
    {EV_BUTTON, BUTTON_EV_HELD_5S, LED_GREEN, LED_GREEN, 1000, LED_AMBER, 1000, false},
    {EV_BUTTON, BUTTON_EV_HELD_10S, LED_AMBER, LED_AMBER, 150, LED_DARK, 150, false},
    {EV_BUTTON, BUTTON_EV_FACTORY_TEST, LED_RED, LED_RED, 150, LED_DARK, 150, false},
    {EV_NETWORK, 0, LED_WHITE, LED_WHITE, 0, LED_WHITE, 0, false},
    {EV_NETWORK, 1, LED_GREEN, LED_GREEN, 250, LED_DARK, 250, false},
    {EV_NETWORK, 3, LED_GREEN, LED_GREEN, 250, LED_DARK, 250, false},
    {EV_NETWORK, 6, LED_GREEN, LED_GREEN, 250, LED_DARK, 250, false},
    {EV_NETWORK, 2, LED_AMBER, LED_AMBER, 1000, LED_GREEN, 1000, false},
    {EV_NETWORK, 5, LED_AMBER, LED_AMBER, 1000, LED_GREEN, 1000, false},
    {EV_NETWORK, 4, LED_GREEN, LED_GREEN, 5000, LED_DARK, 500, false},
    {EV_NETWORK, 7, LED_RED, LED_RED, 0, LED_RED, 0, false},
};
// With the profile's LED option, (1, 2) and (1, 5) blink faster.
const Pattern OPTION_PATTERN = {EV_NETWORK, 2, LED_AMBER, LED_AMBER, 100, LED_DARK, 100, false};
// The only pattern with at_once set; it is shown on an outlet announce of the device item.
const Pattern STARTUP_PATTERN = {EV_OUTLET, 0, LED_AMBER, LED_AMBER, 0, LED_AMBER, 0, true};

// Levels of red, green and white per colour code 1-6.
const uint8_t COLOURS[6][3] = {
    {1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {0, 0, 0},
};

// The LED-off flag is written by set_led_off_mode and read by led_level. The two run on different
// tasks, so the value is atomic.
std::atomic<int> g_led_off{0};
BusSubscriber g_led_subscriber;

// When now is true, the message is handled in the caller's context; otherwise it is queued with
// gpio_post.
void send(const GpioMsg& m, bool now) {
    if (now) {
        gpio_handle_now(&m);
    } else {
        gpio_post(&m);
    }
}

// A zeroed message for GPIO device `dev` of kind `type`.
void gpio_msg(GpioMsg* m, uint32_t type, uint32_t dev) {
    // Zeroing matters because the handlers read words beyond those set here. For example, a zero
    // w[8] or w[6] selects a full update rather than a refresh.
    memset(m, 0, sizeof *m);
    m->w[0] = type;
    m->w[1] = dev;
}

// Sets the outlet's device of kind `type` (relay or outlet LED), if it has one.
void drive_outlet_device(int type, uint32_t outlet_id, uint32_t state, bool now) {
    int dev = gpio_device_for(type, outlet_id);
    if (dev < 0) return;
    GpioMsg m;
    gpio_msg(&m, (uint32_t)type, (uint32_t)dev);
    m.w[2] = state;
    send(m, now);
}

void show_pattern(const Pattern& p) {
    status_led_pattern(p.start, p.a, p.time_a, p.b, p.time_b, p.at_once ? 1 : 0);
}

// Always posted. The status LED gets w[8] = 1 with the flag in w[7], and each outlet LED gets w[6]
// = 1 with the flag in w[5]. The handlers then either darken the LED (flag 1) or redraw its
// current state. Outlets without an LED device are skipped.
void led_off_update(int off) {
    GpioMsg m;
    gpio_msg(&m, GPIO_STATUS_LED, STATUS_LED_ID);
    m.w[7] = (uint32_t)off;
    m.w[8] = 1;
    gpio_post(&m);
    for (int i = 0; i < OUTLET_COUNT; i++) {
        int led = gpio_device_for(GPIO_OUTLET_LED, OUTLET_ID_BASE + (uint32_t)i);
        if (led < 0) continue;
        gpio_msg(&m, GPIO_OUTLET_LED, (uint32_t)led);
        m.w[5] = (uint32_t)off;
        m.w[6] = 1;
        gpio_post(&m);
    }
}

// Relay and outlet LED of the outlet's slot, and the LED-off mode.
void hardware_drive(const BusEvent* ev, const ItemRecord& rec) {
    // For an outlet item, the relay and LED are driven on announce, on reset, or on a change
    // flagged ITEM_F_STATE or ITEM_F_REDRIVE. A change carrying only ITEM_F_ALIAS, for example,
    // leaves the hardware alone.
    if (outlet_index(rec.id) >= 0) {
        bool drive = ev->param == OUTLET_EV_ANNOUNCE || ev->param == OUTLET_EV_RESET ||
                     (ev->param == OUTLET_EV_CHANGED && (rec.flags & (ITEM_F_STATE | ITEM_F_REDRIVE)));
        if (!drive) return;
        // Only an announce is handled synchronously; resets and changes are queued.
        bool now = ev->param == OUTLET_EV_ANNOUNCE;
        uint32_t state = rec.value ? 1 : 0;
        drive_outlet_device(GPIO_RELAY, rec.id, state, now);
        drive_outlet_device(GPIO_OUTLET_LED, rec.id, state, now);
    } else if (rec.id == ITEM_DEVICE) {
        // For the device item, the LED-off mode is set on announce and reset whatever the flags
        // are. On other events it is set only when ITEM_F_LED_OFF is present.
        if (ev->param == OUTLET_EV_ANNOUNCE || ev->param == OUTLET_EV_RESET ||
            (rec.flags & ITEM_F_LED_OFF)) {
            set_led_off_mode(rec.value ? 1 : 0);
        }
    }
}

// hardware_drive runs first, so g_led_off already holds the new value when led_off_update posts
// its refreshes. The handlers draw those refreshes through led_level.
void outlet_event(const BusEvent* ev) {
    ItemRecord rec;
    item_record_from_event(ev, &rec);
    hardware_drive(ev, rec);
    if (rec.id != ITEM_DEVICE) return;
    if (ev->param == OUTLET_EV_ANNOUNCE) {
        show_pattern(STARTUP_PATTERN);
    } else if ((ev->param == OUTLET_EV_CHANGED && (rec.flags & ITEM_F_LED_OFF)) ||
               ev->param == OUTLET_EV_RESET) {
        // A reset may also clear led_off: darkened LEDs light up again.
        led_off_update(rec.value ? 1 : 0);
    }
}

void pattern_event(const BusEvent* ev) {
    // The profile's LED option replaces the table entry for network params 2 and 5 only.
    if (ev->id == EV_NETWORK && (ev->param == 2 || ev->param == 5) && profile_led_option()) {
        show_pattern(OPTION_PATTERN);
        return;
    }
    for (const Pattern& p : PATTERNS) {
        if (p.event == ev->id && p.param == ev->param) {
            show_pattern(p);
            return;
        }
    }
}

// Returns the pin level for one channel. Example: with active_level 0 and on = 1, it gives 0 (lit)
// while LED-off is clear and 1 (dark) while it is set.
int led_level(const GpioDevice* dev, int on) {
    if (g_led_off.load() || !on) return 1 - dev->active_level;
    return dev->active_level;
}

void write_colour(GpioDevice* dev, int colour) {
    // Colour codes outside 1-6 leave the pins unchanged. At most three files are written, or fewer
    // if the device has fewer.
    if (colour < 1 || colour > 6) return;
    for (int i = 0; i < 3 && i < dev->file_count; i++) {
        gpio_write_file(dev->files[i], led_level(dev, COLOURS[colour - 1][i]));
    }
}

void status_show(GpioDevice* dev) {
    write_colour(dev, dev->colour);
    // The dwell time follows whichever of the two colours is now shown. A steady pattern (time 0)
    // gets countdown -1.
    int32_t t = dev->colour == dev->colour_a ? dev->time_a : dev->time_b;
    dev->countdown = t > 0 ? t : -1;
}

void outlet_led_show(GpioDevice* dev) {
    gpio_write_file(dev->files[0], led_level(dev, dev->state));
    // on_ms applies while lit and off_ms while dark; a time of 0 gives countdown -1.
    int32_t t = dev->state ? dev->on_ms : dev->off_ms;
    dev->countdown = t > 0 ? t : -1;
}

}  // namespace

// Routes network, outlet and button events to led_logic_event; this registers one subscriber.
void led_logic_subscribe() {
    bus_subscriber_init(&g_led_subscriber, led_logic_event);
    bus_subscribe(&g_led_subscriber, EV_NETWORK);
    bus_subscribe(&g_led_subscriber, EV_OUTLET);
    bus_subscribe(&g_led_subscriber, EV_BUTTON);
    bus_register(&g_led_subscriber);
}

void led_logic_event(const BusEvent* ev) {
    if (!ev) return;
    if (ev->id == EV_OUTLET) {
        outlet_event(ev);
    } else if (ev->id == EV_NETWORK || ev->id == EV_BUTTON) {
        pattern_event(ev);
    }
}

void set_led_off_mode(int off) { g_led_off.store(off ? 1 : 0); }
int led_off_mode() { return g_led_off.load(); }

// Puts the pattern in w[2]-w[6] and leaves w[8] at 0, so status_led_handle treats it as a new
// pattern.
void status_led_pattern(int start, int a, int time_a, int b, int time_b, int now) {
    GpioMsg m;
    gpio_msg(&m, GPIO_STATUS_LED, STATUS_LED_ID);
    m.w[2] = (uint32_t)start;
    m.w[3] = (uint32_t)a;
    m.w[4] = (uint32_t)time_a;
    m.w[5] = (uint32_t)b;
    m.w[6] = (uint32_t)time_b;
    send(m, now != 0);
}

void outlet_led_handle(GpioDevice* dev, const GpioMsg* m) {
    // A zero w[6] means a new state, with blink times in w[3] and w[4]. A nonzero w[6] is a
    // refresh from led_off_update: w[5] = 1 darkens the LED and stops its countdown, and any other
    // value redraws the stored state.
    if (!m->w[6]) {
        dev->state = m->w[2] ? 1 : 0;
        dev->on_ms = (int32_t)m->w[3];
        dev->off_ms = (int32_t)m->w[4];
        outlet_led_show(dev);
    } else if (m->w[5] == 1) {
        gpio_write_file(dev->files[0], 1 - dev->active_level);
        dev->countdown = -1;
    } else {
        outlet_led_show(dev);
    }
}

// Each timer expiry flips the LED and restarts the countdown from the time that matches the new
// state.
void outlet_led_timer(GpioDevice* dev) {
    dev->state = !dev->state;
    outlet_led_show(dev);
}

void status_led_handle(GpioDevice* dev, const GpioMsg* m) {
    // A zero w[8] is a new pattern. Otherwise w[7] = 1 darkens every channel, and any other value
    // redraws the current colour.
    if (!m->w[8]) {
        dev->colour = (int32_t)m->w[2];
        dev->colour_a = (int32_t)m->w[3];
        dev->time_a = (int32_t)m->w[4];
        dev->colour_b = (int32_t)m->w[5];
        dev->time_b = (int32_t)m->w[6];
        status_show(dev);
    } else if (m->w[7] == 1) {
        for (int i = 0; i < dev->file_count; i++) gpio_write_file(dev->files[i], 1 - dev->active_level);
        dev->countdown = -1;
    } else {
        status_show(dev);
    }
}

void status_led_timer(GpioDevice* dev) {
    // Alternates between the two colours; any colour other than colour_a moves to colour_a.
    // Example: the held-10-s pattern starts AMBER (a), then shows DARK (b) after 150 ms, then
    // AMBER again.
    dev->colour = dev->colour == dev->colour_a ? dev->colour_b : dev->colour_a;
    status_show(dev);
}
