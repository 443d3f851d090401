// What the chip in the socket reported: its signature, fuse, lock and calibration bytes. The chip
// connection and the operations fill it; the fuse listings and files show it.
#pragma once

#include <cstdint>

struct ChipState {
    uint8_t lock;
    uint8_t signature[3];
    uint8_t fuse[3];
    uint8_t calibration[4];
};

extern ChipState chip_state;
