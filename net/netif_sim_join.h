// Simulated boards created already joined (plugsim, the test fixture).
#pragma once
#include "board/sim_radio.h"
#include "net/netif.h"

// The network every joined board knows by default.
static const char* const NETIF_SIM_HOME_SSID = "SimHome";
static const char* const NETIF_SIM_HOME_PASSWORD = "sim-home-pass";
SimAp netif_sim_home_ap();

// Writes a configuration image holding only the "netif" data set `settings`
// into the board's (not yet started) configuration partition.  0 or -1.
int netif_sim_store_settings(const char* dir, const NetifSettings& settings);
// Puts `ap` in range and stores matching station settings.  0 or -1.
int netif_sim_join_board(const char* dir, const SimAp& ap);
