#include "prog/mode.h"

#include <algorithm>
#include <iterator>

#include "board/lines.h"
#include "devdb/chips.h"
#include "prog/protocols.h"

ProgMode prog_mode = PAR;
bool quick_power = false;

namespace {

constexpr bool rows_in_mode_order() {
    for (size_t i = 0; i < std::size(MODE_TABLE); ++i)
        if (static_cast<size_t>(MODE_TABLE[i].mode) != i) return false;
    return std::size(MODE_TABLE) == static_cast<size_t>(NO_MODE) + 1;
}
static_assert(rows_in_mode_order(), "MODE_TABLE holds one row per mode, at the index of its mode");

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

const ModeOperations& protocol() {
    return *current_mode().operations;
}

} // namespace

// Without a mode, every operation does nothing, and gives what a chip that is not there would.
const ModeOperations NO_OPERATIONS = {
    .power_up = [] {},
    .power_down = [] {},
    .read_byte = [](MemKind, uint32_t) -> uint8_t { return 0xFF; },
    .write_byte = [](MemKind, uint32_t, uint8_t) { return 1; },
    .write_page = [](MemKind, uint32_t, const uint8_t*) { return 1; },
    .write_fuse = [](int, uint8_t) { return 1; },
    .erase_chip = [] { return 1; },
    .confirm_writes = [] { return 0; },
    .forget_loads = [] {},
};

const ModeRow& current_mode() {
    return mode_row(prog_mode);
}

bool mode_reaches(ProgMode mode, const DeviceEntry& chip) {
    const ModeRow& row = mode_row(mode);
    return row.reaches != nullptr && row.reaches(chip);
}

bool fuse_bits_readable() {
    return !(current_mode().isp_fuse_read && device->fuse_protocol == 0);
}

uint8_t fuse_bits_unreported(int index) {
    return current_mode().isp_fuse_read && index >= 0 && index < 3 ? device->isp_unreported[index]
                                                                   : 0;
}

bool has_extended_address() {
    return device->flash_size > 0x20000;
}

uint32_t erase_bound_us() {
    return with_margin(std::max(device->erase_us, uint32_t{device->erase_delay} * 1000));
}

uint32_t write_full_us(MemKind kind) {
    uint32_t ms = kind == MEM_EEPROM ? device->eeprom_delay : device->flash_delay;
    return with_margin(ms != 0 ? ms * 1000 : device->erase_us);
}

void power_up() {
    lines_reset();
    protocol().power_up();
}

void power_down() {
    protocol().power_down();
}

uint8_t read_byte(MemKind kind, uint32_t address) {
    if (!known_kind(kind) || (needs_chip(kind) && device == nullptr)) return 0xFF;
    return protocol().read_byte(kind, address);
}

int write_byte(MemKind kind, uint32_t address, uint8_t value) {
    if (device == nullptr) return 1;
    return protocol().write_byte(kind, address, value);
}

int write_page(MemKind kind, uint32_t address, const uint8_t* data) {
    if (device == nullptr || data == nullptr) return 1;
    // An erased page already holds all 0xFF; sending it would only cost time.
    if (kind == MEM_FLASH && all_erased(data, device->flash_page_size)) return 0;
    return protocol().write_page(kind, address, data);
}

int write_fuse(int index, uint8_t value) {
    if (device == nullptr) return 1;
    return protocol().write_fuse(index, value);
}

int erase_chip() {
    if (device == nullptr) return 1;
    return protocol().erase_chip();
}

int confirm_writes() {
    if (device == nullptr) return 1;
    return protocol().confirm_writes();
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
    reset_lines();
    prog_mode = PAR;
    quick_power = false;
    isp_force_phase(0);
    for (const ModeRow& row : MODE_TABLE)
        row.operations->forget_loads();
}
