// Test NTP server on a loopback address (see chronyd_server.h).
#include "tests/support/chronyd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

uint32_t ntp_test_free_addr(int* fd_out, int first) {
    // Tries 127.0.0.x for x from first (raised to 2 if lower) up to 253 and returns the first
    // address whose UDP port 123 binds. A socket() failure ends the search at once with 0 and
    // leaves *fd_out untouched.
    for (int x = first < 2 ? 2 : first; x < 254; ++x) {
        const uint32_t addr = 0x7F000000u | (uint32_t)x;
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0) return 0;
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(addr);
        sa.sin_port = htons(123);
        if (bind(fd, (struct sockaddr*)&sa, sizeof sa) == 0) {
            *fd_out = fd;
            return addr;
        }
        close(fd);
    }
    return 0;
}

std::string ntp_test_addr_text(uint32_t addr) {
    char buf[INET_ADDRSTRLEN];
    struct in_addr in;
    in.s_addr = htonl(addr);
    inet_ntop(AF_INET, &in, buf, sizeof buf);
    return buf;
}

// True when the shell finds chronyd on PATH, since command -v exits 0 only then.
bool chronyd_available() { return system("command -v chronyd >/dev/null 2>&1") == 0; }

ChronydServer::ChronydServer(const std::string& dir, uint32_t addr) : dir_(dir) {
    const std::string conf = dir + "/chrony.conf";
    FILE* f = fopen(conf.c_str(), "w");
    // Without a config file nothing is forked, so pid_ stays -1 and started() is false.
    if (!f) return;
    fprintf(f,
            "local stratum 8\n"
            "allow 127.0.0.0/8\n"
            "bindaddress %s\n"
            "port 123\n"
            "cmdport 0\n"
            "bindcmdaddress /\n"
            "pidfile %s/chronyd.pid\n"
            "driftfile %s/chrony.drift\n",
            ntp_test_addr_text(addr).c_str(), dir.c_str(), dir.c_str());
    fclose(f);
    const std::string log = dir + "/chronyd.log";
    pid_ = fork();
    if (pid_ == 0) {
        // Dies with the test process.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The child sends stdout, and through the dup2 also stderr, to chronyd.log for log(). Exit
        // code 126 marks a log file that could not be opened, 127 a failed exec.
        if (!freopen(log.c_str(), "w", stdout)) _exit(126);
        dup2(fileno(stdout), 2);
        execlp("chronyd", "chronyd", "-x", "-d", "-u", "root", "-f", conf.c_str(), (char*)nullptr);
        _exit(127);
    }
}

ChronydServer::~ChronydServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Gives chronyd up to 50 polls 100 ms apart, about five seconds, to exit on SIGTERM; after
    // that it is killed and waited for, so no zombie is left.
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(100000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

// waitpid with WNOHANG returns 0 while the child runs; once it has exited, the first call reaps it
// and later calls also report false.
bool ChronydServer::alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

std::string ChronydServer::log() const {
    std::string out;
    FILE* f = fopen((dir_ + "/chronyd.log").c_str(), "r");
    if (!f) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}
