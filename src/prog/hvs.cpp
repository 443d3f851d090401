// High-voltage serial programming of the 8-pin chips: every transfer is one frame that clocks
// an instruction byte in on SII and a data byte on SDI while the chip shifts a byte out on SDO.
#include "board/lines.h"
#include "devdb/chips.h"
#include "prog/protocols.h"

namespace {

constexpr int CLOCK_PULSES_BEFORE_VPP = 6;

// SII instruction bytes.
constexpr uint8_t SII_LOAD_COMMAND = 0x4C;
constexpr uint8_t SII_ADDRESS_LOW = 0x0C;
constexpr uint8_t SII_ADDRESS_HIGH = 0x1C;
constexpr uint8_t SII_DATA_LOW = 0x2C;
constexpr uint8_t SII_DATA_HIGH = 0x3C;

// A strobe is a pair of frames with no data: the first SII byte raises the strobe, the
// second drops it again.
struct Strobe {
    uint8_t first;
    uint8_t second;
};
constexpr Strobe READ_LOW = {0x68, 0x6C};
constexpr Strobe READ_HIGH = {0x78, 0x7C};
constexpr Strobe READ_HIGH_FUSE = {0x7A, 0x7E};
constexpr Strobe READ_EXTENDED_FUSE = {0x6A, 0x6E};
constexpr Strobe WRITE_LOW = {0x64, 0x6C};
constexpr Strobe WRITE_HIGH = {0x74, 0x7C};
constexpr Strobe WRITE_EXTENDED_FUSE = {0x66, 0x6E};
constexpr Strobe LATCH_FLASH = {0x7D, 0x7C};
constexpr Strobe LATCH_EEPROM = {0x6D, 0x6C};

// One frame; SDO is sampled only where the caller uses what the chip shifts out.
uint8_t frame(uint8_t sii, uint8_t sdi, bool sample);

// The chip keeps its command and address registers until they are loaded again: what the
// frames since the power-up loaded there, -1 where nothing is known.
struct Loaded {
    int command = -1;
    int low = -1;
    int high = -1;
};
Loaded loaded;

void send(uint8_t sii, uint8_t sdi) {
    frame(sii, sdi, false);
}

void load_if_changed(uint8_t sii, uint8_t byte) {
    int known = sii == SII_LOAD_COMMAND   ? loaded.command
                : sii == SII_ADDRESS_LOW  ? loaded.low
                : sii == SII_ADDRESS_HIGH ? loaded.high
                                          : -1;
    if (known != byte) send(sii, byte);
}

void strobe(Strobe s) {
    send(s.first, 0x00);
    send(s.second, 0x00);
}

// The byte a read strobe brings out comes in the second frame.
uint8_t read_strobe(Strobe s) {
    send(s.first, 0x00);
    return frame(s.second, 0x00, true);
}

uint8_t read_flash(uint32_t address) {
    load_if_changed(SII_LOAD_COMMAND, CMD_READ_FLASH);
    load_if_changed(SII_ADDRESS_HIGH, low_byte(address >> 9));
    load_if_changed(SII_ADDRESS_LOW, low_byte(address >> 1));
    return read_strobe(address & 1 ? READ_HIGH : READ_LOW);
}

uint8_t read_eeprom(uint32_t address) {
    load_if_changed(SII_LOAD_COMMAND, CMD_READ_EEPROM);
    load_if_changed(SII_ADDRESS_HIGH, low_byte(address >> 8));
    load_if_changed(SII_ADDRESS_LOW, low_byte(address));
    return read_strobe(READ_LOW);
}

uint8_t read_fuse(uint32_t index) {
    send(SII_LOAD_COMMAND, CMD_READ_FUSE);
    switch (index) {
    case 0:
        // As in parallel mode, the old chips give their fuse bits with the lock bits.
        return read_strobe(device->fuse_bytes == 0 ? READ_HIGH : READ_LOW);
    case 1:
        return read_strobe(READ_HIGH_FUSE);
    case 2:
        return read_strobe(READ_EXTENDED_FUSE);
    case 3: {
        uint8_t raw = read_strobe(READ_HIGH);
        return has_old_lock_layout() ? convert_old_lock(raw) : raw;
    }
    default:
        return 0xFF;
    }
}

int write_flash(uint32_t address, uint8_t value) {
    if (value == 0xFF) return 0;
    load_if_changed(SII_LOAD_COMMAND, CMD_WRITE_FLASH);
    load_if_changed(SII_ADDRESS_HIGH, low_byte(address >> 9));
    load_if_changed(SII_ADDRESS_LOW, low_byte(address >> 1));
    if (address & 1) {
        send(SII_DATA_HIGH, value);
        strobe(WRITE_HIGH);
        return wait_ready();
    }
    send(SII_DATA_LOW, value);
    strobe(WRITE_LOW);
    return wait_ready();
}

int write_eeprom(uint32_t address, uint8_t value) {
    load_if_changed(SII_LOAD_COMMAND, CMD_WRITE_EEPROM);
    load_if_changed(SII_ADDRESS_HIGH, low_byte(address >> 8));
    load_if_changed(SII_ADDRESS_LOW, low_byte(address));
    send(SII_DATA_LOW, value);
    strobe(WRITE_LOW);
    return wait_ready();
}

int write_flash_page(uint32_t address, const uint8_t* data) {
    uint16_t size = device->flash_page_size;
    load_if_changed(SII_LOAD_COMMAND, CMD_WRITE_FLASH);
    for (uint32_t i = 0; i < size; i += 2) {
        send(SII_ADDRESS_LOW, low_byte((address + i) >> 1));
        send(SII_DATA_LOW, data[i]);
        // An odd page size would leave the last high byte outside the page: keep it erased.
        send(SII_DATA_HIGH, i + 1 < size ? data[i + 1] : 0xFF);
        strobe(LATCH_FLASH);
    }
    load_if_changed(SII_ADDRESS_HIGH, low_byte(address >> 9));
    strobe(WRITE_LOW);
    return wait_ready();
}

int write_eeprom_page(uint32_t address, const uint8_t* data) {
    load_if_changed(SII_LOAD_COMMAND, CMD_WRITE_EEPROM);
    for (uint32_t i = 0; i < device->eeprom_page_size; ++i) {
        send(SII_ADDRESS_LOW, low_byte((address & 0xFF) + i));
        send(SII_DATA_LOW, data[i]);
        strobe(LATCH_EEPROM);
    }
    load_if_changed(SII_ADDRESS_HIGH, low_byte(address >> 8));
    strobe(WRITE_LOW);
    return wait_ready();
}

uint8_t frame(uint8_t sii, uint8_t sdi, bool sample) {
    if (sii == SII_LOAD_COMMAND) loaded.command = sdi;
    if (sii == SII_ADDRESS_LOW) loaded.low = sdi;
    if (sii == SII_ADDRESS_HIGH) loaded.high = sdi;
    return hvs_frame(sii, sdi, sample, current_mode().serial_clock);
}

void hvs_forget_loads() {
    loaded = Loaded{};
}

void hvs_power_up() {
    hvs_forget_loads();
    hvs_select();
    wait_us(1000);
    socket_power(SocketPower::SUPPLY);
    if (!quick_power) {
        wait_us(1000);
        for (int i = 0; i < CLOCK_PULSES_BEFORE_VPP; ++i)
            clock_pulse(current_mode().serial_clock.line, 1000, 1000);
    }
    vpp_arm(true);
    if (quick_power) wait_us(QUICK_VPP_DELAY_US);
    socket_power(SocketPower::SUPPLY_AND_VPP);
    wait_us(PROG_ENABLE_HOLD_US);
    hvs_lines_release();
    wait_us(1000);
}

uint8_t hvs_read_byte(MemKind kind, uint32_t address) {
    switch (kind) {
    case MEM_FLASH:
        return read_flash(address);
    case MEM_EEPROM:
        return read_eeprom(address);
    case MEM_SIGNATURE:
        send(SII_LOAD_COMMAND, CMD_READ_SIGNATURE);
        send(SII_ADDRESS_LOW, low_byte(address));
        return read_strobe(READ_LOW);
    case MEM_CALIBRATION:
        send(SII_LOAD_COMMAND, CMD_READ_SIGNATURE);
        send(SII_ADDRESS_LOW, low_byte(address));
        return read_strobe(READ_HIGH);
    case MEM_FUSE:
        return read_fuse(address);
    default:
        return 0xFF;
    }
}

int hvs_write_byte(MemKind kind, uint32_t address, uint8_t value) {
    if (kind == MEM_FLASH) return write_flash(address, value);
    if (kind == MEM_EEPROM) return write_eeprom(address, value);
    return 1;
}

// Without a page buffer to drive, the chips are written byte by byte.
int hvs_write_page(MemKind kind, uint32_t address, const uint8_t* data) {
    if (!current_mode().serial_pages) return 1;
    if (kind == MEM_FLASH) return write_flash_page(address, data);
    if (kind == MEM_EEPROM) return write_eeprom_page(address, data);
    return 1;
}

int hvs_write_fuse(int index, uint8_t value) {
    if (index == 3) {
        send(SII_LOAD_COMMAND, CMD_WRITE_LOCK);
        send(SII_DATA_LOW, value);
        strobe(WRITE_LOW);
        return wait_ready();
    }
    send(SII_LOAD_COMMAND, CMD_WRITE_FUSE);
    send(SII_DATA_LOW, value);
    switch (index) {
    case 0:
        send(WRITE_LOW.first, 0x00);
        wait_us(uint32_t{device->fuse_delay} * 1000);
        send(WRITE_LOW.second, 0x00);
        break;
    case 1:
        strobe(WRITE_HIGH);
        break;
    case 2:
        strobe(WRITE_EXTENDED_FUSE);
        break;
    default:
        break;
    }
    return wait_ready();
}

// The erase time is waited in full, so that a ready line misread once cannot cut it short; the
// ready line then confirms the erase is over.
int hvs_erase_chip() {
    send(SII_LOAD_COMMAND, CMD_CHIP_ERASE);
    strobe(WRITE_LOW);
    wait_us(device->erase_us);
    if (device->eeprom_page_size == 0) send(SII_LOAD_COMMAND, CMD_NO_OPERATION);
    return wait_ready();
}

} // namespace

const ModeOperations HVS_OPERATIONS = {
    .power_up = hvs_power_up,
    .power_down = par_power_down,
    .read_byte = hvs_read_byte,
    .write_byte = hvs_write_byte,
    .write_page = hvs_write_page,
    .write_fuse = hvs_write_fuse,
    .erase_chip = hvs_erase_chip,
    .confirm_writes = [] { return 0; },
    .forget_loads = hvs_forget_loads,
};
