// Driver loading and the factory test mode: with calibration data the Wi-Fi
// driver modules are loaded and the radio set up; without it the board is on
// the factory line and runs the radio test tool fetched from the test
// station.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "app/bus.h"
#include "app/osal.h"
#include "board/board.h"
#include "device/outlets.h"
#include "device/profile.h"
#include "local/server.h"
#include "net/wlan.h"

namespace {

const char* const MODULE_DIR = "/lib/modules/2.6.31/net";
const char* const MODULES[] = {"asf.ko", "adf.ko", "ath_hal.ko", "ath_rate_atheros.ko", "ath_dev.ko", "umac.ko"};
const char* const TEST_STATION = "192.168.0.100";
const uint32_t RETRY_WAIT_MS = 1000;

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint32_t v;
    uint8_t bytes[4] = {a, b, c, d};
    memcpy(&v, bytes, 4);
    return v;
}

// Repeats a step until it succeeds, with a pause between attempts so that a
// missing test station does not spin the processor.
template <typename Step>
void until_done(Step step) {
    while (!step()) osal_sleep_ms(RETRY_WAIT_MS);
}

}  // namespace

int wlan_cal_data_present() {
    int fd = board_open("/dev/caldata", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    static const off_t offsets[] = {4096, 4416, 4576};
    uint8_t bytes[12];
    size_t got = 0;
    for (off_t off : offsets) {
        ssize_t n = pread(fd, bytes + got, 4, off);
        if (n != 4) break;
        got += 4;
    }
    close(fd);
    if (got != sizeof bytes) return 0;
    for (uint8_t b : bytes)
        if (b != 0xFF) return 1;
    return 0;
}

void wlan_driver_load() {
    if (!wlan_cal_data_present()) {
        // Factory test mode: the test station talks to the local server.
        server_create_sockets();
        wlan_factory_test();
        for (;;) osal_sleep_ms(60000);
    }
    for (const char* m : MODULES) osal_system("insmod %s/%s", MODULE_DIR, m);
    uint8_t m[6];
    device_mac(m);
    char mac[18];
    snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    osal_system("ifconfig wifi0 down");
    osal_system("iwpriv wifi0 setCountry %s", profile_region());
    osal_system("iwpriv wifi0 setHwaddr %s", mac);
    osal_system("ifconfig wifi0 up");
}

void wlan_factory_test() {
    board_show_state("network", "factory test");
    wlan_ip_info info = {ip(192, 168, 0, 1), 0, ip(255, 255, 255, 0)};
    wlan_set_bridge_addr(&info);
    BusEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.id = EV_BUTTON;
    ev.param = BUTTON_EV_FACTORY_TEST;
    bus_publish_async(&ev);
    until_done([] { return osal_system("arping -I %s -c 1 %s", "br0", TEST_STATION); });
    osal_system("insmod /lib/modules/2.6.31/net/art-honeybee.ko");
    until_done([] {
        return osal_system("tftp -g %s -r qca9533_nart.tar.gz -l /tmp/qca9533_nart.tar.gz", TEST_STATION);
    });
    until_done([] { return osal_system("cd /tmp && tar -zxvf /tmp/qca9533_nart.tar.gz"); });
    osal_system("chmod +x /tmp/nart.out");
    static const char* const env[] = {"LD_LIBRARY_PATH=/tmp", nullptr};
    osal_system_env(env, "/tmp/nart.out -instance 0 &");
    board_show_state("network", "factory test tool running");
}
