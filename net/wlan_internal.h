// State shared by the Wi-Fi helper files.
#pragma once

// Set when the soft AP starts; the next scan takes ath3 down and up again
// and clears it.
void wlan_ap_bounce_set();
bool wlan_ap_bounce_take();
