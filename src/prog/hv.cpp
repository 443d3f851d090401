// The high-voltage command algorithm of the parallel and the serial modes: which command,
// address and data bytes are loaded, read, latched and strobed for each operation. Both keep the
// chip's command and address registers ("the command needs only be loaded once", the
// datasheets' notes on efficient programming), so a byte is loaded only where it changes.
#include "devdb/chips.h"
#include "prog/protocols.h"

namespace {

bool quick_vpp_in_window = false;
// The board's clock just before the supply was switched on: the programming voltage comes at
// most this long after it, and at least as long after the clock read once the switch is done.
uint64_t supply_switched_from = 0;

// What the loads since the power-up left in the chip's registers, -1 where nothing is known.
struct Loaded {
    int command = -1;
    int low = -1;
    int high = -1;
    int extended = -1;
};
Loaded loaded;
// The high byte of the word the last Flash read fetched, for the read of its odd address that
// follows; any other step forgets it, so each byte read from the chip is handed out once.
int64_t fetched_word = -1;
uint8_t fetched_high = 0xFF;

// The old chips whose few fuse bits share one byte with the lock bits report the lock bits in
// bits 7 and 6. fuse_protocol alone would also catch the ATtiny28, which has no ISP (protocol 0)
// but keeps its lock bits in bits 1 and 2 like the newer chips.
bool has_old_lock_layout() {
    return device->fuse_protocol <= 1 && device->fuse_bytes == 0;
}

int* loaded_register(HvRegister reg) {
    switch (reg) {
    case HvRegister::COMMAND:
        return &loaded.command;
    case HvRegister::ADDRESS_LOW:
        return &loaded.low;
    case HvRegister::ADDRESS_HIGH:
        return &loaded.high;
    case HvRegister::ADDRESS_EXTENDED:
        return &loaded.extended;
    default:
        return nullptr; // a data byte
    }
}

void load_if_changed(const HvInterface& hv, HvRegister reg, uint8_t byte) {
    int* slot = loaded_register(reg);
    if (slot == nullptr || *slot != byte) hv_load(hv, reg, byte);
}

// The last load of a word in the page buffer, and the latch that puts it there.
void load_and_latch(const HvInterface& hv, HvRegister reg, uint8_t byte, MemKind kind) {
    fetched_word = -1;
    if (hv.load_latched != nullptr) {
        hv.load_latched(reg, byte);
        return;
    }
    hv_load(hv, reg, byte);
    hv.page_latch(kind);
}

void write_strobe(const HvInterface& hv, HvByte which, uint32_t hold_us) {
    fetched_word = -1;
    hv.write_strobe(which, hold_us);
}

void load_word_address(const HvInterface& hv, uint32_t word) {
    if (has_extended_address())
        load_if_changed(hv, HvRegister::ADDRESS_EXTENDED, low_byte(word >> 16));
    load_if_changed(hv, HvRegister::ADDRESS_HIGH, low_byte(word >> 8));
    load_if_changed(hv, HvRegister::ADDRESS_LOW, low_byte(word));
}

void load_eeprom_address(const HvInterface& hv, uint32_t address) {
    load_if_changed(hv, HvRegister::ADDRESS_HIGH, low_byte(address >> 8));
    load_if_changed(hv, HvRegister::ADDRESS_LOW, low_byte(address));
}

uint8_t read_flash(const HvInterface& hv, uint32_t address) {
    uint32_t word = address >> 1;
    bool odd = address & 1;
    if (odd && fetched_word == word) {
        fetched_word = -1;
        return fetched_high;
    }
    load_if_changed(hv, HvRegister::COMMAND, CMD_READ_FLASH);
    load_word_address(hv, word);
    if (hv.read_word == nullptr) return hv.read(odd ? HvByte::HIGH : HvByte::LOW);
    uint8_t low = 0xFF, high = 0xFF;
    hv.read_word(low, high);
    if (odd) return high;
    fetched_word = word;
    fetched_high = high;
    return low;
}

uint8_t read_eeprom(const HvInterface& hv, uint32_t address) {
    load_if_changed(hv, HvRegister::COMMAND, CMD_READ_EEPROM);
    load_eeprom_address(hv, address);
    return hv.read(HvByte::LOW);
}

uint8_t read_fuse(const HvInterface& hv, uint32_t index) {
    hv_load(hv, HvRegister::COMMAND, CMD_READ_FUSE);
    switch (index) {
    case 0:
        // Chips without separate fuse bytes report their fuse bits with the lock bits.
        return hv.read(device->fuse_bytes == 0 ? HvByte::HIGH : HvByte::LOW);
    case 1:
        return hv.read(HvByte::HIGH_FUSE);
    case 2:
        return hv.read(HvByte::EXTENDED_FUSE);
    case 3: {
        uint8_t raw = hv.read(HvByte::HIGH);
        return has_old_lock_layout() ? convert_old_lock(raw) : raw;
    }
    default:
        return 0xFF;
    }
}

int write_flash(const HvInterface& hv, uint32_t address, uint8_t value) {
    if (value == 0xFF) return 0;
    bool odd = address & 1;
    load_if_changed(hv, HvRegister::COMMAND, CMD_WRITE_FLASH);
    load_word_address(hv, address >> 1);
    hv_load(hv, odd ? HvRegister::BYTE_DATA_HIGH : HvRegister::DATA_LOW, value);
    write_strobe(hv, odd ? HvByte::HIGH : HvByte::LOW, 0);
    return wait_ready(write_full_us(MEM_FLASH));
}

int write_eeprom(const HvInterface& hv, uint32_t address, uint8_t value) {
    load_if_changed(hv, HvRegister::COMMAND, CMD_WRITE_EEPROM);
    load_eeprom_address(hv, address);
    hv_load(hv, HvRegister::DATA_LOW, value);
    write_strobe(hv, HvByte::LOW, 0);
    return wait_ready(write_full_us(MEM_EEPROM));
}

int write_flash_page(const HvInterface& hv, uint32_t address, const uint8_t* data) {
    uint16_t size = device->flash_page_size;
    load_if_changed(hv, HvRegister::COMMAND, CMD_WRITE_FLASH);
    for (uint32_t i = 0; i < size; i += 2) {
        hv_load(hv, HvRegister::ADDRESS_LOW, low_byte((address + i) >> 1));
        hv_load(hv, HvRegister::DATA_LOW, data[i]);
        // An odd page size would leave the last high byte outside the page: keep it erased.
        load_and_latch(hv, HvRegister::DATA_HIGH, i + 1 < size ? data[i + 1] : 0xFF, MEM_FLASH);
    }
    if (has_extended_address())
        load_if_changed(hv, HvRegister::ADDRESS_EXTENDED, low_byte(address >> 17));
    load_if_changed(hv, HvRegister::ADDRESS_HIGH, low_byte(address >> 9));
    write_strobe(hv, HvByte::LOW, 0);
    return wait_ready(write_full_us(MEM_FLASH));
}

int write_eeprom_page(const HvInterface& hv, uint32_t address, const uint8_t* data) {
    load_if_changed(hv, HvRegister::COMMAND, CMD_WRITE_EEPROM);
    for (uint32_t i = 0; i < device->eeprom_page_size; ++i) {
        hv_load(hv, HvRegister::ADDRESS_LOW, low_byte((address & 0xFF) + i));
        load_and_latch(hv, HvRegister::DATA_LOW, data[i], MEM_EEPROM);
    }
    load_if_changed(hv, HvRegister::ADDRESS_HIGH, low_byte(address >> 8));
    write_strobe(hv, HvByte::LOW, 0);
    return wait_ready(write_full_us(MEM_EEPROM));
}

} // namespace

void hv_load(const HvInterface& hv, HvRegister reg, uint8_t byte) {
    fetched_word = -1;
    if (int* slot = loaded_register(reg)) *slot = byte;
    hv.load(reg, byte);
}

void hv_forget_loads() {
    loaded = Loaded{};
    fetched_word = -1;
    quick_vpp_in_window = false;
}

uint64_t supply_on() {
    supply_switched_from = socket_power(SocketPower::SUPPLY);
    return lines_clock_ns();
}

void clock_before_vpp(ClockLine line) {
    wait_us(with_margin(SUPPLY_BEFORE_CLOCK_US));
    for (int i = 0; i < CLOCK_PULSES_BEFORE_VPP; ++i)
        clock_pulse(line, CLOCK_PULSE_LEVEL_NS, CLOCK_PULSE_LEVEL_NS);
}

void hv_programming_voltage_on(uint64_t supply_at) {
    vpp_arm(true);
    if (quick_power) wait_until_ns(supply_at + uint64_t{QUICK_VPP_DELAY_US} * 1000);
    socket_power(SocketPower::SUPPLY_AND_VPP);
    const uint64_t at_most_ns = lines_clock_ns() - supply_switched_from;
    quick_vpp_in_window =
        quick_power && at_most_ns <= uint64_t{QUICK_VPP_LATEST_US} * 1000 * 10 / 11;
    wait_us(with_margin(PROG_ENABLE_HOLD_US));
}

bool quick_power_in_window() {
    return quick_vpp_in_window;
}

// The supply's time off falls on the next power-up, none on the end of a run.
void hv_power_down() {
    vpp_arm(false);
    socket_power(SocketPower::SUPPLY);
    wait_us(VPP_OFF_US);
    lines_low();
    socket_power(SocketPower::OFF);
}

uint8_t hv_read_byte(const HvInterface& hv, MemKind kind, uint32_t address) {
    switch (kind) {
    case MEM_FLASH:
        return read_flash(hv, address);
    case MEM_EEPROM:
        return read_eeprom(hv, address);
    case MEM_SIGNATURE:
    case MEM_CALIBRATION:
        hv_load(hv, HvRegister::COMMAND, CMD_READ_SIGNATURE);
        hv_load(hv, HvRegister::ADDRESS_LOW, low_byte(address));
        return hv.read(kind == MEM_SIGNATURE ? HvByte::LOW : HvByte::HIGH);
    case MEM_FUSE:
        return read_fuse(hv, address);
    default:
        return 0xFF;
    }
}

int hv_write_byte(const HvInterface& hv, MemKind kind, uint32_t address, uint8_t value) {
    if (kind == MEM_FLASH) return write_flash(hv, address, value);
    if (kind == MEM_EEPROM) return write_eeprom(hv, address, value);
    return 1;
}

int hv_write_page(const HvInterface& hv, MemKind kind, uint32_t address, const uint8_t* data) {
    if (kind == MEM_FLASH) return write_flash_page(hv, address, data);
    if (kind == MEM_EEPROM) return write_eeprom_page(hv, address, data);
    return 1;
}

int hv_write_fuse(const HvInterface& hv, int index, uint8_t value) {
    if (index == 3) {
        hv_load(hv, HvRegister::COMMAND, CMD_WRITE_LOCK);
        hv_load(hv, HvRegister::DATA_LOW, value);
        write_strobe(hv, HvByte::LOW, 0);
        return wait_ready(write_full_us(MEM_FUSE));
    }
    hv_load(hv, HvRegister::COMMAND, CMD_WRITE_FUSE);
    hv_load(hv, HvRegister::DATA_LOW, value);
    constexpr HvByte strobes[3] = {HvByte::LOW, HvByte::HIGH, HvByte::EXTENDED_FUSE};
    if (index >= 0 && index <= 2) write_strobe(hv, strobes[index], hv.fuse_hold_us(index));
    return wait_ready(write_full_us(MEM_FUSE));
}

int hv_erase_chip(const HvInterface& hv) {
    hv_load(hv, HvRegister::COMMAND, CMD_CHIP_ERASE);
    return wait_ready(hv.erase_strobe());
}
