// plugsim wifi: the simulated board's radio world (access points in range,
// the link, the DHCP service, the wired port) and what the board's network
// shows.
//
//   plugsim wifi DIR list | status
//   plugsim wifi DIR add|change SSID [--security open|wep|wep-shared|wpa|wpa2]
//                [--password TEXT] [--rssi DBM] [--channel N] [--bssid MAC]
//   plugsim wifi DIR remove SSID
//   plugsim wifi DIR link up|down
//   plugsim wifi DIR dhcp up|down
//   plugsim wifi DIR lease-lost
//   plugsim wifi DIR eth-traffic [BYTES]
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board/sim_board.h"
#include "board/sim_radio.h"
#include "tools/plugsim/plugsim.h"

namespace {

// Prints the usage to standard error and returns 2, which callers hand back unchanged as the exit
// status of a malformed command; board operations that fail return 1 instead.
int wifi_usage() {
    fprintf(stderr,
            "usage: plugsim wifi DIR list | status\n"
            "       plugsim wifi DIR add|change SSID [--security open|wep|wep-shared|wpa|wpa2]\n"
            "                    [--password TEXT] [--rssi DBM] [--channel N] [--bssid MAC]\n"
            "       plugsim wifi DIR remove SSID\n"
            "       plugsim wifi DIR link up|down\n"
            "       plugsim wifi DIR dhcp up|down\n"
            "       plugsim wifi DIR lease-lost\n"
            "       plugsim wifi DIR eth-traffic [BYTES]\n");
    return 2;
}

// Reads the radio world once and prints one row per access point, the BSSID as six hex bytes,
// followed by a line that shows the link and DHCP as up unless the world marks them down.
int list(const char* dir) {
    SimWorld w;
    if (sim_radio_read_world(dir, &w) < 0) return 1;
    printf("%-32s %-17s %4s %-10s %5s %s\n", "SSID", "BSSID", "CHAN", "SECURITY", "RSSI", "PASSWORD");
    for (int i = 0; i < w.ap_count; i++) {
        const SimAp& a = w.aps[i];
        printf("%-32s %02X:%02X:%02X:%02X:%02X:%02X %4d %-10s %5d %s\n", a.ssid, a.bssid[0], a.bssid[1],
               a.bssid[2], a.bssid[3], a.bssid[4], a.bssid[5], a.channel, sim_security_name(a.security), a.rssi,
               a.password);
    }
    printf("link %s, DHCP %s\n", w.link_down ? "down" : "up", w.dhcp_down ? "down" : "up");
    return 0;
}

int status(const char* dir) {
    SimRadioStatus st;
    if (sim_radio_status(dir, &st) < 0) return 1;
    struct in_addr a;
    // The raw value goes straight into s_addr, so inet_ntoa expects it in network byte order; an
    // address of 0 is printed as none.
    a.s_addr = st.sta_addr;
    if (st.soft_ap) printf("soft AP      %s\n", st.soft_ap_ssid);
    else printf("soft AP      off\n");
    if (st.associated) printf("station      associated with %s, address %s\n", st.ssid, st.sta_addr ? inet_ntoa(a) : "none");
    else printf("station      not associated\n");
    printf("processes    %d\n", st.processes);
    return 0;
}

// The SSID is argv[4] and options follow in pairs from argv[5]; 1 means the board could not be
// updated or change named an unknown SSID, 2 means a bad command.
int set_ap(const char* dir, bool add, int argc, char** argv) {
    if (argc < 5) return wifi_usage();
    const char* ssid = argv[4];
    if (strlen(ssid) > 32) {
        fprintf(stderr, "plugsim: an SSID has at most 32 bytes\n");
        return 2;
    }
    SimAp ap;
    bool found = false;
    SimWorld w;
    sim_radio_read_world(dir, &w);
    // If the SSID is already present, its settings are the starting point, so add of an existing
    // SSID edits it just as change does; with several matches the last one wins.
    for (int i = 0; i < w.ap_count; i++)
        if (!strcmp(w.aps[i].ssid, ssid)) {
            ap = w.aps[i];
            found = true;
        }
    if (!add && !found) {
        fprintf(stderr, "plugsim: no access point %s\n", ssid);
        return 1;
    }
    snprintf(ap.ssid, sizeof ap.ssid, "%s", ssid);
    // Each option consumes the next argument as its value, and a trailing option with no value is
    // refused: for add Home --rssi -60 --channel 6, argc is 9, i = 5 takes --rssi -60 and i = 7
    // takes --channel 6.
    for (int i = 5; i < argc; i++) {
        const char* o = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) return wifi_usage();
        i++;
        if (!strcmp(o, "--security")) {
            ap.security = sim_security_parse(v);
            if (ap.security < 0) return wifi_usage();
        } else if (!strcmp(o, "--password")) {
            if (strlen(v) > 64) {
                fprintf(stderr, "plugsim: a password has at most 64 characters\n");
                return 2;
            }
            snprintf(ap.password, sizeof ap.password, "%s", v);
        } else if (!strcmp(o, "--rssi")) {
            // atoi gives 0 for text that is not a number, with no error.
            ap.rssi = atoi(v);
        } else if (!strcmp(o, "--channel")) {
            ap.channel = atoi(v);
        } else if (!strcmp(o, "--bssid")) {
            if (sim_parse_mac(v, ap.bssid) < 0) return wifi_usage();
        } else {
            return wifi_usage();
        }
    }
    return sim_radio_set_ap(dir, ap) < 0 ? 1 : 0;
}

// On false, *up is left as it was, so callers test the result before using it.
bool up_down(const char* text, bool* up) {
    if (!text) return false;
    if (!strcmp(text, "up")) *up = true;
    else if (!strcmp(text, "down")) *up = false;
    else return false;
    return true;
}

}  // namespace

// argv[2] is the board directory and argv[3] the subcommand; the board must exist before any
// subcommand runs.
int cmd_wifi(int argc, char** argv) {
    if (argc < 4) return wifi_usage();
    const char* dir = argv[2];
    const char* what = argv[3];
    if (!sim_board_exists(dir)) {
        fprintf(stderr, "plugsim: %s holds no board\n", dir);
        return 1;
    }
    bool up;
    if (!strcmp(what, "list")) return list(dir);
    if (!strcmp(what, "status")) return status(dir);
    if (!strcmp(what, "add")) return set_ap(dir, true, argc, argv);
    if (!strcmp(what, "change")) return set_ap(dir, false, argc, argv);
    if (!strcmp(what, "remove")) {
        if (argc != 5) return wifi_usage();
        if (sim_radio_remove_ap(dir, argv[4]) < 0) {
            fprintf(stderr, "plugsim: no access point %s\n", argv[4]);
            return 1;
        }
        return 0;
    }
    // Comparing with 0 turns a failure into exit status 1 and success into 0; a wrong count or
    // word other than up or down falls through to the usage.
    if (!strcmp(what, "link") && argc == 5 && up_down(argv[4], &up)) return sim_radio_set_link(dir, up) < 0;
    if (!strcmp(what, "dhcp") && argc == 5 && up_down(argv[4], &up)) return sim_radio_set_dhcp(dir, up) < 0;
    if (!strcmp(what, "lease-lost") && argc == 4) return sim_radio_drop_lease(dir) < 0;
    if (!strcmp(what, "eth-traffic") && argc <= 5) {
        // Without a count, 1500 bytes are sent; a zero, negative or non-numeric count, which atoll
        // reads as 0, is refused.
        long long n = argc == 5 ? atoll(argv[4]) : 1500;
        if (n <= 0) return wifi_usage();
        return sim_radio_eth_traffic(dir, (uint64_t)n) < 0;
    }
    return wifi_usage();
}
