// Parallel high-voltage programming: the chip's control lines and data bus as register 9 and the
// board's data bus drive them. The serial high-voltage frames end up here too.
#include "sim/chip.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace {

// The old parts erase and program fuses at the end of the WR pulse: tWLWH_CE and tWLWH_PFB of
// their "Parallel Programming Characteristics", 5-15 ms and 1.0-1.8 ms.
constexpr uint64_t ERASE_PULSE_MIN_NS = 5000 * SIM_NS_PER_US;
constexpr uint64_t ERASE_PULSE_MAX_NS = 15000 * SIM_NS_PER_US;
constexpr uint64_t FUSE_PULSE_MIN_NS = 1000 * SIM_NS_PER_US;
constexpr uint64_t FUSE_PULSE_MAX_NS = 1800 * SIM_NS_PER_US;
// The ATtiny11/12 hold WR low for a fuse write between the two strobe frames: tWLWH_PFB of
// their "High-voltage Serial Programming Characteristics", 1.7-3.4 ms.
constexpr uint64_t SERIAL_FUSE_PULSE_MIN_NS = 1700 * SIM_NS_PER_US;
constexpr uint64_t SERIAL_FUSE_PULSE_MAX_NS = 3400 * SIM_NS_PER_US;

bool timed_serial_fuse_pulse(const SimModel& model) {
    return std::strcmp(model.name, "tiny11") == 0 || std::strcmp(model.name, "tiny12") == 0;
}

// The "Parallel Programming Characteristics", in ns, the longest minimum that any of the
// family's datasheets gives.
constexpr uint64_t T_DVXH = 67;  // data and controls valid before XTAL1 high
constexpr uint64_t T_XLXH = 300; // XTAL1 low before it rises again
constexpr uint64_t T_XHXL = 150; // XTAL1 high
constexpr uint64_t T_XLDX = 67;  // data and controls held after XTAL1 low
constexpr uint64_t T_XLWL = 67;  // XTAL1 low before WR falls (0 in the newer tables)
constexpr uint64_t T_XLOL = 67;  // XTAL1 low before OE falls (0 in the newer tables)
constexpr uint64_t T_PLXH = 150; // PAGEL low before XTAL1 high
constexpr uint64_t T_BVPH = 67;  // BS1 valid before PAGEL high
constexpr uint64_t T_PHPL = 200; // PAGEL high
constexpr uint64_t T_PLBX = 67;  // BS1 held after PAGEL low
constexpr uint64_t T_WLBX = 67;  // BS1 and BS2 held after WR low
constexpr uint64_t T_PLWL = 67;  // PAGEL low before WR low
constexpr uint64_t T_BVWL = 67;  // BS1 and BS2 valid before WR low
constexpr uint64_t T_WLWH = 150; // WR low
// tOLDV, tBVDV and tOHDZ: the chip drives valid data, or lets go of the bus, this late at most.
constexpr uint64_t T_BUS = 500;

constexpr uint8_t PP_CONTROLS = PP_XA0 | PP_XA1 | PP_BS1 | PP_BS2;

int bit_of(uint8_t line) {
    return std::countr_zero(line);
}

bool write_command(uint8_t cmd) {
    return cmd == 0x80 || cmd == 0x40 || cmd == 0x20 || cmd == 0x10 || cmd == 0x11;
}

} // namespace

void SimChip::pp_lines(uint8_t lines, int bus) {
    uint8_t rise = lines & ~lines_, fall = lines_ & ~lines;
    pp_timing(lines_, lines);
    if (rise & PP_XTAL1) {
        first_command();
        instruction("load");
    }
    if (fall & PP_OE) instruction("read");
    pp_apply(lines_, lines);
    if (rise & PP_XTAL1) pp_load(lines, bus < 0 ? 0xFF : static_cast<uint8_t>(bus));
}

// What the board drives on the data bus: held around each load, and not before the chip has let
// go of it.
void SimChip::data_bus(int bus) {
    int before = bus_;
    bus_ = bus;
    if (mode_ != CHIP_PP) return;
    uint64_t xtal1_low = (lines_ & PP_XTAL1) ? 0 : now_ - pp_.since[bit_of(PP_XTAL1)];
    if (before >= 0) timings_.seen(TIM_XLDX, xtal1_low, T_XLDX);
    if (before >= 0 && xtal1_low < T_XLDX)
        violation("data bus changed %llu ns after XTAL1 fell, under tXLDX %llu ns",
                  static_cast<unsigned long long>(xtal1_low),
                  static_cast<unsigned long long>(T_XLDX));
    uint64_t oe_high = now_ - pp_.since[bit_of(PP_OE)];
    if (before < 0 && (lines_ & PP_OE) != 0) timings_.seen(TIM_BUS_RELEASED, oe_high, T_BUS);
    if (before < 0 && (lines_ & PP_OE) != 0 && oe_high < T_BUS)
        violation("board drove the data bus %llu ns after OE rose; the chip may hold it tOHDZ %llu "
                  "ns",
                  static_cast<unsigned long long>(oe_high), static_cast<unsigned long long>(T_BUS));
    pp_.bus_since = now_;
}

// The byte on the bus is valid tOLDV after OE fell and tBVDV after the byte selects changed.
void SimChip::pp_read_timing() {
    uint64_t valid = std::min({now_ - pp_.since[bit_of(PP_OE)], now_ - pp_.since[bit_of(PP_BS1)],
                               now_ - pp_.since[bit_of(PP_BS2)]});
    timings_.seen(TIM_BUS_VALID, valid, T_BUS);
    if (valid < T_BUS)
        violation("data bus read %llu ns after OE or a byte select changed, before the %llu ns "
                  "the chip may take (tOLDV, tBVDV)",
                  static_cast<unsigned long long>(valid), static_cast<unsigned long long>(T_BUS));
}

// Every minimum of the parallel timing diagrams between two levels of the lines. A line that
// changes in the same write as another has had no time at all.
void SimChip::pp_timing(uint8_t old_lines, uint8_t new_lines) {
    uint8_t changed = old_lines ^ new_lines;
    uint8_t rise = new_lines & changed, fall = old_lines & changed;
    auto since = [&](uint8_t line) -> uint64_t {
        return (changed & line) ? 0 : now_ - pp_.since[bit_of(line)];
    };
    auto held = [&](uint8_t line) -> uint64_t { return now_ - pp_.since[bit_of(line)]; };
    auto check = [&](uint64_t took, uint64_t needs, const char* what, SimTiming timing) {
        timings_.seen(timing, took, needs);
        if (took < needs)
            violation("%s for %llu ns, under %llu ns", what, static_cast<unsigned long long>(took),
                      static_cast<unsigned long long>(needs));
    };
    if (rise & PP_XTAL1) {
        uint64_t valid = std::min(
            {since(PP_XA0), since(PP_XA1), since(PP_BS1), since(PP_BS2), now_ - pp_.bus_since});
        check(valid, T_DVXH, "data and controls valid before XTAL1 rose (tDVXH)", TIM_DVXH);
        check(held(PP_XTAL1), T_XLXH, "XTAL1 low before it rose (tXLXH)", TIM_XLXH);
        check((new_lines & PP_PAGEL) ? 0 : since(PP_PAGEL), T_PLXH,
              "PAGEL low before XTAL1 rose (tPLXH)", TIM_PLXH);
    }
    if (fall & PP_XTAL1) check(held(PP_XTAL1), T_XHXL, "XTAL1 high (tXHXL)", TIM_XHXL);
    if (changed & PP_CONTROLS)
        check((old_lines & PP_XTAL1) ? 0 : since(PP_XTAL1), T_XLDX,
              "controls held after XTAL1 fell (tXLDX)", TIM_XLDX);
    if (changed & PP_BS1)
        check((old_lines & PP_PAGEL) ? 0 : since(PP_PAGEL), T_PLBX,
              "BS1 held after PAGEL fell (tPLBX)", TIM_PLBX);
    if (rise & PP_PAGEL) {
        check(since(PP_BS1), T_BVPH, "BS1 valid before PAGEL rose (tBVPH)", TIM_BVPH);
        if (new_lines & PP_XTAL1) violation("PAGEL rose while XTAL1 is high (tXLPH)");
    }
    if (fall & PP_PAGEL) check(held(PP_PAGEL), T_PHPL, "PAGEL high (tPHPL)", TIM_PHPL);
    // A WR pulse under a read command writes nothing; the mode word that turns the bus round
    // drops WR with every other line.
    if (write_command(pp_.command)) {
        if (fall & PP_WR) {
            check(std::min(since(PP_BS1), since(PP_BS2)), T_BVWL,
                  "BS1 and BS2 valid before WR fell (tBVWL)", TIM_BVWL);
            check((new_lines & PP_PAGEL) ? 0 : since(PP_PAGEL), T_PLWL,
                  "PAGEL low before WR fell (tPLWL)", TIM_PLWL);
            check((new_lines & PP_XTAL1) ? 0 : since(PP_XTAL1), T_XLWL,
                  "XTAL1 low before WR fell (tXLWL)", TIM_XLWL);
        }
        if ((changed & (PP_BS1 | PP_BS2)) && !(old_lines & PP_WR))
            check(since(PP_WR), T_WLBX, "BS1 and BS2 held after WR fell (tWLBX)", TIM_WLBX);
        if (rise & PP_WR) check(held(PP_WR), T_WLWH, "WR low (tWLWH)", TIM_WLWH);
    }
    if (fall & PP_OE)
        check((new_lines & PP_XTAL1) ? 0 : since(PP_XTAL1), T_XLOL,
              "XTAL1 low before OE fell (tXLOL)", TIM_XLOL);
    for (uint8_t line = 1; line != 0; line = static_cast<uint8_t>(line << 1))
        if (changed & line) pp_.since[bit_of(line)] = now_;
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
    char what[32];
    std::snprintf(what, sizeof what, "WR pulse (command 0x%02x)", cmd);
    if (instruction(what, true)) return;
    if (write_locked() && (cmd == 0x40 || cmd == 0x10 || cmd == 0x11)) {
        trace_.line("chip: write blocked by the lock bits (command 0x%02x)", cmd);
        return;
    }
    unsigned fuse_index = bs2 ? 2 : bs1 ? 1 : 0;
    if (cmd == 0x40 && mode_ == CHIP_HVSP && timed_serial_fuse_pulse(model_)) {
        pp_.fuse_pulse_timed = true;
        pp_.wr_fall = now_;
    }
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
    if (pp_.fuse_pulse_timed) {
        pp_.fuse_pulse_timed = false;
        uint64_t width = now_ - pp_.wr_fall;
        timings_.seen(TIM_FUSE_PULSE, width, SERIAL_FUSE_PULSE_MIN_NS);
        timings_.seen(TIM_FUSE_PULSE_MAX, width, SERIAL_FUSE_PULSE_MAX_NS);
        if (width < SERIAL_FUSE_PULSE_MIN_NS || width > SERIAL_FUSE_PULSE_MAX_NS)
            violation("WR low %llu us for a fuse write, outside the datasheet's %llu-%llu us "
                      "(tWLWH_PFB)",
                      static_cast<unsigned long long>(width / SIM_NS_PER_US),
                      static_cast<unsigned long long>(SERIAL_FUSE_PULSE_MIN_NS / SIM_NS_PER_US),
                      static_cast<unsigned long long>(SERIAL_FUSE_PULSE_MAX_NS / SIM_NS_PER_US));
    }
    if (pp_.deferred == 0) return;
    uint8_t cmd = pp_.deferred;
    pp_.deferred = 0;
    uint64_t width = now_ - pp_.wr_fall;
    uint64_t least = cmd == 0x80 ? ERASE_PULSE_MIN_NS : FUSE_PULSE_MIN_NS;
    uint64_t most = cmd == 0x80 ? ERASE_PULSE_MAX_NS : FUSE_PULSE_MAX_NS;
    const char* what = cmd == 0x80 ? "chip erase" : "fuse write";
    timings_.seen(cmd == 0x80 ? TIM_ERASE_PULSE : TIM_FUSE_PULSE, width, least);
    timings_.seen(cmd == 0x80 ? TIM_ERASE_PULSE_MAX : TIM_FUSE_PULSE_MAX, width, most);
    if (width < least) {
        violation("WR pulse of %llu us is too short for a %s (needs %llu us); ignored",
                  static_cast<unsigned long long>(width / SIM_NS_PER_US), what,
                  static_cast<unsigned long long>(least / SIM_NS_PER_US));
        return;
    }
    if (width > most)
        violation("WR pulse of %llu us is longer than the %llu us the datasheet allows for a %s",
                  static_cast<unsigned long long>(width / SIM_NS_PER_US),
                  static_cast<unsigned long long>(most / SIM_NS_PER_US), what);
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
    instruction("PAGEL pulse");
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
