// Runtime module "auto_update" (start hook only): the nightly firmware update
// on the health monitor's count-down entry "auto_update", with the cloud
// check on its own task "tAutoUpd" (see auto_update.h for why).
#include "maint/auto_update.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "app/osal.h"
#include "app/registry.h"
#include "board/board.h"
#include "device/profile.h"
#include "local/errors.h"
#include "local/json.h"
#include "maint/monitor.h"
#include "rules/timekeeping.h"

// Cloud connection: 1 while the device's session is online.
int cloud_is_online() PLUGD_WEAK;
// Firmware download: starts a download whose end is reported to `done`
// instead of rebooting.  0 started, -1 not.
int fota_start(const char* url, void (*done)(int ok)) PLUGD_WEAK;

namespace {

const int FW_URL_MAX = 256;

std::atomic<int> g_update_time{AU_DEFAULT_TIME};
std::atomic<int> g_update_duration{AU_DEFAULT_DURATION};
// Moves AU_WAIT_CLOCK to AU_WAIT_TIME to AU_DOWNLOADING; auto_update_set_time and any unknown
// value send it back to AU_WAIT_CLOCK.
std::atomic<int> g_state{AU_WAIT_CLOCK};
// Set to 1 just before fota_start and cleared by download_done; g_ok then holds the download's
// result.
std::atomic<int> g_busy{0};
std::atomic<int> g_ok{0};
// Set to 1 when a tick posts g_wake and cleared by check_task after the check, so at most one wake
// is pending at a time.
std::atomic<int> g_checking{0};
// check_task compares this before and after a check, so a check that spans a new window setting
// does not overwrite the timeout that setting fed.
std::atomic<unsigned> g_generation{0};   // bumped by every new window setting

MonitorEntry g_entry = {"auto_update", -1, nullptr, nullptr};
OsalSem* g_wake = nullptr;
OsalTask* g_task = nullptr;

// --- the system's environment ----------------------------------------------

int sys_clock_valid() { return time_is_valid() ? 1 : 0; }

// Seconds since local midnight: 01:02:03 gives 3723.
int sys_seconds_of_day() {
    BrokenDownTime t;
    local_now(&t);
    return t.hour * 3600 + t.min * 60 + t.sec;
}

// Folds negative values onto non-negative ones without overflow: -1 becomes 0, and INT_MIN becomes
// INT_MAX.
int sys_random() {
    int r = osal_random();
    return r < 0 ? -(r + 1) : r;
}

int sys_cloud_online() { return cloud_is_online ? cloud_is_online() : 0; }

// The same query as the "cnCloud" method get_intl_fw_list of a local client.
JsonValue* sys_fetch_fw_list() {
    // Returns the detached "fw_list" and the caller owns it. Returns nullptr if the module or
    // method is missing, an allocation fails, or the handler returns nonzero.
    const RequestModule* m = find_request_module("cnCloud");
    MethodHandler h = m ? find_method(m, "get_intl_fw_list") : nullptr;
    if (!h) return nullptr;
    JsonValue* params = json_create_object();
    JsonValue* context = json_create_object();
    JsonValue* result = json_create_object();
    JsonValue* list = nullptr;
    if (params && context && result) {
        json_object_add(context, "source", json_create_string("local"));
        if (h(params, context, result) == 0) list = json_object_detach(result, "fw_list");
    }
    json_delete(params);
    json_delete(context);
    json_delete(result);
    return list;
}

int sys_fota_start(const char* url, void (*done)(int ok)) { return fota_start ? fota_start(url, done) : -1; }

int sys_is_idle() { return is_idle(); }

void sys_reboot() {
    board_note_restart_cause("automatic update");
    board_reboot();
}

const AutoUpdateEnv kSystemEnv = {sys_clock_valid, sys_seconds_of_day, sys_random, sys_cloud_online,
                                  sys_fetch_fw_list, sys_fota_start, sys_is_idle, sys_reboot};
const AutoUpdateEnv* g_env = &kSystemEnv;

// --- steps ------------------------------------------------------------------

int random_offset() {
    int duration = g_update_duration.load();
    // An offset in [0, duration). A duration of 0 skips the modulo, which would otherwise divide
    // by zero.
    return duration > 0 ? g_env->random() % duration : 0;
}

// Seconds from `now` to tomorrow's moment in the window.
int until_tomorrow(int now) { return AU_DAY_SECONDS - now + g_update_time.load() + random_offset(); }

void download_done(int ok) {
    // g_ok is stored before g_busy is cleared, so a tick that sees busy as 0 also sees the final
    // result.
    g_ok.store(ok ? 1 : 0);
    g_busy.store(0);
}

// Until the clock is valid, it polls every AU_CLOCK_WAIT_S. Once valid, it waits for today's
// target, or tomorrow's if the target has passed. With target 10920 and now 3600, it waits 7320 s.
int step_wait_clock() {
    if (!g_env->clock_valid()) return AU_CLOCK_WAIT_S;
    int target = g_update_time.load() + random_offset();
    int now = g_env->seconds_of_day();
    g_state.store(AU_WAIT_TIME);
    return now < target ? target - now : AU_DAY_SECONDS - now + target;
}

// While the download runs, it polls every AU_BUSY_WAIT_S. A failed download waits for tomorrow's
// window. A finished one reboots only if the device is idle.
int step_downloading() {
    if (g_busy.load()) return AU_BUSY_WAIT_S;
    if (!g_ok.load()) {
        g_state.store(AU_WAIT_TIME);
        return until_tomorrow(g_env->seconds_of_day());
    }
    if (g_env->is_idle()) g_env->reboot();
    int now = g_env->seconds_of_day();
    // Outlets still on: try again until the window closes, then tomorrow.
    if (now < g_update_time.load() + g_update_duration.load()) return AU_BUSY_WAIT_S;
    return until_tomorrow(now);
}

// Runs auto_update_check off the monitor's thread, one check per post of g_wake.
void check_task(void*) {
    for (;;) {
        osal_sem_wait(g_wake);
        unsigned generation = g_generation.load();
        int next = auto_update_check();
        if (g_generation.load() == generation) monitor_feed(&g_entry, next);
        // Cleared only after the feed, so the next tick cannot start a second check while this
        // one's result is still being applied.
        g_checking.store(0);
    }
}

void monitor_callback(void*, MonitorEntry* entry) { auto_update_tick(entry); }

void auto_update_start() {
    if (!profile_auto_update()) return;
    // If either creation fails, g_task is nullptr and every check then runs inline from the tick.
    // The entry is registered either way.
    if (osal_sem_create(&g_wake) != 0 || osal_task_create(&g_task, "tAutoUpd", check_task, nullptr) != 0) {
        printf("auto_update: create task fail\n");
        fflush(stdout);
        g_task = nullptr;
    }
    g_entry.callback = monitor_callback;
    monitor_register_periodic(&g_entry);
}

}  // namespace

int auto_update_set_time(int32_t update_time, int32_t update_duration) {
    // Both values must lie within one day, and so must their sum. A time of 82800 with a duration
    // of 7200 is rejected whenever the sum exceeds AU_DAY_SECONDS.
    if (update_time < 0 || update_time > AU_DAY_SECONDS || update_duration < 0 ||
        update_duration > AU_DAY_SECONDS || update_time + update_duration > AU_DAY_SECONDS)
        return ERR_INVALID_ARGUMENT;
    // Bumped before the new values are stored, so a check already running discards its result.
    g_generation.fetch_add(1);
    g_update_time.store(update_time);
    g_update_duration.store(update_duration);
    g_state.store(AU_WAIT_CLOCK);
    monitor_feed(&g_entry, -1);
    return 0;
}

void auto_update_get_time(int32_t* update_time, int32_t* update_duration) {
    *update_time = g_update_time.load();
    *update_duration = g_update_duration.load();
}

int auto_update_pick(const JsonValue* fw_list, char* url, size_t cap) {
    if (!json_is_array(fw_list) || !url || cap == 0) return 0;
    const JsonValue* best = nullptr;
    int32_t best_type = 0;
    // Keeps the first entry with the highest integer "fwType", so types 2, 5, 5 pick the first 5.
    // Entries without an integer "fwType" are skipped.
    for (int i = 0; i < json_array_size(fw_list); i++) {
        const JsonValue* e = json_array_get(fw_list, i);
        const JsonValue* type = json_is_object(e) ? json_object_get(e, "fwType") : nullptr;
        if (!json_is_int(type)) continue;
        if (!best || type->value.i > best_type) {
            best = e;
            best_type = type->value.i;
        }
    }
    if (!best || best_type < AU_MIN_FORCED_TYPE) return 0;
    const char* u = json_string_value(json_object_get(best, "fwUrl"));
    // An empty URL, a missing URL, or one that does not fit cap together with its terminator gives
    // no pick.
    if (!u || !u[0] || strlen(u) >= cap) return 0;
    memcpy(url, u, strlen(u) + 1);
    return 1;
}

void auto_update_tick(MonitorEntry* entry) {
    switch (g_state.load()) {
    case AU_WAIT_CLOCK:
        entry->timeout = step_wait_clock();
        break;
    case AU_WAIT_TIME:
        // Without the check task, the cloud query runs on the monitor's own thread.
        if (!g_task) {
            entry->timeout = auto_update_check();
            break;
        }
        // The check feeds the entry when it ends; meanwhile the entry stays
        // expired and its ticks return here at once.
        if (g_checking.exchange(1) == 0) osal_sem_post(g_wake);
        break;
    case AU_DOWNLOADING:
        entry->timeout = step_downloading();
        break;
    default:
        g_state.store(AU_WAIT_CLOCK);
        entry->timeout = AU_CLOCK_WAIT_S;
        break;
    }
}

int auto_update_check() {
    if (g_env->cloud_online()) {
        JsonValue* list = g_env->fetch_fw_list();
        char url[FW_URL_MAX + 1];
        int found = auto_update_pick(list, url, sizeof url);
        json_delete(list);
        if (found) {
            // The flags are set before fota_start because download_done may run as soon as the
            // download starts. Setting them afterwards could erase its result.
            g_busy.store(1);
            g_ok.store(0);
            if (g_env->fota_start(url, download_done) == 0) {
                g_state.store(AU_DOWNLOADING);
                return AU_BUSY_WAIT_S;
            }
        }
    }
    // Reached when offline, when nothing qualifies, or when the download does not start. The state
    // stays as it was and the next try is tomorrow's window.
    g_busy.store(0);
    g_ok.store(0);
    return until_tomorrow(g_env->seconds_of_day());
}

int auto_update_state() { return g_state.load(); }
int auto_update_busy() { return g_busy.load(); }

// Passing nullptr restores the system environment.
void auto_update_set_env(const AutoUpdateEnv* env) { g_env = env ? env : &kSystemEnv; }

void auto_update_reset_for_test() {
    // Bumped so that a check still in flight does not feed the entry after the reset.
    g_generation.fetch_add(1);
    g_update_time.store(AU_DEFAULT_TIME);
    g_update_duration.store(AU_DEFAULT_DURATION);
    g_state.store(AU_WAIT_CLOCK);
    g_busy.store(0);
    g_ok.store(0);
    g_checking.store(0);
    g_entry.timeout = -1;
}

extern const RuntimeModuleHooks auto_update_module_hooks = {nullptr, auto_update_start, nullptr,
                                                            nullptr, nullptr, nullptr};
