#include "prog/mode.h"

#include "board/lines.h"
#include "devdb/chips.h"
#include "prog/protocols.h"

ProgMode prog_mode = PAR;
bool quick_power = false;

namespace {

bool is_hv_serial(ProgMode mode) {
    return mode == HVS || mode == HVS15 || mode == HVS15_OLD;
}

bool known_kind(MemKind kind) {
    return kind >= MEM_FLASH && kind <= MEM_FLASH_FORCED;
}

// Every kind but the signature and calibration bytes depends on the chip's geometry, fuse
// layout or timing; detection reads those two before any chip is selected.
bool needs_chip(MemKind kind) {
    return kind != MEM_SIGNATURE && kind != MEM_CALIBRATION;
}

bool all_erased(const uint8_t* data, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i)
        if (data[i] != 0xFF) return false;
    return true;
}

bool quick_vpp_in_window = false;
// The board's clock just before the supply was switched on: the programming voltage comes at
// most this long after it, and at least as long after the clock read once the switch is done.
uint64_t supply_switched_from = 0;

} // namespace

uint64_t supply_on() {
    supply_switched_from = lines_clock_ns();
    socket_power(SocketPower::SUPPLY);
    return lines_clock_ns();
}

void clock_before_vpp(ClockLine line) {
    wait_us(with_margin(SUPPLY_BEFORE_CLOCK_US));
    for (int i = 0; i < CLOCK_PULSES_BEFORE_VPP; ++i)
        clock_pulse(line, CLOCK_PULSE_LEVEL_NS, CLOCK_PULSE_LEVEL_NS);
}

void vpp_on(uint64_t supply_at) {
    if (quick_power) wait_until_ns(supply_at + uint64_t{QUICK_VPP_DELAY_US} * 1000);
    socket_power(SocketPower::SUPPLY_AND_VPP);
    const uint64_t at_most_ns = lines_clock_ns() - supply_switched_from;
    quick_vpp_in_window =
        quick_power && at_most_ns <= uint64_t{QUICK_VPP_LATEST_US} * 1000 * 10 / 11;
}

bool quick_power_in_window() {
    return quick_vpp_in_window;
}

uint32_t erase_bound_us() {
    return with_margin(std::max(device->erase_us, uint32_t{device->erase_delay} * 1000));
}

uint32_t write_full_us(MemKind kind) {
    uint32_t ms = kind == MEM_EEPROM ? device->eeprom_delay : device->flash_delay;
    return with_margin(ms != 0 ? ms * 1000 : device->erase_us);
}

bool has_extended_address() {
    return device->flash_size > 0x20000;
}

// fuse_protocol alone would also catch the ATtiny28, which has no ISP (protocol 0) but keeps
// its lock bits in bits 1 and 2 like the newer chips.
bool has_old_lock_layout() {
    return device->fuse_protocol <= 1 && device->fuse_bytes == 0;
}

void power_up() {
    lines_reset();
    if (prog_mode == PAR)
        par_power_up();
    else if (is_hv_serial(prog_mode))
        hvs_power_up();
    else if (prog_mode == ISP)
        isp_power_up();
}

void power_down() {
    if (prog_mode == PAR || is_hv_serial(prog_mode))
        par_power_down();
    else if (prog_mode == ISP)
        isp_power_down();
}

uint8_t read_byte(MemKind kind, uint32_t address) {
    if (!known_kind(kind) || (needs_chip(kind) && device == nullptr)) return 0xFF;
    if (prog_mode == PAR) return par_read_byte(kind, address);
    if (is_hv_serial(prog_mode)) return hvs_read_byte(kind, address);
    if (prog_mode == ISP) return isp_read_byte(kind, address);
    return 0xFF;
}

int write_byte(MemKind kind, uint32_t address, uint8_t value) {
    if (device == nullptr) return 1;
    if (prog_mode == PAR) return par_write_byte(kind, address, value);
    if (is_hv_serial(prog_mode)) return hvs_write_byte(kind, address, value);
    if (prog_mode == ISP) return isp_write_byte(kind, address, value);
    return 1;
}

int write_page(MemKind kind, uint32_t address, const uint8_t* data) {
    if (device == nullptr || data == nullptr) return 1;
    // An erased page already holds all 0xFF; sending it would only cost time.
    if (kind == MEM_FLASH && all_erased(data, device->flash_page_size)) return 0;
    if (prog_mode == PAR) return par_write_page(kind, address, data);
    if (is_hv_serial(prog_mode)) return hvs_write_page(kind, address, data);
    if (prog_mode == ISP) return isp_write_page(kind, address, data);
    return 1;
}

int write_fuse(int index, uint8_t value) {
    if (device == nullptr) return 1;
    if (prog_mode == PAR) return par_write_fuse(index, value);
    if (is_hv_serial(prog_mode)) return hvs_write_fuse(index, value);
    if (prog_mode == ISP) return isp_write_fuse(index, value);
    return 1;
}

int erase_chip() {
    if (device == nullptr) return 1;
    if (prog_mode == PAR) return par_erase_chip();
    if (is_hv_serial(prog_mode)) return hvs_erase_chip();
    if (prog_mode == ISP) return isp_erase_chip();
    return 1;
}

void reset_mode_state() {
    reset_lines();
    prog_mode = PAR;
    quick_power = false;
    quick_vpp_in_window = false;
    isp_force_phase(0);
    par_forget_loads();
    hvs_forget_loads();
    isp_forget_loads();
}
