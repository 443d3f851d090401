// What the chip in the socket reported: its signature, fuse, lock and calibration bytes. The chip
// connection and the operations fill it; the fuse listings and files show it.
#pragma once

#include <cstdint>

struct ChipState {
    uint8_t lock;
    uint8_t signature[3];
    uint8_t fuse[3];
    uint8_t calibration[4];
    // The fuse and lock bytes came over ISP, which does not show some bits of every chip and all
    // of them on chips without a serial fuse read.
    bool read_over_isp;
};

extern ChipState chip_state;
