// Test NTP server: chronyd run as a server only on one loopback address.
// It never sets the host clock (-x), serves its own local clock at stratum
// 8, keeps its configuration, pid and drift files in the directory given,
// opens no command port, and is stopped (SIGTERM, then SIGKILL) when the
// object goes away.
#pragma once
#include <stdint.h>
#include <sys/types.h>

#include <string>

// A loopback address 127.0.0.x (x from `first` to 253) whose UDP port 123
// is free.  The socket bound to it is handed back open through fd (close it
// to let another server bind).  0 when none is free.
uint32_t ntp_test_free_addr(int* fd, int first);
std::string ntp_test_addr_text(uint32_t addr);
bool chronyd_available();

class ChronydServer {
public:
    ChronydServer(const std::string& dir, uint32_t addr);
    ~ChronydServer();
    ChronydServer(const ChronydServer&) = delete;
    ChronydServer& operator=(const ChronydServer&) = delete;
    bool started() const { return pid_ > 0; }
    bool alive() const;
    std::string log() const;   // chronyd's own output

private:
    std::string dir_;
    pid_t pid_ = -1;
};
