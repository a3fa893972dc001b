// Board layer on the simulated backend: flash rules, partition views, path
// mapping, sensor conversion, button socket, shell, clock, board creation.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/sim_board.h"

namespace {

// Callback for nftw that removes each entry it is handed and always returns 0, so one failed
// removal does not stop the walk. With FTW_DEPTH, an entry's children are removed before the entry
// itself.
int rm_entry(const char* p, const struct stat*, int, struct FTW*) { return remove(p), 0; }

// Returns the whole file as bytes. A file that cannot be opened gives an empty string, so the
// tests that compare with "" accept a file that is either empty or absent.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Each test gets a fresh simulated board in its own /tmp directory, with a fixed MAC and device
// id, and BOARD_ENV points the board layer at it.
class BoardTest : public ::testing::Test {
protected:
    // The board directory is created first and BOARD_ENV is set before board_init is called. The
    // last check makes sure the layer really runs on the simulated backend.
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so tmpl holds the real directory name after the
        // call.
        char tmpl[] = "/tmp/board-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        SimBoardOptions o;
        o.mac = "02:11:22:33:44:55";
        // Forty hex characters. FactoryValuesSitAtTheEndOfMtd0 reads them back as 20 bytes.
        o.device_id = "00112233445566778899AABBCCDDEEFF01234567";
        ASSERT_EQ(sim_board_create(dir_.c_str(), o), 0);
        setenv(BOARD_ENV, dir_.c_str(), 1);
        ASSERT_EQ(board_init(), 0);
        ASSERT_TRUE(board_is_simulated());
    }
    // BOARD_ENV is unset and board_init is called again before the directory is deleted. FTW_PHYS
    // keeps the walk from following symbolic links out of the directory.
    void TearDown() override {
        unsetenv(BOARD_ENV);
        board_init();
        nftw(dir_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    // The path is relative to the board directory, for example "dev/mtd6".
    std::string file(const std::string& rel) const { return slurp(dir_ + "/" + rel); }
    // pread leaves the descriptor's offset where it was. A short read is recorded as a test
    // failure, but the vector still has len bytes, so callers can still index it.
    std::vector<uint8_t> pread_dev(int fd, off_t off, size_t len) {
        std::vector<uint8_t> b(len);
        EXPECT_EQ(pread(fd, b.data(), len, off), (ssize_t)len);
        return b;
    }
    std::string dir_;
};

// mtd6 is one erase block of 0x10000 bytes, so an erase of (0, 0x10000) is the only valid one.
TEST_F(BoardTest, FlashEraseAndWriteFollowNorRules) {
    int fd = board_mtd_open("/dev/mtd6", O_RDWR);
    ASSERT_GE(fd, 0);
    BoardMtdInfo info;
    ASSERT_EQ(board_mtd_info(fd, &info), 0);
    EXPECT_EQ(info.size, 0x10000u);
    EXPECT_EQ(info.erasesize, 0x10000u);
    // Fresh flash reads as erased, all 0xFF.
    EXPECT_EQ(pread_dev(fd, 0x8000, 4), std::vector<uint8_t>(4, 0xFF));   // blank

    // Writes only clear bits: 0x0F then 0xF0 over it gives 0x00.
    uint8_t a[2] = {0x0F, 0x3C}, b[2] = {0xF0, 0xF0};
    // The result is old AND new: 0x0F & 0xF0 = 0x00 and 0x3C & 0xF0 = 0x30.
    ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);
    EXPECT_EQ(board_mtd_write(fd, a, 2), 2);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 102);   // offset advances like write()
    lseek(fd, 100, SEEK_SET);
    EXPECT_EQ(board_mtd_write(fd, b, 2), 2);
    EXPECT_EQ(pread_dev(fd, 100, 2), (std::vector<uint8_t>{0x00, 0x30}));

    // A whole aligned block erase restores 0xFF.
    EXPECT_EQ(board_mtd_unlock(fd, 0, 0x10000), 0);
    EXPECT_EQ(board_mtd_erase(fd, 0, 0x10000), 0);
    EXPECT_EQ(pread_dev(fd, 100, 2), std::vector<uint8_t>(2, 0xFF));

    // Misaligned, partial, empty or out-of-range erases fail with EINVAL
    // and change nothing.
    lseek(fd, 0, SEEK_SET);
    // The 0x0F written at offset 0 lets the test show that none of the rejected erases below
    // touched the block.
    EXPECT_EQ(board_mtd_write(fd, a, 1), 1);
    // The cases are, in order: a misaligned start, half a block, zero length, a start at the
    // partition's end, and a length twice the partition.
    const uint32_t bad[][2] = {{0x100, 0x10000}, {0, 0x8000}, {0, 0}, {0x10000, 0x10000},
                               {0, 0x20000}};
    for (const auto& r : bad) {
        // errno is cleared so that a stale EINVAL from an earlier case cannot make the check pass.
        errno = 0;
        EXPECT_EQ(board_mtd_erase(fd, r[0], r[1]), -1) << r[0] << "+" << r[1];
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(pread_dev(fd, 0, 1)[0], 0x0F);

    // Writes stop at the end of the partition and never grow the file.
    lseek(fd, 0x10000 - 2, SEEK_SET);
    // From offset 0xFFFE only 2 of the 4 bytes fit. The next write starts at the end and is
    // refused outright with -1.
    uint8_t four[4] = {0, 0, 0, 0};
    EXPECT_EQ(board_mtd_write(fd, four, 4), 2);
    EXPECT_EQ(board_mtd_write(fd, four, 4), -1);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // The backing file keeps exactly the partition size even after writes at the end.
    EXPECT_EQ(st.st_size, 0x10000);
    close(fd);

    // The counters include only operations that succeeded. That gives one erase, the five rejected
    // ones not counted, and four writes: the ones at 100, 100, 0 and the cut one at 0xFFFE, with
    // 2+2+1+2 bytes. The write that returned -1 is not counted.
    SimFlashStats fs;
    ASSERT_EQ(sim_board_flash_stats(dir_.c_str(), &fs), 0);
    // The per-partition arrays are indexed through sim_mtd_index, not by the mtd number itself.
    int i6 = sim_mtd_index(6);
    EXPECT_EQ(fs.erases[i6], 1u);
    EXPECT_EQ(fs.erased_bytes[i6], 0x10000u);
    EXPECT_EQ(fs.writes[i6], 4u);
    EXPECT_EQ(fs.written_bytes[i6], 2u + 2u + 1u + 2u);
    // Counters are kept per partition, so mtd5, never opened here, stays at zero.
    EXPECT_EQ(fs.writes[sim_mtd_index(5)], 0u);
}

// mtd1 and mtd3 are 1 MiB windows onto the start of mtd10 and mtd11, which are 0x3D0000 bytes
// each. The same descriptor calls work on a view and on a slot.
TEST_F(BoardTest, SlotViewsShowTheStartOfTheirSlots) {
    struct {
        const char* view;
        const char* slot;
        uint32_t view_size;
    } cases[] = {{"/dev/mtd1", "/dev/mtd10", 0x100000}, {"/dev/mtd3", "/dev/mtd11", 0x100000}};
    for (const auto& c : cases) {
        int slot = board_mtd_open(c.slot, O_RDWR);
        int view = board_mtd_open(c.view, O_RDWR);
        ASSERT_GE(slot, 0);
        ASSERT_GE(view, 0);
        BoardMtdInfo si, vi;
        ASSERT_EQ(board_mtd_info(slot, &si), 0);
        ASSERT_EQ(board_mtd_info(view, &vi), 0);
        EXPECT_EQ(si.size, 0x3D0000u);
        EXPECT_EQ(vi.size, c.view_size);
        // A validity record written into the slot is what the view reads
        // (slot A of a new board holds its factory image: erased first).
        const uint8_t rec[8] = {0x27, 0x05, 0x19, 0x56, 0, 0, 0, 9};
        // Writes only clear bits, so the first block of the slot is erased before the record goes
        // in. Otherwise leftover content would be ANDed into it.
        ASSERT_EQ(board_mtd_erase(slot, 0, 0x10000), 0);
        ASSERT_EQ(board_mtd_write(slot, rec, 8), 8);
        EXPECT_EQ(pread_dev(view, 0, 8), std::vector<uint8_t>(rec, rec + 8));
        // Erasing through the view erases the slot's bytes; the view cannot
        // reach past its own size.
        EXPECT_EQ(board_mtd_erase(view, 0, 0x10000), 0);
        EXPECT_EQ(pread_dev(slot, 0, 8), std::vector<uint8_t>(8, 0xFF));
        EXPECT_EQ(board_mtd_erase(view, 0x100000, 0x10000), -1);
        EXPECT_EQ(board_mtd_erase(slot, 0x100000, 0x10000), 0);
        close(slot);
        close(view);
    }
    // Partitions the board does not have do not open.
    EXPECT_EQ(board_mtd_open("/dev/mtd2", O_RDONLY), -1);
    // The partition name must match exactly; a trailing character makes it unknown.
    EXPECT_EQ(board_mtd_open("/dev/mtd6x", O_RDONLY), -1);
    // A descriptor that is not flash has no flash info.
    int other = board_open("/proc/meminfo", O_RDONLY);
    ASSERT_GE(other, 0);
    BoardMtdInfo info;
    EXPECT_EQ(board_mtd_info(other, &info), -1);
    EXPECT_EQ(board_mtd_erase(other, 0, 0x10000), -1);
    close(other);
}

// The factory MAC occupies the 6 bytes at size - 1024. The device id, given as 40 hex characters,
// is stored as 20 bytes starting 20 bytes later.
TEST_F(BoardTest, FactoryValuesSitAtTheEndOfMtd0) {
    int fd = board_mtd_open("/dev/mtd0", O_RDONLY);
    ASSERT_GE(fd, 0);
    BoardMtdInfo info;
    ASSERT_EQ(board_mtd_info(fd, &info), 0);
    EXPECT_EQ(pread_dev(fd, info.size - 1024, 6),
              (std::vector<uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    // id[0], id[10] and id[19] are the pairs "00", "AA" and "67" of the hex string set in SetUp.
    std::vector<uint8_t> id = pread_dev(fd, info.size - 1004, 20);
    EXPECT_EQ(id[0], 0x00);
    EXPECT_EQ(id[10], 0xAA);
    EXPECT_EQ(id[19], 0x67);
    close(fd);
}

// Only board-owned prefixes are redirected into the board directory, and they must match whole
// path components: "/proc/meminfo2" and "/tmpfile" pass through unchanged. A path whose ".."
// climbs out of a mapped tree maps to "" rather than to any file.
TEST_F(BoardTest, PathsMapIntoTheBoardDirectoryOnly) {
    struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"/proc/smart_home/switch_ctrl_out1", dir_ + "/proc/smart_home/switch_ctrl_out1"},
        {"/proc/net/route", dir_ + "/proc/net/route"},
        {"/proc/meminfo", dir_ + "/proc/meminfo"},
        {"/dev/watchdog", dir_ + "/dev/watchdog"},
        {"/tmp/config.sta", dir_ + "/tmp/config.sta"},
        {"/tmp", dir_ + "/tmp"},
        {"/etc/hostname", dir_ + "/etc/hostname"},
        {"/lib/modules/2.6.31/i2c-gpio.ko", dir_ + "/lib/modules/2.6.31/i2c-gpio.ko"},
        {"/proc/self/cmdline", "/proc/self/cmdline"},
        {"/proc/meminfo2", "/proc/meminfo2"},
        {"/tmpfile", "/tmpfile"},
        {"relative/name", "relative/name"},
        {"/tmp/../../etc/passwd", ""},
        {"/dev/..", ""},
    };
    // board_path returns the buffer it filled, so its result can be compared directly as a string.
    for (const auto& c : cases) {
        char buf[4096];
        EXPECT_EQ(std::string(board_path(c.in, buf, sizeof buf)), c.out) << c.in;
    }
    // When the mapped path does not fit the buffer, the result is an empty string, not a cut-off
    // path.
    char small[8];
    EXPECT_STREQ(board_path("/tmp/config.sta", small, sizeof small), "");
    EXPECT_STREQ(board_dir(), dir_.c_str());
}

// Until board_i2c_insmod_and_open loads the driver, a temperature read fails.
TEST_F(BoardTest, TemperatureComesFromTheSensorRegisters) {
    // The expander's node appears only once its driver is loaded.
    int v = 7;
    EXPECT_EQ(board_read_temperature(1, &v), -1);
    ASSERT_GE(board_i2c_insmod_and_open(), 0);

    // Each register is one byte of sim/i2c_regs, at the file offset equal to its number.
    int regs = open((dir_ + "/sim/i2c_regs").c_str(), O_WRONLY);
    ASSERT_GE(regs, 0);
    // The four registers set through this lambda give channel 1 the raw value 404 and channel 2
    // the raw value 4095.
    auto set = [&](uint8_t reg, uint8_t value) { ASSERT_EQ(pwrite(regs, &value, 1, reg), 1); };
    set(0x01, 0x19);
    set(0x10, 0x40);
    set(0x23, 0xFF);
    set(0x24, 0xF0);
    close(regs);
    // Reading the registers just written gives raw sensor units, not degrees.
    ASSERT_EQ(board_read_temperature(1, &v), 0);
    EXPECT_EQ(v, 404);   // 25.25 degrees
    ASSERT_EQ(board_read_temperature(2, &v), 0);
    EXPECT_EQ(v, 4095);
    uint8_t r;
    // Single-register reads see the same bytes that were written through the file.
    ASSERT_EQ(board_i2c_read_reg(0x10, &r), 0);
    EXPECT_EQ(r, 0x40);

    // Other channels read nothing and leave the value alone.
    for (int ch : {0, 3, -1}) {
        // Channels other than 1 and 2 still return 0 but never store into v.
        v = 1234;
        EXPECT_EQ(board_read_temperature(ch, &v), 0);
        EXPECT_EQ(v, 1234);
    }

    // plugsim and the tests set a temperature in degrees.
    const struct {
        int ch;
        double c;
        int raw;
    } temps[] = {{1, 25.25, 404}, {2, 80.0, 1280}, {1, 0.0, 0}, {2, 300.0, 4095}, {1, -5, 0}};
    // The raw value is degrees times 16, clamped to 0..4095. For example, 25.25 gives 404, 80
    // gives 1280, 300 gives 4095 and -5 gives 0.
    for (const auto& t : temps) {
        ASSERT_EQ(sim_board_set_temperature(dir_.c_str(), t.ch, t.c), 0);
        ASSERT_EQ(board_read_temperature(t.ch, &v), 0);
        EXPECT_EQ(v, t.raw) << t.c;
    }
}

TEST_F(BoardTest, ButtonSocketRegistersAndCarriesReports) {
    // No report reaches a board where nobody registered.
    EXPECT_EQ(sim_board_send_button(dir_.c_str(), 1), -1);
    // Opening the socket records a registration message in sim/netlink_reg. The sends before this
    // point fail because nothing has registered yet.
    int fd = board_netlink_open();
    ASSERT_GE(fd, 0);

    // The header is 16 bytes and the payload is 22, padded to 40.
    std::string reg = file("sim/netlink_reg");
    ASSERT_EQ(reg.size(), 40u);   // 16-byte header + 22 bytes, padded to 4
    // The checked fields are: total length at offset 0, sender pid at 12, two 32-bit words at 16
    // and 20, and the text at 24. words[4] is never filled or read.
    uint32_t words[5];
    memcpy(words, reg.data(), 4);
    memcpy(words + 1, reg.data() + 12, 4);
    memcpy(words + 2, reg.data() + 16, 8);
    EXPECT_EQ(words[0], 40u);
    EXPECT_EQ(words[1], (uint32_t)getpid());
    EXPECT_EQ(words[2], 1u);
    EXPECT_EQ(words[3], 22u);
    EXPECT_EQ(memcmp(reg.data() + 24, "msg from app!", 14), 0);

    for (int button : {1, 2}) {
        ASSERT_EQ(sim_board_send_button(dir_.c_str(), button), 0);
        char payload[64];
        memset(payload, 0, sizeof payload);
        ssize_t n = board_netlink_recv(fd, payload, sizeof payload);
        // The reply is an 8-byte prefix followed by the 12-character button string and its NUL,
        // for 21 bytes.
        ASSERT_EQ(n, 8 + 13);
        EXPECT_STREQ(payload + 8, button == 1 ? "button1press" : "button2press");
    }

    // Malformed datagrams: shorter than a header, or a header claiming more
    // than arrived, never read past what came in.
    struct sockaddr_un sa;
    unsigned salen;
    // The socket address lets the test send raw datagrams that did not come from the simulator's
    // own button sender.
    ASSERT_EQ(sim_board_netlink_addr(dir_.c_str(), &sa, &salen), 0);
    int tx = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(tx, 0);
    // Three bytes are less than the 16-byte header, so the receive returns 0 bytes.
    ASSERT_EQ(sendto(tx, "abc", 3, 0, (struct sockaddr*)&sa, salen), 3);
    char payload[8];
    EXPECT_EQ(board_netlink_recv(fd, payload, sizeof payload), 0);
    // The header claims a length of 5000, but only 20 bytes arrive. The receive returns just the 4
    // bytes after the header.
    uint8_t lying[20] = {0};
    uint32_t big = 5000;
    memcpy(lying, &big, 4);
    memcpy(lying + 16, "abcd", 4);
    ASSERT_EQ(sendto(tx, lying, sizeof lying, 0, (struct sockaddr*)&sa, salen), 20);
    char big_payload[64];
    EXPECT_EQ(board_netlink_recv(fd, big_payload, sizeof big_payload), 4);
    // A payload larger than the caller's buffer is cut to it.
    ASSERT_EQ(sim_board_send_button(dir_.c_str(), 1), 0);
    // The 21-byte button report is cut down to the 4 bytes the buffer holds.
    EXPECT_EQ(board_netlink_recv(fd, payload, 4), 4);
    close(tx);
    close(fd);
}

// board_write_value stores the number as text in proc/smart_home/<name>, and each write replaces
// the file's content.
TEST_F(BoardTest, ValuesWatchdogAndReboot) {
    EXPECT_EQ(board_write_value("switch_ctrl_out1", 1), 0);
    EXPECT_EQ(file("proc/smart_home/switch_ctrl_out1"), "1");
    EXPECT_EQ(board_write_value("tricolor_red", 10), 0);
    EXPECT_EQ(board_write_value("tricolor_red", 0), 0);
    EXPECT_EQ(file("proc/smart_home/tricolor_red"), "0");
    // An input file starts at 1, which is the released state. sim_board_set_input changes it the
    // way the hardware would.
    int v = -1;
    EXPECT_EQ(board_read_value("switch_ctrl_in2", &v), 0);
    EXPECT_EQ(v, 1);   // released
    ASSERT_EQ(sim_board_set_input(dir_.c_str(), 2, 0), 0);
    EXPECT_EQ(board_read_value("switch_ctrl_in2", &v), 0);
    EXPECT_EQ(v, 0);

    // stdout is captured because the failed open is reported there, not through the return value
    // alone.
    testing::internal::CaptureStdout();
    EXPECT_EQ(board_write_value("no_such_file", 1), -1);
    // A name containing ".." is refused, so the reboot file stays empty until board_reboot.
    EXPECT_EQ(board_write_value("../reboot", 1), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("write_value_to_path open failed /proc/smart_home/no_such_file\n"),
              std::string::npos);
    EXPECT_EQ(board_read_value("no_such_file", &v), -1);
    EXPECT_EQ(file("proc/smart_home/reboot"), "");

    // Each watchdog write appends one character to dev/watchdog. The simulator treats the device
    // as armed and recently fed.
    int wd = board_watchdog_open();
    ASSERT_GE(wd, 0);
    EXPECT_EQ(board_watchdog_write(wd, 'C'), 0);
    EXPECT_EQ(board_watchdog_write(wd, 'R'), 0);
    EXPECT_EQ(board_watchdog_write(wd, 'R'), 0);
    close(wd);
    EXPECT_EQ(file("dev/watchdog"), "CRR");
    SimWatchdogState st;
    ASSERT_EQ(sim_board_watchdog_state(dir_.c_str(), &st), 0);
    EXPECT_TRUE(st.armed);
    EXPECT_LT(st.unfed_seconds, 5.0);

    // Rebooting writes "reboot" into the driver file instead of restarting anything.
    EXPECT_EQ(board_reboot(), 0);
    EXPECT_EQ(file("proc/smart_home/reboot"), "reboot");

    // Power-on clears what does not survive a restart and keeps flash.
    int fd = board_mtd_open("/dev/mtd7", O_RDWR);
    ASSERT_GE(fd, 0);
    // The byte written to mtd7 checks that flash survives the power-on below.
    ASSERT_EQ(board_mtd_write(fd, "\x12", 1), 1);
    close(fd);
    ASSERT_EQ(close(open((dir_ + "/tmp/leftover").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    // Power-on resets the volatile state: the reboot and watchdog files are emptied, outputs go to
    // 0 and inputs to 1, and /tmp stays but is emptied. Flash files are kept as they were.
    ASSERT_EQ(sim_board_boot(dir_.c_str()), 0);
    EXPECT_EQ(file("proc/smart_home/reboot"), "");
    EXPECT_EQ(file("proc/smart_home/switch_ctrl_out1"), "0");
    EXPECT_EQ(file("proc/smart_home/switch_ctrl_in2"), "1");
    EXPECT_EQ(file("dev/watchdog"), "");
    EXPECT_NE(access((dir_ + "/tmp").c_str(), F_OK), -1);
    EXPECT_EQ(access((dir_ + "/tmp/leftover").c_str(), F_OK), -1);
    EXPECT_EQ(file("dev/mtd7")[0], '\x12');
}

TEST_F(BoardTest, MissingWatchdogFailsToOpen) {
    // Without dev/watchdog the open fails, and writing to the resulting -1 descriptor fails too.
    ASSERT_EQ(unlink((dir_ + "/dev/watchdog").c_str()), 0);
    EXPECT_EQ(board_watchdog_open(), -1);
    EXPECT_EQ(board_watchdog_write(-1, 'R'), -1);
}

// board_system returns a wait status, so exit code n appears as n << 8, and 127 means the command
// was not found. The simulator keeps state between calls: a module cannot load twice, and br0
// comes up only after brctl has created it. "&&" stops at the first failure, while after ";" the
// last command's status wins.
TEST_F(BoardTest, ShellCommandsAreLoggedAndSimulated) {
    struct {
        const char* cmd;
        int status;
    } cases[] = {
        {"insmod /lib/modules/2.6.31/i2c-gpio.ko", 0},
        {"insmod /lib/modules/2.6.31/i2c-gpio.ko", 1 << 8},   // already loaded
        {"insmod /lib/modules/2.6.31/missing.ko", 1 << 8},
        {"ifconfig ath0 up", 1 << 8},                  // no such interface yet
        {"brctl addbr br0", 0},
        {"ifconfig br0 up", 0},
        {"/sbin/udhcpc -b -H \"my plug\" -i ath0 -s /tmp/udhcpc.script", 1 << 8},
        {"cd /tmp && tar -zxvf /tmp/qca9533_nart.tar.gz", 1 << 8},   // no archive fetched
        {"nosuchtool && ifconfig br0 up", 127 << 8},
        {"nosuchtool ; ifconfig br0 up", 0},
        {"/tmp/nart.out -instance 0 &", 0},
        {"", 0},
    };
    // A second insmod of the same module fails, and ath0 fails because the simulator has no such
    // interface yet.
    for (const auto& c : cases) EXPECT_EQ(board_system(c.cmd), c.status) << c.cmd;
    // A null command gives -1, while an empty string gives 0.
    EXPECT_EQ(board_system(nullptr), -1);

    // Tests can make a tool fail.
    std::ofstream(dir_ + "/sim/tool_status") << "arping 1\n";
    // Each line of sim/tool_status names a tool and the exit code it must return from then on.
    EXPECT_EQ(board_system("arping -I br0 -c 1 192.168.0.100"), 1 << 8);
    // Unloading the module removes the dev/i2c-gpio node that loading it created.
    EXPECT_EQ(board_system("rmmod i2c-gpio"), 0);
    EXPECT_EQ(access((dir_ + "/dev/i2c-gpio").c_str(), F_OK), -1);

    // Every command is logged verbatim, quotes included, one per line.
    std::string log = file("sim/commands.log");
    EXPECT_NE(log.find("insmod /lib/modules/2.6.31/i2c-gpio.ko\n"), std::string::npos);
    EXPECT_NE(log.find("arping -I br0 -c 1 192.168.0.100\n"), std::string::npos);
    EXPECT_NE(log.find("/sbin/udhcpc -b -H \"my plug\" -i ath0 -s /tmp/udhcpc.script\n"),
              std::string::npos);
}

// The board keeps its own clock. It starts within an hour of the epoch, and setting it must not
// move the host's clock.
TEST_F(BoardTest, BoardClockIsItsOwn) {
    struct timeval host0, tv;
    gettimeofday(&host0, nullptr);
    ASSERT_EQ(board_gettimeofday(&tv), 0);
    EXPECT_LT(tv.tv_sec, 3600);   // no clock chip: the board starts at the epoch
    struct timeval set = {1700000000, 500000};
    ASSERT_EQ(board_settimeofday(&set), 0);
    // Sleeping 20 ms of host time must advance the board clock by at least 20000 us and by less
    // than 2 s.
    usleep(20000);
    ASSERT_EQ(board_gettimeofday(&tv), 0);
    // The elapsed time in microseconds. For example, a reading of 1700000000 s and 520000 us gives
    // 0 * 1000000 + 20000 = 20000.
    int64_t us = (int64_t)(tv.tv_sec - set.tv_sec) * 1000000 + (tv.tv_usec - set.tv_usec);
    EXPECT_GE(us, 20000);
    EXPECT_LT(us, 2000000);
    struct timeval host1;
    gettimeofday(&host1, nullptr);
    EXPECT_GE(host1.tv_sec, host0.tv_sec);   // the host's clock did not move back
    // A tv_usec of 2000000 is out of range, since it must be less than one second, so setting the
    // clock fails.
    struct timeval bad = {1, 2000000};
    EXPECT_EQ(board_settimeofday(&bad), -1);
}

// The listen address is the board's loopback address from board.conf. Free memory reads the
// default until the simulator sets another value.
TEST_F(BoardTest, AddressAndFreeMemory) {
    SimBoardInfo info;
    ASSERT_EQ(sim_board_read_info(dir_.c_str(), &info), 0);
    EXPECT_EQ(board_listen_addr(), info.addr);
    EXPECT_EQ(board_listen_addr() >> 24, 127u);
    EXPECT_EQ(board_free_memory_kb(), SIM_FREE_MEMORY_DEFAULT_KB);
    ASSERT_EQ(sim_board_set_free_memory(dir_.c_str(), 90), 0);
    EXPECT_EQ(board_free_memory_kb(), 90);
}

// Three boards made with default options must each get their own MAC, device id and loopback
// address.
TEST(SimBoardCreate, EachBoardGetsItsOwnIdentity) {
    std::vector<std::string> dirs;
    std::vector<SimBoardInfo> infos;
    std::vector<int> reserves;
    for (int i = 0; i < 3; i++) {
        char tmpl[] = "/tmp/board-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dirs.push_back(tmpl);
        int res = -1;
        // The third argument returns a descriptor kept open until the end of the test. It is
        // closed before the boards are removed.
        ASSERT_EQ(sim_board_create(tmpl, SimBoardOptions(), &res), 0);
        EXPECT_GE(res, 0);
        reserves.push_back(res);
        SimBoardInfo info;
        ASSERT_EQ(sim_board_read_info(tmpl, &info), 0);
        infos.push_back(info);
    }
    for (size_t i = 0; i < infos.size(); i++) {
        uint8_t mac[6];
        ASSERT_EQ(sim_parse_mac(infos[i].mac, mac), 0);
        // Bit 0 of the first octet is the multicast flag and must be clear. Bit 1 is the local
        // flag and must be set.
        EXPECT_EQ(mac[0] & 0x03, 0x02) << infos[i].mac;   // unicast, locally administered
        EXPECT_EQ(strlen(infos[i].device_id), 40u);
        uint32_t a = infos[i].addr;
        // The address must be 127.0.0.x and must not be 127.0.0.1.
        EXPECT_EQ(a >> 8, 0x7F0000u);
        EXPECT_NE(a, 0x7F000001u);
        for (size_t j = 0; j < i; j++) {
            EXPECT_STRNE(infos[i].mac, infos[j].mac);
            EXPECT_STRNE(infos[i].device_id, infos[j].device_id);
            EXPECT_NE(infos[i].addr, infos[j].addr);
        }
    }
    // The same directory cannot take a second board; bad factory values are
    // refused before anything is written.
    EXPECT_EQ(sim_board_create(dirs[0].c_str(), SimBoardOptions()), -1);
    // None of the refused options may leave a board behind, which sim_board_exists confirms below.
    char tmpl[] = "/tmp/board-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    SimBoardOptions bad;
    bad.mac = "02:11:22:33:44";
    EXPECT_EQ(sim_board_create(tmpl, bad), -1);
    bad.mac = nullptr;
    bad.device_id = "XYZ";
    EXPECT_EQ(sim_board_create(tmpl, bad), -1);
    bad.device_id = nullptr;
    bad.addr = "10.0.0.1";
    EXPECT_EQ(sim_board_create(tmpl, bad), -1);
    EXPECT_EQ(sim_board_exists(tmpl), 0);
    rmdir(tmpl);
    // The reserve descriptors are closed before the directories are removed.
    for (int r : reserves) close(r);
    for (const std::string& d : dirs) EXPECT_EQ(sim_board_remove(d.c_str()), 0);
    EXPECT_EQ(access(dirs[0].c_str(), F_OK), -1);
}

}  // namespace

// This test is not built on the fixture, so it makes its own board and resets BOARD_ENV,
// board_init and the time speed when it finishes.
TEST(SimBoardSpeed, BoardConfSetsTheSpeedAndTheWallClockRunsOnIt) {
    char tmpl[] = "/tmp/board-speed-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    SimBoardOptions o;
    // A speed of 200 is written to board.conf as "time_speed=200". board_init reads that back as
    // the board's time speed.
    o.time_speed = 200;
    ASSERT_EQ(sim_board_create(dir.c_str(), o), 0);
    SimBoardInfo info;
    ASSERT_EQ(sim_board_read_info(dir.c_str(), &info), 0);
    EXPECT_EQ(info.time_speed, 200u);
    EXPECT_NE(slurp(dir + "/board.conf").find("time_speed=200\n"), std::string::npos);

    setenv(BOARD_ENV, dir.c_str(), 1);
    ASSERT_EQ(board_init(), 0);
    EXPECT_EQ(board_time_speed(), 200u);
    timeval t0, t1;
    board_gettimeofday(&t0);
    // Sixty thousand board milliseconds must show up as at least 59 seconds on the board clock.
    board_sleep_ms(60000);   // a minute of board time
    board_gettimeofday(&t1);
    EXPECT_GE(t1.tv_sec - t0.tv_sec, 59);

    // Changing the setting keeps the rest of board.conf; 1 removes the key.
    ASSERT_EQ(sim_board_set_time_speed(dir.c_str(), 1), 0);
    // Speed 1 removes the key, while the address in board.conf must still be there, showing the
    // rest of the file was kept.
    ASSERT_EQ(sim_board_read_info(dir.c_str(), &info), 0);
    EXPECT_EQ(info.time_speed, 1u);
    EXPECT_EQ(slurp(dir + "/board.conf").find("time_speed"), std::string::npos);
    EXPECT_NE(info.addr, 0u);

    // The process-wide speed is reset to 1 so that tests run after this one see normal time.
    unsetenv(BOARD_ENV);
    board_init();
    board_set_time_speed(1);
    nftw(dir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// board_show_state keeps one line of text per name in sim/state. Each call replaces the whole
// text, and only the first line is stored.
TEST_F(BoardTest, ShownStateIsReplacedWholeAndClearedAtPowerOn) {
    char text[64];
    // A name that was never shown reads back as -1, not as an empty string.
    EXPECT_EQ(sim_board_read_state(dir_.c_str(), "network", text, sizeof text), -1);
    ASSERT_EQ(board_show_state("network", "joining \"home\""), 0);
    ASSERT_EQ(board_show_state("network", "connected 192.168.0.23\nignored"), 0);
    ASSERT_EQ(sim_board_read_state(dir_.c_str(), "network", text, sizeof text), 0);
    EXPECT_STREQ(text, "connected 192.168.0.23");
    // Names cannot leave sim/state.
    EXPECT_EQ(board_show_state("../board.conf", "x"), -1);
    // Names with ".." and empty names are refused, both when showing and when reading state.
    EXPECT_EQ(board_show_state("", "x"), -1);
    EXPECT_EQ(sim_board_read_state(dir_.c_str(), "../board.conf", text, sizeof text), -1);
    // Power-on removes all shown state.
    ASSERT_EQ(sim_board_boot(dir_.c_str()), 0);
    EXPECT_EQ(sim_board_read_state(dir_.c_str(), "network", text, sizeof text), -1);
}

namespace {

// Runs `op` in a child process (the simulated flash ends the process that
// meets the cut) and returns the child's wait status.
template <typename Op>
int in_child(Op op) {
    // stdout is flushed so that output buffered before the fork is not also held in the child's
    // copy of the buffer.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        op();
        // _exit leaves the child without running atexit handlers or the test framework's shutdown
        // in the forked copy.
        _exit(0);
    }
    int st = -1;
    // If waitpid fails, -1 is returned, which is neither an exit nor a kill.
    waitpid(pid, &st, 0);
    return st;
}

// A power cut ends the process with SIGKILL, so that is what a cut looks like from outside.
bool killed(int st) { return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL; }

}  // namespace

// The zeros in the first 256 bytes make a partial erase visible: erased bytes turn to 0xFF and
// untouched ones stay 0x00.
TEST_F(BoardTest, PowerCutLeavesHalfErasedAndHalfWrittenFlash) {
    // Old content: 0x00 over the first 256 bytes of mtd6.
    int fd = board_mtd_open("/dev/mtd6", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> zeros(256, 0x00);
    ASSERT_EQ(board_mtd_write(fd, zeros.data(), zeros.size()), 256);
    close(fd);

    // Plans that name another partition or another kind of operation, and
    // matching operations within skip, let the operation through.
    SimPowerCut cut;
    // Skip 1 and at 100 mean the first matching erase completes, and the second is cut after 100
    // bytes.
    cut.mtd = 6;
    cut.op = SIM_FLASH_ERASE;
    cut.skip = 1;
    cut.at = 100;
    ASSERT_EQ(sim_board_arm_power_cut(dir_.c_str(), cut), 0);
    auto erase6 = [] {
        int f = board_mtd_open("/dev/mtd6", O_RDWR);
        board_mtd_erase(f, 0, 0x10000);
        close(f);
    };
    auto write6 = [] {
        int f = board_mtd_open("/dev/mtd6", O_RDWR);
        static const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        lseek(f, 300, SEEK_SET);
        board_mtd_write(f, data, sizeof data);
        close(f);
    };
    // An erase on mtd7, or a write on mtd6, does not match the plan, so it neither triggers the
    // cut nor uses up the skip.
    int st = in_child([] {
        int f = board_mtd_open("/dev/mtd7", O_RDWR);
        board_mtd_erase(f, 0, 0x10000);
        close(f);
    });
    EXPECT_TRUE(WIFEXITED(st));
    // The earlier write of 1..8 at offset 300 is wiped by the skipped erase that follows, so those
    // bytes read as 0xFF later.
    EXPECT_TRUE(WIFEXITED(in_child(write6)));
    // The first matching erase completes (skip 1) - rewrite the old bytes.
    EXPECT_TRUE(WIFEXITED(in_child(erase6)));
    SimPowerCut left;
    // The plan stays armed with its skip counted down to 0.
    ASSERT_EQ(sim_board_power_cut_armed(dir_.c_str(), &left), 1);
    EXPECT_EQ(left.skip, 0);
    // The skipped erase wiped the zeros, so they are written again before the cut erase.
    fd = board_mtd_open("/dev/mtd6", O_RDWR);
    ASSERT_EQ(board_mtd_write(fd, zeros.data(), zeros.size()), 256);
    close(fd);

    // The cut erase: 100 bytes 0xFF, the rest as before, the process gone.
    EXPECT_TRUE(killed(in_child(erase6)));
    // A cut disarms its plan.
    EXPECT_EQ(sim_board_power_cut_armed(dir_.c_str(), nullptr), 0);
    std::string f6 = file("dev/mtd6");
    ASSERT_EQ(f6.size(), 0x10000u);
    EXPECT_EQ(f6.substr(0, 100), std::string(100, '\xFF'));
    // Bytes 100..255 still hold 0x00, and the rest of the block was already 0xFF.
    EXPECT_EQ(f6.substr(100, 156), std::string(156, '\0'));
    char report[256];
    // The report can be taken once. A second take returns 0.
    ASSERT_EQ(sim_board_take_power_cut(dir_.c_str(), report, sizeof report), 1);
    EXPECT_STREQ(report, "op=erase mtd=6 offset=0 length=65536 at=100");
    EXPECT_EQ(sim_board_take_power_cut(dir_.c_str(), report, sizeof report), 0);

    // A cut write programs only its first bytes.
    cut.op = SIM_FLASH_WRITE;
    // With at 3, only the first 3 of the 8 bytes are programmed, and the rest stay erased at 0xFF.
    cut.skip = 0;
    cut.at = 3;
    ASSERT_EQ(sim_board_arm_power_cut(dir_.c_str(), cut), 0);
    EXPECT_TRUE(killed(in_child(write6)));
    f6 = file("dev/mtd6");
    EXPECT_EQ(f6.substr(300, 8), std::string("\x01\x02\x03\xFF\xFF\xFF\xFF\xFF", 8));
    ASSERT_EQ(sim_board_take_power_cut(dir_.c_str(), report, sizeof report), 1);
    EXPECT_STREQ(report, "op=write mtd=6 offset=300 length=8 at=3");

    // A random point falls inside the operation.
    cut.at = -1;
    // mtd -1 matches any partition, and at -1 picks a random point. The report must still show a
    // point below the write's length of 8.
    cut.mtd = -1;
    ASSERT_EQ(sim_board_arm_power_cut(dir_.c_str(), cut), 0);
    EXPECT_TRUE(killed(in_child(write6)));
    ASSERT_EQ(sim_board_take_power_cut(dir_.c_str(), report, sizeof report), 1);
    unsigned at = 99;
    ASSERT_EQ(sscanf(report, "op=write mtd=6 offset=300 length=8 at=%u", &at), 1) << report;
    EXPECT_LT(at, 8u);

    // Plan texts: what is written reads back; malformed ones are refused.
    SimPowerCut parsed;
    // "mtd=any" is parsed to -1.
    ASSERT_EQ(sim_parse_power_cut("mtd=any op=erase skip=7 at=12", &parsed), 0);
    EXPECT_EQ(parsed.mtd, -1);
    EXPECT_EQ(parsed.op, SIM_FLASH_ERASE);
    EXPECT_EQ(parsed.skip, 7);
    EXPECT_EQ(parsed.at, 12);
    // The refused texts are: a partition the plan does not accept, an operation other than erase
    // or write, a negative skip, a non-numeric point, an unknown key, and a key without a value.
    for (const char* bad : {"mtd=9", "op=read", "skip=-1", "at=x", "speed=1", "mtd"})
        EXPECT_EQ(sim_parse_power_cut(bad, &parsed), -1) << bad;
}

// Driver files are replaced as a whole, so a concurrent reader never sees an empty or partial
// value.
TEST_F(BoardTest, DriverFilesNeverReadEmptyWhileRewritten) {
    // One thread switches an output and an input back and forth; the reader
    // must see a whole old or new value every time.
    std::atomic<bool> done{false};
    // The writer flips an output through the board layer and an input through the simulator 400
    // times. The main thread keeps reading both until it finishes.
    std::thread writer([&] {
        for (int i = 0; i < 400; i++) {
            board_write_value("switch_ctrl_out1", i & 1);
            sim_board_set_input(dir_.c_str(), 1, i & 1);
        }
        done = true;
    });
    long reads = 0, bad = 0;
    while (!done) {
        for (const char* name : {"switch_ctrl_out1", "switch_ctrl_in1"}) {
            int v = -1;
            // A read counts as bad if it fails or gives anything other than 0 or 1.
            if (sim_board_read_output(dir_.c_str(), name, &v) < 0 || (v != 0 && v != 1)) bad++;
            reads++;
        }
    }
    writer.join();
    EXPECT_GT(reads, 100);
    // After the counts, a shell check confirms that no dot-prefixed entries remain in
    // proc/smart_home.
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    // No temporaries are left behind.
    EXPECT_EQ(system(("test -z \"$(ls -A " + dir_ + "/proc/smart_home | grep '^\\.')\"").c_str()), 0);
}
