// The three programming protocols beneath the mode command set, and their primitives. Only
// mode.cpp and the protocol tests include this; everyone else goes through prog/mode.h.
#pragma once

#include <cstdint>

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

// A wait of `us` microseconds, in whole milliseconds and the rest.
void wait_us(uint32_t us);

// Parallel high-voltage select nibble: which of XA0, XA1, BS1, BS2 a primitive raises.
constexpr uint8_t PAR_XA0 = 0x1;
constexpr uint8_t PAR_XA1 = 0x2;
constexpr uint8_t PAR_BS1 = 0x4;
constexpr uint8_t PAR_BS2 = 0x8;

// Parallel high-voltage primitives.
void par_load(uint8_t select, uint8_t byte);
uint8_t par_read(uint8_t select);
void par_page_latch();
void par_write_pulse(uint8_t select, uint32_t us);

// The chip's command and address registers as unknown, as after a power-up (tests).
void par_forget_loads();
void par_power_up();
// Also the power-down of the serial high-voltage modes.
void par_power_down();
uint8_t par_read_byte(MemKind kind, uint32_t address);
int par_write_byte(MemKind kind, uint32_t address, uint8_t value);
int par_write_page(MemKind kind, uint32_t address, const uint8_t* data);
int par_write_fuse(int index, uint8_t value);
int par_erase_chip();

// Serial high-voltage: one instruction/data frame; returns the byte shifted out on SDO.
uint8_t hvs_frame(uint8_t sii, uint8_t sdi);

// The chip's command and address registers as unknown, as after a power-up (tests).
void hvs_forget_loads();
void hvs_power_up();
uint8_t hvs_read_byte(MemKind kind, uint32_t address);
int hvs_write_byte(MemKind kind, uint32_t address, uint8_t value);
int hvs_write_page(MemKind kind, uint32_t address, const uint8_t* data);
int hvs_write_fuse(int index, uint8_t value);
int hvs_erase_chip();

// In-system serial primitives.
void isp_send(uint8_t byte);
uint8_t isp_receive();
void isp_clock_pulse();
void isp_reset_pulse();
// 0 when the chip echoed Programming Enable, 1 after every attempt failed.
int isp_enter();
// Tests: SCK phases of `us` microseconds whatever the chip's clock; 0 goes back to choosing them.
void isp_force_phase(uint16_t us);
// The chip's extended address byte as unknown, as after entering programming mode (tests).
void isp_forget_loads();

void isp_power_up();
void isp_power_down();
uint8_t isp_read_byte(MemKind kind, uint32_t address);
int isp_write_byte(MemKind kind, uint32_t address, uint8_t value);
int isp_write_page(MemKind kind, uint32_t address, const uint8_t* data);
int isp_write_fuse(int index, uint8_t value);
int isp_erase_chip();
// 0 when the chip took Programming Enable again after writes its own read-back could not
// confirm (or there were none since the chip entered programming mode), 1 when it did not.
int isp_confirm_writes();

// Register 9 of the board: the programming lines in every mode.
inline uint16_t reg9(uint8_t value) {
    return static_cast<uint16_t>(0x0900 | value);
}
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

// The chip's answer line (RDY/BSY, SDO or MISO) in bit 0 of register 2.
uint8_t answer_line();
