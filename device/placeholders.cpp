// Stand-ins for operations of subsystems not built yet (see placeholders.h).
// Where an agreed interface already exists (device/sysinfo_sources.h) and
// its owner is linked in, the stand-in forwards to it.
#include "device/placeholders.h"

#include <atomic>

#include "board/board.h"
#include "device/sysinfo_sources.h"

namespace {
std::atomic<int> g_onboarding_done{0};
}

// Owner: cloud connection, cloud_update_alias(alias).  While the cloud
// session is down nothing is sent and the call succeeds.
int sys_cloud_update_alias(const char* alias) { return alias ? 0 : -1; }

// Owner: IoT API client, iot_alias_changed(key, alias, source, callback).
// While the client is not connected the callback runs at once with 1.
int sys_iot_alias_changed(uint32_t, const char* alias, const char*, SysAliasDone done) {
    if (!alias || !done) return -1;
    done(1);
    return 0;
}

// Owner: over-temperature watch, is_overheated().
int sys_temp_protection_state() { return ntc_state ? ntc_state() : 0; }

// Owner: firmware download, fota_start(url, none).  Without it no download
// can start.
int sys_fw_download_start(const char* url) { return url ? -1 : -1; }

// Owner: firmware download, fota_status(&ratio).  Idle: status 0, ratio 0.
int sys_fw_download_status(int* ratio) {
    if (ratio) *ratio = 0;
    return fw_download_status ? fw_download_status() : 0;
}

// Owner: firmware download, sets its `proceed` flag.
void sys_fw_download_proceed() {}

// Owner: network manager, netif_onboarding_flag() / netif_set_onboarding_flag().
// Kept here until then, not stored (a new device reports "pending").
int sys_onboarding_done() { return g_onboarding_done.load(); }
void sys_set_onboarding_done(int done) { g_onboarding_done.store(done ? 1 : 0); }
