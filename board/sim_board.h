// Simulated board: a directory that holds what the board holds.  Shared by
// the simulated backend of the board layer (inside plugd), the plugsim tool
// and the tests.
//
// Directory layout (all paths relative to the board directory):
//   board.conf                 key=value: mac, device_id, addr, watchdog_timeout,
//                              clock_start, time_speed
//   proc/smart_home/<file>     relay, LED and button files, reboot
//   proc/net/{dev,route,wireless}, proc/meminfo
//   dev/mtd0..mtd11            flash partitions (mtd1 -> mtd10, mtd3 -> mtd11)
//   dev/caldata                Wi-Fi calibration data
//   dev/watchdog               every byte written by plugd (absent: no device)
//   dev/i2c-gpio               -> ../sim/i2c_regs once the driver is loaded
//   dev/netlink                unix datagram socket standing for the netlink
//                              button socket (bound by plugd)
//   tmp/ etc/ lib/modules/...  the board's file systems
//   sim/commands.log           every shell command line run by plugd
//   sim/flash_stats            erase/write counters per partition
//   sim/i2c_regs               the 256 sensor registers
//   sim/modules                driver modules loaded this boot
//   sim/netlink_reg            bytes of the last registration message
//   sim/tool_status            optional "<tool> <exit status>" overrides
//   sim/plugd.pid              pid of plugd under plugsim
//   sim/restart_cause          why plugd asked for the coming restart
//                              (board_note_restart_cause); cleared at boot
//   sim/hosts                  name lookups: "127.0.0.x name..." lines, asked first
//   sim/ports                  "443 20443": port redirects for names from sim/hosts
//   sim/lookup_hang            board seconds every other lookup hangs (then fails)
//   sim/trust_anchors.pem      test CAs trusted in addition to the built-in roots
//   sim/power_cut_plan         an armed power cut (sim_board_arm_power_cut)
//   sim/power_cut              what the last cut did (sim_board_take_power_cut)
//   sim/state/<what>           plugd's own state shown on the board
//                              (board_show_state: network, cloud, firmware);
//                              cleared at boot
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Flash of the simulated board: 8 MiB, 64 KiB erase blocks.
struct SimMtdPart {
    int num;           // N of /dev/mtdN
    const char* role;
    uint32_t offset;   // in the whole flash
    uint32_t size;
    int view_of;       // -1, or the partition whose start this one shows
};
static const uint32_t SIM_ERASE_SIZE = 0x10000;
static const int SIM_MTD_COUNT = 8;
extern const SimMtdPart sim_mtd_parts[SIM_MTD_COUNT];
// Index in sim_mtd_parts of /dev/mtdN, or -1.
int sim_mtd_index(int num);

static const int SIM_WATCHDOG_TIMEOUT_DEFAULT = 15;   // seconds unfed
static const long SIM_FREE_MEMORY_DEFAULT_KB = 8140;
static const uint16_t SIM_RESERVE_PORT = 9990;        // see sim_board_reserve_addr

// The seven outputs and two inputs under /proc/smart_home.
extern const char* const sim_outputs[7];
extern const char* const sim_inputs[2];

struct SimBoardOptions {
    const char* mac = nullptr;         // "AA:BB:CC:DD:EE:FF"; null: random
    const char* device_id = nullptr;   // 40 hex characters; null: random
    const char* addr = nullptr;        // "127.0.0.x"; null: a free one
    bool watchdog = true;
    bool caldata = true;
    long free_memory_kb = SIM_FREE_MEMORY_DEFAULT_KB;
    int watchdog_timeout = SIM_WATCHDOG_TIMEOUT_DEFAULT;
    const char* clock_start = nullptr;   // "epoch" (default), "host", seconds
    unsigned time_speed = 1;             // board time per real time (tests: faster)
};

struct SimBoardInfo {
    char mac[18];          // "AA:BB:CC:DD:EE:FF"
    char device_id[41];    // as stored in the factory partition
    uint32_t addr;         // host order
    int watchdog_timeout;  // seconds
    char clock_start[24];
    unsigned time_speed;   // 1 unless board.conf says time_speed=N
};

// Creates a board in dir (created if missing; must not hold a board yet).
// When opt.addr is null a free loopback address is chosen; the reservation
// descriptor that keeps it taken is returned through reserve_fd when that is
// non-null (else closed).  0 or -1 (message on standard error).
int sim_board_create(const char* dir, const SimBoardOptions& opt, int* reserve_fd = nullptr);
int sim_board_exists(const char* dir);   // 1 when dir holds a board
int sim_board_read_info(const char* dir, SimBoardInfo* info);
// Power-on reset of the volatile state: outputs 0, inputs released, reboot
// request cleared, tmp/ emptied, watchdog disarmed, modules unloaded,
// /proc/net back to its boot contents.  Flash and settings are kept.
int sim_board_boot(const char* dir);
// Removes a board directory tree (only one that holds board.conf).
int sim_board_remove(const char* dir);

// Address reservation: a TCP socket bound to addr:SIM_RESERVE_PORT.  A board
// user keeps it open while the board is in use so that another board picks a
// different address.  Descriptor or -1.
int sim_board_reserve_addr(uint32_t addr);
// Picks a free address (binds on 9999 and the reservation port succeed).
int sim_board_pick_addr(uint32_t* addr, int* reserve_fd);

// "<dir>/<rel>" into buf; "" when it does not fit.
const char* sim_board_file(const char* dir, const char* rel, char* buf, size_t cap);

// Address of the unix datagram socket that stands for the netlink button
// socket: <dir>/dev/netlink, or an abstract name derived from the board
// directory when that path is too long for a socket address.
struct sockaddr_un;
int sim_board_netlink_addr(const char* dir, struct sockaddr_un* sa, unsigned* len);

// Inputs and outputs.
// Replaces an existing driver file's content whole: a private temporary in
// the same directory renamed over it, so that a reader sees the old or the
// new text, never an empty or half-written file.  0, or -1 (also when the
// file does not exist or is not writable, unless create is set).
int sim_board_replace_file(const char* path, const char* text, bool create = false);
int sim_board_read_output(const char* dir, const char* name, int* value);
int sim_board_set_input(const char* dir, int button, int level);   // button 1 or 2
// Sends the driver's report for button 1 or 2 to plugd's socket.
// 0 sent, -1 no listener (plugd not registered or socket absent).
int sim_board_send_button(const char* dir, int button);
int sim_board_set_temperature(const char* dir, int channel, double celsius);
int sim_board_read_temperature(const char* dir, int channel, double* celsius);
int sim_board_set_free_memory(const char* dir, long kb);

// Watchdog as the sim driver sees it.
struct SimWatchdogState {
    int present;          // dev/watchdog exists
    int armed;            // at least one byte written this boot
    long bytes;           // bytes written this boot
    double unfed_seconds; // since the last byte (or since boot when unarmed)
};
int sim_board_watchdog_state(const char* dir, SimWatchdogState* st);

// Flash counters kept by the simulated backend.
struct SimFlashStats {
    uint64_t erases[SIM_MTD_COUNT];
    uint64_t erased_bytes[SIM_MTD_COUNT];
    uint64_t writes[SIM_MTD_COUNT];
    uint64_t written_bytes[SIM_MTD_COUNT];
};
int sim_board_flash_stats(const char* dir, SimFlashStats* st);
// Adds to the counters of partition index idx (locked against other writers).
int sim_board_flash_count(const char* dir, int idx, uint64_t erases, uint64_t erased,
                          uint64_t writes, uint64_t written);

// Boot loader of the simulated board (sim_bootloader.cpp).  Each firmware
// slot (mtd10 = A, mtd11 = B) starts with an 8-byte validity record: magic
// 0x27051956 and a sequence number, big-endian.  At power-on the boot loader
// boots the slot with a valid record and the larger sequence (A on a tie)
// and notes it in sim/boot ("A 3"; "none 0" when no slot is valid).
static const uint32_t SIM_SLOT_MAGIC = 0x27051956;
struct SimBootInfo {
    char slot;        // 'A', 'B', or 0 when no slot holds a valid record
    uint32_t seq;     // sequence number of the booted slot
};
// Reads both records and chooses; writes sim/boot.  0, or -1 when no slot
// is valid (the result says none).
int sim_bootloader_boot(const char* dir, SimBootInfo* out);
// What the last power-on booted (sim/boot).  0, or -1 when unknown.
int sim_board_read_boot(const char* dir, SimBootInfo* out);
// A new board's firmware: slot A holds a running image with record seq 1.
int sim_bootloader_install_factory_image(const char* dir);
// The test signing key the board directory names (sim/fw_test_key); an
// empty text removes it.  0 or -1.
int sim_board_set_fw_test_key(const char* dir, const char* key_text);
// Power cuts inside flash operations (sim_power.cpp).  The plan,
// sim/power_cut_plan, is one line "mtd=N|any op=erase|write|any skip=K
// at=X|random": the first K operations that match complete, the next one
// does only its first X bytes (random: a point picked inside it), then plugd
// is killed as if the power had gone.  The report sim/power_cut then reads
// "op=erase|write mtd=N offset=O length=L at=X" (O: where the operation
// started in the partition, L its length, X the bytes done).
enum SimFlashOp { SIM_FLASH_ANY = 0, SIM_FLASH_ERASE = 1, SIM_FLASH_WRITE = 2 };
struct SimPowerCut {
    int mtd = 6;                  // N of /dev/mtdN, -1 any partition
    int op = SIM_FLASH_ANY;
    long skip = 0;                // matching operations that complete first
    long at = -1;                 // bytes of the cut operation done; -1 random
};
int sim_parse_power_cut(const char* text, SimPowerCut* cut);   // 0 or -1
// Arms a cut (replacing any armed one; a previous report is removed).
int sim_board_arm_power_cut(const char* dir, const SimPowerCut& cut);
int sim_board_disarm_power_cut(const char* dir);
// 1 with the plan while one is armed and not yet used, else 0.
int sim_board_power_cut_armed(const char* dir, SimPowerCut* cut);
// 1 when a cut happened (its report copied to text and removed), else 0.
int sim_board_take_power_cut(const char* dir, char* text, size_t cap);

// Daemon state shown on the board (board_show_state): sim/state/<what>.
// 0 with the one-line text, -1 when absent or the name is not valid.
int sim_board_read_state(const char* dir, const char* what, char* text, size_t cap);
bool sim_state_name_ok(const char* what);   // letters, digits, '_', '-'; 1..32
// The states plugd shows, in the order watchers list them.
static const char* const SIM_SHOWN_STATES[] = {"network", "cloud", "firmware", "iot"};

// Status-LED colour code (1..6 as the outlets use them) of the three
// tricolor levels; 0 when the combination has no code.
int sim_led_colour(int red, int green, int white);
const char* sim_led_colour_name(int code);

// Name lookups and trust of the simulated board (board_getaddrinfo,
// board_read_extra_trust_anchors).  Adds "addr name" to sim/hosts (addr a
// 127.x.x.x address); sets sim/lookup_hang (0 removes it); replaces
// sim/trust_anchors.pem with the PEM text (null or "" removes it).
int sim_board_add_host(const char* dir, const char* name, const char* addr);
int sim_board_set_lookup_hang(const char* dir, int board_seconds);
int sim_board_set_trust_anchors(const char* dir, const char* pem);
// Connections to names from sim/hosts on port `from` go to port `to`
// (first entry for a port wins).
int sim_board_map_port(const char* dir, int from, int to);

// Changes the board's time speed (board.conf, read by plugd at its start).
int sim_board_set_time_speed(const char* dir, unsigned speed);

// Byte helpers for the text forms of the factory values.
int sim_parse_mac(const char* text, uint8_t out[6]);
int sim_parse_hex(const char* text, uint8_t* out, size_t len);
int sim_parse_loopback(const char* text, uint32_t* addr);   // 127.x.x.x only
void sim_random_bytes(uint8_t* out, size_t len);
