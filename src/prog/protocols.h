// The three programming protocols beneath the mode command set, and their primitives. Only
// mode.cpp and the protocol tests include this; everyone else goes through prog/mode.h.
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

// High-voltage power-up timing from the datasheets' entry sequences; each gets its margin where
// it is used. A chip whose RESET pin is disabled starts its program once its start-up time has
// passed, so the quick power-up brings the programming voltage this long after the supply: the
// middle of their 20-60 us window, 10 % inside either end.
constexpr uint16_t QUICK_VPP_DELAY_US = 40;
constexpr uint16_t QUICK_VPP_LATEST_US = 60;
// The older entries: the supply on for 100 us (the ATmega8's, longer than the ATtiny15's 30 us
// with PB5 and PB0 at 0), then the clock line toggled six times with RESET at 0 V.
constexpr uint16_t SUPPLY_BEFORE_CLOCK_US = 100;
constexpr int CLOCK_PULSES_BEFORE_VPP = 6;
constexpr uint32_t CLOCK_PULSE_LEVEL_NS = 1000;
// The chip latches the Prog_enable pins when the programming voltage comes; they must stay put
// this long afterwards. Then the newer entries wait 300 us before the first command, the older
// ones 8 us or 50 us.
constexpr uint16_t PROG_ENABLE_HOLD_US = 10;
constexpr uint16_t FIRST_COMMAND_US = 300;
// The programming voltage goes before the supply, and the chip sees it gone first.
constexpr uint16_t VPP_OFF_US = 1000;

// The supply on; gives the board's clock as it was switched.
uint64_t supply_on();
// The older entries' wait after the supply and clock pulses on `line`.
void clock_before_vpp(ClockLine line);
// The programming voltage on RESET: at once after the Prog_enable lines, or with the quick
// power-up QUICK_VPP_DELAY_US after `supply_at`.
void vpp_on(uint64_t supply_at);

// The longest a high-voltage write of this kind may keep the chip busy, its margin in: the
// chip's Flash or EEPROM write time, the Flash one for fuses and lock, the erase time where the
// table gives none.
uint32_t write_full_us(MemKind kind);
// The longest an erase may keep the chip busy, its margin in: the whole milliseconds of the
// table's erase column where they are longer than its erase time.
uint32_t erase_bound_us();

// Flash beyond 128 KiB (of the selected device) needs the extended address byte.
bool has_extended_address();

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

// The chip's command and address registers as unknown, as after a power-up (tests).
void hvs_forget_loads();
void hvs_power_up();
uint8_t hvs_read_byte(MemKind kind, uint32_t address);
int hvs_write_byte(MemKind kind, uint32_t address, uint8_t value);
int hvs_write_page(MemKind kind, uint32_t address, const uint8_t* data);
int hvs_write_fuse(int index, uint8_t value);
int hvs_erase_chip();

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
