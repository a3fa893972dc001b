// Stand-ins for operations of subsystems that the outlets and the "system"
// methods call but that are not built yet.  Each gives the result the
// device would give with that subsystem idle or absent; replace the body in
// device/placeholders.cpp when the owner exists (each names its owner).
#pragma once
#include <stdint.h>

// Cloud connection: push the device alias ("updateAlias").  0.
int sys_cloud_update_alias(const char* alias);

// IoT API client: set an outlet's alias in the cloud.  Calls `done` with a
// non-zero result on success (at once while the client is not connected).
// 0 when the update was started, -1 when it could not be.
typedef void (*SysAliasDone)(int ok);
int sys_iot_alias_changed(uint32_t outlet_id, const char* alias, const char* source, SysAliasDone done);

// Firmware download: start (0 or -1), status (1 running, 2 complete, ...)
// with the percentage, and the flag that lets a complete image be written
// at once.
int sys_fw_download_start(const char* url);
int sys_fw_download_status(int* ratio);
void sys_fw_download_proceed();

// Network manager: the onboarding-complete flag.
int sys_onboarding_done();
void sys_set_onboarding_done(int done);
