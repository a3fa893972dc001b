// The GPIO device table shared by "tGpio", the buttons and the LEDs.  The
// table is filled once at start-up (board set-up) and afterwards only
// "tGpio" changes a device's run state.
#pragma once
#include <stdint.h>

#include "device/outlets.h"

static const int GPIO_FILE_MAX = 3;
static const int GPIO_FILE_NAME = 24;

struct GpioDevice {
    int type;                 // GpioType
    uint32_t id;
    int slot;                 // GPIO_NO_SLOT for the status LED
    int active_level;         // level written / read for "on" / "pressed"
    int file_count;
    char files[GPIO_FILE_MAX][GPIO_FILE_NAME];
    int32_t countdown;        // ms until the timer action, -1 none

    // relay and outlet LED
    int32_t state;
    int32_t on_ms, off_ms;
    // status LED
    int32_t colour, colour_a, time_a, colour_b, time_b;
    // button
    uint64_t press_ms;
    bool pressed, sent_held_5s, sent_held_10s;
};

// Registered device of that type and id, or null.
GpioDevice* gpio_find(int type, uint32_t id);
// Button registered for an input file name, or null.
GpioDevice* gpio_find_button_file(const char* file);

// Writes a level to one of the device's files (logs an open failure).
void gpio_write_file(const char* file, int level);
// Reads an input file; -1 when it cannot be read.
int gpio_read_file(const char* file);

// Device behaviour (defined per type).
void relay_handle(GpioDevice* dev, const GpioMsg* m);
void outlet_led_handle(GpioDevice* dev, const GpioMsg* m);
void outlet_led_timer(GpioDevice* dev);
void status_led_handle(GpioDevice* dev, const GpioMsg* m);
void status_led_timer(GpioDevice* dev);
void button_handle(GpioDevice* dev, const GpioMsg* m);
void button_timer(GpioDevice* dev);
