// The log store and its start-up hook.
#include "app/logstore.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "app/osal.h"
#include "app/startup_hooks.h"
#include "board/board.h"
#include "local/json.h"
#include "maint/diagnose.h"
#include "rules/timekeeping.h"

// Local time comes from time keeping when it is linked in; otherwise the
// board's clock (UTC) stamps the entries.
void local_now(BrokenDownTime* out) PLUGD_WEAK;

namespace {

char g_area[LOG_AREA_SIZE];
size_t g_pos = 0;
OsalMutex* g_lock = nullptr;

void stamp_time(BrokenDownTime* t) {
    if (local_now) {
        local_now(t);
        return;
    }
    struct timeval tv;
    memset(&tv, 0, sizeof tv);
    board_gettimeofday(&tv);
    time_t secs = tv.tv_sec;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    gmtime_r(&secs, &tm);
    t->year = tm.tm_year + 1900;
    t->month = tm.tm_mon + 1;
    t->mday = tm.tm_mday;
    t->wday = tm.tm_wday;
    t->hour = tm.tm_hour;
    t->min = tm.tm_min;
    t->sec = tm.tm_sec;
}

}  // namespace

void log_init() {
    {
        OsalLock hold(g_lock);
        g_pos = 0;
    }
    if (!g_lock && osal_mutex_create(&g_lock) != 0) {
        printf("log_lock create failed\n");
        fflush(stdout);
    }
    // First in the diagnose report: the network manager and the cloud
    // connection register theirs later, from their init hooks.
    diagnose_register(log_sysinfo_diagnose);
}

void log_store_init() { log_init(); }

void log_store(const char* format, ...) {
    char entry[LOG_ENTRY_MAX + 1];
    BrokenDownTime t;
    memset(&t, 0, sizeof t);
    stamp_time(&t);
    int n = snprintf(entry, sizeof entry, "[%02d%02d%02d%02d%02d%02d]", t.year, t.month, t.mday,
                     t.hour, t.min, t.sec);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof entry ? static_cast<size_t>(n) : sizeof entry - 1;
    if (format && len < sizeof entry - 1) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(entry + len, sizeof entry - len, format, ap);
        va_end(ap);
        len = strlen(entry);
    }
    for (size_t i = 0; i < len; i++) {
        if (entry[i] == '"') entry[i] = ' ';
    }

    OsalLock hold(g_lock);
    size_t room = sizeof g_area - g_pos;
    if (len < room) {
        memcpy(g_area + g_pos, entry, len);
        g_pos += len;
    } else {
        // The entry reaches the end of the area: keep what fits there and
        // continue from the start.
        memcpy(g_area + g_pos, entry, room);
        g_pos = 0;
    }
}

const char* log_area() { return g_area; }

size_t log_write_position() {
    OsalLock hold(g_lock);
    return g_pos;
}

void log_sysinfo_diagnose(JsonValue* result) {
    if (!result) return;
    JsonValue* info = json_create_object();
    if (!info) return;
    uint64_t uptime = osal_time_sec();
    json_object_add(info, "uptime",
                    json_create_uint64(static_cast<uint32_t>(uptime >> 32), static_cast<uint32_t>(uptime)));
    long long kb = board_free_memory_kb();
    long long bytes = kb < 0 ? -1 : kb * 1024;
    JsonValue* mem = bytes <= INT32_MAX
                         ? json_create_int(static_cast<int32_t>(bytes))
                         : json_create_uint64(static_cast<uint32_t>(static_cast<uint64_t>(bytes) >> 32),
                                              static_cast<uint32_t>(bytes));
    json_object_add(info, "free_mem", mem);
    json_object_add(result, "sysinfo", info);
}
