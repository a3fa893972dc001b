// Test fixture support: a simulated board in a temporary directory with known
// factory values, and raw access to its flash partition files.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "device/profile.h"
#include "board/sim_board.h"

// Owns one simulated board directory for a test; create() builds and activates it, and the
// destructor deletes it only if create() got far enough to name it.
class FlashBoard {
public:
    static constexpr const char* kMac = "A4:11:22:33:44:55";
    static constexpr const char* kDeviceId = "8006A0F1C3D2B4E59687A1B2C3D4E5F60718293A";

    // The order matters: the board files must exist and BOARD_ENV must point at them before
    // board_init() reads them, and the profile is reset only after that. Returns false at the
    // first step that fails.
    bool create() {
        char tmpl[] = "/tmp/plugd-flash-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir_ = tmpl;
        SimBoardOptions opt;
        opt.mac = kMac;
        opt.device_id = kDeviceId;
        if (sim_board_create(dir_.c_str(), opt) != 0) return false;
        setenv(BOARD_ENV, dir_.c_str(), 1);
        if (board_init() != 0) return false;
        profile_reset_for_test();
        return true;
    }

    ~FlashBoard() {
        if (!dir_.empty()) sim_board_remove(dir_.c_str());
    }

    // Partition files live under dir/dev, so path(11) gives dir + "/dev/mtd11".
    std::string path(int mtd) const { return dir_ + "/dev/mtd" + std::to_string(mtd); }

    // Reads the whole file in 4 KiB chunks. A file that cannot be opened gives an empty vector,
    // and a read error stops the loop with what was read so far.
    std::vector<uint8_t> read(int mtd) const {
        std::vector<uint8_t> data;
        int fd = open(path(mtd).c_str(), O_RDONLY);
        if (fd < 0) return data;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) data.insert(data.end(), buf, buf + n);
        close(fd);
        return data;
    }

    // Writes raw bytes into the partition file, bypassing flash rules.
    bool write(int mtd, uint32_t offset, const void* data, size_t len) const {
        int fd = open(path(mtd).c_str(), O_WRONLY);
        if (fd < 0) return false;
        // pwrite does not move the file offset, and a short write counts as a failure.
        bool ok = pwrite(fd, data, len, offset) == (ssize_t)len;
        close(fd);
        return ok;
    }

    // The fill size comes from a full read of the partition. An empty or unreadable partition
    // returns false, and the && stops the write from being tried.
    bool fill(int mtd, uint8_t value) const {
        std::vector<uint8_t> data(read(mtd).size(), value);
        return !data.empty() && write(mtd, 0, data.data(), data.size());
    }

    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};
