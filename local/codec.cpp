// The local wire encoding: an XOR autokey over bytes starting from 0x5E.
// Each message starts again from the initial key.
#include "local/dispatcher.h"

void scramble(uint8_t* buf, int len) {
    uint8_t key = SCRAMBLE_KEY;
    for (int i = 0; i < len; i++) {
        key ^= buf[i];
        buf[i] = key;
    }
}

void unscramble(uint8_t* buf, int len) {
    uint8_t key = SCRAMBLE_KEY;
    for (int i = 0; i < len; i++) {
        uint8_t c = buf[i];
        buf[i] = key ^ c;
        key = c;
    }
}
