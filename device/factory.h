// Factory values read from the read-only factory partition /dev/mtd0: the
// MAC address (6 bytes, 1024 bytes before the end) and the device id (20
// bytes, 1004 bytes before the end).  Each is read once and kept.
#pragma once
#include <stdint.h>

// Used when the stored MAC is all 0x00 or all 0xFF (locally administered).
extern const uint8_t FACTORY_DEFAULT_MAC[6];

// The factory MAC.  When the partition cannot be read, `out` is left as is.
void factory_mac(uint8_t out[6]);

// Writes min(n, 40) upper-case hexadecimal characters of the factory device
// id into `out` (and a NUL when n > 40).  The caller's buffer holds at least
// 41 zeroed bytes.  When the partition cannot be read, `out` is left as is.
void factory_device_id(char* out, int n);

// Tests: forget the values read so far.
void factory_forget();
