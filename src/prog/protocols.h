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
    // How long the strobe that writes fuse byte `index` (0 low, 1 high, 2 extended) is held.
    uint32_t (*fuse_hold_us)(int index);
    // The strobe of a chip erase, its command loaded, up to where the ready line counts.
    void (*erase_strobe)();
};

// A load that the algorithm tracks, so that it is not repeated where the chip still holds it.
void hv_load(const HvInterface& hv, HvRegister reg, uint8_t byte);
// The chip's registers as unknown, as after a power-up.
void hv_forget_loads();
// The programming voltage onto RESET, the Prog_enable lines held as they stand just after it.
void hv_programming_voltage_on();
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
