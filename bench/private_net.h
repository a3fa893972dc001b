// Moves the calling process into a network namespace of its own (with a
// user namespace when plain unshare is not allowed) and brings its loopback
// interface up, so that nothing the device does can reach another host.
// With private_ipc the IPC namespace is private as well: the device's message
// queues then go away with the namespace whatever way the processes end.
//
// Header-only: the benches and the fuzz targets each build as programs of
// their own and all of them include it.
#pragma once
#include <net/if.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// true when the process now runs in the private namespaces with "lo" up.
inline bool enter_private_network(bool private_ipc) {
    const int ns = CLONE_NEWNET | (private_ipc ? CLONE_NEWIPC : 0);
    if (unshare(ns) != 0 && unshare(CLONE_NEWUSER | ns) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}
