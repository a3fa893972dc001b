// Buttons: press timing on "tGpio".
//
// A press edge (from the netlink thread) is confirmed by reading the input
// 10 ms later; the button is then polled every 100 ms until released.
//   held 5000 ms            (3, 0)
//   held 10000 ms           (3, 2), then every setting back to its factory
//                           value, saved, and a reboot 2 s later; the
//                           configuration lock stays taken until the reboot
//   released <= 5000 ms     (3, 4) with the outlet of the button's slot
//   released 5001-10000 ms  (3, 1)
//   released later          nothing more
#include <stdio.h>
#include <string.h>

#include "app/bus.h"
#include "app/osal.h"
#include "board/board.h"
#include "device/dset.h"
#include "device/gpio_internal.h"
#include "device/outlets.h"
#include "device/profile.h"

namespace {

const uint32_t CONFIRM_MS = 10;
const int32_t POLL_MS = 100;
const uint64_t HOLD_SHORT_MS = 5000;
const uint64_t HOLD_RESET_MS = 10000;
const int RESET_REBOOT_SECONDS = 2;

void publish_button(int param, const void* payload, size_t len) {
    BusEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.id = EV_BUTTON;
    ev.param = param;
    if (payload && len <= sizeof ev.payload) memcpy(ev.payload, payload, len);
    bus_publish_async(&ev);
}

bool is_pressed(const GpioDevice* dev) {
    int v = gpio_read_file(dev->files[0]);
    return v >= 0 && v == dev->active_level;
}

// Every setting back to its factory value and a reboot.  The configuration
// lock is taken for good: nothing else may be saved before the reboot.
void factory_reset() {
    dset_lock();
    dset_defaults_all(0);
    dset_save(1);
    board_note_restart_cause("factory reset (button held 10 s)");
    reboot_after(RESET_REBOOT_SECONDS);
}

void released(GpioDevice* dev, uint64_t held) {
    dev->pressed = false;
    dev->sent_held_5s = false;
    dev->sent_held_10s = false;
    dev->countdown = -1;
    if (held <= HOLD_SHORT_MS) {
        uint32_t outlet = 0;
        if (outlet_for_slot(dev->slot, &outlet)) {
            ButtonClickPayload p = {outlet};
            publish_button(BUTTON_EV_CLICK, &p, sizeof p);
        }
    } else if (held <= HOLD_RESET_MS) {
        publish_button(BUTTON_EV_RELEASED_LONG, nullptr, 0);
    }
}

}  // namespace

void button_handle(GpioDevice* dev, const GpioMsg*) {
    if (dev->pressed) return;   // already timing this press
    osal_sleep_ms(CONFIRM_MS);
    if (!is_pressed(dev)) return;
    dev->pressed = true;
    dev->sent_held_5s = false;
    dev->sent_held_10s = false;
    dev->press_ms = osal_time_ms();
    dev->countdown = POLL_MS;
}

void button_timer(GpioDevice* dev) {
    if (!dev->pressed) return;
    uint64_t now = osal_time_ms();
    uint64_t held = now >= dev->press_ms ? now - dev->press_ms : 0;
    if (!is_pressed(dev)) {
        released(dev, held);
        return;
    }
    dev->countdown = POLL_MS;
    if (held >= HOLD_SHORT_MS && !dev->sent_held_5s) {
        dev->sent_held_5s = true;
        publish_button(BUTTON_EV_HELD_5S, nullptr, 0);
    }
    if (held >= HOLD_RESET_MS && !dev->sent_held_10s) {
        dev->sent_held_10s = true;
        publish_button(BUTTON_EV_HELD_10S, nullptr, 0);
        factory_reset();
    }
}
