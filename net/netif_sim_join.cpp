// Simulated boards created already joined: an access point in the board's
// radio world and, in the board's configuration partition, a configuration
// image whose "netif" data set holds that network, sealed as the plug seals
// it (AES-256-CBC, key SHA-256 of the device id, IV the MAC and ten zeros).
// Used by plugsim and the test fixture before the plug's first start; only
// ever writes into the simulated board's directory.
#include <fcntl.h>
#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/byteorder.h"
#include "board/sim_board.h"
#include "device/dset.h"
#include "net/netif.h"
#include "net/netif_sim_join.h"

namespace {

int seal(const SimBoardInfo& info, uint8_t* data, size_t len) {
    uint8_t key[32], iv[16] = {0};
    mbedtls_sha256_ret((const unsigned char*)info.device_id, strlen(info.device_id), key, 0);
    if (sim_parse_mac(info.mac, iv) < 0) return -1;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rc = mbedtls_aes_setkey_enc(&aes, key, 256);
    if (rc == 0) rc = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, len, iv, data, data);
    mbedtls_aes_free(&aes);
    return rc == 0 ? 0 : -1;
}

}  // namespace

int netif_sim_store_settings(const char* dir, const NetifSettings& settings) {
    SimBoardInfo info;
    if (!dir || sim_board_read_info(dir, &info) < 0) return -1;
    char* text = netif_settings_print(&settings);
    if (!text) return -1;
    size_t length = strlen(text) + 1;
    std::vector<uint8_t> sealed((DSET_ENTRY_HEADER + length + 3) / 4 * 4 + DSET_ENTRY_HEADER + 16, 0);
    memcpy(sealed.data(), "netif", 5);
    put_be32(sealed.data() + DSET_NAME_FIELD, (uint32_t)length);
    memcpy(sealed.data() + DSET_ENTRY_HEADER, text, length);
    free(text);
    size_t used = (DSET_ENTRY_HEADER + length + 3) / 4 * 4 + DSET_ENTRY_HEADER;   // with the terminator
    size_t sealed_len = (used + 15) / 16 * 16;
    sealed.resize(sealed_len);
    if (sealed_len > DSET_SEALED_AREA || seal(info, sealed.data(), sealed_len) < 0) return -1;

    std::vector<uint8_t> image(DSET_HEADER_SIZE + sealed_len + DSET_ENTRY_HEADER, 0);
    uint32_t sum = 0;
    for (uint8_t b : sealed) sum += b;
    put_be32(&image[DSET_OFF_MAGIC], DSET_MAGIC);
    put_be32(&image[DSET_OFF_VERSION], DSET_VERSION);
    put_be32(&image[DSET_OFF_PLAIN_END], (uint32_t)(DSET_HEADER_SIZE + sealed_len + 4));
    put_be32(&image[DSET_OFF_SEALED_LEN], (uint32_t)sealed_len);
    put_be32(&image[DSET_OFF_CHECKSUM], sum);
    memcpy(&image[DSET_HEADER_SIZE], sealed.data(), sealed_len);

    std::string path = std::string(dir) + "/dev/mtd6";
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // A fresh partition: erase the image's blocks' worth first (all 0xFF).
    std::vector<uint8_t> erased(0xE000, 0xFF);
    bool ok = pwrite(fd, erased.data(), erased.size(), 0) == (ssize_t)erased.size() &&
              pwrite(fd, image.data(), image.size(), 0) == (ssize_t)image.size();
    close(fd);
    return ok ? 0 : -1;
}

int netif_sim_join_board(const char* dir, const SimAp& ap) {
    if (sim_radio_set_ap(dir, ap) < 0) return -1;
    NetifSettings s;
    memset(&s, 0, sizeof s);
    snprintf(s.saved.ssid, sizeof s.saved.ssid, "%s", ap.ssid);
    snprintf(s.saved.password, sizeof s.saved.password, "%s", ap.password);
    static const uint8_t key_types[] = {WLAN_KEY_OPEN, WLAN_KEY_WEP, WLAN_KEY_WEP, WLAN_KEY_WPA_PSK,
                                        WLAN_KEY_WPA2_PSK};
    s.saved.key_type = key_types[ap.security];
    s.saved.key_index = 1;
    s.saved.wep_mode = 2;
    return netif_sim_store_settings(dir, s);
}

SimAp netif_sim_home_ap() {
    SimAp ap;
    snprintf(ap.ssid, sizeof ap.ssid, "%s", NETIF_SIM_HOME_SSID);
    snprintf(ap.password, sizeof ap.password, "%s", NETIF_SIM_HOME_PASSWORD);
    ap.security = SIM_SEC_WPA2;
    ap.channel = 6;
    ap.rssi = -48;
    return ap;
}
