// The mode command set: the seven chip operations, each dispatched on the connection's mode to
// the protocol of that mode.
#pragma once

#include <cstdint>

// The programming modes in the order detection tries them. NO_MODE comes after the last: where a
// detection that found nothing ends, and a mode in which every operation does nothing.
enum class ProgMode : int16_t { PAR = 0, HVS = 1, HVS15 = 2, HVS15_OLD = 3, ISP = 4, NO_MODE = 5 };
using enum ProgMode;

constexpr ProgMode next_mode(ProgMode mode) {
    return static_cast<ProgMode>(static_cast<int16_t>(mode) + 1);
}

// The mode the chip is spoken to in: the entry sets the one asked for, detection walks it
// through the modes it tries.
extern ProgMode prog_mode;
// The quick power-up: the programming voltage follows the supply within microseconds. Asked for
// with -q, or taken on by the connection once only it reached the chip.
extern bool quick_power;

// The memories of a chip a byte operation reaches.
enum class MemKind : int {
    MEM_FLASH = 0,
    MEM_EEPROM = 1,
    MEM_SIGNATURE = 2,
    MEM_CALIBRATION = 3,
    MEM_FUSE = 4,
    MEM_FLASH_FORCED = 5,
};
using enum MemKind;

// Last value given to board register 9 by the PAR and HVS primitives.
extern uint8_t line_state;
// Register 9 bit that clocks the chip in the HVS modes.
extern uint8_t hvs_clock;

void power_up();
void power_down();
uint8_t read_byte(MemKind kind, uint32_t address);
int write_byte(MemKind kind, uint32_t address, uint8_t value);
int write_page(MemKind kind, uint32_t address, const uint8_t* data);
int write_fuse(int index, uint8_t value);
int erase_chip();
// After a memory's writes: 0 once the chip has confirmed those that no read-back of their own
// could (in ISP, by taking Programming Enable again); 1 when it did not.
int confirm_writes();
int wait_ready();

// Set once two reads of one byte disagreed in this run: the answer line has shown that it can
// read wrong, and a byte that a verification finds as the file has it is then read again.
void note_read_disagreement();
bool reads_have_disagreed();

// line_state, hvs_clock, the mode and the power-up back to their start values (tests).
void reset_mode_state();
