// The mode command set: the seven chip operations, each run by the protocol of the connection's
// mode, and the table of modes: one row per mode with everything the code outside the protocols
// asks of a mode. A new mode is its protocol file, its row here and its virtual chip interface.
#pragma once

#include <cstdint>

#include "board/lines.h"
#include "devdb/chips.h"

// The programming modes in the order detection tries them, which is the order of their rows.
// NO_MODE comes after the last: where a detection that found nothing ends, and a mode in which
// every operation does nothing.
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
// Whether the last quick power-up's programming voltage came inside the datasheets' window, as
// the board's clock measured it: where it did, the chip's answer to it is its answer.
bool quick_power_in_window();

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

// What a protocol does for each operation; the mode command set has checked the kind, the chip
// and an erased Flash page before.
struct ModeOperations {
    void (*power_up)();
    void (*power_down)();
    uint8_t (*read_byte)(MemKind kind, uint32_t address);
    int (*write_byte)(MemKind kind, uint32_t address, uint8_t value);
    int (*write_page)(MemKind kind, uint32_t address, const uint8_t* data);
    int (*write_fuse)(int index, uint8_t value);
    int (*erase_chip)();
    // After a memory's writes: 0 once the chip has confirmed those that no read-back of their
    // own could, 1 when it did not.
    int (*confirm_writes)();
    // The chip's registers as unknown, as after a power-up (tests).
    void (*forget_loads)();
};
extern const ModeOperations PAR_OPERATIONS;
extern const ModeOperations HVS_OPERATIONS;
extern const ModeOperations ISP_OPERATIONS;
extern const ModeOperations NO_OPERATIONS;

// Why a step failed, in terms of what the mode's protocol waits for.
struct ModeFailures {
    const char* erase;
    const char* memory_write;
    const char* fuse_write;
    const char* writes_confirmation; // the chip did not confirm writes after the memory's last
};

// What a chip whose lock bits are set answers instead of its signature in a mode whose row says
// so (locked_signature).
inline constexpr uint8_t LOCKED_SIGNATURE[3] = {0x00, 0x01, 0x02};

// The sockets whose chips are only reachable in serial high-voltage mode: the 8-pin and 14-pin
// DIPs.
constexpr uint16_t LAST_HVS_SOCKET = 2;

// The sparsest sample of the Flash around an erase: a mode's unless its reads are cheap enough
// for a denser one, and every mode's when the Flash is read in full after the erase anyway.
constexpr uint32_t SPARSE_ERASE_SAMPLE_STEP = 256;

struct ModeRow {
    ProgMode mode;
    const char* name;        // "HVS15_OLD", in messages and -d lines
    const char* description; // "ATtiny15 high-voltage serial, old wiring", in the summary
    // The programming voltage on RESET, so the quick power-up can reach a chip whose RESET pin
    // is disabled.
    bool high_voltage;
    ModeFailures failure;
    const ModeOperations* operations;
    // Fuse and lock bytes come through the serial programming instructions: a chip whose
    // fuse_protocol is 0 gives none of them, and the isp_unreported bits read as 1.
    bool isp_fuse_read = false;
    // The EEPROM is written by pages on chips that have them.
    bool eeprom_pages = true;
    // A chip whose lock bits are set answers 00-01-02 instead of its signature.
    bool locked_signature = false;
    // Before and after an erase that is not checked in full, one Flash byte in this many is read.
    uint32_t erase_sample_step = SPARSE_ERASE_SAMPLE_STEP;
    // The option that starts detection in this mode; none by default.
    char option_letter = 0;
    const char* option_name = nullptr;
    const char* option_help = nullptr;
    // The chips the mode reaches (nullptr: none). Detection takes a signature only in a mode that
    // reaches its chip, since elsewhere it can only be a read gone wrong; a chip named without
    // a mode option is spoken to in the first mode that reaches it.
    bool (*reaches)(const DeviceEntry& chip) = nullptr;
    // A chip answers only while its SPIEN fuse bit is programmed, and the mode's instructions
    // cannot change that bit.
    bool needs_spien = false;
    // The mode with the other board wiring of the same chips, tried when a named chip does not
    // answer here, and what that wiring is.
    ProgMode other_wiring = NO_MODE;
    const char* other_wiring_text = nullptr;
    // Serial high-voltage: the clock, and whether the page buffer is driven.
    HvsClock serial_clock = {ClockLine::XTAL1, 1};
    bool serial_pages = false;
};

inline constexpr ModeFailures NOT_READY_RDY_BSY = {
    "the chip did not report ready (RDY/BSY stayed low)",
    "the chip did not report ready (RDY/BSY stayed low)",
    "the chip did not report ready (RDY/BSY stayed low)",
    "the chip did not report ready (RDY/BSY stayed low)",
};
inline constexpr ModeFailures NOT_READY_SDO = {
    "the chip did not report ready (SDO stayed low)",
    "the chip did not report ready (SDO stayed low)",
    "the chip did not report ready (SDO stayed low)",
    "the chip did not report ready (SDO stayed low)",
};

// One row per mode, at the index of its ProgMode.
inline constexpr ModeRow MODE_TABLE[] = {
    {.mode = PAR,
     .name = "PAR",
     .description = "parallel high-voltage",
     .high_voltage = true,
     .failure = NOT_READY_RDY_BSY,
     .operations = &PAR_OPERATIONS,
     // Its reads cost a few port accesses; denser still would cost a small job more than its write.
     .erase_sample_step = 64,
     .reaches = [](const DeviceEntry& chip) { return chip.socket > LAST_HVS_SOCKET; }},
    {.mode = HVS,
     .name = "HVS",
     .description = "high-voltage serial",
     .high_voltage = true,
     .failure = NOT_READY_SDO,
     .operations = &HVS_OPERATIONS,
     .option_letter = '8',
     .option_name = "hvs",
     .option_help = "start detection at HVS, skipping PAR",
     .reaches =
         [](const DeviceEntry& chip) {
             return chip.socket >= 1 && chip.socket <= LAST_HVS_SOCKET && !chip.hvs15;
         },
     .serial_pages = true},
    // The ATtiny15 takes 16 clock pulses a bit where the other serial chips take one, and has
    // no page buffer.
    {.mode = HVS15,
     .name = "HVS15",
     .description = "ATtiny15 high-voltage serial",
     .high_voltage = true,
     .failure = NOT_READY_SDO,
     .operations = &HVS_OPERATIONS,
     .option_letter = '5',
     .option_name = "t15",
     .option_help = "start at ATtiny15 HVS, skipping PAR and HVS",
     .reaches = [](const DeviceEntry& chip) { return chip.hvs15; },
     .other_wiring = HVS15_OLD,
     .other_wiring_text = "the older boards' clock wiring",
     .serial_clock = {ClockLine::TINY15, 16}},
    {.mode = HVS15_OLD,
     .name = "HVS15_OLD",
     .description = "ATtiny15 high-voltage serial, old wiring",
     .high_voltage = true,
     .failure = NOT_READY_SDO,
     .operations = &HVS_OPERATIONS,
     .reaches = [](const DeviceEntry& chip) { return chip.hvs15; },
     .serial_clock = {ClockLine::XTAL1, 16}},
    {.mode = ISP,
     .name = "ISP",
     .description = "in-system serial",
     .high_voltage = false,
     .failure = {"the chip did not finish the erase (it stayed busy, or did not answer "
                 "Programming Enable after it)",
                 "the byte did not read back as written, or the chip stayed busy",
                 "this chip's fuse bits cannot be written in ISP mode; use a high-voltage mode",
                 "the chip did not take Programming Enable again after writes that reading back "
                 "cannot confirm (it stayed busy, or stopped answering)"},
     .operations = &ISP_OPERATIONS,
     .isp_fuse_read = true,
     // There is no EEPROM page instruction.
     .eeprom_pages = false,
     .locked_signature = true,
     .option_letter = '0',
     .option_name = "isp",
     .option_help = "start at ISP, skipping every high-voltage mode",
     // The chips that have it give its Flash write time.
     .reaches = [](const DeviceEntry& chip) { return chip.flash_delay != 0; },
     .needs_spien = true},
    {.mode = NO_MODE,
     .name = "?",
     .description = "?",
     .high_voltage = false,
     .failure = {"no programming mode is selected", "no programming mode is selected",
                 "no programming mode is selected", "no programming mode is selected"},
     .operations = &NO_OPERATIONS},
};

// The row of `mode`; NO_MODE's for anything outside the table.
constexpr const ModeRow& mode_row(ProgMode mode) {
    const auto index = static_cast<int16_t>(mode);
    return MODE_TABLE[index >= 0 && index < static_cast<int16_t>(NO_MODE)
                          ? index
                          : static_cast<int16_t>(NO_MODE)];
}

// The first mode detection tries and the last.
constexpr ProgMode FIRST_MODE = MODE_TABLE[0].mode;
constexpr ProgMode LAST_MODE = static_cast<ProgMode>(static_cast<int16_t>(NO_MODE) - 1);

// The row of the mode the chip is spoken to in.
const ModeRow& current_mode();
// Whether `mode` reaches `chip`.
bool mode_reaches(ProgMode mode, const DeviceEntry& chip);
// Whether the current mode reads the fuse and lock bits of the selected chip at all, and the bits
// of its fuse byte `index` (0 low, 1 high, 2 extended) that a read leaves out.
bool fuse_bits_readable();
uint8_t fuse_bits_unreported(int index);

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

// Set once two reads of one byte disagreed in this run: the answer line has shown that it can
// read wrong, and a byte that a verification finds as the file has it is then read again.
void note_read_disagreement();
bool reads_have_disagreed();

// The protocols' and the lines' state, the mode and the power-up back to their start values
// (tests).
void reset_mode_state();
