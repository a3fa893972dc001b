// Links between the outlet files (items, their event handler, the GPIO
// devices, buttons and the status LED); not for other subsystems.
#pragma once
#include <stdint.h>

struct BusEvent;

// item_reset for a caller that already holds the configuration lock.
int item_reset_locked(uint32_t id);

// Subscribes the trait event handler (ids 3, 6, 8, 7, 4).
void trait_events_subscribe();

// A task that resets every setting while it holds the configuration lock
// outside an event dispatch calls trait_defer_reset_announcements(true)
// first and trait_flush_reset_announcements() after releasing the lock: the
// outlets' (2, 1) announcements are then published synchronously without
// the configuration lock held (event handlers take that lock inside a
// dispatch, so publishing while holding it could deadlock).
void trait_defer_reset_announcements(bool defer);
void trait_flush_reset_announcements();

// LED logic: subscribes to ids 1, 2, 3 (GPIO module init).
void led_logic_subscribe();
void led_logic_event(const BusEvent* ev);

// LED-off mode (the device's led_off), set by the hardware drive.
void set_led_off_mode(int off);
