// Attaching a simulated board to a running testcloud from its directory
// (testcloud.conf and ca.pem), as plugsim --cloud does.
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "board/sim_board.h"
#include "tools/common/test_ca.h"
#include "tools/testcloud/testcloud.h"

// Points the board in board_dir at the cloud described in cloud_dir: each listed name resolves to
// the cloud's address, port 443 maps to the cloud's port, and the cloud's CA becomes the trust
// anchor. Returns -1 at the first step that fails.
int testcloud_attach_dir(const char* cloud_dir, const char* board_dir) {
    std::string conf, ca;
    if (test_ca_read_file(std::string(cloud_dir) + "/testcloud.conf", &conf) < 0 ||
        test_ca_read_file(std::string(cloud_dir) + "/ca.pem", &ca) < 0) {
        fprintf(stderr, "testcloud: %s holds no testcloud.conf and ca.pem (start testcloud --dir %s first)\n",
                cloud_dir, cloud_dir);
        return -1;
    }
    std::string addr, port, names;
    std::istringstream in(conf);
    std::string line;
    // Lines are key=value. Unknown keys are ignored, and a repeated key keeps its last value.
    while (std::getline(in, line)) {
        if (!line.compare(0, 5, "addr=")) addr = line.substr(5);
        else if (!line.compare(0, 5, "port=")) port = line.substr(5);
        else if (!line.compare(0, 6, "names=")) names = line.substr(6);
    }
    // A fresh attachment replaces an earlier one.
    char path[PATH_MAX];
    for (const char* rel : {"sim/hosts", "sim/ports"}) {
        sim_board_file(board_dir, rel, path, sizeof path);
        // An empty path from sim_board_file means there is nothing to remove for that entry.
        if (path[0]) unlink(path);
    }
    std::istringstream ns(names);
    std::string name;
    // The names are separated by whitespace, so "a.test b.test" adds two hosts, both resolving to
    // addr.
    while (ns >> name)
        if (sim_board_add_host(board_dir, name.c_str(), addr.c_str()) < 0) return -1;
    // atoi yields 0 when the port line is missing or not numeric.
    if (sim_board_map_port(board_dir, 443, atoi(port.c_str())) < 0) return -1;
    return sim_board_set_trust_anchors(board_dir, ca.c_str());
}
