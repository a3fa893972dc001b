// libFuzzer entry point for the "netif" data set loader: load arbitrary text
// as a stored data set; strings must end within their fields, and the
// printed settings must load back to the same settings.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "net/netif.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "netif_dset_fuzz: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 14) return 0;
    char* text = static_cast<char*>(malloc(size + 1));
    check(text != nullptr, "malloc");
    memcpy(text, data, size);
    text[size] = '\0';
    NetifSettings s;
    memset(&s, 0x5A, sizeof s);
    netif_settings_load(&s, text);
    free(text);
    check(memchr(s.saved.ssid, '\0', sizeof s.saved.ssid) != nullptr, "ssid not ended");
    check(memchr(s.saved.password, '\0', sizeof s.saved.password) != nullptr, "password not ended");
    char* printed = netif_settings_print(&s);
    check(printed != nullptr, "print");
    NetifSettings back;
    netif_settings_load(&back, printed);
    free(printed);
    check(strcmp(back.saved.ssid, s.saved.ssid) == 0 && strcmp(back.saved.password, s.saved.password) == 0 &&
              back.saved.key_type == s.saved.key_type && back.saved.wep_mode == s.saved.wep_mode &&
              memcmp(back.saved.bssid, s.saved.bssid, 6) == 0 && back.lan_type == s.lan_type &&
              back.lan_ip == s.lan_ip && back.lan_gw == s.lan_gw && back.lan_mask == s.lan_mask &&
              back.lan_dns == s.lan_dns && back.obd_src == s.obd_src && back.obd_flag == s.obd_flag,
          "printed settings load differently");
    return 0;
}
