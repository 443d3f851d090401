// What the programming protocols beneath the mode command set share. Only the protocols, mode.cpp
// and the protocol tests include this; everyone else goes through prog/mode.h.
#pragma once

#include <cstdint>

#include "board/lines.h"
#include "prog/mode.h"

// The high-voltage programming commands, the same bytes in the parallel and serial modes.
constexpr uint8_t CMD_CHIP_ERASE = 0x80;
constexpr uint8_t CMD_WRITE_FUSE = 0x40;
constexpr uint8_t CMD_WRITE_LOCK = 0x20;
constexpr uint8_t CMD_WRITE_FLASH = 0x10;
constexpr uint8_t CMD_WRITE_EEPROM = 0x11;
constexpr uint8_t CMD_READ_SIGNATURE = 0x08;
constexpr uint8_t CMD_READ_FUSE = 0x04;
constexpr uint8_t CMD_READ_FLASH = 0x02;
constexpr uint8_t CMD_READ_EEPROM = 0x03;
constexpr uint8_t CMD_NO_OPERATION = 0x00;

// High-voltage power-up timing from the datasheets' entry sequences. A chip whose RESET pin is
// disabled starts its program once its start-up time has passed, so the quick power-up brings
// the programming voltage this long after the supply: the middle of their 20-60 us window.
constexpr uint16_t QUICK_VPP_DELAY_US = 30;
// The chip latches the Prog_enable pins when the programming voltage comes; they must stay put
// this long afterwards.
constexpr uint16_t PROG_ENABLE_HOLD_US = 10;

// Flash beyond 128 KiB (of the selected device) needs the extended address byte.
bool has_extended_address();

// The power-down of every high-voltage mode.
void par_power_down();

// 0 when the chip echoed Programming Enable, 1 after every attempt failed.
int isp_enter();
// Tests: SCK phases of `us` microseconds whatever the chip's clock; 0 goes back to choosing them.
void isp_force_phase(uint16_t us);

inline uint8_t low_byte(uint32_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}

// The old chips keep LB1 and LB2 in bits 7 and 6; the lock byte has them in bits 1 and 2 and
// every other bit 1.
inline uint8_t convert_old_lock(uint8_t raw) {
    return static_cast<uint8_t>(((raw >> 6) | 0xFD) & ((raw >> 4) | 0xFB));
}

// Whether the selected device reports its lock bits in the old layout (bits 7 and 6) in the
// high-voltage modes: the old chips whose few fuse bits share one byte with the lock bits.
bool has_old_lock_layout();
