// Parallel high-voltage programming: an 8-bit data bus, XTAL1 to latch loads, OE to read,
// WR to write, PAGEL to fill the page buffer, and RDY/BSY to tell when the chip is done.
#include "board/lines.h"
#include "devdb/chips.h"
#include "prog/protocols.h"

namespace {

// The select nibble (XA0, XA1, BS1, BS2) of each register a load fills.
constexpr uint8_t load_select(HvRegister reg) {
    switch (reg) {
    case HvRegister::COMMAND:
        return PAR_XA1;
    case HvRegister::ADDRESS_HIGH:
        return PAR_BS1;
    case HvRegister::ADDRESS_EXTENDED:
        return PAR_BS2;
    case HvRegister::DATA_HIGH:
        return PAR_XA0 | PAR_BS1;
    // Chips without pages have one data register: BS1 at the WR pulse picks the byte.
    case HvRegister::DATA_LOW:
    case HvRegister::BYTE_DATA_HIGH:
        return PAR_XA0;
    default:
        return 0;
    }
}

// XA1 goes up with BS2 wherever BS2 picks a byte to read or write.
constexpr uint8_t byte_select(HvByte which) {
    switch (which) {
    case HvByte::HIGH:
        return PAR_BS1;
    case HvByte::HIGH_FUSE:
        return PAR_XA1 | PAR_BS1 | PAR_BS2;
    case HvByte::EXTENDED_FUSE:
        return PAR_XA1 | PAR_BS2;
    default:
        return 0;
    }
}

// A chip that writes its fuses, or erases, during the WR pulse itself gets that pulse (and shows
// no busy time); the others a short one, and their ready line ends the wait.
uint32_t fuse_hold_us(int) {
    return device->fuse_pulse_us;
}

uint32_t erase_strobe() {
    par_write_pulse(0, device->erase_pulse_us);
    return device->erase_pulse_us != 0 ? 0 : erase_bound_us();
}

constexpr HvInterface PAR_LINES = {
    .load = [](HvRegister reg, uint8_t byte) { par_load(load_select(reg), byte); },
    .read = [](HvByte which) { return par_read(byte_select(which)); },
    .read_word = par_read_word,
    .write_strobe = [](HvByte which,
                       uint32_t hold_us) { par_write_pulse(byte_select(which), hold_us); },
    .page_latch = [](MemKind) { par_page_latch(); },
    // PAGEL may rise in the write that drops XTAL1 (tXLPH is 0).
    .load_latched = [](HvRegister reg, uint8_t byte) { par_load(load_select(reg), byte, true); },
    .fuse_hold_us = fuse_hold_us,
    .erase_strobe = erase_strobe,
};

void par_power_up() {
    hv_forget_loads();
    const uint64_t supply_at = supply_on();
    if (!quick_power) clock_before_vpp(ClockLine::XTAL1);
    // The select lines, and WR that some chips count among them, must be low when the
    // programming voltage reaches RESET.
    par_lines_enable();
    hv_programming_voltage_on(supply_at);
    par_lines_idle();
    wait_us(with_margin(FIRST_COMMAND_US));
}

} // namespace

const ModeOperations PAR_OPERATIONS = hv_operations<PAR_LINES>(par_power_up);
