// Firmware slots and image writing over the board's MTD devices.
#include "maint/fota_flash.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "app/byteorder.h"
#include "board/board.h"

namespace {

const char* const SLOT_VIEW[2] = {"/dev/mtd1", "/dev/mtd3"};
const char* const SLOT_DEV[2] = {"/dev/mtd10", "/dev/mtd11"};
const char* const BOOT_DEV = "/dev/mtd0";
const uint32_t VIEW_READ = 68;   // record and the start of the image header

// Closes a descriptor on every path.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

struct WriteState {
    bool started = false;
    int type = 0;
    int slot = -1;              // firmware part: 0 (A) or 1 (B); -1 none
    uint32_t slot_size = 0;
    uint32_t new_seq = 0;
    bool boot_touched = false;  // boot-loader bytes were given
};
WriteState g_write;

// Boot-loader bytes wait here until the image has verified.
uint8_t g_boot_stage[FOTA_BOOT_SIZE];

void say(const char* fmt, const char* arg) {
    printf(fmt, arg);
    fflush(stdout);
}

bool read_all(int fd, uint8_t* buf, uint32_t len, uint32_t off) {
    uint32_t done = 0;
    while (done < len) {
        ssize_t n = pread(fd, buf + done, len - done, (off_t)off + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (uint32_t)n;
    }
    return true;
}

bool write_all(int fd, const uint8_t* data, uint32_t len, uint32_t off) {
    if (lseek(fd, off, SEEK_SET) < 0) return false;
    uint32_t done = 0;
    while (done < len) {
        ssize_t n = board_mtd_write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (uint32_t)n;
    }
    return true;
}

// Reads a slot's validity record through its view.  1 valid, 0 not, -1 the
// view does not open.
int read_record(int slot, uint32_t* seq) {
    Fd f(board_mtd_open(SLOT_VIEW[slot], O_RDONLY));
    if (f.fd < 0) return -1;
    uint8_t head[VIEW_READ];
    if (!read_all(f.fd, head, sizeof head, 0)) return 0;
    *seq = get_be32(head + 4);
    return get_be32(head) == FOTA_SLOT_MAGIC ? 1 : 0;
}

// Size of a partition, or 0.
uint32_t partition_size(const char* dev) {
    Fd f(board_mtd_open(dev, O_RDWR));
    if (f.fd < 0) {
        say("open %s failed\n", dev);
        return 0;
    }
    BoardMtdInfo info{};
    if (board_mtd_info(f.fd, &info) < 0) return 0;
    return info.size;
}

// Writes at a device offset, erasing first every erase block whose start
// lies in the range.
int device_write(const char* dev, const uint8_t* data, uint32_t len, uint32_t off) {
    Fd f(board_mtd_open(dev, O_RDWR));
    if (f.fd < 0) {
        say("open %s failed when write image!\n", dev);
        return -1;
    }
    BoardMtdInfo info{};
    if (board_mtd_info(f.fd, &info) < 0 || info.erasesize == 0) {
        printf("osal_fota_image_write, get mtd info failed\n");
        fflush(stdout);
        return -1;
    }
    if ((uint64_t)off + len > info.size) return -1;
    uint64_t block = ((uint64_t)off + info.erasesize - 1) / info.erasesize * info.erasesize;
    for (; block < (uint64_t)off + len && block < info.size; block += info.erasesize) {
        board_mtd_unlock(f.fd, (uint32_t)block, info.erasesize);
        if (board_mtd_erase(f.fd, (uint32_t)block, info.erasesize) < 0) return -1;
    }
    bool ok = write_all(f.fd, data, len, off);
    board_mtd_sync(f.fd);
    return ok ? 0 : -1;
}

int device_read(const char* dev, uint8_t* buf, uint32_t len, uint32_t off) {
    Fd f(board_mtd_open(dev, O_RDONLY));
    if (f.fd < 0) {
        say("open %s failed\n", dev);
        return -1;
    }
    return read_all(f.fd, buf, len, off) ? (int)len : -1;
}

// Writes the staged boot loader over /dev/mtd0, keeping the factory block
// that the device has now, and reads it back.
int write_boot_loader() {
    Fd f(board_mtd_open(BOOT_DEV, O_RDWR));
    if (f.fd < 0) {
        say("open %s failed when write image!\n", BOOT_DEV);
        return -1;
    }
    BoardMtdInfo info{};
    if (board_mtd_info(f.fd, &info) < 0 || info.size != FOTA_BOOT_SIZE || info.erasesize == 0) {
        printf("osal_fota_image_write, get mtd info failed\n");
        fflush(stdout);
        return -1;
    }
    static uint8_t image[FOTA_BOOT_SIZE];
    const uint32_t keep = FOTA_BOOT_SIZE - FOTA_FACTORY_BLOCK;
    memcpy(image, g_boot_stage, keep);
    if (!read_all(f.fd, image + keep, FOTA_FACTORY_BLOCK, keep)) return -1;
    for (uint32_t block = 0; block < info.size; block += info.erasesize) {
        board_mtd_unlock(f.fd, block, info.erasesize);
        if (board_mtd_erase(f.fd, block, info.erasesize) < 0) return -1;
    }
    bool ok = write_all(f.fd, image, FOTA_BOOT_SIZE, 0);
    board_mtd_sync(f.fd);
    static uint8_t back[FOTA_BOOT_SIZE];
    if (!ok || !read_all(f.fd, back, FOTA_BOOT_SIZE, 0) || memcmp(back, image, FOTA_BOOT_SIZE))
        return -1;
    return 0;
}

// Programs the slot's record over the bytes the payload left there (no
// erase) and reads it back: a record that did not land is a failure.  The
// sequence goes first and the magic last, so that a record cut short by a
// power loss has no magic and the slot stays invalid; magic first would
// leave a valid slot with sequence 0xFFFFFFFF, newer than any other.
int write_record() {
    const char* dev = SLOT_DEV[g_write.slot];
    Fd f(board_mtd_open(dev, O_RDWR));
    if (f.fd < 0) {
        say("open %s failed when save firmware!\n", dev);
        return -1;
    }
    uint8_t rec[8], back[8];
    put_be32(rec, FOTA_SLOT_MAGIC);
    put_be32(rec + 4, g_write.new_seq);
    bool ok = write_all(f.fd, rec + 4, 4, 4) && write_all(f.fd, rec, 4, 0);
    board_mtd_sync(f.fd);
    if (!ok || !read_all(f.fd, back, sizeof back, 0) || memcmp(rec, back, sizeof rec)) {
        printf("firmware record did not land on %s\n", dev);
        fflush(stdout);
        return -1;
    }
    return 0;
}

}  // namespace

int fota_boot_slot(char* slot, uint32_t* seq) {
    uint32_t sa = 0, sb = 0;
    int a = read_record(0, &sa) == 1;
    int b = read_record(1, &sb) == 1;
    *slot = 0;
    *seq = 0;
    if (a && (!b || sa >= sb)) {
        *slot = 'A';
        *seq = sa;
    } else if (b) {
        *slot = 'B';
        *seq = sb;
    }
    return *slot ? 0 : -1;
}

int fota_partition_start(int type, uint32_t* capacity, int* readback) {
    g_write = WriteState();
    if (type != FOTA_FIRMWARE && type != FOTA_BOOT && type != FOTA_BOOT_AND_FIRMWARE) return -1;
    if (type == FOTA_FIRMWARE || type == FOTA_BOOT_AND_FIRMWARE) {
        // The firmware part goes to the slot that does not boot now.
        uint32_t sa = 0, sb = 0;
        int a = read_record(0, &sa);
        if (a < 0) {
            say("get_upgrade_firmware_path %s open failed\n", SLOT_VIEW[0]);
            return -1;
        }
        int b = read_record(1, &sb);
        if (b < 0) {
            say("get_upgrade_firmware_path %s open failed\n", SLOT_VIEW[1]);
            return -1;
        }
        if (a == 1) {
            if (b == 1 && sa < sb) {
                g_write.slot = 0;
                g_write.new_seq = sb + 1;
            } else {
                g_write.slot = 1;
                g_write.new_seq = sa + 1;
            }
        } else {
            g_write.slot = 0;
            g_write.new_seq = sb + 1;
        }
        g_write.slot_size = partition_size(SLOT_DEV[g_write.slot]);
        if (g_write.slot_size == 0) return -1;
    }
    g_write.type = type;
    if (type != FOTA_FIRMWARE) memset(g_boot_stage, 0xFF, sizeof g_boot_stage);
    switch (type) {
    case FOTA_FIRMWARE: *capacity = g_write.slot_size; break;
    case FOTA_BOOT: *capacity = FOTA_BOOT_SIZE; break;
    default: *capacity = g_write.slot_size + FOTA_BOOT_SIZE; break;
    }
    *readback = type == FOTA_BOOT ? 0 : 1;   // the boot-loader part is in memory
    g_write.started = true;
    return 0;
}

int fota_image_write(const uint8_t* data, uint32_t length, uint32_t offset) {
    if (!g_write.started || (!data && length)) return -1;
    if (g_write.type == FOTA_FIRMWARE) return device_write(SLOT_DEV[g_write.slot], data, length, offset);
    // Boot-loader bytes are staged; the rest of a type-2 payload goes to the slot.
    uint32_t boot_len = 0;
    if (offset < FOTA_BOOT_SIZE) {
        boot_len = FOTA_BOOT_SIZE - offset < length ? FOTA_BOOT_SIZE - offset : length;
        memcpy(g_boot_stage + offset, data, boot_len);
        g_write.boot_touched = true;
    }
    if (boot_len == length) return 0;
    if (g_write.type == FOTA_BOOT) return -1;   // beyond the boot loader's partition
    uint32_t slot_off = offset + boot_len - FOTA_BOOT_SIZE;
    return device_write(SLOT_DEV[g_write.slot], data + boot_len, length - boot_len, slot_off);
}

int fota_image_read(uint8_t* buffer, uint32_t length, uint32_t offset) {
    if (!g_write.started || (!buffer && length)) return -1;
    if (g_write.type == FOTA_FIRMWARE) return device_read(SLOT_DEV[g_write.slot], buffer, length, offset);
    uint32_t boot_len = 0;
    if (offset < FOTA_BOOT_SIZE) {
        boot_len = FOTA_BOOT_SIZE - offset < length ? FOTA_BOOT_SIZE - offset : length;
        memcpy(buffer, g_boot_stage + offset, boot_len);
    }
    if (boot_len == length) return (int)length;
    if (g_write.type == FOTA_BOOT) return -1;
    uint32_t slot_off = offset + boot_len - FOTA_BOOT_SIZE;
    int n = device_read(SLOT_DEV[g_write.slot], buffer + boot_len, length - boot_len, slot_off);
    return n < 0 ? -1 : (int)boot_len + n;
}

int fota_commit(int ok) {
    if (!g_write.started) return -1;
    g_write.started = false;
    if (ok != 1) return 0;
    if (g_write.type != FOTA_FIRMWARE && g_write.boot_touched && write_boot_loader() < 0) return -1;
    if (g_write.type != FOTA_BOOT && write_record() < 0) return -1;
    return 0;
}

int fota_write_info(FotaWriteInfo* info) {
    if (!info || (!g_write.started && g_write.slot < 0 && g_write.type == 0)) return -1;
    info->type = g_write.type;
    info->slot = g_write.slot < 0 ? 0 : (char)('A' + g_write.slot);
    info->new_seq = g_write.new_seq;
    return 0;
}

void device_reboot() {
    board_note_restart_cause("firmware update");
    board_reboot();
}
