// The simulated supplicant's view of its configuration file: parsed as the
// board's supplicant parses it (quoted strings up to the last quote, P"..."
// escaped strings, hexadecimal forms, field checks), then matched against
// the access points in range with their security and keys.  A file the
// supplicant would refuse makes it fail to start.
#include <ctype.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <string.h>

#include "board/sim_radio_internal.h"

namespace {

// One parsed network={...} block. The defaults apply when a field is absent: key_mgmt "WPA-PSK",
// WEP key slot 0, and an empty auth_alg, which joins() reads as accepting either OPEN or SHARED.
struct Network {
    std::string ssid;
    bool has_ssid = false;
    std::string key_mgmt = "WPA-PSK";
    // Holds 32 raw bytes when psk_is_hex is set; otherwise it holds the passphrase text, 8 to 63
    // characters long.
    std::string psk;          // 32 bytes (hex form) or the passphrase
    bool psk_is_hex = false;
    bool has_psk = false;
    // wep[i] holds the decoded bytes of wep_key<i>. An empty slot means the key was not set.
    std::string wep[4];
    int wep_tx = 0;
    std::string auth_alg;     // empty: any
};

// Decodes pairs of hex digits, so "0aFF" gives the bytes 0x0a, 0xff. Empty text, an odd length or
// any non-hex character fails. The output is cleared first, so a failure can leave partial bytes
// in it.
bool hex_value(const std::string& text, std::string* out) {
    if (text.empty() || text.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!isxdigit((unsigned char)text[i]) || !isxdigit((unsigned char)text[i + 1])) return false;
        out->push_back((char)strtol(text.substr(i, 2).c_str(), nullptr, 16));
    }
    return true;
}

// P"..." with backslash escapes.
bool escaped_value(const std::string& body, std::string* out) {
    out->clear();
    for (size_t i = 0; i < body.size(); i++) {
        char c = body[i];
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        // A backslash as the last character of the body makes the whole value invalid.
        if (++i >= body.size()) return false;
        switch (body[i]) {
        case '\\': out->push_back('\\'); break;
        case '"': out->push_back('"'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'e': out->push_back('\033'); break;
        // \x needs exactly two hex digits, so \x41 gives 'A'. The i += 2 leaves i on the second
        // digit, and the loop's i++ then steps past it.
        case 'x': {
            std::string h = body.substr(i + 1, 2);
            if (h.size() != 2 || !isxdigit((unsigned char)h[0]) || !isxdigit((unsigned char)h[1])) return false;
            out->push_back((char)strtol(h.c_str(), nullptr, 16));
            i += 2;
            break;
        }
        // Any other escape letter, such as \a, refuses the value.
        default: return false;
        }
    }
    return true;
}

// A string field: "text" (up to the last quote), P"escaped" or hex.
// *quoted tells which form it had.
bool string_value(const std::string& v, std::string* out, bool* quoted) {
    *quoted = true;
    // Takes everything up to the last quote. So "a"b" gives a"b, and text after the last quote is
    // dropped. last == 0 means there was only the opening quote.
    if (!v.empty() && v[0] == '"') {
        size_t last = v.rfind('"');
        if (last == 0) return false;
        *out = v.substr(1, last - 1);
        return true;
    }
    if (v.size() >= 2 && v[0] == 'P' && v[1] == '"') {
        size_t last = v.rfind('"');
        // last <= 1 means the P" has no closing quote.
        if (last <= 1) return false;
        return escaped_value(v.substr(2, last - 2), out);
    }
    *quoted = false;
    return hex_value(v, out);
}

// Returns false for an unknown field name or for a value the supplicant would refuse. Either way
// parse() refuses the whole file.
bool network_field(Network* n, const std::string& name, const std::string& value) {
    bool quoted;
    std::string s;
    if (name == "ssid") {
        // The 32-byte limit applies to the decoded SSID, so a hex SSID of 33 bytes (66 digits)
        // fails.
        if (!string_value(value, &s, &quoted) || s.size() > 32) return false;
        n->ssid = s;
        n->has_ssid = true;
    } else if (name == "psk") {
        // Only a value starting with a quote is a passphrase. Anything else, P"..." included, must
        // be exactly 64 hex digits, which decode to the 32-byte PSK.
        if (!value.empty() && value[0] == '"') {
            if (!string_value(value, &s, &quoted) || s.size() < 8 || s.size() > 63) return false;
            n->psk_is_hex = false;
        } else {
            if (value.size() != 64 || !hex_value(value, &s)) return false;
            n->psk_is_hex = true;
        }
        n->psk = s;
        n->has_psk = true;
    } else if (name.size() == 8 && name.compare(0, 7, "wep_key") == 0 && name[7] >= '0' && name[7] <= '3') {
        if (!string_value(value, &s, &quoted)) return false;
        // Quoted or escaped key text must be 5, 13 or 16 bytes. The hex form is checked on its
        // digit count instead: 10, 26 or 32 digits, which are the same byte counts.
        if (quoted ? (s.size() != 5 && s.size() != 13 && s.size() != 16)
                   : (value.size() != 10 && value.size() != 26 && value.size() != 32))
            return false;
        n->wep[name[7] - '0'] = s;
    } else if (name == "wep_tx_keyidx") {
        if (value.size() != 1 || value[0] < '0' || value[0] > '3') return false;
        n->wep_tx = value[0] - '0';
    } else if (name == "key_mgmt") {
        // key_mgmt and auth_alg are stored unchecked. joins() later looks for whole words in them.
        n->key_mgmt = value;
    } else if (name == "auth_alg") {
        n->auth_alg = value;
    } else if (name == "scan_ssid" || name == "pairwise" || name == "group" || name == "proto" ||
               name == "priority" || name == "bssid") {
        // Accepted; no effect on the simulated association.
    } else {
        return false;   // unknown network field
    }
    return true;
}

// Matches only a whole space-separated word. "WPA-PSK NONE" contains NONE. "WPA-PSK-SHA256" does
// not contain WPA-PSK, because the character after the match is '-', so the search moves on. Tabs
// do not separate words.
bool has_word(const std::string& list, const char* word) {
    size_t n = strlen(word);
    for (size_t p = 0; (p = list.find(word, p)) != std::string::npos; p += n) {
        bool start = p == 0 || list[p - 1] == ' ';
        bool end = p + n == list.size() || list[p + n] == ' ';
        if (start && end) return true;
    }
    return false;
}

// 0 and the networks, or -1 when the supplicant would refuse the file.
int parse(const std::string& text, std::vector<Network>* nets) {
    // in_block and cur hold the network block currently open.
    bool in_block = false;
    Network cur;
    size_t pos = 0;
    // The <= lets a last line without a newline be read. When the text ends in '\n', the final
    // pass sees an empty line at the end and skips it.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t b = line.find_first_not_of(" \t\r");
        // Blank lines are skipped. A '#' after leading whitespace also marks a comment line.
        if (b == std::string::npos || line[b] == '#') continue;
        line = line.substr(b);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        // After trimming, the opener must be exactly "network={". A line like "network = {" falls
        // through to the name=value path and is refused as an unknown global name.
        if (line == "network={") {
            // A nested block refuses the file.
            if (in_block) return -1;
            in_block = true;
            cur = Network();
            continue;
        }
        if (line == "}") {
            if (!in_block) return -1;
            in_block = false;
            // A block is kept even without an ssid. joins() never matches such a block.
            nets->push_back(cur);
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) return -1;
        // The split is at the first '=', so the value may itself contain '='. No spaces are
        // trimmed around the '=': "ssid = x" gives the name "ssid ", which is unknown.
        std::string name = line.substr(0, eq), value = line.substr(eq + 1);
        if (in_block) {
            if (!network_field(&cur, name, value)) return -1;
        } else if (name != "ctrl_interface" && name != "ap_scan" && name != "update_config" &&
                   name != "eapol_version" && name != "fast_reauth" && name != "country") {
            return -1;
        }
    }
    // A block left open at the end of the text refuses the file.
    return in_block ? -1 : 0;
}

// WPA passphrase-to-PSK derivation: PBKDF2-HMAC-SHA1 with the SSID as salt, 4096 iterations and a
// 32-byte output. The context is freed on both the success and the failure path.
bool derive_psk(const std::string& passphrase, const std::string& ssid, std::string* out) {
    unsigned char key[32];
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    int rc = mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 1);
    if (rc == 0)
        rc = mbedtls_pkcs5_pbkdf2_hmac(&md, (const unsigned char*)passphrase.data(), passphrase.size(),
                                       (const unsigned char*)ssid.data(), ssid.size(), 4096, 32, key);
    mbedtls_md_free(&md);
    if (rc != 0) return false;
    out->assign((const char*)key, 32);
    return true;
}

// The access point's key as the 32-byte PSK (a 64-hex password is the PSK).
bool ap_psk(const SimAp& ap, std::string* out) {
    // A 64-hex-digit AP password is used as the raw PSK. Any other password is derived with the
    // AP's own SSID.
    if (strlen(ap.password) == 64 && hex_value(ap.password, out)) return true;
    return derive_psk(ap.password, ap.ssid, out);
}

bool wep_key_of(const SimAp& ap, std::string* out) {
    // The length of the AP password decides its form. 5, 13 or 16 characters are used as literal
    // key bytes; 10, 26 or 32 hex digits are decoded. Any other length never matches.
    size_t n = strlen(ap.password);
    if (n == 5 || n == 13 || n == 16) {
        *out = ap.password;
        return true;
    }
    return (n == 10 || n == 26 || n == 32) && hex_value(ap.password, out);
}

// The SSIDs are compared as decoded bytes. *key_done ends true only for a WPA or WPA2 match.
bool joins(const Network& n, const SimAp& ap, bool* key_done) {
    if (!n.has_ssid || n.ssid != ap.ssid) return false;
    *key_done = false;
    // Only the key chosen by wep_tx_keyidx takes part in the match.
    const std::string& wep = n.wep[n.wep_tx];
    switch (ap.security) {
    case SIM_SEC_OPEN:
        // An open AP needs key_mgmt NONE and no WEP key in the transmit slot.
        return has_word(n.key_mgmt, "NONE") && wep.empty();
    case SIM_SEC_WEP:
    case SIM_SEC_WEP_SHARED: {
        std::string key;
        // The key bytes are compared. A network's "12345" and an AP password of "3132333435"
        // decode to the same five bytes, so they match.
        if (!has_word(n.key_mgmt, "NONE") || wep.empty() || !wep_key_of(ap, &key) || key != wep) return false;
        const char* alg = ap.security == SIM_SEC_WEP ? "OPEN" : "SHARED";
        // When auth_alg is empty, both the OPEN and the SHARED AP kinds are accepted.
        return n.auth_alg.empty() || has_word(n.auth_alg, alg);
    }
    case SIM_SEC_WPA:
    case SIM_SEC_WPA2: {
        if (!has_word(n.key_mgmt, "WPA-PSK") || !n.has_psk) return false;
        bool ok;
        // When both sides hold plain passphrases, equal text implies an equal PSK (the SSIDs
        // already match), so PBKDF2 is skipped.
        if (!n.psk_is_hex && strlen(ap.password) != 64) {
            ok = n.psk == ap.password;
        } else {
            std::string mine, theirs;
            // Otherwise the 32-byte PSKs are compared. A hex network PSK is used as it stands; a
            // passphrase is derived with the AP's SSID.
            ok = ap_psk(ap, &theirs) && (n.psk_is_hex ? (mine = n.psk, true) : derive_psk(n.psk, ap.ssid, &mine)) &&
                 mine == theirs;
        }
        *key_done = ok;
        return ok;
    }
    }
    // Any other security value never matches.
    return false;
}

}  // namespace

// Returns only 0 or -1. The parsed networks are discarded.
int sim_supplicant_check(const std::string& text) {
    std::vector<Network> nets;
    return parse(text, &nets);
}

const SimAp* sim_supplicant_match(const std::string& text, const SimWorld& world, bool* key_done) {
    std::vector<Network> nets;
    // A refused file or a downed link gives no AP at all.
    if (parse(text, &nets) < 0 || world.link_down) return nullptr;
    // Networks are tried in file order and APs in world order, and the first pair that joins wins.
    // The priority field plays no part.
    for (const Network& n : nets) {
        for (int i = 0; i < world.ap_count; i++) {
            bool done = false;
            if (joins(n, world.aps[i], &done)) {
                // key_done may be null.
                if (key_done) *key_done = done;
                return &world.aps[i];
            }
        }
    }
    return nullptr;
}
