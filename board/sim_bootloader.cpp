// Firmware on the simulated board: the boot loader that picks the slot at
// power-on, the running image a new board comes with, and the test signing
// key a board directory may name (board_fw_test_key; never on the real
// board).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "board/board.h"
#include "board/sim_board.h"

namespace {

// Assembles a big-endian 32-bit value from four bytes.
uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Reads slot `mtd`'s validity record; 1 valid (sequence in *seq), 0 not.
int read_record(const char* dir, int mtd, uint32_t* seq) {
    // A missing or unopenable partition file, or one shorter than 8 bytes, also returns 0, so such
    // a slot counts as invalid.
    char rel[32], path[4096];
    snprintf(rel, sizeof rel, "dev/mtd%d", mtd);
    sim_board_file(dir, rel, path, sizeof path);
    int fd = path[0] ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return 0;
    uint8_t rec[8];
    ssize_t n = pread(fd, rec, sizeof rec, 0);
    close(fd);
    if (n != (ssize_t)sizeof rec || be32(rec) != SIM_SLOT_MAGIC) return 0;
    *seq = be32(rec + 4);
    return 1;
}

int write_file(const char* dir, const char* rel, const char* text) {
    char path[4096], tmp[4200];
    sim_board_file(dir, rel, path, sizeof path);
    if (!path[0]) return -1;
    // The text goes to path.new and is renamed into place. A single short write counts as a
    // failure and removes the temporary.
    snprintf(tmp, sizeof tmp, "%s.new", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    size_t len = strlen(text);
    bool ok = write(fd, text, len) == (ssize_t)len;
    if (close(fd) < 0) ok = false;
    if (!ok || rename(tmp, path) < 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

// The simulated firmware image: record space, then an identifying text.
const char FACTORY_IMAGE_TEXT[] = "simulated plug firmware, factory image";

}  // namespace

// Slot A (mtd10) wins when it is valid and its sequence is at least B's (mtd11), so ties go to A.
// For example, A at 3 and B at 4 boots B. The choice is recorded in sim/boot as "B 4" or "none 0",
// the outcome of that write is ignored, and -1 means neither slot is valid.
int sim_bootloader_boot(const char* dir, SimBootInfo* out) {
    uint32_t seq_a = 0, seq_b = 0;
    int a = read_record(dir, 10, &seq_a);
    int b = read_record(dir, 11, &seq_b);
    out->slot = 0;
    out->seq = 0;
    if (a && (!b || seq_a >= seq_b)) {
        out->slot = 'A';
        out->seq = seq_a;
    } else if (b) {
        out->slot = 'B';
        out->seq = seq_b;
    }
    char text[32];
    if (out->slot) snprintf(text, sizeof text, "%c %u\n", out->slot, out->seq);
    else snprintf(text, sizeof text, "none 0\n");
    write_file(dir, "sim/boot", text);
    return out->slot ? 0 : -1;
}

int sim_board_read_boot(const char* dir, SimBootInfo* out) {
    out->slot = 0;
    out->seq = 0;
    char path[4096];
    sim_board_file(dir, "sim/boot", path, sizeof path);
    FILE* f = path[0] ? fopen(path, "re") : nullptr;
    if (!f) return -1;
    char slot[8] = "";
    unsigned seq = 0;
    // The slot buffer takes at most 7 characters. "none 0" still gives n == 2 but leaves slot at
    // 0, so the call returns 0 with no slot.
    int n = fscanf(f, "%7s %u", slot, &seq);
    fclose(f);
    if (n != 2) return -1;
    if (!strcmp(slot, "A") || !strcmp(slot, "B")) out->slot = slot[0];
    out->seq = seq;
    return 0;
}

int sim_bootloader_install_factory_image(const char* dir) {
    char path[4096];
    sim_board_file(dir, "dev/mtd10", path, sizeof path);
    int fd = path[0] ? open(path, O_WRONLY | O_CLOEXEC) : -1;
    if (fd < 0) return -1;
    // Bytes 0 to 3 are compared with SIM_SLOT_MAGIC by read_record, and bytes 4 to 7 are the
    // sequence it reads through be32.
    uint8_t rec[8] = {0x27, 0x05, 0x19, 0x56, 0, 0, 0, 1};
    // The record goes at offset 0 and the identifying text, with its NUL, at offset 64. The file
    // is opened without O_CREAT, so dev/mtd10 must already exist. Plain pwrite bypasses the
    // simulated flash, so there is no bit clearing and no counting in sim/flash_stats.
    bool ok = pwrite(fd, rec, sizeof rec, 0) == (ssize_t)sizeof rec &&
              pwrite(fd, FACTORY_IMAGE_TEXT, sizeof FACTORY_IMAGE_TEXT, 64) ==
                  (ssize_t)sizeof FACTORY_IMAGE_TEXT;
    if (close(fd) < 0) ok = false;
    return ok ? 0 : -1;
}

int sim_board_set_fw_test_key(const char* dir, const char* key_text) {
    if (!key_text || !key_text[0]) {
        char path[4096];
        sim_board_file(dir, "sim/fw_test_key", path, sizeof path);
        // A null or empty key removes the file, and a file that is already absent counts as
        // success.
        return path[0] && (unlink(path) == 0 || errno == ENOENT) ? 0 : -1;
    }
    return write_file(dir, "sim/fw_test_key", key_text);
}

int board_fw_test_key(char* out, size_t cap) {
    // This works only on the simulated board. It reads up to cap-1 bytes and keeps the text up to
    // the first whitespace, so an empty file or one starting with whitespace gives -1.
    if (!board_is_simulated() || !out || cap == 0) return -1;
    char path[4096];
    sim_board_file(board_dir(), "sim/fw_test_key", path, sizeof path);
    int fd = path[0] ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return -1;
    ssize_t n = read(fd, out, cap - 1);
    close(fd);
    if (n <= 0) return -1;
    out[n] = '\0';
    out[strcspn(out, " \t\r\n")] = '\0';   // one line of base64
    return out[0] ? 0 : -1;
}
