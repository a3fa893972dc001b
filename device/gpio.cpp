// GPIO devices and "tGpio", the only writer of relay and LED files.
//
// "tGpio" waits on its own 10-deep queue of 36-byte messages for at most the
// smallest countdown of its devices, hands a message to the device it names,
// then counts every other device's countdown down by the elapsed time and
// runs the timer action of those that ran out (LED blinking, button polls).
//
// The netlink thread receives the driver's button reports and posts a press
// edge of the matching button to "tGpio".
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "app/osal.h"
#include "app/registry.h"
#include "app/startup_hooks.h"
#include "board/board.h"
#include "device/gpio_internal.h"
#include "device/outlets.h"
#include "device/trait_internal.h"

namespace {

// Filled only by gpio_register_device. The count only grows, so device pointers stay valid for the
// whole run.
GpioDevice g_devices[GPIO_MAX_DEVICES];
int g_device_count = 0;

// ---- the "tGpio" queue ------------------------------------------------------

const int QUEUE_DEPTH = 10;
// A sender waits this long for room before the message is dropped: relay and
// LED commands are not repeated, so dropping one at once would leave the
// hardware out of step with the stored state.
const int QUEUE_ROOM_WAIT_MS = 500;

// A ring buffer where head is the oldest message and count is how many are waiting. ready becomes
// true only after queue_create succeeds, and gpio_post refuses messages until then.
struct GpioQueue {
    pthread_mutex_t m;
    pthread_cond_t not_empty;
    pthread_cond_t not_full;
    GpioMsg ring[QUEUE_DEPTH];
    int head, count;
    bool ready;
};
GpioQueue g_queue;
OsalTask* g_task = nullptr;

// Turns board milliseconds into an absolute CLOCK_MONOTONIC deadline and carries whole seconds out
// of tv_nsec. For example, 5.8 s plus 700 ms gives tv_nsec 1.5e9, which becomes 6.5 s.
timespec deadline_after(int board_ms) {
    int ms = (int)osal_real_ms((uint32_t)board_ms);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

int queue_create() {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return -1;
    // The waits must use the same clock that deadline_after reads. Otherwise
    // pthread_cond_timedwait would treat the deadline as wall-clock time.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_mutex_init(&g_queue.m, nullptr);
    if (rc == 0) rc = pthread_cond_init(&g_queue.not_empty, &attr);
    if (rc == 0) rc = pthread_cond_init(&g_queue.not_full, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) return -1;
    g_queue.head = g_queue.count = 0;
    g_queue.ready = true;
    return 0;
}

class QueueLock {
public:
    QueueLock() { pthread_mutex_lock(&g_queue.m); }
    ~QueueLock() { pthread_mutex_unlock(&g_queue.m); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;
};

// 1 received, 0 timed out.  timeout_ms < 0 waits forever.
int queue_recv(GpioMsg* out, int timeout_ms) {
    QueueLock hold;
    // The deadline is fixed once, before the loop, so spurious wakeups do not stretch the total
    // wait.
    timespec until = deadline_after(timeout_ms < 0 ? 0 : timeout_ms);
    while (g_queue.count == 0) {
        if (timeout_ms < 0) {
            pthread_cond_wait(&g_queue.not_empty, &g_queue.m);
        } else if (pthread_cond_timedwait(&g_queue.not_empty, &g_queue.m, &until) == ETIMEDOUT) {
            // The count is checked again because a message may have arrived just as the wait timed
            // out.
            if (g_queue.count == 0) return 0;
        }
    }
    *out = g_queue.ring[g_queue.head];
    g_queue.head = (g_queue.head + 1) % QUEUE_DEPTH;
    g_queue.count--;
    // Wakes one sender that is blocked in gpio_post waiting for room.
    pthread_cond_signal(&g_queue.not_full);
    return 1;
}

// ---- devices ----------------------------------------------------------------

void handle_message(GpioDevice* dev, const GpioMsg* m) {
    switch (dev->type) {
    case GPIO_RELAY: relay_handle(dev, m); break;
    case GPIO_OUTLET_LED: outlet_led_handle(dev, m); break;
    case GPIO_STATUS_LED: status_led_handle(dev, m); break;
    case GPIO_BUTTON: button_handle(dev, m); break;
    default: break;
    }
}

// The countdown is cleared before the action runs. A timer that should repeat must set a new
// countdown itself, or the device stays idle.
void run_timer(GpioDevice* dev) {
    dev->countdown = -1;
    switch (dev->type) {
    case GPIO_OUTLET_LED: outlet_led_timer(dev); break;
    case GPIO_STATUS_LED: status_led_timer(dev); break;
    case GPIO_BUTTON: button_timer(dev); break;
    default: break;
    }
}

// Returns -1 when no device has a pending countdown, which makes queue_recv wait forever.
int32_t smallest_countdown() {
    int32_t wait = -1;
    for (int i = 0; i < g_device_count; i++) {
        int32_t c = g_devices[i].countdown;
        if (c >= 0 && (wait < 0 || c < wait)) wait = c;
    }
    return wait;
}

void gpio_task(void*) {
    for (;;) {
        int32_t wait = smallest_countdown();
        uint64_t before = osal_time_ms();
        GpioMsg msg;
        int got = queue_recv(&msg, wait);
        uint64_t after = osal_time_ms();
        // If the clock goes backwards, only the time since the wrap counts. Any elapsed time above
        // eight times the wait is cut to the wait: with a wait of 100, an elapsed 900 becomes 100.
        int64_t elapsed = after >= before ? (int64_t)(after - before) : (int64_t)after;
        if (wait >= 0 && elapsed > 8 * (int64_t)wait) elapsed = wait;

        // The device that handled the message is skipped below, so it keeps whatever countdown its
        // handler set.
        GpioDevice* handled = nullptr;
        if (got == 1) {
            handled = gpio_find((int)msg.w[0], msg.w[1]);
            if (handled) handle_message(handled, &msg);
        }
        for (int i = 0; i < g_device_count; i++) {
            GpioDevice* dev = &g_devices[i];
            if (dev == handled || dev->countdown < 0) continue;
            // With a wait of 100 and 130 elapsed, a countdown of 100 runs its timer, while a
            // countdown of 250 drops to 120.
            if (dev->countdown - elapsed <= 0) {
                run_timer(dev);
            } else {
                dev->countdown -= (int32_t)elapsed;
            }
        }
    }
}

// ---- module hooks -------------------------------------------------------------

void gpio_module_init() {
    // Calling this again does not recreate the queue. If creation fails, gpio_post keeps returning
    // -1.
    if (!g_queue.ready && queue_create() != 0) {
        printf("gpio_dev: create message queue failed\n");
        fflush(stdout);
    }
    led_logic_subscribe();
}

void gpio_module_start() {
    // A second call does nothing. On failure g_task stays null, so gpio_handle_now keeps handling
    // messages on the caller's thread.
    if (g_task) return;
    if (osal_task_create(&g_task, "tGpio", gpio_task, nullptr) != 0) {
        g_task = nullptr;
        printf("gpio_dev: create task failed\n");
        fflush(stdout);
    }
}

// ---- netlink button reports ---------------------------------------------------

const size_t NETLINK_BUFFER = 1032;

// The message carries only the button's type and id. All other words are zero, and button_handle
// decides what the edge means.
void post_button(const char* file) {
    GpioDevice* dev = gpio_find_button_file(file);
    if (!dev) return;
    GpioMsg m;
    memset(&m, 0, sizeof m);
    m.w[0] = GPIO_BUTTON;
    m.w[1] = dev->id;
    gpio_post(&m);
}

void* netlink_thread(void*) {
    int fd = board_netlink_open();
    if (fd < 0) {
        printf("netlink_open failed!\n");
        fflush(stdout);
        return nullptr;
    }
    // One byte longer than a receive can fill, so the NUL at buf[n] still fits when 1032 bytes
    // arrive.
    static uint8_t buf[NETLINK_BUFFER + 1];
    for (;;) {
        ssize_t n = board_netlink_recv(fd, buf, NETLINK_BUFFER);
        if (n < 0) {
            printf("recvmsg failed!\n");
            printf("netlink_recv failed!\n");
            fflush(stdout);
            return nullptr;
        }
        // A report of 8 bytes or fewer has no text after the two header words.
        if (n <= 8) continue;
        buf[n] = '\0';
        // The text follows two 32-bit words; compare within what arrived.
        const char* text = reinterpret_cast<const char*>(buf + 8);
        size_t len = strnlen(text, (size_t)n - 8);
        // The length must be exactly 12, so a longer text that starts with the same letters does
        // not match.
        if (len == 12 && memcmp(text, "button1press", 12) == 0) {
            post_button("switch_ctrl_in1");
            printf("button1 press\n");
            fflush(stdout);
        } else if (len == 12 && memcmp(text, "button2press", 12) == 0) {
            post_button("switch_ctrl_in2");
            printf("button2 press\n");
            fflush(stdout);
        }
    }
}

}  // namespace

extern const RuntimeModuleHooks gpio_module_hooks = {
    gpio_module_init, gpio_module_start, nullptr, nullptr, nullptr, nullptr,
};

int gpio_handler_start() {
    static bool started = false;
    // started is set only after the thread is created, so a failed start can be tried again.
    if (started) return 0;
    pthread_t t;
    if (pthread_create(&t, nullptr, netlink_thread, nullptr) != 0) {
        printf("gpio_init_handler: pthread_create failed !\n");
        fflush(stdout);
        return -1;
    }
    pthread_detach(t);
    started = true;
    return 0;
}

int gpio_register_device(int type, uint32_t id, int slot, const char* const* files, int active_level) {
    // Returns -1 when the table is full or files is null. A status LED reads three names from
    // files and every other type reads one. Names are cut to 23 characters, and a null entry is
    // stored as an empty name.
    if (g_device_count >= GPIO_MAX_DEVICES || !files) return -1;
    GpioDevice* dev = &g_devices[g_device_count];
    memset(dev, 0, sizeof *dev);
    dev->type = type;
    dev->id = id;
    dev->slot = slot;
    dev->active_level = active_level ? 1 : 0;
    dev->file_count = type == GPIO_STATUS_LED ? 3 : 1;
    for (int i = 0; i < dev->file_count; i++) {
        snprintf(dev->files[i], sizeof dev->files[i], "%s", files[i] ? files[i] : "");
    }
    dev->countdown = -1;
    g_device_count++;
    return 0;
}

void outlets_board_setup() {
    static const char* const IN2[] = {"switch_ctrl_in2"};
    static const char* const IN1[] = {"switch_ctrl_in1"};
    static const char* const OUT2[] = {"switch_ctrl_out2"};
    static const char* const OUT1[] = {"switch_ctrl_out1"};
    static const char* const LED1[] = {"switch_led1"};
    static const char* const LED2[] = {"switch_led2"};
    static const char* const TRI[] = {"tricolor_red", "tricolor_green", "tricolor_white"};
    // Buttons read 0 as pressed, while relays and LEDs write 1 for on. The slot ties together one
    // outlet's parts: slot 0 holds switch_ctrl_in2, switch_ctrl_out2 and switch_led1.
    if (g_device_count > 0) return;   // once per run
    gpio_register_device(GPIO_BUTTON, 0x20000, 0, IN2, 0);
    gpio_register_device(GPIO_BUTTON, 0x20001, 1, IN1, 0);
    gpio_register_device(GPIO_RELAY, 0, 0, OUT2, 1);
    gpio_register_device(GPIO_RELAY, 1, 1, OUT1, 1);
    gpio_register_device(GPIO_OUTLET_LED, 0x10000, 0, LED1, 1);
    gpio_register_device(GPIO_OUTLET_LED, 0x10001, 1, LED2, 1);
    gpio_register_device(GPIO_STATUS_LED, 0x1000A, GPIO_NO_SLOT, TRI, 1);
}

// Linear search that returns the first device matching both type and id.
GpioDevice* gpio_find(int type, uint32_t id) {
    for (int i = 0; i < g_device_count; i++) {
        if (g_devices[i].type == type && g_devices[i].id == id) return &g_devices[i];
    }
    return nullptr;
}

GpioDevice* gpio_find_button_file(const char* file) {
    for (int i = 0; i < g_device_count; i++) {
        if (g_devices[i].type == GPIO_BUTTON && strcmp(g_devices[i].files[0], file) == 0) {
            return &g_devices[i];
        }
    }
    return nullptr;
}

// Maps the outlet to its slot, then returns the id of the first device of that type in that slot.
// For example, an outlet LED in slot 1 gives 0x10001. Returns -1 for an unknown outlet or a
// missing device.
int gpio_device_for(int type, uint32_t outlet_id) {
    int slot = outlet_slot(outlet_id);
    if (slot < 0) return -1;
    for (int i = 0; i < g_device_count; i++) {
        if (g_devices[i].type == type && g_devices[i].slot == slot) return (int)g_devices[i].id;
    }
    return -1;
}

int gpio_post(const GpioMsg* m) {
    if (!m || !g_queue.ready) return -1;
    QueueLock hold;
    timespec until = deadline_after(QUEUE_ROOM_WAIT_MS);
    // The 500 ms deadline is fixed before the loop, so a sender waits at most that long in total
    // however often it is woken.
    while (g_queue.count >= QUEUE_DEPTH) {
        if (pthread_cond_timedwait(&g_queue.not_full, &g_queue.m, &until) == ETIMEDOUT &&
            g_queue.count >= QUEUE_DEPTH) {
            printf("gpio_dev: queue full, message %u/%u dropped\n", m->w[0], m->w[1]);
            fflush(stdout);
            return -1;
        }
    }
    // Writes at the tail. With head 7 and count 5, the message goes to ring slot 2.
    g_queue.ring[(g_queue.head + g_queue.count) % QUEUE_DEPTH] = *m;
    g_queue.count++;
    pthread_cond_signal(&g_queue.not_empty);
    return 0;
}

void gpio_handle_now(const GpioMsg* m) {
    if (!m) return;
    // Only "tGpio" touches the devices once it runs; a message meant to be
    // handled before it exists is queued to it instead.
    if (g_task) {
        gpio_post(m);
        return;
    }
    // Before "tGpio" exists, the message is handled at once on the caller's thread.
    GpioDevice* dev = gpio_find((int)m->w[0], m->w[1]);
    if (dev) handle_message(dev, m);
}

// The board layer logs a file that cannot be opened.
void gpio_write_file(const char* file, int level) { board_write_value(file, level); }

int gpio_read_file(const char* file) {
    int v = 0;
    // Any read failure is folded into -1.
    if (board_read_value(file, &v) != 0) return -1;
    return v;
}

void relay_handle(GpioDevice* dev, const GpioMsg* m) {
    // Any nonzero w[2] means on. On writes active_level and off writes its inverse, so with
    // active_level 1, on writes 1 and off writes 0.
    dev->state = m->w[2] ? 1 : 0;
    gpio_write_file(dev->files[0], dev->state ? dev->active_level : 1 - dev->active_level);
}
