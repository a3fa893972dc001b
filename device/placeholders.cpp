// Stand-ins for operations of subsystems not built yet (see placeholders.h).
// Where an agreed interface already exists (device/sysinfo_sources.h) and
// its owner is linked in, the stand-in forwards to it.
#include "device/placeholders.h"

#include <atomic>

#include "board/board.h"
#include "cloud/cloud.h"
#include "device/sysinfo_sources.h"
#include "maint/fota.h"

namespace {
std::atomic<int> g_onboarding_done{0};
}

// Owner: cloud connection.  While the cloud session is down nothing is sent
// and the call succeeds.
int sys_cloud_update_alias(const char* alias) { return cloud_update_alias(alias); }

// Owner: IoT API client, iot_alias_changed(key, alias, source, callback).
// While the client is not connected the callback runs at once with 1.
int sys_iot_alias_changed(uint32_t, const char* alias, const char*, SysAliasDone done) {
    if (!alias || !done) return -1;
    done(1);
    return 0;
}

// Firmware download (maint/fota.h).
int sys_fw_download_start(const char* url) { return fota_start(url, nullptr); }
int sys_fw_download_status(int* ratio) { return fota_status(ratio); }
void sys_fw_download_proceed() { fota_proceed(); }

// Owner: network manager, netif_onboarding_flag() / netif_set_onboarding_flag()
// (stored with its settings).  Without it: kept here, not stored.
int netif_onboarding_flag() PLUGD_WEAK;
void netif_set_onboarding_flag(int value) PLUGD_WEAK;
int sys_onboarding_done() {
    if (netif_onboarding_flag) return netif_onboarding_flag() == 1 ? 1 : 0;
    return g_onboarding_done.load();
}
void sys_set_onboarding_done(int done) {
    if (netif_set_onboarding_flag) netif_set_onboarding_flag(done ? 1 : 0);
    else g_onboarding_done.store(done ? 1 : 0);
}
