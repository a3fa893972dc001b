// Firmware slots and image writing on the simulated flash: slot choice,
// erase before write, the commit's record, boot-loader images.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/byteorder.h"
#include "board/sim_board.h"
#include "maint/fota_flash.h"
#include "tests/unit/flash_board.h"

namespace {

// Every test starts on a fresh simulated board. In these tests partition 10 holds slot A and
// partition 11 holds slot B.
class FotaFlashTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(board.create()); }

    // The slot record is the first 8 bytes of a slot partition: a big-endian magic and then a
    // big-endian sequence. An invalid record is written as all 0xFF, the erased state.
    void set_record(int mtd, bool valid, uint32_t seq) {
        uint8_t rec[8];
        put_be32(rec, valid ? FOTA_SLOT_MAGIC : 0xFFFFFFFFu);
        put_be32(rec + 4, valid ? seq : 0xFFFFFFFFu);
        ASSERT_TRUE(board.write(mtd, 0, rec, sizeof rec));
    }
    // Returns the simulator's running erase count for one partition. Tests take the difference
    // between two calls, so earlier erases do not matter.
    uint64_t erases(int mtd) {
        SimFlashStats st;
        EXPECT_EQ(sim_board_flash_stats(board.dir().c_str(), &st), 0);
        return st.erases[sim_mtd_index(mtd)];
    }
    // Bytes 0-7 stay 0xFF because the commit writes the slot record there. Every later byte is
    // i*7+1 truncated, so byte 8 is 57 and byte 9 is 64.
    static std::vector<uint8_t> payload(size_t n) {
        std::vector<uint8_t> p(n, 0xFF);
        for (size_t i = 8; i < n; i++) p[i] = (uint8_t)(i * 7 + 1);
        return p;
    }
    FlashBoard board;
};

// A new board starts with slot A at sequence 1. Both the library and the simulator's boot
// information must agree on this.
TEST_F(FotaFlashTest, NewBoardBootsSlotA) {
    char slot;
    uint32_t seq;
    ASSERT_EQ(fota_boot_slot(&slot, &seq), 0);
    EXPECT_EQ(slot, 'A');
    EXPECT_EQ(seq, 1u);
    SimBootInfo booted;
    ASSERT_EQ(sim_board_read_boot(board.dir().c_str(), &booted), 0);
    EXPECT_EQ(booted.slot, 'A');
    EXPECT_EQ(booted.seq, 1u);
}

// Each row gives A's and B's record (valid flag and sequence), the slot the image must go to, its
// new sequence, and the slot that boots meanwhile. The image goes to the older or invalid slot and
// gets the highest valid sequence plus one. For example, A=7 and B=9 boot B and write A with 10;
// A=5 with B invalid writes B with 6.
TEST_F(FotaFlashTest, ImageGoesToTheOlderSlot) {
    struct {
        bool a; uint32_t sa; bool b; uint32_t sb;
        char target; uint32_t seq; char boots;
    } cases[] = {
        {true, 7, true, 9, 'A', 10, 'B'},
        {true, 5, false, 0, 'B', 6, 'A'},
        {false, 0, true, 4, 'A', 5, 'B'},
        {true, 3, true, 3, 'B', 4, 'A'},   // a tie boots A
        {true, 9, true, 2, 'B', 10, 'A'},
    };
    // Both records are rewritten at the start of each round, and each round ends with
    // fota_commit(0) before the next fota_partition_start.
    for (auto& c : cases) {
        set_record(10, c.a, c.sa);
        set_record(11, c.b, c.sb);
        uint32_t cap;
        int readback;
        ASSERT_EQ(fota_partition_start(FOTA_FIRMWARE, &cap, &readback), 0);
        FotaWriteInfo info;
        ASSERT_EQ(fota_write_info(&info), 0);
        EXPECT_EQ(info.slot, c.target) << c.sa << "/" << c.sb;
        EXPECT_EQ(info.new_seq, c.seq);
        // A firmware slot holds 0x3D0000 bytes (3,997,696, which is 61 blocks of 64 KiB), and a
        // firmware write reports readback 1.
        EXPECT_EQ(cap, 0x3D0000u);
        EXPECT_EQ(readback, 1);
        char slot;
        uint32_t seq;
        ASSERT_EQ(fota_boot_slot(&slot, &seq), 0);
        EXPECT_EQ(slot, c.boots);
        EXPECT_EQ(fota_commit(0), 0);
    }
}

// 200000 bytes touch blocks 0 to 3 of 64 KiB (3*65536 = 196608 < 200000), so exactly four erases
// are expected even though many 1460-byte chunks cross a block boundary. The 0x00 fill makes any
// byte that was not erased read back wrong.
TEST_F(FotaFlashTest, WritesEraseEachBlockOnceAndCommitFlipsTheSlot) {
    const std::vector<uint8_t> img = payload(200000);   // 4 erase blocks
    uint32_t cap;
    int readback;
    ASSERT_EQ(fota_partition_start(FOTA_FIRMWARE, &cap, &readback), 0);   // slot B
    ASSERT_TRUE(board.fill(11, 0x00));   // old contents: every bit programmed
    uint64_t before = erases(11);
    // The final chunk is 200000 - 136*1460 = 1440 bytes.
    for (uint32_t off = 0; off < img.size(); off += 1460) {
        uint32_t n = img.size() - off < 1460 ? (uint32_t)(img.size() - off) : 1460;
        ASSERT_EQ(fota_image_write(img.data() + off, n, off), 0) << off;
    }
    EXPECT_EQ(erases(11) - before, 4u);
    std::vector<uint8_t> back(img.size());
    ASSERT_EQ(fota_image_read(back.data(), (uint32_t)back.size(), 0), (int)back.size());
    EXPECT_TRUE(back == img);
    char slot;
    uint32_t seq;
    ASSERT_EQ(fota_boot_slot(&slot, &seq), 0);
    EXPECT_EQ(slot, 'A');   // not yet committed
    // Committing writes B's record with A's sequence 1 plus one, so B becomes the boot slot with
    // sequence 2.
    ASSERT_EQ(fota_commit(1), 0);
    ASSERT_EQ(fota_boot_slot(&slot, &seq), 0);
    EXPECT_EQ(slot, 'B');
    EXPECT_EQ(seq, 2u);
    std::vector<uint8_t> a = board.read(10);
    EXPECT_EQ(get_be32(a.data()), FOTA_SLOT_MAGIC);   // the running slot is untouched
}

// The write starts exactly at block 1 (offset 65536), so only that block is erased. Its unwritten
// tail reads 0xFF, and block 0 keeps the 0x00 fill.
TEST_F(FotaFlashTest, WriteAtABlockStartErasesThatBlock) {
    uint32_t cap;
    int readback;
    ASSERT_EQ(fota_partition_start(FOTA_FIRMWARE, &cap, &readback), 0);
    ASSERT_TRUE(board.fill(11, 0x00));
    uint64_t before = erases(11);
    std::vector<uint8_t> data(4096, 0x5A);
    ASSERT_EQ(fota_image_write(data.data(), 4096, 65536), 0);
    EXPECT_EQ(erases(11) - before, 1u);
    std::vector<uint8_t> b = board.read(11);
    EXPECT_EQ(b[65536], 0x5A);
    EXPECT_EQ(b[65536 + 4096], 0xFF);   // the rest of the block was erased
    EXPECT_EQ(b[65535], 0x00);          // the block before was not
    EXPECT_EQ(fota_commit(0), 0);
}

// Byte 3 lies inside the 8-byte record area. Once the payload has programmed it to 0x00, the
// record written over it cannot read back as written, so the commit returns -1 and A stays the
// boot slot.
TEST_F(FotaFlashTest, RecordThatDoesNotLandFailsTheCommit) {
    uint32_t cap;
    int readback;
    ASSERT_EQ(fota_partition_start(FOTA_FIRMWARE, &cap, &readback), 0);
    std::vector<uint8_t> img = payload(1000);
    img[3] = 0x00;   // a programmed payload byte where the record goes
    ASSERT_EQ(fota_image_write(img.data(), (uint32_t)img.size(), 0), 0);
    EXPECT_EQ(fota_commit(1), -1);
    char slot;
    uint32_t seq;
    ASSERT_EQ(fota_boot_slot(&slot, &seq), 0);
    EXPECT_EQ(slot, 'A');
}

// Partition 0 holds the boot loader. Its last 1024 bytes carry the factory data, which no write
// may change.
TEST_F(FotaFlashTest, BootLoaderWaitsForTheCommitAndKeepsFactoryData) {
    const std::vector<uint8_t> factory = board.read(0);
    // The type-2 image is a 64 KiB boot-loader part followed by a firmware part. The firmware
    // part's first 8 bytes are kept 0xFF for the slot record.
    std::vector<uint8_t> img = payload(65536 + 3000);
    for (size_t i = 0; i < 65536; i++) img[i] = (uint8_t)(i % 251);
    for (size_t i = 65536; i < 65536 + 8; i++) img[i] = 0xFF;   // record space
    uint32_t cap;
    int readback;
    // Type 2 abandoned: the boot loader is untouched.
    ASSERT_EQ(fota_partition_start(FOTA_BOOT_AND_FIRMWARE, &cap, &readback), 0);
    // The capacity is one firmware slot plus the 64 KiB boot-loader part.
    EXPECT_EQ(cap, 0x3D0000u + 65536u);
    // 100 bytes across the split: 36 below it (held back), 64 into the slot.
    ASSERT_EQ(fota_image_write(img.data() + 65500, 100, 65500), 0);
    EXPECT_TRUE(board.read(0) == factory);
    std::vector<uint8_t> b = board.read(11);
    // Slot offsets are image offsets minus 65536, so the slot's first 64 bytes must equal image
    // bytes 65536 onward.
    EXPECT_EQ(memcmp(b.data(), img.data() + 65536, 64), 0);
    EXPECT_EQ(fota_commit(0), 0);
    EXPECT_TRUE(board.read(0) == factory);

    // Type 2 committed: boot loader written except the factory block, the
    // firmware part in the older slot with its record.
    ASSERT_EQ(fota_partition_start(FOTA_BOOT_AND_FIRMWARE, &cap, &readback), 0);
    // 68536 bytes are written in 1000-byte chunks. Chunk 65 (offset 65000) crosses the split, and
    // the last chunk is 536 bytes.
    for (uint32_t off = 0; off < img.size(); off += 1000) {
        uint32_t n = img.size() - off < 1000 ? (uint32_t)(img.size() - off) : 1000;
        ASSERT_EQ(fota_image_write(img.data() + off, n, off), 0);
    }
    EXPECT_TRUE(board.read(0) == factory);   // nothing before the commit
    ASSERT_EQ(fota_commit(1), 0);
    std::vector<uint8_t> boot = board.read(0);
    // keep is 64512: the image supplies bytes 0 to 64511 and the factory data supplies the final
    // 1024.
    const size_t keep = 65536 - 1024;
    EXPECT_EQ(memcmp(boot.data(), img.data(), keep), 0);
    EXPECT_EQ(memcmp(boot.data() + keep, factory.data() + keep, 1024), 0);   // MAC, device id
    char slot;
    uint32_t seq;
    ASSERT_EQ(fota_boot_slot(&slot, &seq), 0);
    EXPECT_EQ(slot, 'B');
    EXPECT_EQ(seq, 2u);
    std::vector<uint8_t> fw = board.read(11);
    // The slot's first 8 bytes now hold the record, so the comparison starts at byte 8.
    EXPECT_EQ(memcmp(fw.data() + 8, img.data() + 65536 + 8, 3000 - 8), 0);

    // Type 1: only the boot loader, nothing beyond 64 KiB.
    ASSERT_EQ(fota_partition_start(FOTA_BOOT, &cap, &readback), 0);
    // A boot-only update is limited to 64 KiB and reports no read-back. A write at 65500 of 100
    // bytes would end at 65600, so it returns -1.
    EXPECT_EQ(cap, 65536u);
    EXPECT_EQ(readback, 0);
    EXPECT_EQ(fota_image_write(img.data(), 100, 65500), -1);
    EXPECT_EQ(fota_commit(0), 0);
}

TEST_F(FotaFlashTest, UnknownTypeAndMissingViewFail) {
    uint32_t cap;
    int readback;
    // Types other than the named ones give -1.
    EXPECT_EQ(fota_partition_start(3, &cap, &readback), -1);
    std::string view = board.dir() + "/dev/mtd3";
    ASSERT_EQ(unlink(view.c_str()), 0);
    // Once the mtd3 file is deleted, a firmware start fails too, so fota_partition_start needs
    // that file.
    EXPECT_EQ(fota_partition_start(FOTA_FIRMWARE, &cap, &readback), -1);
}

}  // namespace

namespace {

// A power cut anywhere inside the commit's record writes: the slot is then
// either still invalid or holds exactly the new record, never a valid magic
// with a half-written sequence (which would outrank every later image).
TEST_F(FotaFlashTest, PowerCutInTheRecordNeverLeavesAWrongRecord) {
    // Eight runs pair skip 0-1 with at 0-3, so the simulated cut lands at different points of the
    // commit's writes to partition 11.
    const std::vector<uint8_t> img = payload(5000);
    for (int skip = 0; skip < 2; skip++) {
        for (int at = 0; at < 4; at++) {
            // Each cut kills only a child process. The board lives in files, so the parent reads
            // whatever the child left behind.
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {   // the plug: dies inside the commit
                uint32_t cap;
                int readback;
                // Exit codes 2, 3 and 4 mark setup failures or a commit that returned. The parent
                // treats any normal exit as a failure because it expects death by a signal.
                if (fota_partition_start(FOTA_FIRMWARE, &cap, &readback) < 0 ||
                    fota_image_write(img.data(), (uint32_t)img.size(), 0) < 0)
                    _exit(2);
                SimPowerCut cut;
                cut.mtd = 11;
                cut.op = SIM_FLASH_WRITE;
                cut.skip = skip;
                cut.at = at;
                if (sim_board_arm_power_cut(board.dir().c_str(), cut) < 0) _exit(3);
                fota_commit(1);
                // _exit skips the atexit handlers and stdio flushing that the child inherited from
                // the test process.
                _exit(4);   // not reached when the cut came
            }
            int st = 0;
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
            ASSERT_TRUE(WIFSIGNALED(st)) << "skip " << skip << " at " << at << " status " << st;
            char report[256];
            // Each run must leave exactly one cut report to collect, which also clears it before
            // the next fork.
            EXPECT_EQ(sim_board_take_power_cut(board.dir().c_str(), report, sizeof report), 1);
            std::vector<uint8_t> b = board.read(11);
            char slot;
            uint32_t seq;
            ASSERT_EQ(fota_boot_slot(&slot, &seq), 0);
            // After the cut, slot B either has a valid magic with the full sequence 2, or it is
            // not valid and the boot choice is still A at sequence 1.
            if (get_be32(b.data()) == FOTA_SLOT_MAGIC) {
                EXPECT_EQ(get_be32(b.data() + 4), 2u) << "skip " << skip << " at " << at;
            } else {
                EXPECT_EQ(slot, 'A') << "skip " << skip << " at " << at;
                EXPECT_EQ(seq, 1u);
            }
        }
    }
}

}  // namespace
