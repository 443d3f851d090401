// Parallel high-voltage programming: an 8-bit data bus, XTAL1 to latch loads, OE to read,
// WR to write, PAGEL to fill the page buffer, and RDY/BSY to tell when the chip is done.
#include "board/lines.h"
#include "devdb/chips.h"
#include "prog/protocols.h"

namespace {

// Select nibbles as the operations use them.
constexpr uint8_t SEL_LOW = 0x0;
constexpr uint8_t SEL_DATA_LOW = PAR_XA0;
constexpr uint8_t SEL_COMMAND = PAR_XA1;
constexpr uint8_t SEL_HIGH = PAR_BS1;
constexpr uint8_t SEL_DATA_HIGH = PAR_XA0 | PAR_BS1;
constexpr uint8_t SEL_EXTENDED_ADDRESS = PAR_BS2;
// XA1 goes up with BS2 wherever BS2 picks a byte to read or write.
constexpr uint8_t SEL_EXTENDED_FUSE = PAR_XA1 | PAR_BS2;
constexpr uint8_t SEL_HIGH_FUSE = PAR_XA1 | PAR_BS1 | PAR_BS2;

constexpr int XTAL1_PULSES_BEFORE_VPP = 6;

// The chip keeps its command and address registers until they are loaded again ("the command
// needs only be loaded once", the datasheets' notes on efficient programming): what the loads
// since the power-up left there, -1 where nothing is known.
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

// The register a load with this select fills, as the chips decode XA1, XA0, BS1 and BS2.
int* loaded_register(uint8_t select) {
    if (select & PAR_XA0) return nullptr; // a data byte
    if (select & PAR_XA1) return &loaded.command;
    if (select & PAR_BS1) return &loaded.high;
    if (select & PAR_BS2) return &loaded.extended;
    return &loaded.low;
}

// Every load, latch and pulse changes what the chip holds, so the word fetched last is not handed
// out again after one.
void load(uint8_t select, uint8_t byte) {
    fetched_word = -1;
    if (int* slot = loaded_register(select)) *slot = byte;
    par_load(select, byte);
}

void page_latch() {
    fetched_word = -1;
    par_page_latch();
}

void write_pulse(uint8_t select, uint32_t us) {
    fetched_word = -1;
    par_write_pulse(select, us);
}

void load_if_changed(uint8_t select, uint8_t byte) {
    int* slot = loaded_register(select);
    if (slot == nullptr || *slot != byte) load(select, byte);
}

void load_word_address(uint32_t word) {
    if (has_extended_address()) load_if_changed(SEL_EXTENDED_ADDRESS, low_byte(word >> 16));
    load_if_changed(SEL_HIGH, low_byte(word >> 8));
    load_if_changed(SEL_LOW, low_byte(word));
}

uint8_t read_flash(uint32_t address) {
    uint32_t word = address >> 1;
    if ((address & 1) && fetched_word == word) {
        fetched_word = -1;
        return fetched_high;
    }
    load_if_changed(SEL_COMMAND, CMD_READ_FLASH);
    load_word_address(word);
    uint8_t low = 0xFF, high = 0xFF;
    par_read_word(low, high);
    if (address & 1) return high;
    fetched_word = word;
    fetched_high = high;
    return low;
}

uint8_t read_eeprom(uint32_t address) {
    load_if_changed(SEL_COMMAND, CMD_READ_EEPROM);
    load_if_changed(SEL_HIGH, low_byte(address >> 8));
    load_if_changed(SEL_LOW, low_byte(address));
    return par_read(SEL_LOW);
}

uint8_t read_fuse(uint32_t index) {
    load(SEL_COMMAND, CMD_READ_FUSE);
    switch (index) {
    case 0:
        // Chips without separate fuse bytes report their fuse bits with the lock bits.
        return par_read(device->fuse_bytes == 0 ? SEL_HIGH : SEL_LOW);
    case 1:
        return par_read(SEL_HIGH_FUSE);
    case 2:
        return par_read(SEL_EXTENDED_FUSE);
    case 3: {
        uint8_t raw = par_read(SEL_HIGH);
        return has_old_lock_layout() ? convert_old_lock(raw) : raw;
    }
    default:
        return 0xFF;
    }
}

int write_flash(uint32_t address, uint8_t value) {
    bool high = address & 1;
    if (value == 0xFF) return 0;
    load_if_changed(SEL_COMMAND, CMD_WRITE_FLASH);
    load_word_address(address >> 1);
    load(SEL_DATA_LOW, value);
    write_pulse(high ? SEL_HIGH : SEL_LOW, 0);
    return wait_ready();
}

int write_eeprom(uint32_t address, uint8_t value) {
    load_if_changed(SEL_COMMAND, CMD_WRITE_EEPROM);
    load_if_changed(SEL_HIGH, low_byte(address >> 8));
    load_if_changed(SEL_LOW, low_byte(address));
    load(SEL_DATA_LOW, value);
    write_pulse(SEL_LOW, 0);
    return wait_ready();
}

int write_flash_page(uint32_t address, const uint8_t* data) {
    uint16_t size = device->flash_page_size;
    load_if_changed(SEL_COMMAND, CMD_WRITE_FLASH);
    for (uint32_t i = 0; i < size; i += 2) {
        load(SEL_LOW, low_byte((address + i) >> 1));
        load(SEL_DATA_LOW, data[i]);
        // An odd page size would leave the last high byte outside the page: keep it erased.
        load(SEL_DATA_HIGH, i + 1 < size ? data[i + 1] : 0xFF);
        page_latch();
    }
    if (has_extended_address()) load_if_changed(SEL_EXTENDED_ADDRESS, low_byte(address >> 17));
    load_if_changed(SEL_HIGH, low_byte(address >> 9));
    write_pulse(SEL_LOW, 0);
    return wait_ready();
}

int write_eeprom_page(uint32_t address, const uint8_t* data) {
    load_if_changed(SEL_COMMAND, CMD_WRITE_EEPROM);
    for (uint32_t i = 0; i < device->eeprom_page_size; ++i) {
        load(SEL_LOW, low_byte((address & 0xFF) + i));
        load(SEL_DATA_LOW, data[i]);
        page_latch();
    }
    load_if_changed(SEL_HIGH, low_byte(address >> 8));
    write_pulse(SEL_LOW, 0);
    return wait_ready();
}

void par_forget_loads() {
    loaded = Loaded{};
    fetched_word = -1;
}

void par_power_up() {
    par_forget_loads();
    socket_power(SocketPower::SUPPLY);
    if (!quick_power) {
        wait_us(1000);
        for (int i = 0; i < XTAL1_PULSES_BEFORE_VPP; ++i)
            clock_pulse(ClockLine::XTAL1, 0, 0);
    }
    // The select lines, and WR that some chips count among them, must be low when the
    // programming voltage reaches RESET.
    par_lines_enable();
    vpp_arm(true);
    if (quick_power) wait_us(QUICK_VPP_DELAY_US);
    socket_power(SocketPower::SUPPLY_AND_VPP);
    wait_us(PROG_ENABLE_HOLD_US);
    par_lines_idle();
    wait_us(1000);
}

} // namespace

void par_power_down() {
    vpp_arm(false);
    socket_power(SocketPower::SUPPLY);
    wait_us(1000);
    lines_low();
    socket_power(SocketPower::OFF);
    wait_us(10000);
}

namespace {

uint8_t par_read_byte(MemKind kind, uint32_t address) {
    switch (kind) {
    case MEM_FLASH:
        return read_flash(address);
    case MEM_EEPROM:
        return read_eeprom(address);
    case MEM_SIGNATURE:
        load(SEL_COMMAND, CMD_READ_SIGNATURE);
        load(SEL_LOW, low_byte(address));
        return par_read(SEL_LOW);
    case MEM_CALIBRATION:
        load(SEL_COMMAND, CMD_READ_SIGNATURE);
        load(SEL_LOW, low_byte(address));
        return par_read(SEL_HIGH);
    case MEM_FUSE:
        return read_fuse(address);
    default:
        return 0xFF;
    }
}

int par_write_byte(MemKind kind, uint32_t address, uint8_t value) {
    if (kind == MEM_FLASH) return write_flash(address, value);
    if (kind == MEM_EEPROM) return write_eeprom(address, value);
    return 1;
}

int par_write_page(MemKind kind, uint32_t address, const uint8_t* data) {
    if (kind == MEM_FLASH) return write_flash_page(address, data);
    if (kind == MEM_EEPROM) return write_eeprom_page(address, data);
    return 1;
}

int par_write_fuse(int index, uint8_t value) {
    if (index == 3) {
        load(SEL_COMMAND, CMD_WRITE_LOCK);
        load(SEL_DATA_LOW, value);
        write_pulse(SEL_LOW, 0);
        return wait_ready();
    }
    load(SEL_COMMAND, CMD_WRITE_FUSE);
    load(SEL_DATA_LOW, value);
    // WR stays low for the chip's fuse programming time, or the pulse width of a chip that
    // writes its fuses during the pulse.
    constexpr uint8_t pulse_select[3] = {SEL_LOW, SEL_HIGH, SEL_EXTENDED_FUSE};
    uint32_t pulse_us =
        device->fuse_pulse_us != 0 ? device->fuse_pulse_us : uint32_t{device->fuse_delay} * 1000;
    if (index >= 0 && index <= 2) write_pulse(pulse_select[index], pulse_us);
    return wait_ready();
}

int par_erase_chip() {
    load(SEL_COMMAND, CMD_CHIP_ERASE);
    write_pulse(SEL_LOW, device->erase_pulse_us != 0 ? device->erase_pulse_us : device->erase_us);
    return wait_ready();
}

} // namespace

const ModeOperations PAR_OPERATIONS = {
    .power_up = par_power_up,
    .power_down = par_power_down,
    .read_byte = par_read_byte,
    .write_byte = par_write_byte,
    .write_page = par_write_page,
    .write_fuse = par_write_fuse,
    .erase_chip = par_erase_chip,
    .confirm_writes = [] { return 0; },
    .forget_loads = par_forget_loads,
};
