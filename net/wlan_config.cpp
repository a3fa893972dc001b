// Generated configuration texts: the supplicant's network block, the soft
// AP's configuration, the DHCP client's script and the DHCP server's
// configuration.
//
// Values that come from outside (SSID, password) never go raw into the
// supplicant's file: a value that is plain printable text without quotes or
// backslashes is written quoted as usual; anything else is written in the
// supplicant's hexadecimal form (SSID, WEP key), and a passphrase that
// cannot be quoted is written as its 256-bit pre-shared key, the same key
// the supplicant would derive.  A 64-digit hexadecimal password is a
// pre-shared key and is written bare.
#include <ctype.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "net/wlan.h"

namespace {

// Appends printf output to a bounded buffer; remembers an overflow.
struct Text {
    char* out;
    size_t cap;
    size_t len = 0;
    bool overflow = false;

    Text(char* o, size_t c) : out(o), cap(c) {
        if (cap) out[0] = '\0';
    }
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (overflow || !cap) {
            overflow = true;
            return;
        }
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(out + len, cap - len, format, ap);
        va_end(ap);
        if (n < 0 || (size_t)n >= cap - len) {
            overflow = true;
            return;
        }
        len += (size_t)n;
    }
    void hex(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; i++) add("%02x", p[i]);
    }
    int result() const { return overflow ? -1 : (int)len; }
};

bool quotable(const char* s) {
    for (const unsigned char* p = (const unsigned char*)s; *p; p++)
        if (*p < 0x20 || *p > 0x7E || *p == '"' || *p == '\\') return false;
    return true;
}

bool all_hex(const char* s, size_t n) {
    if (strlen(s) != n) return false;
    for (size_t i = 0; i < n; i++)
        if (!isxdigit((unsigned char)s[i])) return false;
    return true;
}

void string_value(Text* t, const char* s) {
    if (quotable(s)) t->add("\"%s\"", s);
    else t->hex((const uint8_t*)s, strlen(s));
}

// The supplicant's own key derivation: PBKDF2-HMAC-SHA1, 4096 rounds, SSID
// as salt, 32 bytes.
bool derive_psk(const char* passphrase, const char* ssid, uint8_t key[32]) {
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    int rc = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 1);
    if (rc == 0)
        rc = mbedtls_pkcs5_pbkdf2_hmac(&md, (const unsigned char*)passphrase, strlen(passphrase),
                                       (const unsigned char*)ssid, strlen(ssid), 4096, 32, key);
    mbedtls_md_free(&md);
    return rc == 0;
}

void psk_value(Text* t, const wlan_sta_profile* p) {
    if (all_hex(p->password, 64)) {
        t->add("%s", p->password);
    } else if (quotable(p->password)) {
        t->add("\"%s\"", p->password);
    } else {
        uint8_t key[32];
        if (derive_psk(p->password, p->ssid, key)) t->hex(key, sizeof key);
        else t->add("\"\"");   // refused by the supplicant: never joins
    }
}

void wep_value(Text* t, const char* key) {
    size_t n = strlen(key);
    if (n == 5 || n == 13 || n == 16) {
        string_value(t, key);
    } else if (all_hex(key, n)) {
        t->add("%s", key);
    } else {
        t->hex((const uint8_t*)key, n);   // a key of no valid length: refused, never joins
    }
}

}  // namespace

int wlan_sta_cfg_text(const wlan_sta_profile* p, unsigned generation, char* out, size_t cap) {
    Text t(out, cap);
    wlan_sta_profile prof = *p;
    prof.ssid[sizeof prof.ssid - 1] = '\0';
    prof.password[sizeof prof.password - 1] = '\0';
    t.add("network={\n\tssid=");
    string_value(&t, prof.ssid);
    t.add("\n");
    switch (prof.key_type) {
    case WLAN_KEY_OPEN:
        t.add("\tscan_ssid=1\n\tkey_mgmt=NONE\n");
        break;
    case WLAN_KEY_WEP:
        t.add("\tscan_ssid=1\n\tkey_mgmt=NONE\n\twep_key0=");
        wep_value(&t, prof.password);
        t.add("\n\twep_tx_keyidx=0\n\tauth_alg=%s\n", generation % 2 == 0 ? "OPEN" : "SHARED");
        break;
    case WLAN_KEY_WPA_PSK:
    case WLAN_KEY_WPA2_PSK:
        t.add("\tscan_ssid=1\n\tkey_mgmt=WPA-PSK\n\tpairwise=TKIP CCMP\n\tpsk=");
        psk_value(&t, &prof);
        t.add("\n");
        break;
    default:
        printf("wlan_sta_cfg_gen unknown key type %d\n", prof.key_type);
        fflush(stdout);
        break;
    }
    t.add("}\n");
    return t.result();
}

int wlan_ap_cfg_text(const wlan_ap_profile* ap, char* out, size_t cap) {
    Text t(out, cap);
    // The soft AP's own texts come from the device profile; a control
    // character would end the line, so it is shown as '_'.
    char ssid[sizeof ap->ssid], country[sizeof ap->country];
    snprintf(ssid, sizeof ssid, "%s", ap->ssid);
    snprintf(country, sizeof country, "%s", ap->country);
    for (char* s : {ssid, country})
        for (char* c = s; *c; c++)
            if ((unsigned char)*c < 0x20 || *c == 0x7F) *c = '_';
    t.add("interface=ath3\n");
    t.add("country_code=%s\n", country);
    switch (ap->hw_mode) {
    case 0:
    case 2: t.add("hw_mode=g\n"); break;
    case 1: t.add("hw_mode=b\n"); break;
    case 3: t.add("hw_mode=a/g\n"); break;
    default: break;
    }
    t.add("beacon_int=100\nrts_threshold=2347\nfragm_threshold=2346\n");
    t.add("wme_ac_bk_cwmin=4\nwme_ac_bk_cwmax=10\nwme_ac_bk_aifs=7\nwme_ac_bk_txop_limit=0\nwme_ac_bk_acm=0\n");
    t.add("wme_ac_be_aifs=3\nwme_ac_be_cwmax=10\nwme_ac_be_cwmin=4\nwme_ac_be_txop_limit=0\nwme_ac_be_acm=0\n");
    t.add("wme_ac_vi_aifs=2\nwme_ac_vi_cwmax=4\nwme_ac_vi_cwmin=3\nwme_ac_vi_txop_limit=94\nwme_ac_vi_acm=0\n");
    t.add("wme_ac_vo_aifs=2\nwme_ac_vo_cwmax=3\nwme_ac_vo_cwmin=2\nwme_ac_vo_txop_limit=47\nwme_ac_vo_acm=0\n");
    t.add("logger_syslog=-1\nlogger_syslog_level=2\nlogger_stdout=-1\nlogger_stdout_level=2\n");
    t.add("ssid=%s\n", ssid);
    t.add("dtim_period=2\nmax_num_sta=255\nmacaddr_acl=0\nauth_algs=1\nignore_broadcast_ssid=0\n");
    t.add("wme_enabled=0\nieee8021x=0\neapol_version=2\neapol_key_index_workaround=0\neap_server=1\n");
    if (ap->security == 0) t.add("wpa=0\n");
    else if (ap->security == 2) t.add("wpa=1\n");
    else if (ap->security == 3) t.add("wpa=2\n");
    if (ap->security == 2 || ap->security == 3)
        t.add("wpa_passphrase=%s\nwpa_key_mgmt=WPA-PSK\nwpa_pairwise=CCMP TKIP\n", WLAN_AP_PASSPHRASE);
    return t.result();
}

int wlan_dhcpc_script_text(char* out, size_t cap) {
    Text t(out, cap);
    t.add("#!/bin/sh\n\nif [ $1 = renew -o $1 = bound ]\nthen\n");
    t.add("\tifconfig $interface $ip netmask $subnet\n");
    t.add("\troute del default\n");
    t.add("\troute add default gw $router\n");
    t.add("\techo \"nameserver $dns\" > /tmp/resolv.conf\n");
    t.add("fi\n");
    return t.result();
}

int wlan_dhcpd_cfg_text(const wlan_dhcp_pool* pool, char* out, size_t cap) {
    Text t(out, cap);
    const uint8_t* a = (const uint8_t*)&pool->first;
    const uint8_t* b = (const uint8_t*)&pool->last;
    t.add("start %u.%u.%u.%u\n", a[0], a[1], a[2], a[3]);
    t.add("end %u.%u.%u.%u\n", b[0], b[1], b[2], b[3]);
    t.add("option subnet 255.255.255.0\noption router 192.168.0.1\noption dns 192.168.0.1\n");
    t.add("option lease %u\n", pool->lease_seconds);
    t.add("option broadcast 192.168.0.255\ninterface br0\n");
    t.add("lease_file %s\npidfile /tmp/udhcpd.pid\n", WLAN_DHCPD_LEASES);
    return t.result();
}
