// High-voltage serial programming of the 8-pin chips: every transfer is one frame that clocks
// an instruction byte in on SII and a data byte on SDI while the chip shifts a byte out on SDO.
#include "board/lines.h"
#include "devdb/chips.h"
#include "prog/protocols.h"

namespace {

// The SII instruction that loads each register, with the byte on SDI.
constexpr uint8_t load_instruction(HvRegister reg) {
    switch (reg) {
    case HvRegister::COMMAND:
        return 0x4C;
    case HvRegister::ADDRESS_LOW:
        return 0x0C;
    case HvRegister::ADDRESS_HIGH:
        return 0x1C;
    case HvRegister::DATA_HIGH:
    case HvRegister::BYTE_DATA_HIGH:
        return 0x3C;
    default:
        return 0x2C;
    }
}

// A strobe is a pair of frames with no data: the first SII byte raises the strobe, the
// second drops it again.
struct Strobe {
    uint8_t first;
    uint8_t second;
};

constexpr Strobe read_strobe(HvByte which) {
    switch (which) {
    case HvByte::HIGH:
        return {0x78, 0x7C};
    case HvByte::HIGH_FUSE:
        return {0x7A, 0x7E};
    case HvByte::EXTENDED_FUSE:
        return {0x6A, 0x6E};
    default:
        return {0x68, 0x6C};
    }
}

constexpr Strobe write_strobe(HvByte which) {
    switch (which) {
    case HvByte::HIGH:
        return {0x74, 0x7C};
    case HvByte::EXTENDED_FUSE:
        return {0x66, 0x6E};
    default:
        return {0x64, 0x6C};
    }
}

constexpr Strobe LATCH_FLASH = {0x7D, 0x7C};
constexpr Strobe LATCH_EEPROM = {0x6D, 0x6C};

// SDO is sampled only where the caller uses what the chip shifts out.
uint8_t frame(uint8_t sii, uint8_t sdi, bool sample) {
    return hvs_frame(sii, sdi, sample, current_mode().serial_clock);
}

void strobe(Strobe s, uint32_t hold_us) {
    frame(s.first, 0x00, false);
    wait_us(hold_us);
    frame(s.second, 0x00, false);
}

// There is no extended address to load: the serial chips are small.
void load(HvRegister reg, uint8_t byte) {
    if (reg != HvRegister::ADDRESS_EXTENDED) frame(load_instruction(reg), byte, false);
}

// The byte a read strobe brings out comes in the second frame.
uint8_t read(HvByte which) {
    Strobe s = read_strobe(which);
    frame(s.first, 0x00, false);
    return frame(s.second, 0x00, true);
}

// Only the low fuse's strobe is held for the fuse time; the ready line tells the end of the
// others.
uint32_t fuse_hold_us(int index) {
    return index == 0 ? uint32_t{device->fuse_delay} * 1000 : 0;
}

uint32_t erase_strobe();

constexpr HvInterface HVS_LINES = {
    .load = load,
    .read = read,
    .read_word = nullptr,
    .write_strobe = [](HvByte which, uint32_t hold_us) { strobe(write_strobe(which), hold_us); },
    .page_latch = [](MemKind kind) { strobe(kind == MEM_FLASH ? LATCH_FLASH : LATCH_EEPROM, 0); },
    .load_latched = nullptr,
    .fuse_hold_us = fuse_hold_us,
    .erase_strobe = erase_strobe,
};

// The erase starts with the frame that drops WR, and its time with its margin is waited in full
// from there (the frame that raises WR again counts towards it), so that a ready line misread
// once cannot cut it short; the ready line then confirms the erase is over. The older chips,
// those without EEPROM pages, end the erase with a no-operation command.
uint32_t erase_strobe() {
    const Strobe s = write_strobe(HvByte::LOW);
    frame(s.first, 0x00, false);
    const uint64_t started = lines_clock_ns();
    frame(s.second, 0x00, false);
    wait_until_ns(started + uint64_t{with_margin(device->erase_us)} * 1000);
    if (device->eeprom_page_size == 0) hv_load(HVS_LINES, HvRegister::COMMAND, CMD_NO_OPERATION);
    return erase_bound_us();
}

void hvs_power_up() {
    hv_forget_loads();
    hvs_select();
    const uint64_t supply_at = supply_on();
    if (!quick_power) clock_before_vpp(current_mode().serial_clock.line);
    hv_programming_voltage_on(supply_at);
    hvs_lines_release();
    wait_us(with_margin(FIRST_COMMAND_US));
}

// Without a page buffer to drive, the chips are written byte by byte.
constexpr ModeOperations hvs_operations() {
    ModeOperations operations = hv_operations<HVS_LINES>(hvs_power_up);
    operations.write_page = [](MemKind kind, uint32_t address, const uint8_t* data) {
        return current_mode().serial_pages ? hv_write_page(HVS_LINES, kind, address, data) : 1;
    };
    return operations;
}

} // namespace

const ModeOperations HVS_OPERATIONS = hvs_operations();
