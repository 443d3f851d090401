#include "prog/mode.h"

#include <algorithm>

#include "board/board.h"
#include "devdb/chips.h"
#include "prog/protocols.h"

ProgMode prog_mode = PAR;
bool quick_power = false;
uint8_t line_state;
uint8_t hvs_clock = 0x01;

namespace {

constexpr int WAIT_READY_READS = 50000;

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

} // namespace

bool has_extended_address() {
    return device->flash_size > 0x20000;
}

// fuse_protocol alone would also catch the ATtiny28, which has no ISP (protocol 0) but keeps
// its lock bits in bits 1 and 2 like the newer chips.
bool has_old_lock_layout() {
    return device->fuse_protocol <= 1 && device->fuse_bytes == 0;
}

uint8_t answer_line() {
    return static_cast<uint8_t>(board_cmd(0x0200) & 0x01);
}

void power_up() {
    board_cmd(CMD_FORCE | 0x0589);
    board_cmd(CMD_FORCE | 0x0780);
    board_set_voltages(board_setup.vcc, board_setup.vpp, 140);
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

int confirm_writes() {
    if (device == nullptr) return 1;
    return prog_mode == ISP ? isp_confirm_writes() : 0;
}

void wait_us(uint32_t us) {
    for (uint32_t ms = us / 1000; ms != 0;) {
        uint16_t step = static_cast<uint16_t>(std::min<uint32_t>(ms, UINT16_MAX));
        delay_ms(step);
        ms -= step;
    }
    if (us % 1000 != 0) udelay(static_cast<uint16_t>(us % 1000));
}

// No delay between reads: the time-out is as long as the board reads take.
int wait_ready() {
    board_cmd(0x0200);
    for (int i = 0; i < WAIT_READY_READS; ++i)
        if (answer_line()) return 0;
    return 1;
}

namespace {

bool read_disagreement = false;

} // namespace

void note_read_disagreement() {
    read_disagreement = true;
}

bool reads_have_disagreed() {
    return read_disagreement;
}

void reset_mode_state() {
    read_disagreement = false;
    line_state = 0;
    hvs_clock = 0x01;
    prog_mode = PAR;
    quick_power = false;
    isp_force_phase(0);
    par_forget_loads();
    hvs_forget_loads();
    isp_forget_loads();
}
