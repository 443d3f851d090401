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
// The longest a high-voltage write of this kind may keep the chip busy, its margin in: the
// chip's Flash or EEPROM write time, the Flash one for fuses and lock, the erase time where the
// table gives none.
uint32_t write_full_us(MemKind kind);
// The longest an erase may keep the chip busy, its margin in: the whole milliseconds of the
// table's erase column where they are longer than its erase time.
uint32_t erase_bound_us();

// Flash beyond 128 KiB (of the selected device) needs the extended address byte.
bool has_extended_address();

// The high-voltage command algorithm (hv.cpp), shared by the parallel and the serial modes,
// which differ only in how a load, a read, a strobe and a latch reach the chip.

// The chip's registers a load fills.
enum class HvRegister : uint8_t {
    COMMAND,
    ADDRESS_LOW,
    ADDRESS_HIGH,
    ADDRESS_EXTENDED,
    DATA_LOW,
    DATA_HIGH,
    BYTE_DATA_HIGH, // the data of a high Flash byte written on its own
};
// The byte a read or a write strobe picks.
enum class HvByte : uint8_t { LOW, HIGH, HIGH_FUSE, EXTENDED_FUSE };

struct HvInterface {
    void (*load)(HvRegister reg, uint8_t byte);
    uint8_t (*read)(HvByte which);
    // Both bytes of a Flash word at once; nullptr where each is read on its own.
    void (*read_word)(uint8_t& low, uint8_t& high);
    // The write strobe of `which`, held for `hold_us` microseconds.
    void (*write_strobe)(HvByte which, uint32_t hold_us);
    void (*page_latch)(MemKind kind);
    // A load that latches its word into the page buffer with the same strobe; nullptr where the
    // latch is a step of its own.
    void (*load_latched)(HvRegister reg, uint8_t byte);
    // How long the strobe that writes fuse byte `index` (0 low, 1 high, 2 extended) is held.
    uint32_t (*fuse_hold_us)(int index);
    // The strobe of a chip erase, its command loaded, up to where the ready line counts; gives
    // the longest the chip may stay busy from there (its margin in).
    uint32_t (*erase_strobe)();
};

// A load that the algorithm tracks, so that it is not repeated where the chip still holds it.
void hv_load(const HvInterface& hv, HvRegister reg, uint8_t byte);
// The chip's registers as unknown, as after a power-up.
void hv_forget_loads();
// The programming voltage onto RESET, the Prog_enable lines held as they stand just after it:
// at once, or with the quick power-up QUICK_VPP_DELAY_US after `supply_at` (from supply_on).
void hv_programming_voltage_on(uint64_t supply_at);
void hv_power_down();
uint8_t hv_read_byte(const HvInterface& hv, MemKind kind, uint32_t address);
int hv_write_byte(const HvInterface& hv, MemKind kind, uint32_t address, uint8_t value);
int hv_write_page(const HvInterface& hv, MemKind kind, uint32_t address, const uint8_t* data);
int hv_write_fuse(const HvInterface& hv, int index, uint8_t value);
int hv_erase_chip(const HvInterface& hv);

// The mode command set's operations for a high-voltage interface.
template <const HvInterface& HV> constexpr ModeOperations hv_operations(void (*power_up)()) {
    return {
        .power_up = power_up,
        .power_down = hv_power_down,
        .read_byte = [](MemKind kind, uint32_t address) { return hv_read_byte(HV, kind, address); },
        .write_byte = [](MemKind kind, uint32_t address,
                         uint8_t value) { return hv_write_byte(HV, kind, address, value); },
        .write_page = [](MemKind kind, uint32_t address,
                         const uint8_t* data) { return hv_write_page(HV, kind, address, data); },
        .write_fuse = [](int index, uint8_t value) { return hv_write_fuse(HV, index, value); },
        .erase_chip = [] { return hv_erase_chip(HV); },
        // Every write waits for the ready line, which confirms it.
        .confirm_writes = [] { return 0; },
        .forget_loads = hv_forget_loads,
    };
}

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
