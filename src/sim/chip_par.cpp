// Parallel high-voltage programming: the chip's control lines and data bus as register 9 and the
// board's data bus drive them. The serial high-voltage frames end up here too.
#include "sim/chip.h"

#include <algorithm>
#include <cstring>

namespace {

// The old parts erase and program fuses at the end of the WR pulse and need it this long.
constexpr uint64_t LONG_ERASE_PULSE_US = 10000;
constexpr uint64_t LONG_FUSE_PULSE_US = 1000;

} // namespace

void SimChip::pp_lines(uint8_t lines, int bus) {
    uint8_t rise = lines & ~lines_;
    pp_apply(lines_, lines);
    if (rise & PP_XTAL1) pp_load(lines, bus < 0 ? 0xFF : static_cast<uint8_t>(bus));
}

void SimChip::pp_apply(uint8_t old_lines, uint8_t new_lines) {
    uint8_t rise = new_lines & ~old_lines;
    uint8_t fall = old_lines & ~new_lines;
    if (fall & PP_WR) pp_wr_fall(new_lines);
    if (rise & PP_WR) pp_wr_rise();
    if (rise & PP_PAGEL) pp_page_latch();
}

void SimChip::pp_load(uint8_t lines, uint8_t byte) {
    bool xa1 = lines & PP_XA1, xa0 = lines & PP_XA0, bs1 = lines & PP_BS1, bs2 = lines & PP_BS2;
    if (xa1 && !xa0) {
        pp_.command = byte;
    } else if (!xa1 && !xa0) {
        if (bs2 && !bs1)
            pp_.addr_ext = byte;
        else if (bs1)
            pp_.addr_high = byte;
        else
            pp_.addr_low = byte;
    } else if (!xa1 && xa0) {
        // Chips without pages have one data register; BS1 at the WR pulse picks the byte.
        if (bs1 && model_.flash_page_size != 0)
            pp_.data_high = byte;
        else
            pp_.data_low = byte;
    }
}

void SimChip::pp_wr_fall(uint8_t lines) {
    uint8_t cmd = pp_.command;
    bool bs1 = lines & PP_BS1, bs2 = lines & PP_BS2;
    bool writes = cmd == 0x80 || cmd == 0x40 || cmd == 0x20 || cmd == 0x10 || cmd == 0x11;
    if (!writes) return;
    if (busy()) {
        trace_.line("chip: WR pulse while busy ignored (command 0x%02x)", cmd);
        return;
    }
    if (write_locked() && (cmd == 0x40 || cmd == 0x10 || cmd == 0x11)) {
        trace_.line("chip: write blocked by the lock bits (command 0x%02x)", cmd);
        return;
    }
    unsigned fuse_index = bs2 ? 2 : bs1 ? 1 : 0;
    if ((model_.flags & F_LONG_PULSE) != 0 && (cmd == 0x80 || cmd == 0x40)) {
        pp_.deferred = cmd;
        pp_.wr_fall = now_;
        return;
    }
    uint32_t word = (uint32_t{pp_.addr_ext} << 16 | uint32_t{pp_.addr_high} << 8 | pp_.addr_low) %
                    (model_.flash_size / 2);
    uint32_t ee_addr =
        model_.eeprom_size ? (uint32_t{pp_.addr_high} << 8 | pp_.addr_low) % model_.eeprom_size : 0;
    switch (cmd) {
    case 0x80:
        start(PEND_ERASE, 0, 0, model_.erase_us);
        break;
    case 0x40:
        if (fuse_index >= std::max<unsigned>(model_.fuse_bytes, 1)) {
            trace_.line("chip: fuse byte %u does not exist; write ignored", fuse_index);
            return;
        }
        start(PEND_FUSE, fuse_index, pp_.data_low, model_.flash_write_us);
        break;
    case 0x20:
        start(PEND_LOCK, 0, pp_.data_low, model_.flash_write_us);
        break;
    case 0x10:
        if (model_.flash_page_size != 0) {
            uint32_t page = (word * 2) & ~uint32_t{model_.flash_page_size - 1u};
            std::memcpy(pending_page_, flash_page_, model_.flash_page_size);
            std::memset(flash_page_, 0xFF, sizeof flash_page_);
            start(PEND_FLASH_PAGE, page, 0, model_.flash_write_us);
        } else {
            start(PEND_FLASH_BYTE, word * 2 + (bs1 ? 1 : 0), pp_.data_low, model_.flash_write_us);
        }
        break;
    case 0x11:
        if (model_.eeprom_size == 0) return;
        if (model_.eeprom_page_size != 0) {
            uint32_t page = ee_addr & ~uint32_t{model_.eeprom_page_size - 1u};
            std::memcpy(pending_eeprom_, eeprom_page_, model_.eeprom_page_size);
            pending_loaded_ = eeprom_loaded_;
            eeprom_loaded_ = 0;
            start(PEND_EEPROM_PAGE, page, 0, model_.eeprom_write_us);
        } else {
            start(PEND_EEPROM_BYTE, ee_addr, pp_.data_low, model_.eeprom_write_us);
        }
        break;
    default:
        break;
    }
}

void SimChip::pp_wr_rise() {
    if (pp_.deferred == 0) return;
    uint8_t cmd = pp_.deferred;
    pp_.deferred = 0;
    uint64_t width = now_ - pp_.wr_fall;
    uint64_t needed = cmd == 0x80 ? LONG_ERASE_PULSE_US : LONG_FUSE_PULSE_US;
    const char* what = cmd == 0x80 ? "chip erase" : "fuse write";
    if (width < needed) {
        trace_.line("chip: WR pulse of %llu us is too short for a %s (needs %llu us); ignored",
                    static_cast<unsigned long long>(width), what,
                    static_cast<unsigned long long>(needed));
        return;
    }
    if (stuck_) {
        start(cmd == 0x80 ? PEND_ERASE : PEND_FUSE, 0, pp_.data_low, model_.erase_us);
        return;
    }
    // These parts finish during the pulse and show no busy time on RDY/BSY.
    if (cmd == 0x80) {
        erase();
    } else {
        set_fuse(0, pp_.data_low);
        trace_.line("chip: fuse byte 0 written with 0x%02x", fuse_value(0));
    }
}

void SimChip::pp_page_latch() {
    if (pp_.command == 0x10 && model_.flash_page_size != 0) {
        unsigned words = model_.flash_page_size / 2u;
        unsigned i = (pp_.addr_low % words) * 2;
        flash_page_[i] = pp_.data_low;
        flash_page_[i + 1] = pp_.data_high;
    } else if (pp_.command == 0x11 && model_.eeprom_page_size != 0) {
        unsigned i = pp_.addr_low % model_.eeprom_page_size;
        eeprom_page_[i] = pp_.data_low;
        eeprom_loaded_ |= static_cast<uint8_t>(1u << i);
    }
}

int SimChip::pp_read(uint8_t lines) {
    bool bs1 = lines & PP_BS1, bs2 = lines & PP_BS2;
    switch (pp_.command) {
    case 0x02: {
        if (read_locked()) return 0xFF;
        uint32_t word =
            (uint32_t{pp_.addr_ext} << 16 | uint32_t{pp_.addr_high} << 8 | pp_.addr_low) %
            (model_.flash_size / 2);
        return mem_.flash[word * 2 + (bs1 ? 1 : 0)];
    }
    case 0x03:
        if (model_.eeprom_size == 0 || read_locked()) return 0xFF;
        return mem_.eeprom[(uint32_t{pp_.addr_high} << 8 | pp_.addr_low) % model_.eeprom_size];
    case 0x08:
        if (bs1)
            return pp_.addr_low < model_.calibration_bytes ? mem_.calibration[pp_.addr_low] : 0xFF;
        return pp_.addr_low < 3 ? model_.signature[pp_.addr_low] : 0xFF;
    case 0x04:
        if (model_.fuse_bytes == 0) return bs1 ? combined_value() : 0xFF;
        if (bs1 && bs2) return fuse_value(1);
        if (bs2) return fuse_value(2);
        if (bs1) return lock_value();
        return fuse_value(0);
    default:
        return -1;
    }
}
