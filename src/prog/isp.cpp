// In-system serial programming: 4-byte instructions clocked bit by bit over SCK, MOSI and
// MISO, with the chip on its normal supply and RESET held low.
#include <cstring>

#include "board/board.h"
#include "devdb/chips.h"
#include "prog/protocols.h"

namespace {

constexpr uint8_t LINE_SCK = 0x01;
constexpr uint8_t LINE_MOSI = 0x02;
constexpr uint8_t LINE_RESET = 0x04;

// Half period of SCK; the board commands add their own time on top.
constexpr uint16_t HALF_PERIOD_US = 5;

constexpr int SYNC_TAIL_ATTEMPTS = 64;
constexpr int POLL_READS = 200;
constexpr uint16_t FUSE_WRITE_MS = 20;
constexpr uint16_t CHIP_ERASE_MS = 40;

constexpr uint8_t OP_PROGRAMMING_ENABLE = 0x53;
// First signature byte of every chip of this maker.
constexpr uint8_t ATMEL_SIGNATURE = 0x1E;

void send3(uint8_t a, uint8_t b, uint8_t c) {
    isp_send(a);
    isp_send(b);
    isp_send(c);
}

void send4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    send3(a, b, c);
    isp_send(d);
}

uint8_t query(uint8_t a, uint8_t b, uint8_t c) {
    send3(a, b, c);
    return isp_receive();
}

void load_extended_address(uint32_t word_address) {
    send4(0x4D, 0x00, low_byte(word_address >> 16), 0x00);
}

// Exact comparisons: these rules belong to the one chip of that name in the table.
bool is_chip(const char* name) {
    return std::strcmp(device->name, name) == 0;
}

// The value the chip reads back while it is still busy cannot confirm a write. poll_value is
// 16 bits wide so that a value above 0xFF can mean "always poll".
bool is_poll_value(uint8_t value) {
    return device->poll_value == value;
}

uint8_t read_flash(uint32_t address) {
    uint32_t word = address >> 1;
    if (has_extended_address() && ((word & 0xFFFF) == 0 || access_jumps))
        load_extended_address(word);
    return query(address & 1 ? 0x28 : 0x20, low_byte(word >> 8), low_byte(word));
}

// Bits the chip's serial read leaves undefined are taken as unprogrammed rather than trusted.
uint8_t reported(uint32_t index, uint8_t value) {
    return index < 3 ? static_cast<uint8_t>(value | device->isp_unreported[index]) : value;
}

uint8_t read_fuse(uint32_t index) {
    switch (device->fuse_protocol) {
    case 0:
        return index == 3 ? 0xFF : device->fuse_default[0];
    case 1: {
        uint8_t r = query(0x58, 0x00, 0x00);
        if (index == 3) return convert_old_lock(r);
        return reported(index, static_cast<uint8_t>(r | ~device->fuse_mask[0]));
    }
    default:
        break;
    }
    switch (index) {
    case 0:
        return reported(0, query(0x50, 0x00, 0x00));
    case 1:
        return reported(1, query(0x58, 0x08, 0x00));
    case 2:
        return reported(2, query(0x50, 0x08, 0x00));
    case 3:
        return query(0x58, 0x00, 0x00);
    default:
        return 0xFF;
    }
}

int poll_written(int kind, uint32_t address, uint8_t value) {
    for (int i = 0; i < POLL_READS; ++i)
        if (isp_read_byte(kind, address) == value) return 0;
    return 1;
}

int write_flash(int kind, uint32_t address, uint8_t value) {
    if (kind == MEM_FLASH && value == 0xFF) return 0;
    send4(address & 1 ? 0x48 : 0x40, low_byte(address >> 9), low_byte(address >> 1), value);
    if (is_poll_value(value) || is_chip("90S1200")) {
        delay_ms(device->flash_delay);
        return 0;
    }
    return poll_written(kind, address, value);
}

int write_eeprom(uint32_t address, uint8_t value) {
    send4(0xC0, low_byte(address >> 8), low_byte(address), value);
    if (is_poll_value(value) || is_poll_value(static_cast<uint8_t>(~value)) || is_chip("90S1200")) {
        delay_ms(device->eeprom_delay);
        return 0;
    }
    return poll_written(MEM_EEPROM, address, value);
}

} // namespace

void isp_send(uint8_t byte) {
    uint8_t d = 0;
    for (int bit = 7; bit >= 0; --bit) {
        d = (byte >> bit) & 1 ? LINE_MOSI : 0;
        board_cmd(reg9(d));
        udelay(HALF_PERIOD_US);
        // The chip samples MOSI on the rising edge.
        board_cmd(reg9(d | LINE_SCK));
        udelay(HALF_PERIOD_US);
    }
    board_cmd(reg9(d));
}

// MISO is sampled with SCK low, before each rising edge.
uint8_t isp_receive() {
    board_cmd(reg9(0x00));
    udelay(HALF_PERIOD_US);
    uint8_t r = 0;
    for (int bit = 0; bit < 8; ++bit) {
        r = static_cast<uint8_t>(r << 1);
        if (answer_line()) r |= 0x01;
        board_cmd(reg9(LINE_SCK));
        udelay(HALF_PERIOD_US);
        board_cmd(reg9(0x00));
        udelay(HALF_PERIOD_US);
    }
    return r;
}

void isp_clock_pulse() {
    udelay(HALF_PERIOD_US);
    board_cmd(reg9(LINE_SCK));
    udelay(HALF_PERIOD_US);
    board_cmd(reg9(0x00));
}

void isp_reset_pulse() {
    board_cmd(reg9(LINE_RESET));
    delay_ms(1);
    board_cmd(reg9(0x00));
    delay_ms(30);
}

// Two plain attempts, then up to 64 more, each moving the chip's bit framing by one clock.
// The AT90S1200 echoes nothing: its serial programming algorithm has no synchronisation step,
// and moving the framing of a chip that is in step feeds it misaligned instructions, which can
// write its memories. So it gets one Programming Enable, and before the framing is moved a
// chip that did not echo is asked for its first signature byte: one that answers is in step.
int isp_enter() {
    isp_reset_pulse();
    auto attempt = [] {
        isp_send(0xAC);
        isp_send(OP_PROGRAMMING_ENABLE);
        uint8_t echo = isp_receive();
        isp_send(0x00);
        return echo == OP_PROGRAMMING_ENABLE;
    };
    if (device != nullptr && is_chip("90S1200")) {
        attempt();
        return 0;
    }
    if (attempt() || attempt()) return 0;
    if (query(0x30, 0x00, 0x00) == ATMEL_SIGNATURE) return 0;
    for (int i = 0; i < SYNC_TAIL_ATTEMPTS; ++i) {
        if (attempt()) return 0;
        isp_clock_pulse();
    }
    return 1;
}

void isp_power_up() {
    board_cmd(0x0F80);
    // Nothing records a failed synchronisation: such a chip shows up as wrong reads later.
    isp_enter();
}

void isp_power_down() {
    board_cmd(reg9(LINE_RESET));
    board_cmd(0x0F00);
    delay_ms(10);
}

uint8_t isp_read_byte(int kind, uint32_t address) {
    switch (kind) {
    case MEM_FLASH:
        return read_flash(address);
    case MEM_EEPROM:
        return query(0xA0, low_byte(address >> 8), low_byte(address));
    case MEM_SIGNATURE:
        return query(0x30, low_byte(address >> 8), low_byte(address));
    case MEM_CALIBRATION:
        return query(0x38, low_byte(address >> 8), low_byte(address));
    case MEM_FUSE:
        return read_fuse(address);
    default:
        return 0xFF;
    }
}

int isp_write_byte(int kind, uint32_t address, uint8_t value) {
    if (kind == MEM_FLASH || kind == MEM_FLASH_FORCED) return write_flash(kind, address, value);
    if (kind == MEM_EEPROM) return write_eeprom(address, value);
    return 1;
}

// Page writes are not polled: the fixed flash_delay covers them.
int isp_write_page(int kind, uint32_t address, const uint8_t* data) {
    if (kind != MEM_FLASH) return 1;
    for (uint32_t i = 0; i < device->flash_page_size; ++i) {
        uint32_t a = address + i;
        send4(i & 1 ? 0x48 : 0x40, low_byte(a >> 9), low_byte(a >> 1), data[i]);
    }
    if (has_extended_address()) load_extended_address(address >> 1);
    send4(0x4C, low_byte(address >> 9), low_byte(address >> 1), 0x00);
    delay_ms(device->flash_delay);
    return 0;
}

// Fuse and lock writes are not confirmed; the chip is given a fixed time.
int isp_write_fuse(int index, uint8_t value) {
    uint16_t protocol = device->fuse_protocol;
    // Chips that cannot even read their fuses serially have no serial fuse write either: the
    // chip would ignore the instruction, and the write must not be reported as done.
    if (protocol == 0 && index >= 0 && index <= 2) return 1;
    // Where the chip's serial instruction fixes a bit at 1 (SPIEN on some chips), a 0 there
    // would make it another instruction, or none.
    if (index >= 0 && index <= 2) value |= device->isp_fixed_ones[index];
    switch (index) {
    case 0:
        // The old form's second byte must read 101x xxxx. Bit 5 of the fuse byte is SPIEN,
        // which serial programming cannot change and which is 0 on any chip that answers
        // here, so it is sent as the 1 that the instruction needs.
        if (protocol <= 2)
            send4(0xAC, (value & 0xBF) | 0x20, 0x00, 0x00);
        else
            send4(0xAC, 0xA0, 0x00, value);
        break;
    case 1:
        send4(0xAC, 0xA8, 0x00, value);
        break;
    case 2:
        send4(0xAC, 0xA4, 0x00, value);
        break;
    case 3:
        if (protocol <= 3)
            send4(0xAC, 0xE0 | value, 0x00, 0x00);
        else
            send4(0xAC, 0xE0, 0x00, value);
        break;
    default:
        break;
    }
    delay_ms(FUSE_WRITE_MS);
    return 0;
}

// The chip drops out of step during an erase; it is brought back each time, and the erase
// counts as failed when it cannot be.
int isp_erase_chip() {
    send4(0xAC, 0x80, 0x00, 0x00);
    delay_ms(CHIP_ERASE_MS);
    if (is_chip("tiny12")) {
        if (isp_enter() != 0) return 1;
        isp_write_byte(MEM_FLASH_FORCED, 0, 0xFF);
        send4(0xAC, 0x80, 0x00, 0x00);
        delay_ms(CHIP_ERASE_MS);
    }
    return isp_enter();
}
