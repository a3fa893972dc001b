// Pieces shared by the files of the simulated radio (sim_radio.cpp,
// sim_radio_tools.cpp, sim_supplicant.cpp).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "board/sim_radio.h"

static const int SIM_MAX_IFACES = 12;

struct SimIface {
    char name[16];
    bool up;
    uint32_t addr;   // network order
    uint32_t mask;
};

// Volatile network state of the board (sim/net/state).
struct SimNet {
    SimIface ifaces[SIM_MAX_IFACES];
    int iface_count = 0;
    uint32_t gateway = 0;      // default route, network order
    char gateway_dev[16] = "";
    uint32_t dns = 0;
    bool lease = false;        // the DHCP client holds a lease
    uint64_t eth0_rx = 0;

    SimIface* find(const char* name);
    SimIface* add(const char* name);
    void remove(const char* name);
};

// Holds sim/net.lock (flock) for its lifetime: every read-modify-write of
// the world, the state and the process list is made under it.
class SimNetLock {
public:
    explicit SimNetLock(const char* dir);
    ~SimNetLock();
    SimNetLock(const SimNetLock&) = delete;
    SimNetLock& operator=(const SimNetLock&) = delete;
private:
    int fd_;
};

// Under the lock.
int sim_net_load(const char* dir, SimNet* net);
int sim_net_store(const char* dir, const SimNet& net);
int sim_world_load(const char* dir, SimWorld* world);
int sim_world_store(const char* dir, const SimWorld& world);

// Processes of the board (under the lock).
struct SimProc {
    int pid;
    std::vector<std::string> argv;
};
std::vector<SimProc> sim_proc_list(const char* dir);
int sim_proc_start(const char* dir, int argc, char** argv, const char* const* env,
                   const std::string& config);
std::string sim_proc_file(const char* dir, int pid, const char* name);
int sim_proc_remove(const char* dir, int pid);
// The value after `flag` in a process's arguments, or "".
std::string sim_proc_arg(const SimProc& p, const char* flag);
const SimProc* sim_proc_find(const std::vector<SimProc>& list, const char* tool);

// Association: the access point that the running supplicant's configuration
// joins, or null.  `key_done` tells whether a pre-shared key handshake ran.
const SimAp* sim_station_ap(const char* dir, const SimNet& net, const SimWorld& world,
                            bool* key_done);
// Supplicant configuration check: 0 when the text parses as the supplicant
// would parse it.
int sim_supplicant_check(const std::string& text);
// The access point of `world` that the configuration joins, or null.
const SimAp* sim_supplicant_match(const std::string& text, const SimWorld& world, bool* key_done);

// Rewrites /proc/net/{dev,route,wireless} from the state (under the lock).
void sim_net_write_proc(const char* dir, const SimNet& net, const SimWorld& world);
// Binds a DHCP lease when a client runs, the station is associated and the
// service is up: runs the client's script (outside the lock; takes it
// itself).
void sim_net_settle(const char* dir);

// Host path of a board path given on a command line ("" when it leaves the
// board).
std::string sim_board_path(const char* dir, const char* board_path);
std::string sim_read_text(const std::string& path, size_t cap = 65536);
int sim_write_text(const std::string& path, const std::string& text);

std::string sim_ip_text(uint32_t addr);          // network order -> dotted
bool sim_ip_parse(const char* text, uint32_t* addr);
std::string sim_hex(const uint8_t* p, size_t n);
