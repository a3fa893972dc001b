// Simulated radio: the board's network tools (ifconfig, wlanconfig, brctl,
// route, iwpriv, iwlist, wpa_supplicant, hostapd, udhcpc, udhcpd, arping,
// tftp, tar, chmod, the factory tool), the processes they leave running,
// the DHCP client's lease and the shell entry with its environment.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "board/board_backend.h"
#include "board/board_net.h"
#include "board/sim_board.h"
#include "board/sim_radio_internal.h"

namespace {

// Set only while sim_radio_shell runs a command line, so each process that sim_proc_start records
// gets that shell's environment; outside that window it is null and the recorded environ file is
// empty.
thread_local const char* const* t_env = nullptr;   // environment of the running shell

// Each simulated process is a directory under sim/proc named by its pid, holding its cmdline,
// environ and config files.
std::string proc_dir(const char* dir, int pid) {
    return std::string(dir) + "/sim/proc/" + std::to_string(pid);
}

// The world state is loaded only when the caller passes a place for it; most tools need only the
// network state.
void load(const char* dir, SimNet* net, SimWorld* world) {
    sim_net_load(dir, net);
    if (world) sim_world_load(dir, world);
}

// Reloads the world on every store because the proc views are written from both the network state
// and the world.
void store(const char* dir, const SimNet& net) {
    SimWorld world;
    sim_world_load(dir, &world);
    sim_net_store(dir, net);
    sim_net_write_proc(dir, net, world);
}

int tool_ifconfig(const char* dir, int argc, char** argv) {
    // A bare "ifconfig" lists nothing and succeeds; with a name, an unknown interface fails with
    // 1.
    if (argc < 2) return 0;
    SimNetLock lock(dir);
    SimNet net;
    load(dir, &net, nullptr);
    SimIface* f = net.find(argv[1]);
    if (!f) return 1;   // no such device
    for (int i = 2; i < argc; i++) {
        const char* a = argv[i];
        uint32_t v;
        // Arguments apply left to right, so order matters: a bare address also sets a /24 mask and
        // brings the interface up, and "netmask" only overrides that mask when it comes after the
        // address.
        if (!strcmp(a, "up")) f->up = true;
        else if (!strcmp(a, "down")) f->up = false;
        else if (!strcmp(a, "hw")) i += 2;   // hw ether <mac>
        else if (!strcmp(a, "netmask") && i + 1 < argc) {
            // "netmask" as the last argument has no value, falls through to the address check and
            // fails with 1.
            if (!sim_ip_parse(argv[++i], &v)) return 1;
            f->mask = v;
        } else if (sim_ip_parse(a, &v)) {
            f->addr = v;
            f->mask = htonl(0xFFFFFF00);
            f->up = true;
        } else {
            return 1;
        }
    }
    store(dir, net);
    return 0;
}

int tool_wlanconfig(const char* dir, int argc, char** argv) {
    // The form is "wlanconfig <name> create wlandev <parent> wlanmode sta|ap" (seven words) or
    // "wlanconfig <name> destroy".
    if (argc < 3) return 1;
    SimNetLock lock(dir);
    SimNet net;
    load(dir, &net, nullptr);
    if (!strcmp(argv[2], "destroy")) {
        if (!net.find(argv[1])) return 1;
        net.remove(argv[1]);
        // Destroying the station interface ath0 also drops any DHCP lease, since the lease is tied
        // to that interface.
        if (!strcmp(argv[1], "ath0")) net.lease = false;
    } else if (!strcmp(argv[2], "create") && argc >= 7 && !strcmp(argv[3], "wlandev") &&
               !strcmp(argv[5], "wlanmode")) {
        // The parent device must exist and the new name must be free; a duplicate create fails
        // rather than replacing.
        if (!net.find(argv[4]) || net.find(argv[1])) return 1;
        if (strcmp(argv[6], "sta") != 0 && strcmp(argv[6], "ap") != 0) return 1;
        if (!net.add(argv[1])) return 1;
    } else {
        return 1;
    }
    store(dir, net);
    return 0;
}

int tool_brctl(const char* dir, int argc, char** argv) {
    if (argc < 3) return 1;
    SimNetLock lock(dir);
    SimNet net;
    load(dir, &net, nullptr);
    // Only addbr changes state; the other subcommands just check that the bridge (and for addif
    // the member interface) exist, and store nothing.
    if (!strcmp(argv[1], "addbr")) {
        if (net.find(argv[2])) return 1;
        net.add(argv[2]);
        store(dir, net);
        return 0;
    }
    if (!net.find(argv[2])) return 1;
    if (!strcmp(argv[1], "addif")) return argc >= 4 && net.find(argv[3]) ? 0 : 1;
    return 0;   // setfd and the like
}

int tool_route(const char* dir, int argc, char** argv) {
    SimNetLock lock(dir);
    SimNet net;
    load(dir, &net, nullptr);
    // Only default routes are kept: one gateway address and the device it leaves by.
    if (argc >= 3 && !strcmp(argv[1], "del") && !strcmp(argv[2], "default")) {
        if (!net.gateway_dev[0]) return 1;
        net.gateway = 0;
        net.gateway_dev[0] = '\0';
    } else if (argc >= 5 && !strcmp(argv[1], "add") && !strcmp(argv[2], "default") && !strcmp(argv[3], "gw")) {
        uint32_t gw;
        if (!sim_ip_parse(argv[4], &gw)) return 1;
        const SimIface* via = nullptr;
        for (int i = 0; i < net.iface_count; i++) {
            const SimIface& f = net.ifaces[i];
            if (f.up && f.addr && f.mask && (f.addr & f.mask) == (gw & f.mask)) via = &f;
        }
        if (!via) return 1;   // network unreachable
        net.gateway = gw;
        snprintf(net.gateway_dev, sizeof net.gateway_dev, "%s", via->name);
    } else {
        return 1;
    }
    store(dir, net);
    return 0;
}

int tool_iface_exists(const char* dir, const char* name) {
    SimNetLock lock(dir);
    SimNet net;
    load(dir, &net, nullptr);
    return name && net.find(name) ? 0 : 1;
}

std::string arg_after(int argc, char** argv, const char* flag) {
    // Returns the first value that follows flag; a flag in last position has no value and counts
    // as absent, giving "".
    for (int i = 1; i + 1 < argc; i++)
        if (!strcmp(argv[i], flag)) return argv[i + 1];
    return "";
}

// Matches by base name of argv[0], so "/usr/sbin/hostapd" counts as hostapd; with iface null any
// instance counts, otherwise its "-i" value must equal iface.
bool running(const char* dir, const char* tool, const char* iface) {
    std::vector<SimProc> list = sim_proc_list(dir);
    for (const SimProc& p : list) {
        const std::string& a0 = p.argv.empty() ? std::string() : p.argv[0];
        size_t slash = a0.rfind('/');
        std::string base = slash == std::string::npos ? a0 : a0.substr(slash + 1);
        if (base == tool && (!iface || sim_proc_arg(p, "-i") == iface)) return true;
    }
    return false;
}

int tool_supplicant(const char* dir, int argc, char** argv) {
    std::string conf = arg_after(argc, argv, "-c"), iface = arg_after(argc, argv, "-i");
    SimNetLock lock(dir);
    SimNet net;
    load(dir, &net, nullptr);
    // Failures return 255; a configuration file, an interface that exists and no other supplicant
    // on that interface are all required.
    if (conf.empty() || iface.empty() || !net.find(iface.c_str())) return 255;
    if (running(dir, "wpa_supplicant", iface.c_str())) return 255;   // interface in use
    std::string path = sim_board_path(dir, conf.c_str());
    if (path.empty() || access(path.c_str(), R_OK) != 0) return 255;
    std::string text = sim_read_text(path);
    // The checked text is stored as the process's config, so later association checks read this
    // snapshot, not the file on the board.
    if (sim_supplicant_check(text) < 0) return 255;   // failed to parse the configuration
    if (sim_proc_start(dir, argc, argv, t_env, text) < 0) return 255;
    // The network state itself is unchanged here; storing regenerates the proc views while the
    // lock is held.
    store(dir, net);
    return 0;
}

int tool_hostapd(const char* dir, int argc, char** argv) {
    if (argc < 2) return 1;
    SimNetLock lock(dir);
    std::string path = sim_board_path(dir, argv[1]);
    if (path.empty() || access(path.c_str(), R_OK) != 0) return 1;
    std::string text = sim_read_text(path);
    size_t p = text.find("interface=");
    // The "interface=" key must start the file or a line; a key found mid-line or missing fails
    // with 1.
    if (p != 0 && (p == std::string::npos || text[p - 1] != '\n')) return 1;
    // The value runs to the end of that line, or to the end of the text when no newline follows.
    std::string iface = text.substr(p + 10, text.find('\n', p) - p - 10);
    SimNet net;
    load(dir, &net, nullptr);
    // At most one hostapd may run, whatever its interface.
    if (!net.find(iface.c_str()) || running(dir, "hostapd", nullptr)) return 1;
    if (sim_proc_start(dir, argc, argv, t_env, "\n" + text) < 0) return 1;
    return 0;
}

int tool_udhcpc(const char* dir, int argc, char** argv) {
    std::string iface = arg_after(argc, argv, "-i");
    SimNetLock lock(dir);
    SimNet net;
    load(dir, &net, nullptr);
    if (iface.empty() || !net.find(iface.c_str())) return 1;
    // The client's lease is not granted here; sim_net_settle grants it after the command line
    // finishes.
    return sim_proc_start(dir, argc, argv, t_env, "") < 0 ? 1 : 0;
}

int tool_udhcpd(const char* dir, int argc, char** argv) {
    if (argc < 2) return 1;
    SimNetLock lock(dir);
    std::string path = sim_board_path(dir, argv[1]);
    if (path.empty() || access(path.c_str(), R_OK) != 0) return 1;
    return sim_proc_start(dir, argc, argv, t_env, sim_read_text(path)) < 0 ? 1 : 0;
}

// A peer answers when the interface holds an address on its /24.
bool peer_reachable(const char* dir, const char* iface, const std::string& peer) {
    uint32_t addr;
    if (!sim_ip_parse(peer.c_str(), &addr)) return false;
    SimNetLock lock(dir);
    SimNet net;
    load(dir, &net, nullptr);
    for (int i = 0; i < net.iface_count; i++) {
        const SimIface& f = net.ifaces[i];
        if ((!iface || !strcmp(f.name, iface)) && f.up && f.addr &&
            (f.addr & htonl(0xFFFFFF00)) == (addr & htonl(0xFFFFFF00)))
            return true;
    }
    return false;
}

int tool_arping(const char* dir, int argc, char** argv) {
    std::string iface = arg_after(argc, argv, "-I");
    // The peer address is always the last argument.
    return peer_reachable(dir, iface.c_str(), argv[argc - 1]) ? 0 : 1;
}

const char NART_ARCHIVE[] = "simulated factory tool archive: nart.out\n";

int tool_tftp(const char* dir, int argc, char** argv) {
    std::string host = arg_after(argc, argv, "-g"), local = arg_after(argc, argv, "-l");
    // The host must be reachable on a /24 of some up interface; the download always writes the
    // same archive text to the local path.
    if (host.empty() || local.empty() || !peer_reachable(dir, nullptr, host)) return 1;
    return sim_write_text(sim_board_path(dir, local.c_str()), NART_ARCHIVE) < 0 ? 1 : 0;
}

int tool_tar(const char* dir, int argc, char** argv) {
    if (argc < 3) return 1;
    std::string archive = sim_read_text(sim_board_path(dir, argv[argc - 1]));
    // Only the archive written by tftp unpacks; it yields /tmp/nart.out, which then needs chmod
    // before it can run.
    if (archive != NART_ARCHIVE) return 1;
    return sim_write_text(sim_board_path(dir, "/tmp/nart.out"), "#!/bin/sh\n") < 0 ? 1 : 0;
}

int tool_chmod(const char* dir, int argc, char** argv) {
    if (argc < 3) return 1;
    std::string path = sim_board_path(dir, argv[2]);
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) < 0) return 1;
    mode_t mode;
    // "+x" adds execute for owner, group and others to the current mode; anything else is read as
    // octal, e.g. "755" gives 0755.
    if (!strcmp(argv[1], "+x")) mode = st.st_mode | 0111;
    else mode = (mode_t)strtol(argv[1], nullptr, 8);
    // Masking with 07777 drops the file-type bits that st_mode carries.
    return chmod(path.c_str(), mode & 07777) < 0 ? 1 : 0;
}

int tool_program(const char* dir, int argc, char** argv) {
    std::string path = sim_board_path(dir, argv[0]);
    // 127 is the shell's status for a command that cannot be run, as when nart.out was never
    // unpacked or made executable.
    if (path.empty() || access(path.c_str(), X_OK) != 0) return 127;
    SimNetLock lock(dir);
    return sim_proc_start(dir, argc, argv, t_env, "") < 0 ? 1 : 0;
}

// Substitutes the DHCP client's variables in one script line.
std::string substitute(std::string line, const std::vector<std::pair<std::string, std::string>>& vars) {
    // Each variable is replaced everywhere in the line before the next is tried, in the order of
    // the list.
    for (const auto& v : vars) {
        for (size_t p; (p = line.find(v.first)) != std::string::npos;) line.replace(p, v.first.size(), v.second);
    }
    return line;
}

// Runs the DHCP client's script for "bound" as its shell would: the tool
// lines act on the board, the echo with a redirection writes its file.
void run_dhcp_script(const char* dir, const std::string& script, const std::string& iface) {
    // The script sees the lease as a /24 whose gateway also serves as DNS server.
    std::vector<std::pair<std::string, std::string>> vars = {
        {"$interface", iface},
        {"$ip", sim_ip_text(sim_radio_lease_addr())},
        {"$subnet", "255.255.255.0"},
        {"$router", sim_ip_text(sim_radio_lease_gateway())},
        {"$dns", sim_ip_text(sim_radio_lease_gateway())},
        {"$1", "bound"},
    };
    size_t pos = 0;
    while (pos < script.size()) {
        size_t end = script.find('\n', pos);
        if (end == std::string::npos) end = script.size();
        std::string line = script.substr(pos, end - pos);
        pos = end + 1;
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#') continue;
        line = substitute(line.substr(b), vars);
        // Conditionals are not evaluated: their keywords are dropped and every body line runs.
        if (!line.compare(0, 3, "if ") || line == "then" || line == "fi" || line == "else") continue;
        if (!line.compare(0, 5, "echo ")) {
            // Only the text between the first two double quotes is written, followed by a newline,
            // to the path after the first '>' beyond them.
            size_t q1 = line.find('"'), q2 = line.find('"', q1 + 1), gt = line.find('>', q2 + 1);
            if (q1 == std::string::npos || q2 == std::string::npos || gt == std::string::npos) continue;
            size_t f = line.find_first_not_of(" ", gt + 1);
            std::string target = f == std::string::npos ? "" : line.substr(f);
            sim_write_text(sim_board_path(dir, target.c_str()), line.substr(q1 + 1, q2 - q1 - 1) + "\n");
            continue;
        }
        std::vector<char*> words;
        std::vector<std::string> store_words;
        for (size_t p = 0; p < line.size();) {
            size_t s = line.find_first_not_of(" \t", p);
            if (s == std::string::npos) break;
            size_t e = line.find_first_of(" \t", s);
            store_words.push_back(line.substr(s, e == std::string::npos ? std::string::npos : e - s));
            p = e == std::string::npos ? line.size() : e;
        }
        // Pointers are taken only after all words are split, because growing store_words would
        // move the strings they point into.
        for (std::string& w : store_words) words.push_back(&w[0]);
        if (words.empty()) continue;
        const char* tool = strrchr(words[0], '/');
        // Tools run through the same dispatcher as shell commands and take the network lock
        // themselves.
        sim_radio_tool(dir, tool ? tool + 1 : words[0], (int)words.size(), words.data());
    }
}

}  // namespace

// ---- processes ---------------------------------------------------------------------

std::vector<SimProc> sim_proc_list(const char* dir) {
    std::vector<SimProc> out;
    std::string root = std::string(dir) + "/sim/proc";
    DIR* d = opendir(root.c_str());
    if (!d) return out;
    for (struct dirent* e; (e = readdir(d)) != nullptr;) {
        // Only entries whose names start with a digit are processes, which skips "." and ".." and
        // the next_pid counter file.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        SimProc p;
        p.pid = atoi(e->d_name);
        std::string cmd = sim_read_text(root + "/" + e->d_name + "/cmdline", 4095);
        // cmdline holds NUL-terminated words; "a\0b\0" yields {"a","b"} with no empty trailing
        // word, since the loop ends when s reaches the size.
        for (size_t s = 0; s < cmd.size();) {
            size_t z = cmd.find('\0', s);
            if (z == std::string::npos) z = cmd.size();
            p.argv.push_back(cmd.substr(s, z - s));
            s = z + 1;
        }
        out.push_back(p);
    }
    closedir(d);
    return out;
}

int sim_proc_start(const char* dir, int argc, char** argv, const char* const* env, const std::string& config) {
    std::string root = std::string(dir) + "/sim/proc";
    mkdir(root.c_str(), 0755);
    // A missing or empty counter reads as 0 and starts pids at 1000; the counter is advanced
    // before the directory is made.
    int pid = atoi(sim_read_text(root + "/next_pid").c_str());
    if (pid < 1000) pid = 1000;
    sim_write_text(root + "/next_pid", std::to_string(pid + 1));
    std::string pd = proc_dir(dir, pid);
    // An existing directory for this pid makes the start fail with -1.
    if (mkdir(pd.c_str(), 0755) < 0) return -1;
    std::string cmdline, environ;
    for (int i = 0; i < argc; i++) cmdline.append(argv[i]).push_back('\0');
    for (const char* const* e = env; e && *e; e++) environ.append(*e).push_back('\0');
    if (sim_write_text(pd + "/cmdline", cmdline) < 0 || sim_write_text(pd + "/environ", environ) < 0 ||
        sim_write_text(pd + "/config", config) < 0)
        return -1;
    return pid;
}

std::string sim_proc_file(const char* dir, int pid, const char* name) {
    return sim_read_text(proc_dir(dir, pid) + "/" + name);
}

int sim_proc_remove(const char* dir, int pid) {
    std::string pd = proc_dir(dir, pid);
    if (access(pd.c_str(), F_OK) != 0) return -1;
    // Only the three files written by sim_proc_start are removed; any other file left in the
    // directory makes rmdir fail and the result -1.
    for (const char* f : {"cmdline", "environ", "config"}) unlink((pd + "/" + f).c_str());
    return rmdir(pd.c_str()) == 0 ? 0 : -1;
}

std::string sim_proc_arg(const SimProc& p, const char* flag) {
    for (size_t i = 1; i + 1 < p.argv.size(); i++)
        if (p.argv[i] == flag) return p.argv[i + 1];
    return "";
}

const SimProc* sim_proc_find(const std::vector<SimProc>& list, const char* tool) {
    for (const SimProc& p : list) {
        if (p.argv.empty()) continue;
        size_t slash = p.argv[0].rfind('/');
        std::string base = slash == std::string::npos ? p.argv[0] : p.argv[0].substr(slash + 1);
        if (base == tool) return &p;
    }
    return nullptr;
}

// Association needs ath0 up and a supplicant bound to ath0; only the first such supplicant found
// is matched against the world's access points, with key_done filled in by the match.
const SimAp* sim_station_ap(const char* dir, const SimNet& net, const SimWorld& world, bool* key_done) {
    const SimIface* sta = nullptr;
    for (int i = 0; i < net.iface_count; i++)
        if (!strcmp(net.ifaces[i].name, "ath0")) sta = &net.ifaces[i];
    if (!sta || !sta->up) return nullptr;
    std::vector<SimProc> list = sim_proc_list(dir);
    for (const SimProc& p : list) {
        if (p.argv.empty() || p.argv[0].find("wpa_supplicant") == std::string::npos) continue;
        if (sim_proc_arg(p, "-i") != "ath0") continue;
        return sim_supplicant_match(sim_proc_file(dir, p.pid, "config"), world, key_done);
    }
    return nullptr;
}

void sim_net_settle(const char* dir) {
    std::string script, iface;
    {
        SimNetLock lock(dir);
        SimNet net;
        SimWorld world;
        load(dir, &net, &world);
        // A lease is granted once: not while one is held, not while the world's DHCP server is
        // down, and only to the first udhcpc found.
        if (net.lease || world.dhcp_down) return;
        std::vector<SimProc> list = sim_proc_list(dir);
        const SimProc* client = sim_proc_find(list, "udhcpc");
        if (!client) return;
        iface = sim_proc_arg(*client, "-i");
        bool key_done;
        if (iface != "ath0" || !sim_station_ap(dir, net, world, &key_done)) return;
        net.lease = true;
        // The lease is stored before the script is read, so it stays held even when the script is
        // missing or not executable.
        sim_net_store(dir, net);
        std::string path = sim_board_path(dir, sim_proc_arg(*client, "-s").c_str());
        struct stat st;
        // The client runs its script only when it is executable.
        if (path.empty() || stat(path.c_str(), &st) < 0 || !(st.st_mode & S_IXUSR)) return;
        script = sim_read_text(path);
    }
    // The script runs after the lock scope closes, since the tools it calls take the lock again.
    run_dhcp_script(dir, script, iface);
}

// ---- entry points -------------------------------------------------------------------

int sim_radio_kill(const char* dir, int pid, int sig) {
    // Signal 0 only asks whether the process exists, changing nothing.
    if (sig == 0) return access(proc_dir(dir, pid).c_str(), F_OK) == 0 ? 0 : -1;
    SimNetLock lock(dir);
    std::vector<SimProc> list = sim_proc_list(dir);
    bool client = false;
    for (const SimProc& p : list)
        if (p.pid == pid && !p.argv.empty() && p.argv[0].find("udhcpc") != std::string::npos) client = true;
    // Every other signal ends the process at once; killing a DHCP client also drops its lease.
    if (sim_proc_remove(dir, pid) < 0) return -1;
    SimNet net;
    load(dir, &net, nullptr);
    if (client) net.lease = false;
    store(dir, net);
    return 0;
}

int sim_radio_shell(const char* dir, const char* const* env, const char* cmdline) {
    // Processes started during this command line record env; settling runs afterwards so a udhcpc
    // started by the line can get its lease and run its script.
    t_env = env;
    int status = sim_shell_run(dir, cmdline);
    t_env = nullptr;
    sim_net_settle(dir);
    return status;
}

int sim_radio_tool(const char* dir, const char* tool, int argc, char** argv) {
    if (!strcmp(tool, "ifconfig")) return tool_ifconfig(dir, argc, argv);
    if (!strcmp(tool, "wlanconfig")) return tool_wlanconfig(dir, argc, argv);
    if (!strcmp(tool, "brctl")) return tool_brctl(dir, argc, argv);
    if (!strcmp(tool, "route")) return tool_route(dir, argc, argv);
    if (!strcmp(tool, "iwpriv") || !strcmp(tool, "iwlist")) return tool_iface_exists(dir, argc > 1 ? argv[1] : nullptr);
    if (!strcmp(tool, "wpa_supplicant")) return tool_supplicant(dir, argc, argv);
    if (!strcmp(tool, "hostapd")) return tool_hostapd(dir, argc, argv);
    if (!strcmp(tool, "udhcpc")) return tool_udhcpc(dir, argc, argv);
    if (!strcmp(tool, "udhcpd")) return tool_udhcpd(dir, argc, argv);
    // arping without arguments is not handled here and so falls back to the shell's own table.
    if (!strcmp(tool, "arping") && argc > 1) return tool_arping(dir, argc, argv);
    if (!strcmp(tool, "tftp")) return tool_tftp(dir, argc, argv);
    if (!strcmp(tool, "tar")) return tool_tar(dir, argc, argv);
    if (!strcmp(tool, "chmod")) return tool_chmod(dir, argc, argv);
    if (!strcmp(tool, "nart.out")) return tool_program(dir, argc, argv);
    // Tells the shell to look the tool up in its own table instead.
    return SIM_RADIO_NOT_MINE;
}
