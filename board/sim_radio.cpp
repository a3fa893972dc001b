// Simulated radio: the world file, the board's network state, /proc/net, the
// driver's private requests and the operations plugsim and the tests use to
// steer the world.  Tools live in sim_radio_tools.cpp, the supplicant's
// configuration in sim_supplicant.cpp.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board_net.h"
#include "board/sim_board.h"
#include "board/sim_radio_internal.h"

// ---- small helpers ---------------------------------------------------------------

std::string sim_board_path(const char* dir, const char* board_path) {
    // Only absolute board paths are mapped, and any ".." in the path is refused, even inside a
    // name such as "/a..b"; for example "/etc/x" becomes dir + "/etc/x", while "etc/x" or "" gives
    // "", which the other helpers treat as failure.
    if (!board_path || board_path[0] != '/' || strstr(board_path, "..")) return "";
    return std::string(dir) + board_path;
}

// Reads at most `cap` bytes. A missing or unreadable file gives "", the same as an empty file, so
// callers cannot tell the two apart.
std::string sim_read_text(const std::string& path, size_t cap) {
    std::string out;
    int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    // One read may overshoot `cap` by up to a buffer's worth, so the result is trimmed after the
    // loop.
    while (out.size() < cap) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    close(fd);
    if (out.size() > cap) out.resize(cap);
    return out;
}

// Written to a private temporary and renamed, so readers see whole files.
int sim_write_text(const std::string& path, const std::string& text) {
    if (path.empty()) return -1;
    // The temporary sits beside the target so the rename stays within one directory and replaces
    // the file in one step.
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    // A failed close counts as a failed write, since buffered data may be lost there; close is
    // still called when the write was short, so the descriptor is never leaked.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) < 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// Takes the address in network order, as stored in SimIface and SimNet, and gives dotted text.
std::string sim_ip_text(uint32_t addr) {
    struct in_addr a;
    a.s_addr = addr;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

bool sim_ip_parse(const char* text, uint32_t* addr) {
    struct in_addr a;
    if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
    *addr = a.s_addr;
    return true;
}

// Lower-case, two digits per byte, high nibble first: {0xAB, 0x01} gives "ab01".
std::string sim_hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Reverses hex_or_dash. "-" means the empty string. Each byte needs two digits and there must be
// room for the NUL, so a 33-byte ssid buffer takes at most 64 digits (32 bytes).
static bool unhex(const std::string& hex, char* out, size_t cap) {
    if (hex == "-") {
        out[0] = '\0';
        return true;
    }
    if (hex.size() % 2 || hex.size() / 2 >= cap) return false;
    size_t n = hex.size() / 2;
    for (size_t i = 0; i < n; i++) {
        int v = 0;
        if (sscanf(hex.c_str() + 2 * i, "%2x", (unsigned*)&v) != 1) return false;
        out[i] = (char)v;
    }
    out[n] = '\0';
    return true;
}

// An empty field is written as "-" so that the world file's line still splits into the same number
// of space-separated tokens for sscanf.
static std::string hex_or_dash(const char* text) {
    size_t n = strlen(text);
    return n ? sim_hex((const uint8_t*)text, n) : "-";
}

uint32_t sim_radio_lease_addr() { return htonl(0xC0A80117); }      // 192.168.1.23
uint32_t sim_radio_lease_gateway() { return htonl(0xC0A80101); }   // 192.168.1.1

static const char* const SECURITY_NAMES[] = {"open", "wep", "wep-shared", "wpa", "wpa2"};

// Indices match the SimSecurity values. Anything outside 0..SIM_SEC_WPA2 gives "?", which
// sim_security_parse rejects, so a name round trip doubles as a range check.
const char* sim_security_name(int security) {
    return security >= 0 && security <= SIM_SEC_WPA2 ? SECURITY_NAMES[security] : "?";
}

int sim_security_parse(const char* name) {
    for (int i = 0; i <= SIM_SEC_WPA2; i++)
        if (name && !strcmp(name, SECURITY_NAMES[i])) return i;
    return -1;
}

// Zeroed buffers make the strings empty and the BSSID all zero, which sim_radio_set_ap takes as
// "make one from the SSID".
SimAp::SimAp() {
    memset(ssid, 0, sizeof ssid);
    memset(bssid, 0, sizeof bssid);
    memset(password, 0, sizeof password);
}

// ---- lock, state and world files -------------------------------------------------------

SimNetLock::SimNetLock(const char* dir) {
    std::string path = std::string(dir) + "/sim/net.lock";
    // Each lock opens its own descriptor, so taking a second SimNetLock in the same process while
    // one is held blocks on itself; callees that lock must be called after the outer lock's scope
    // ends.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
        // Blocks until every other holder (plugd, plugsim, tests) has closed its descriptor. It is
        // retried only when a signal interrupts the wait.
        while (flock(fd_, LOCK_EX) < 0 && errno == EINTR) {
        }
    }
}

SimNetLock::~SimNetLock() {
    // Closing the descriptor is what releases the flock.
    if (fd_ >= 0) close(fd_);
}

SimIface* SimNet::find(const char* name) {
    for (int i = 0; i < iface_count; i++)
        if (!strcmp(ifaces[i].name, name)) return &ifaces[i];
    return nullptr;
}

// Returns the existing entry for a known name, so adding twice is harmless. It gives null when the
// table is full or the name would not fit with its NUL (15 characters at most).
SimIface* SimNet::add(const char* name) {
    SimIface* f = find(name);
    if (f) return f;
    if (iface_count >= SIM_MAX_IFACES || strlen(name) >= sizeof f->name) return nullptr;
    f = &ifaces[iface_count++];
    memset(f, 0, sizeof *f);
    snprintf(f->name, sizeof f->name, "%s", name);
    return f;
}

void SimNet::remove(const char* name) {
    for (int i = 0; i < iface_count; i++) {
        if (strcmp(ifaces[i].name, name) != 0) continue;
        // The last entry is moved into the freed slot, so interface order is not preserved after a
        // removal.
        ifaces[i] = ifaces[--iface_count];
        // A default route through a removed interface is dropped with it.
        if (!strcmp(gateway_dev, name)) {
            gateway = 0;
            gateway_dev[0] = '\0';
        }
        return;
    }
}

// A board at power-on: loopback and the two wired ports, all down.
static void boot_state(SimNet* net) {
    *net = SimNet();
    net->add("lo");
    net->add("eth0");
    net->add("eth1");
}

static std::string state_path(const char* dir) { return std::string(dir) + "/sim/net/state"; }
static std::string world_path(const char* dir) { return std::string(dir) + "/sim/wifi/world"; }

static void parse_state(const std::string& text, SimNet* net);

static bool module_loaded(const char* dir, const char* name) {
    std::string list = sim_read_text(std::string(dir) + "/sim/modules");
    std::string want = std::string(name) + "\n";
    // The modules file is read as one name per line, and a name counts only as a whole line ending
    // in a newline. "foo\numac\n" matches "umac", but "xumac\n" does not, and neither does a final
    // "umac" without a newline.
    return list.compare(0, want.size(), want) == 0 || list.find("\n" + want) != std::string::npos;
}

// The radio device exists once the driver's last module is loaded.
int sim_net_load(const char* dir, SimNet* net) {
    std::string text = sim_read_text(state_path(dir));
    // When the state file has text, parse_state starts again from an empty SimNet, so only the
    // interfaces it lists exist; the boot interfaces are used only for a missing or empty file.
    boot_state(net);
    if (!text.empty()) parse_state(text, net);
    // The wifi0 added here lives only in the returned SimNet; it reaches the state file only if
    // the caller stores it.
    if (!net->find("wifi0") && module_loaded(dir, "umac")) net->add("wifi0");
    return 0;
}

static void parse_state(const std::string& text, SimNet* net) {
    *net = SimNet();
    char line[256];
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        // Lines longer than 255 characters are cut short, and lines matching no pattern are
        // ignored.
        snprintf(line, sizeof line, "%.*s", (int)(end - pos), text.c_str() + pos);
        pos = end + 1;
        char name[16];
        unsigned up, addr, mask;
        unsigned long long n;
        // Addresses are written by sim_net_store as raw 32-bit hex of the network-order value and
        // read back the same way, so they round-trip unchanged.
        if (sscanf(line, "iface %15s %u %x %x", name, &up, &addr, &mask) == 4) {
            SimIface* f = net->add(name);
            if (f) {
                f->up = up != 0;
                f->addr = addr;
                f->mask = mask;
            }
        } else if (sscanf(line, "gateway %x %15s", &addr, name) == 2) {
            net->gateway = addr;
            snprintf(net->gateway_dev, sizeof net->gateway_dev, "%s", name);
        } else if (sscanf(line, "dns %x", &addr) == 1) {
            net->dns = addr;
        } else if (sscanf(line, "lease %u", &up) == 1) {
            net->lease = up != 0;
        } else if (sscanf(line, "eth0_rx %llu", &n) == 1) {
            net->eth0_rx = n;
        }
    }
}

int sim_net_store(const char* dir, const SimNet& net) {
    std::string text;
    char line[128];
    for (int i = 0; i < net.iface_count; i++) {
        const SimIface& f = net.ifaces[i];
        snprintf(line, sizeof line, "iface %s %d %08x %08x\n", f.name, f.up ? 1 : 0, f.addr, f.mask);
        text += line;
    }
    // The gateway line is written only when there is a device, which matches how remove and
    // sim_radio_drop_lease clear both fields together.
    if (net.gateway_dev[0]) {
        snprintf(line, sizeof line, "gateway %08x %s\n", net.gateway, net.gateway_dev);
        text += line;
    }
    snprintf(line, sizeof line, "dns %08x\nlease %d\neth0_rx %llu\n", net.dns, net.lease ? 1 : 0,
             (unsigned long long)net.eth0_rx);
    text += line;
    // The directory may already exist, so mkdir's result is ignored; a real failure shows up as
    // sim_write_text's -1.
    mkdir((std::string(dir) + "/sim/net").c_str(), 0755);
    return sim_write_text(state_path(dir), text);
}

int sim_world_load(const char* dir, SimWorld* world) {
    *world = SimWorld();
    std::string text = sim_read_text(world_path(dir));
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Buffer sizes bound each token: a 64-byte password is 128 hex digits, within %139s, and a
        // 32-byte SSID is 64 digits, within %79s.
        char bssid[32], sec[16], ssid_hex[80], pass_hex[140];
        int channel, rssi;
        if (line == "link down") world->link_down = true;
        else if (line == "dhcp down") world->dhcp_down = true;
        else if (world->ap_count < SIM_MAX_APS &&
                 sscanf(line.c_str(), "ap %31s %d %15s %d %79s %139s", bssid, &channel, sec, &rssi,
                        ssid_hex, pass_hex) == 6) {
            SimAp& ap = world->aps[world->ap_count];
            ap = SimAp();
            if (sim_parse_mac(bssid, ap.bssid) < 0 || sim_security_parse(sec) < 0 ||
                !unhex(ssid_hex, ap.ssid, sizeof ap.ssid) ||
                !unhex(pass_hex, ap.password, sizeof ap.password))
                continue;
            ap.channel = channel;
            ap.security = sim_security_parse(sec);
            ap.rssi = rssi;
            world->ap_count++;
        }
    }
    return 0;
}

int sim_world_store(const char* dir, const SimWorld& world) {
    std::string text;
    char line[400];
    for (int i = 0; i < world.ap_count; i++) {
        const SimAp& ap = world.aps[i];
        const uint8_t* b = ap.bssid;
        // Produces the line that sim_world_load parses: BSSID as upper-case hex with colons,
        // channel, security name, RSSI, then the SSID and password in hex or "-".
        snprintf(line, sizeof line, "ap %02X:%02X:%02X:%02X:%02X:%02X %d %s %d %s %s\n", b[0], b[1],
                 b[2], b[3], b[4], b[5], ap.channel, sim_security_name(ap.security), ap.rssi,
                 hex_or_dash(ap.ssid).c_str(), hex_or_dash(ap.password).c_str());
        text += line;
    }
    if (world.link_down) text += "link down\n";
    if (world.dhcp_down) text += "dhcp down\n";
    mkdir((std::string(dir) + "/sim/wifi").c_str(), 0755);
    return sim_write_text(world_path(dir), text);
}

// ---- /proc/net ---------------------------------------------------------------------

void sim_net_write_proc(const char* dir, const SimNet& net, const SimWorld& world) {
    char line[256];
    std::string dev =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
        "drop fifo colls carrier compressed\n";
    for (int i = 0; i < net.iface_count; i++) {
        const SimIface& f = net.ifaces[i];
        // Receive counts are made up: 1392 bytes for lo, the accumulated eth0_rx for eth0, and 0
        // elsewhere. Packets are bytes/100, and transmit mirrors receive, so eth0_rx 5000 shows
        // 5000 bytes and 50 packets each way.
        unsigned long long rx = !strcmp(f.name, "lo") ? 1392 : !strcmp(f.name, "eth0") ? net.eth0_rx : 0;
        snprintf(line, sizeof line,
                 "%6s:%8llu %7llu    0    0    0     0          0         0 %8llu %7llu    0    0 "
                 "   0     0       0          0\n",
                 f.name, rx, rx / 100, rx, rx / 100);
        dev += line;
    }
    sim_write_text(std::string(dir) + "/proc/net/dev", dev);

    std::string route = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    for (int i = 0; i < net.iface_count; i++) {
        const SimIface& f = net.ifaces[i];
        // Only interfaces that are up and have both an address and a mask get a network route. The
        // kernel's table prints the network-order words as raw hex integers, and these lines do
        // the same.
        if (!f.up || !f.addr || !f.mask) continue;
        snprintf(line, sizeof line, "%s\t%08X\t%08X\t0001\t0\t0\t0\t%08X\t0\t0\t0\n", f.name,
                 f.addr & f.mask, 0u, f.mask);
        route += line;
    }
    if (net.gateway_dev[0]) {
        // The default route has destination and mask 0 and flags 0003 (up and gateway), where the
        // network routes have 0001 (up).
        snprintf(line, sizeof line, "%s\t%08X\t%08X\t0003\t0\t0\t0\t%08X\t0\t0\t0\n", net.gateway_dev,
                 0u, net.gateway, 0u);
        route += line;
    }
    sim_write_text(std::string(dir) + "/proc/net/route", route);

    std::string wireless =
        "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
        " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
    bool key_done = false;
    const SimAp* ap = sim_station_ap(dir, net, world, &key_done);
    if (ap) {
        // A line appears only while the station is associated. Quality is rssi + 95, floored at 0,
        // and the level is the RSSI itself: -50 dBm gives quality 45 and level -50.
        snprintf(line, sizeof line, "  ath0: 0000   %d.  %d.  -95.       0      0      0      0      0        0\n",
                 ap->rssi + 95 > 0 ? ap->rssi + 95 : 0, ap->rssi);
        wireless += line;
    }
    sim_write_text(std::string(dir) + "/proc/net/wireless", wireless);
}

// Rewrites /proc/net after a change of the world made from outside plugd.
static void refresh_proc(const char* dir) {
    // Takes no lock itself; every caller already holds SimNetLock.
    SimNet net;
    SimWorld world;
    sim_net_load(dir, &net);
    sim_world_load(dir, &world);
    sim_net_write_proc(dir, net, world);
}

// ---- the world, from plugsim and the tests ------------------------------------------------

int sim_radio_read_world(const char* dir, SimWorld* world) {
    if (!dir || !world) return -1;
    SimNetLock lock(dir);
    return sim_world_load(dir, world);
}

int sim_radio_set_ap(const char* dir, const SimAp& ap) {
    // sim_security_name gives "?" for an out-of-range value, and parsing "?" fails, so this
    // rejects bad security values without a separate range test.
    if (!dir || sim_security_parse(sim_security_name(ap.security)) < 0) return -1;
    {
        SimNetLock lock(dir);
        SimWorld world;
        sim_world_load(dir, &world);
        SimAp* slot = nullptr;
        for (int i = 0; i < world.ap_count; i++)
            if (!strcmp(world.aps[i].ssid, ap.ssid)) slot = &world.aps[i];
        if (!slot) {
            // A new SSID in a full world is refused, and nothing is written.
            if (world.ap_count >= SIM_MAX_APS) return -1;
            slot = &world.aps[world.ap_count++];
        }
        *slot = ap;
        static const uint8_t zero[6] = {0};
        if (!memcmp(slot->bssid, zero, 6)) {
            // A locally administered address made from the SSID.
            uint32_t h = 2166136261u;
            for (const char* p = ap.ssid; *p; p++) h = (h ^ (uint8_t)*p) * 16777619u;
            uint8_t made[6] = {0x02, 0x5A, (uint8_t)(h >> 24), (uint8_t)(h >> 16), (uint8_t)(h >> 8),
                               (uint8_t)h};
            memcpy(slot->bssid, made, 6);
        }
        if (sim_world_store(dir, world) < 0) return -1;
        refresh_proc(dir);
    }
    // Outside the block, so the lock is already released: sim_net_settle takes the lock itself and
    // runs the DHCP client's script.
    sim_net_settle(dir);
    return 0;
}

int sim_radio_remove_ap(const char* dir, const char* ssid) {
    if (!dir || !ssid) return -1;
    SimNetLock lock(dir);
    SimWorld world;
    sim_world_load(dir, &world);
    for (int i = 0; i < world.ap_count; i++) {
        if (strcmp(world.aps[i].ssid, ssid) != 0) continue;
        // Shifting keeps the order of the remaining access points, which scan results and the
        // world file follow. Only the first matching SSID is removed.
        for (int j = i + 1; j < world.ap_count; j++) world.aps[j - 1] = world.aps[j];
        world.ap_count--;
        int rc = sim_world_store(dir, world);
        refresh_proc(dir);
        return rc;
    }
    return -1;
}

// The accessor picks which world flag to set, so link and DHCP share one load, change, store and
// refresh sequence. The captureless lambdas below convert to this function pointer.
static int set_flag(const char* dir, bool* (*field)(SimWorld&), bool value) {
    {
        SimNetLock lock(dir);
        SimWorld world;
        sim_world_load(dir, &world);
        *field(world) = value;
        if (sim_world_store(dir, world) < 0) return -1;
        refresh_proc(dir);
    }
    sim_net_settle(dir);
    return 0;
}

int sim_radio_set_link(const char* dir, bool up) {
    if (!dir) return -1;
    // The flag records the fault, so "up" is stored inverted: set_link(dir, false) sets link_down.
    return set_flag(dir, [](SimWorld& w) { return &w.link_down; }, !up);
}

int sim_radio_set_dhcp(const char* dir, bool up) {
    if (!dir) return -1;
    return set_flag(dir, [](SimWorld& w) { return &w.dhcp_down; }, !up);
}

int sim_radio_drop_lease(const char* dir) {
    if (!dir) return -1;
    SimNetLock lock(dir);
    SimNet net;
    sim_net_load(dir, &net);
    SimIface* f = net.find("ath0");
    // ath0 keeps its up state and only loses its address and mask, which also removes its network
    // route from /proc/net/route. No settle follows, so nothing rebinds here.
    if (f) f->addr = f->mask = 0;
    if (!strcmp(net.gateway_dev, "ath0")) {
        net.gateway = 0;
        net.gateway_dev[0] = '\0';
    }
    net.lease = false;
    int rc = sim_net_store(dir, net);
    refresh_proc(dir);
    return rc;
}

int sim_radio_eth_traffic(const char* dir, uint64_t bytes) {
    if (!dir) return -1;
    SimNetLock lock(dir);
    SimNet net;
    sim_net_load(dir, &net);
    // The total keeps growing across calls and appears as eth0's receive and transmit bytes in
    // /proc/net/dev.
    net.eth0_rx += bytes;
    int rc = sim_net_store(dir, net);
    refresh_proc(dir);
    return rc;
}

int sim_radio_status(const char* dir, SimRadioStatus* st) {
    if (!dir || !st) return -1;
    memset(st, 0, sizeof *st);
    SimNetLock lock(dir);
    SimNet net;
    SimWorld world;
    sim_net_load(dir, &net);
    sim_world_load(dir, &world);
    bool key_done;
    const SimAp* ap = sim_station_ap(dir, net, world, &key_done);
    if (ap) {
        st->associated = true;
        snprintf(st->ssid, sizeof st->ssid, "%s", ap->ssid);
    }
    SimIface* sta = net.find("ath0");
    st->sta_addr = sta ? sta->addr : 0;
    std::vector<SimProc> procs = sim_proc_list(dir);
    st->processes = (int)procs.size();
    const SimProc* hostapd = sim_proc_find(procs, "hostapd");
    SimIface* ap_if = net.find("ath3");
    // The soft AP counts as running only when a hostapd process exists and ath3 exists and is up.
    if (hostapd && ap_if && ap_if->up) {
        std::string conf = sim_proc_file(dir, hostapd->pid, "config");
        // The SSID is the rest of the first "ssid=" line that follows a newline, taken from the
        // configuration saved when hostapd started; "interface=ath3\nssid=Lab\n" gives "Lab". The
        // "+ 6" skips "\nssid=".
        size_t p = conf.find("\nssid=");
        if (p != std::string::npos) {
            size_t e = conf.find('\n', p + 1);
            std::string ssid = conf.substr(p + 6, (e == std::string::npos ? conf.size() : e) - p - 6);
            st->soft_ap = true;
            snprintf(st->soft_ap_ssid, sizeof st->soft_ap_ssid, "%s", ssid.c_str());
        }
    }
    return 0;
}

int sim_radio_power_on(const char* dir) {
    if (!dir) return -1;
    SimNetLock lock(dir);
    std::string procs = std::string(dir) + "/sim/proc";
    DIR* d = opendir(procs.c_str());
    if (d) {
        std::vector<int> pids;
        for (struct dirent* e; (e = readdir(d)) != nullptr;)
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9') pids.push_back(atoi(e->d_name));
        closedir(d);
        for (int pid : pids) sim_proc_remove(dir, pid);
    }
    SimNet net;
    // boot_state gives lo, eth0 and eth1 down. The world file is loaded only to write /proc/net;
    // it is not changed.
    boot_state(&net);
    SimWorld world;
    sim_world_load(dir, &world);
    int rc = sim_net_store(dir, net);
    sim_net_write_proc(dir, net, world);
    return rc;
}

// ---- board backend ------------------------------------------------------------------

const char* sim_radio_proc_root(const char* dir, char* buf, size_t cap) {
    std::string root = std::string(dir) + "/sim/proc";
    mkdir(root.c_str(), 0755);
    int n = snprintf(buf, cap, "%s", root.c_str());
    // A root that does not fit in `cap` gives "" instead of a cut-off path.
    if (n < 0 || (size_t)n >= cap) buf[0] = '\0';
    return buf;
}

int sim_radio_iface_exists(const char* dir, const char* name) {
    SimNetLock lock(dir);
    SimNet net;
    // sim_net_load adds wifi0 once the module is loaded, so this answers 1 for it even before any
    // state is stored.
    sim_net_load(dir, &net);
    return net.find(name) ? 1 : 0;
}

int sim_radio_if_get(const char* dir, const char* ifname, int field, uint32_t* value) {
    SimNetLock lock(dir);
    SimNet net;
    sim_net_load(dir, &net);
    SimIface* f = net.find(ifname);
    // Any field other than BOARD_IF_ADDR reads the mask, and a mask of 0 is returned as a value.
    if (!f || (field == BOARD_IF_ADDR && !f->addr)) return -1;   // EADDRNOTAVAIL
    *value = field == BOARD_IF_ADDR ? f->addr : f->mask;
    return 0;
}

int sim_radio_if_set(const char* dir, const char* ifname, int field, uint32_t value) {
    SimNetLock lock(dir);
    SimNet net;
    SimWorld world;
    sim_net_load(dir, &net);
    sim_world_load(dir, &world);
    SimIface* f = net.find(ifname);
    if (!f) return -1;
    if (field == BOARD_IF_ADDR) {
        f->addr = value;
        // Setting an address gives the interface its natural mask and
        // brings it up, as the kernel does.
        f->mask = value ? htonl(0xFFFFFF00) : 0;
        if (value) f->up = true;
    } else {
        f->mask = value;
    }
    int rc = sim_net_store(dir, net);
    sim_net_write_proc(dir, net, world);
    return rc;
}

static void put_be16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// Scan results in the driver's entry layout, as many as fit in `len`.
static int scan_answer(const SimWorld& world, uint8_t* out, uint16_t len) {
    size_t used = 0;
    for (int i = 0; i < world.ap_count; i++) {
        const SimAp& ap = world.aps[i];
        size_t ssid_len = strlen(ap.ssid);
        // Each entry is the fixed header plus the SSID, rounded up to a multiple of four: 25 bytes
        // become 28, 28 stays 28.
        size_t entry = (BOARD_SCAN_OFF_SSID + ssid_len + 3) & ~(size_t)3;
        // Filling stops at the first entry that does not fit, so the result can be 0 when even one
        // entry is too big or there are no access points.
        if (used + entry > len) break;
        uint8_t* e = out + used;
        memset(e, 0, entry);
        put_be16(e + BOARD_SCAN_OFF_LEN, (uint16_t)entry);
        e[BOARD_SCAN_OFF_RSSI] = (uint8_t)(ap.rssi + 95 > 0 ? ap.rssi + 95 : 0);
        memcpy(e + BOARD_SCAN_OFF_BSSID, ap.bssid, 6);
        e[BOARD_SCAN_OFF_SSID_LEN] = (uint8_t)ssid_len;
        // Driver security codes, indexed by SimSecurity: open 0, both WEP kinds 1, WPA 2, WPA2 3.
        // Worlds read through sim_world_load only hold values 0..4.
        static const uint8_t kind[] = {0, 1, 1, 2, 3};
        e[BOARD_SCAN_OFF_SECURITY] = kind[ap.security];
        memcpy(e + BOARD_SCAN_OFF_SSID, ap.ssid, ssid_len);
        used += entry;
    }
    return (int)used;
}

int sim_radio_driver_request(const char* dir, const char* ifname, unsigned long request, void* data,
                             uint16_t len) {
    SimNetLock lock(dir);
    SimNet net;
    SimWorld world;
    sim_net_load(dir, &net);
    sim_world_load(dir, &world);
    if (!net.find(ifname)) return -1;   // ENODEV
    if (request == BOARD_WIFI_SCAN_REQUEST) {
        // Scans are answered only on ath3, and the reply length is the number of bytes filled.
        if (strcmp(ifname, "ath3") != 0) return -1;
        return scan_answer(world, static_cast<uint8_t*>(data), len);
    }
    // Station requests need ath0 and at least three 32-bit words: word 0 is the command, and word
    // 2 receives the answer. Word 1 and any bytes past the twelfth are returned as they came.
    if (request != BOARD_WIFI_STA_REQUEST || len < 12 || strcmp(ifname, "ath0") != 0) return -1;
    uint32_t words[3];
    // memcpy avoids assuming that the caller's buffer is aligned for uint32_t.
    memcpy(words, data, sizeof words);
    bool key_done = false;
    const SimAp* ap = sim_station_ap(dir, net, world, &key_done);
    // The key counts as done only while associated and when the handshake ran for that access
    // point; any other command is refused.
    if (words[0] == BOARD_WIFI_CMD_STA_STATUS) words[2] = ap ? BOARD_WIFI_STA_ASSOCIATED : 0;
    else if (words[0] == BOARD_WIFI_CMD_KEY_STATUS) words[2] = ap && key_done ? BOARD_WIFI_KEY_DONE : 0;
    else return -1;
    memcpy(data, words, sizeof words);
    // The full request length is returned even though only the first twelve bytes are written
    // back.
    return len;
}
