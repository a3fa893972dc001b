// Local app server "tApp": UDP and TCP port 9999, five TCP client slots with
// idle time-outs, 4-byte big-endian length framing on TCP.
#pragma once
#include "app/bus.h"

static const int APP_PORT = 9999;

// The `start` hook of the runtime module "app": frees the slots and creates
// the task "tApp".  The sockets appear with the first network-up event.
void server_start();
// Bus callback for event 1: values 0 and 2 create the sockets.
void server_network_event(const BusEvent* ev);
// Creates the UDP and listening sockets, once per process.
void server_create_sockets();
