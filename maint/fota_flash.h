// Firmware slots and image writing: chooses where an image goes, erases and
// writes it piece by piece, reads pieces back, commits a verified image and
// restarts the board.
//
// Slots: /dev/mtd10 (A) and /dev/mtd11 (B); /dev/mtd1 and /dev/mtd3 show the
// start of each, where its 8-byte validity record lies (magic 0x27051956,
// sequence number, big-endian).  The boot loader boots the valid slot with
// the larger sequence; an image goes to the other one.
//
// Image types: 0 firmware; 1 boot loader (/dev/mtd0); 2 boot loader (payload
// bytes 0-65535) and firmware (the rest).  Boot-loader bytes are held in
// memory until the image has verified, and the factory block at the end of
// /dev/mtd0 (MAC, device id) is kept when they are written.
#pragma once
#include <stdint.h>

static const uint32_t FOTA_SLOT_MAGIC = 0x27051956;
static const uint32_t FOTA_BOOT_SIZE = 65536;      // /dev/mtd0, the type-2 split
static const uint32_t FOTA_FACTORY_BLOCK = 1024;   // end of /dev/mtd0: MAC, device id

enum FotaImageType { FOTA_FIRMWARE = 0, FOTA_BOOT = 1, FOTA_BOOT_AND_FIRMWARE = 2 };

// Starts an image write.  0 with the payload capacity and whether pieces
// should be read back after writing, or -1.
int fota_partition_start(int type, uint32_t* capacity, int* readback);
// Writes payload bytes at a payload offset (erasing each erase block the
// range enters first).  0 or -1.
int fota_image_write(const uint8_t* data, uint32_t length, uint32_t payload_offset);
// Reads payload bytes back.  Bytes read, or -1.
int fota_image_read(uint8_t* buffer, uint32_t length, uint32_t payload_offset);
// ok 1: makes the written image the one that boots next (boot-loader bytes,
// then the slot's validity record, each read back).  ok 0: abandons it.
// 0, or -1 when the commit did not land.
int fota_commit(int ok);
// Restarts the board through its reboot file.
void device_reboot();

// The slot the boot loader boots with the records as they are now:
// 'A', 'B' or 0 (none valid), and its sequence number.
int fota_boot_slot(char* slot, uint32_t* seq);

// What the current image write targets (tests and the console).
struct FotaWriteInfo {
    int type;
    char slot;          // 'A' or 'B' for the firmware part, 0 for type 1
    uint32_t new_seq;   // the record the commit writes
};
int fota_write_info(FotaWriteInfo* info);   // 0, or -1 when none started
