// Parallel high-voltage programming: an 8-bit data bus, XTAL1 to latch loads, OE to read,
// WR to write, PAGEL to fill the page buffer, and RDY/BSY on register 2.
#include "board/board.h"
#include "devdb/chips.h"
#include "prog/protocols.h"

namespace {

// Register 9 lines of the parallel interface.
constexpr uint8_t LINE_XTAL1 = 0x01;
constexpr uint8_t LINE_OE = 0x02;
constexpr uint8_t LINE_WR = 0x04;
constexpr uint8_t LINE_BS1 = 0x08;
constexpr uint8_t LINE_XA0 = 0x10;
constexpr uint8_t LINE_XA1 = 0x20;
constexpr uint8_t LINE_BS2 = 0x40;
constexpr uint8_t LINE_PAGEL = 0x80;
// OE and WR inactive, XTAL1 and PAGEL low.
constexpr uint8_t LINES_IDLE = LINE_OE | LINE_WR;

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

constexpr uint16_t MODE_BUS_OUT = 0x0589;
constexpr uint16_t MODE_BUS_IN = 0x058B;

constexpr uint8_t lines(uint8_t select) {
    return static_cast<uint8_t>(
        ((select & PAR_XA0) ? LINE_XA0 : 0) | ((select & PAR_XA1) ? LINE_XA1 : 0) |
        ((select & PAR_BS1) ? LINE_BS1 : 0) | ((select & PAR_BS2) ? LINE_BS2 : 0));
}

void set_lines(uint8_t value) {
    line_state = value;
    board_cmd(reg9(line_state));
}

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

void load_if_changed(uint8_t select, uint8_t byte) {
    int* slot = loaded_register(select);
    if (slot == nullptr || *slot != byte) par_load(select, byte);
}

void load_word_address(uint32_t word) {
    if (has_extended_address()) load_if_changed(SEL_EXTENDED_ADDRESS, low_byte(word >> 16));
    load_if_changed(SEL_HIGH, low_byte(word >> 8));
    load_if_changed(SEL_LOW, low_byte(word));
}

// Both bytes of the word in one turn of the bus: OE low, the low byte, BS1 high, the high byte.
// The mode word that turns the bus back also drops register 9, OE with it, as it would after
// a separate OE high; register 9 is written again after it.
void read_word(uint8_t& low, uint8_t& high) {
    line_state = LINES_IDLE;
    board_cmd(MODE_BUS_IN);
    set_lines(line_state & ~LINE_OE);
    low = static_cast<uint8_t>(board_cmd(0x0E00) & 0xFF);
    set_lines(line_state | LINE_BS1);
    high = static_cast<uint8_t>(board_cmd(0x0E00) & 0xFF);
    board_cmd(MODE_BUS_OUT);
    set_lines(LINES_IDLE);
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
    read_word(low, high);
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
    par_load(SEL_COMMAND, CMD_READ_FUSE);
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
    par_load(SEL_DATA_LOW, value);
    par_write_pulse(high ? SEL_HIGH : SEL_LOW, 0);
    return wait_ready();
}

int write_eeprom(uint32_t address, uint8_t value) {
    load_if_changed(SEL_COMMAND, CMD_WRITE_EEPROM);
    load_if_changed(SEL_HIGH, low_byte(address >> 8));
    load_if_changed(SEL_LOW, low_byte(address));
    par_load(SEL_DATA_LOW, value);
    par_write_pulse(SEL_LOW, 0);
    return wait_ready();
}

int write_flash_page(uint32_t address, const uint8_t* data) {
    uint16_t size = device->flash_page_size;
    load_if_changed(SEL_COMMAND, CMD_WRITE_FLASH);
    for (uint32_t i = 0; i < size; i += 2) {
        par_load(SEL_LOW, low_byte((address + i) >> 1));
        par_load(SEL_DATA_LOW, data[i]);
        // An odd page size would leave the last high byte outside the page: keep it erased.
        par_load(SEL_DATA_HIGH, i + 1 < size ? data[i + 1] : 0xFF);
        par_page_latch();
    }
    if (has_extended_address()) load_if_changed(SEL_EXTENDED_ADDRESS, low_byte(address >> 17));
    load_if_changed(SEL_HIGH, low_byte(address >> 9));
    par_write_pulse(SEL_LOW, 0);
    return wait_ready();
}

int write_eeprom_page(uint32_t address, const uint8_t* data) {
    load_if_changed(SEL_COMMAND, CMD_WRITE_EEPROM);
    for (uint32_t i = 0; i < device->eeprom_page_size; ++i) {
        par_load(SEL_LOW, low_byte((address & 0xFF) + i));
        par_load(SEL_DATA_LOW, data[i]);
        par_page_latch();
    }
    load_if_changed(SEL_HIGH, low_byte(address >> 8));
    par_write_pulse(SEL_LOW, 0);
    return wait_ready();
}

} // namespace

void par_load(uint8_t select, uint8_t byte) {
    fetched_word = -1;
    if (int* slot = loaded_register(select)) *slot = byte;
    set_lines(LINES_IDLE | lines(select));
    board_cmd(static_cast<uint16_t>(0x0D00 | byte));
    board_cmd(reg9(line_state | LINE_XTAL1));
    board_cmd(reg9(line_state));
    set_lines(line_state & ~LINE_BS2);
}

// The mode word that turns the data bus round also clears registers 9, 13 and 1 on the
// board, so register 9 is written again after each one.
uint8_t par_read(uint8_t select) {
    line_state = LINES_IDLE | lines(select);
    board_cmd(MODE_BUS_IN);
    board_cmd(reg9(line_state));
    set_lines(line_state & ~LINE_OE);
    uint8_t r = static_cast<uint8_t>(board_cmd(0x0E00) & 0xFF);
    set_lines(line_state | LINE_OE);
    board_cmd(MODE_BUS_OUT);
    board_cmd(reg9(line_state));
    return r;
}

void par_page_latch() {
    fetched_word = -1;
    board_cmd(reg9(line_state | LINE_PAGEL));
    board_cmd(reg9(line_state));
}

void par_write_pulse(uint8_t select, uint32_t us) {
    fetched_word = -1;
    set_lines(LINES_IDLE | lines(select));
    set_lines(line_state & ~LINE_WR);
    wait_us(us);
    set_lines(line_state | LINE_WR);
}

void par_forget_loads() {
    loaded = Loaded{};
    fetched_word = -1;
}

void par_power_up() {
    par_forget_loads();
    board_cmd(0x0F80);
    if (!quick_power) {
        delay_ms(1);
        for (int i = 0; i < 6; ++i) {
            board_cmd(reg9(LINE_XTAL1));
            board_cmd(reg9(0x00));
        }
    }
    // The select lines, and WR that some chips count among them, must be low when the
    // programming voltage reaches RESET.
    set_lines(LINE_OE);
    board_cmd(0x0B40);
    if (quick_power) udelay(QUICK_VPP_DELAY_US);
    board_cmd(0x0F84);
    udelay(PROG_ENABLE_HOLD_US);
    set_lines(LINES_IDLE);
    delay_ms(1);
}

void par_power_down() {
    board_cmd(0x0B00);
    board_cmd(0x0F80);
    delay_ms(1);
    board_cmd(reg9(0x00));
    board_cmd(0x0F00);
    delay_ms(10);
}

uint8_t par_read_byte(MemKind kind, uint32_t address) {
    switch (kind) {
    case MEM_FLASH:
        return read_flash(address);
    case MEM_EEPROM:
        return read_eeprom(address);
    case MEM_SIGNATURE:
        par_load(SEL_COMMAND, CMD_READ_SIGNATURE);
        par_load(SEL_LOW, low_byte(address));
        return par_read(SEL_LOW);
    case MEM_CALIBRATION:
        par_load(SEL_COMMAND, CMD_READ_SIGNATURE);
        par_load(SEL_LOW, low_byte(address));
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
        par_load(SEL_COMMAND, CMD_WRITE_LOCK);
        par_load(SEL_DATA_LOW, value);
        par_write_pulse(SEL_LOW, 0);
        return wait_ready();
    }
    par_load(SEL_COMMAND, CMD_WRITE_FUSE);
    par_load(SEL_DATA_LOW, value);
    // WR stays low for the chip's fuse programming time, or the pulse width of a chip that
    // writes its fuses during the pulse.
    constexpr uint8_t pulse_select[3] = {SEL_LOW, SEL_HIGH, SEL_EXTENDED_FUSE};
    uint32_t pulse_us =
        device->fuse_pulse_us != 0 ? device->fuse_pulse_us : uint32_t{device->fuse_delay} * 1000;
    if (index >= 0 && index <= 2) par_write_pulse(pulse_select[index], pulse_us);
    return wait_ready();
}

int par_erase_chip() {
    par_load(SEL_COMMAND, CMD_CHIP_ERASE);
    par_write_pulse(SEL_LOW,
                    device->erase_pulse_us != 0 ? device->erase_pulse_us : device->erase_us);
    return wait_ready();
}
