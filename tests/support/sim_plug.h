// Test fixture: one plug on a simulated board.
//
// A SimPlug creates a fresh board in a unique temporary directory, starts the
// real plugd on it (PLUGD_BOARD=<dir>, standard output and error captured to
// <dir>/plugd.log) and waits until plugd answers on port 9999 of the board's
// own loopback address.  Every wait is bounded; the plugd child is reaped and
// dies with the test process.  The directory is removed on destruction unless
// the environment variable KEEP_BOARDS is set.
//
//   SimPlug plug;                       // created, started, answering
//   ASSERT_TRUE(plug.ready()) << plug.output();
//   std::string reply = plug.request_udp("{\"system\":{\"get_sysinfo\":{}}}");
//   EXPECT_EQ(plug.output_value("switch_ctrl_out1"), 0);
//   plug.press(1, 200);                 // short press of button 1
//   EXPECT_TRUE(plug.wait_output("button1 press", 3000));
//
// Create and drive SimPlug objects from one long-lived thread (the test's
// main thread): plugd is started with a parent-death signal bound to the
// thread that forked it.  plugd runs in its own process group and, where the
// test may create one, its own System V IPC namespace (nothing of its message
// queues outlives it, even after kill()).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "board/sim_board.h"

struct SimPlugOptions {
    bool start = true;           // start plugd in the constructor
    bool wait_ready = true;      // ... and wait until it answers
    int ready_timeout_ms = 20000;
    bool watchdog = true;        // false: the board has no /dev/watchdog
    bool caldata = true;         // false: blank Wi-Fi calibration data
    std::string mac;             // "AA:BB:CC:DD:EE:FF"; empty: random
    std::string device_id;       // 40 hex characters; empty: random
    std::string addr;            // "127.0.0.x"; empty: a free one
    long free_memory_kb = -1;    // -1: the board's default
    std::string clock_start;     // "epoch" (default), "host" or seconds
    unsigned time_speed = 1;     // board time runs this many times faster
    std::vector<std::string> env;  // extra "NAME=value" entries for plugd
    // false (default): the board is created already joined: its radio world
    // has the access point "SimHome" (WPA2) in range and its configuration
    // image holds matching "netif" settings, so plugd connects at start.
    // true: a new board with nothing stored; plugd offers its soft AP.
    bool onboarding = false;
};

class SimPlug {
public:
    explicit SimPlug(const SimPlugOptions& opt = SimPlugOptions());
    ~SimPlug();
    SimPlug(const SimPlug&) = delete;
    SimPlug& operator=(const SimPlug&) = delete;

    // --- board --------------------------------------------------------
    const std::string& dir() const { return dir_; }
    bool created() const { return created_; }
    // Host path of an absolute board path ("/proc/smart_home/reboot").
    std::string path(const std::string& board_path) const;
    uint32_t addr() const { return addr_; }          // host order
    std::string addr_text() const;
    std::string mac() const { return mac_; }         // "AA:BB:CC:DD:EE:FF"
    std::string device_id() const { return device_id_; }   // 40 hex

    // --- plugd process ------------------------------------------------
    // Power-on: resets the board's volatile state and starts plugd.
    bool start();
    // Polls with a request until plugd replies.
    bool wait_ready(int timeout_ms = 20000);
    bool ready() const { return ready_; }
    bool running();                 // plugd alive (reaps it when it exited)
    pid_t pid() const { return pid_; }
    // SIGTERM, then SIGKILL after timeout_ms; returns the wait status or -1.
    int stop(int timeout_ms = 5000);
    int kill();                     // SIGKILL; wait status or -1
    // Ends plugd (SIGTERM, SIGKILL after 2 s) and powers the board on
    // again; flash is kept.
    bool restart(bool wait_ready = true);
    bool pause();                   // SIGSTOP: a hung process
    bool resume();                  // SIGCONT
    // Wait for plugd to exit by itself; wait status or -1 on time-out.
    int wait_exit(int timeout_ms);

    // --- local protocol (port 9999 on the board's address) ------------
    // Plain JSON in, plain reply out; empty string on time-out.
    std::string request_udp(const std::string& json, int timeout_ms = 3000);
    std::string request_tcp(const std::string& json, int timeout_ms = 3000);
    // Raw sockets for framing tests.  Descriptors belong to the caller.
    int udp_socket();                                  // unbound, or -1
    int tcp_connect(int timeout_ms = 3000);            // connected, or -1
    bool send_udp_raw(int fd, const void* data, size_t len);
    std::string recv_udp_raw(int fd, int timeout_ms);  // bytes as received
    bool send_all(int fd, const void* data, size_t len);
    // One TCP frame (length prefix + scrambled request) / one reply frame,
    // unscrambled; empty string on time-out or close.
    bool send_frame(int fd, const std::string& plain_json);
    std::string recv_frame(int fd, int timeout_ms);
    static std::string scrambled(const std::string& plain);
    static std::string unscrambled(const std::string& wire);

    // --- board files --------------------------------------------------
    std::string read_file(const std::string& board_path) const;   // "" if absent
    bool write_file(const std::string& board_path, const std::string& content) const;
    bool file_exists(const std::string& board_path) const;
    // /proc/smart_home/<name> as a number, or -1 when unreadable.
    int output_value(const std::string& name) const;
    // Waits until /proc/smart_home/<name> reads `value`.
    bool wait_value(const std::string& name, int value, int timeout_ms) const;
    std::string watchdog_bytes() const;        // every byte written to /dev/watchdog
    bool reboot_requested() const;             // "reboot" written this boot
    bool wait_reboot_request(int timeout_ms) const;
    std::vector<uint8_t> read_flash(const std::string& dev, uint32_t offset, uint32_t len) const;
    // Raw write into a partition file (no flash rules: for preparing images).
    bool write_flash(const std::string& dev, uint32_t offset, const void* data, size_t len) const;
    std::string commands_log() const;          // every shell command line run
    std::string netlink_registration() const;  // bytes of the registration message

    // --- power cuts ---------------------------------------------------
    // Arms a cut inside a coming flash operation (see SimPowerCut in
    // board/sim_board.h): plugd is killed part-way through it, the flash
    // keeps what the cut left.  Power the board on again with start().
    bool arm_power_cut(const SimPowerCut& cut) const;
    bool disarm_power_cut() const;
    // Waits until plugd has died from an armed cut; the cut's report
    // ("op=... mtd=... offset=... length=... at=..."), or "" when plugd is
    // still running after timeout_ms or died without a cut.
    std::string wait_power_cut(int timeout_ms);
    // Sends a UDP request and waits for the reply or for a power cut,
    // whichever comes first: the reply ("" after a cut or time-out) and, in
    // *report, the cut's report ("" when none).
    std::string request_until_cut(const std::string& json, int timeout_ms, std::string* report);

    // --- inputs -------------------------------------------------------
    // Holds button n (1 or 2) pressed for hold_ms, as the driver does: the
    // input reads "0", the report is sent at once, "1" after the hold.
    void press(int button, int hold_ms = 200);
    void press_begin(int button);
    void press_end(int button);
    bool set_temperature(int channel, double celsius);
    bool set_free_memory_kb(long kb);

    // --- captured output ----------------------------------------------
    std::string output() const;                // whole plugd.log
    size_t output_mark() const;                // current length, for `since`
    bool wait_output(const std::string& text, int timeout_ms, size_t since = 0) const;
    int count_output(const std::string& text, size_t since = 0) const;

private:
    bool spawn();
    int reap(int timeout_ms);
    SimPlugOptions opt_;
    std::string dir_;
    std::string mac_, device_id_;
    uint32_t addr_ = 0;
    int reserve_fd_ = -1;
    pid_t pid_ = -1;
    bool created_ = false;
    bool ready_ = false;
};
