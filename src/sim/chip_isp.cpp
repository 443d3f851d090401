// ISP: SPI mode 0, MSB first, 4-byte instructions, with only the forms the chip's datasheet
// lists. Chips ignore every other form.
#include "sim/chip.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t ISP_SCK = 0x01, ISP_MOSI = 0x02, ISP_RESET = 0x04;
// The chip needs 20 ms after reset before it takes Programming Enable ("Serial Programming
// Algorithm"), a RESET pulse of at least two clock cycles, and SCK high and low for more than
// two clock cycles below 12 MHz and three from 12 MHz ("Serial Programming Characteristics").
// MOSI is set up at least one cycle before the SCK rise and held two after it ("Serial
// Programming Characteristics", tOVSH and tSHOX).
constexpr uint64_t ISP_STARTUP_NS = 20000 * SIM_NS_PER_US;
constexpr uint32_t ISP_MIN_CYCLES = 2;
constexpr uint32_t ISP_MIN_CYCLES_FAST = 3;
constexpr uint32_t ISP_SETUP_CYCLES = 1;
constexpr uint32_t ISP_HOLD_CYCLES = 2;
constexpr uint32_t ISP_FAST_HZ = 12000000;
// A chip without a modelled clock (no start-up table, or a clock the socket cannot give it)
// is taken to run at 1 MHz, the slowest factory clock of the chips that have a table. The
// ATtiny15 is "clocked from the internal clock at the uncalibrated minimum frequency (0.8-1.6
// MHz)" in serial programming: the model takes the low end.
constexpr uint32_t ISP_DEFAULT_HZ = 1000000;
constexpr uint32_t ISP_TINY15_HZ = 800000;
constexpr uint64_t NS_PER_S = 1000000000;

// The instructions that only read: one that comes while a write goes on polls it.
bool is_read_op(uint8_t op) {
    return op == 0x20 || op == 0x28 || op == 0x30 || op == 0x38 || op == 0x50 || op == 0x58 ||
           op == 0xA0 || op == 0xF0;
}
constexpr uint32_t FUSE_WRITE_US = 4500;

} // namespace

bool SimChip::isp_reachable(const char*& why) const {
    if (!model_.isp)
        why = "the chip has no ISP interface";
    else if (vcc_bad_)
        why = "the supply is out of range";
    else if (model_.spien >= 0 && !fuse_programmed(model_.spien))
        why = "SPIEN is unprogrammed";
    else if (fuse_programmed(model_.rstdisbl))
        why = "RSTDISBL is programmed";
    else if (fuse_programmed(model_.dwen))
        why = "DWEN is programmed";
    else
        return true;
    return false;
}

// The clock source and prescaler are taken from the fuses at reset, so a fuse written in
// programming mode changes the clock only after the next RESET pulse.
uint32_t SimChip::isp_clock_hz() {
    SimStartup s = sim_startup(model_, mem_.fuse);
    uint32_t nominal = sim_system_clock_hz(s);
    const char* source = s.text.c_str();
    bool tiny15 = std::strcmp(model_.name, "tiny15") == 0;
    if (nominal == 0) {
        nominal = tiny15 ? ISP_TINY15_HZ : ISP_DEFAULT_HZ;
        source = tiny15 ? "uncalibrated internal oscillator at the low end of its 0.8-1.6 MHz"
                        : "no modelled clock: taken as 1 MHz";
    }
    auto hz = static_cast<uint32_t>(uint64_t{nominal} *
                                    static_cast<uint64_t>(100 + clock_percent_) / 100);
    if (hz != isp_.clock_hz) {
        if (clock_percent_ == 0)
            trace_.line("chip: ISP clock %u Hz (%s)", static_cast<unsigned>(hz), source);
        else
            trace_.line("chip: ISP clock %u Hz, %+d %% off its nominal %u Hz (%s)",
                        static_cast<unsigned>(hz), clock_percent_, static_cast<unsigned>(nominal),
                        source);
    }
    isp_.clock_hz = hz;
    return hz;
}

uint64_t SimChip::cycles_ns(uint32_t cycles) const {
    return isp_.clock_hz == 0 ? 0
                              : (uint64_t{cycles} * NS_PER_S + isp_.clock_hz - 1) / isp_.clock_hz;
}

bool SimChip::isp_cycles_since(uint64_t since, uint32_t cycles, bool more_than) const {
    uint64_t elapsed = now_ - since;
    if (elapsed >= NS_PER_S) return true;
    uint64_t done = elapsed * isp_.clock_hz, needed = uint64_t{cycles} * NS_PER_S;
    return more_than ? done > needed : done >= needed;
}

void SimChip::isp_arm() {
    const char* why = nullptr;
    if (!isp_reachable(why)) {
        trace_.line("chip: no ISP answer: %s", why);
        return;
    }
    if (isp_.clock_hz == 0) isp_clock_hz();
    isp_.armed = true;
    isp_.enabled = false;
    isp_.armed_at = now_;
    isp_.last_edge = now_;
    isp_.bits = 0;
    isp_.rx = 0;
    isp_.index = 0;
    isp_.startup_noted = false;
    isp_.early_rises = 0;
    isp_.startup_timed = false;
}

void SimChip::isp_lines(uint8_t lines) {
    uint8_t rise = lines & ~lines_, fall = lines_ & ~lines;
    if (rise & ISP_RESET) {
        if (isp_.enabled) trace_.line("chip: left ISP programming mode (RESET high)");
        isp_.armed = isp_.enabled = false;
        isp_.reset_rise = now_;
        return;
    }
    if (lines & ISP_RESET) return;
    if (fall & ISP_RESET) {
        isp_clock_hz();
        timings_.seen(TIM_RESET_PULSE, now_ - isp_.reset_rise, cycles_ns(ISP_MIN_CYCLES));
        if (lines & ISP_SCK)
            violation("RESET pulse ended while SCK is high; ISP not armed");
        else if (!isp_cycles_since(isp_.reset_rise, ISP_MIN_CYCLES))
            violation("RESET pulse of %llu ns is shorter than two cycles of its %u Hz clock; ISP "
                      "not armed",
                      static_cast<unsigned long long>(now_ - isp_.reset_rise),
                      static_cast<unsigned>(isp_.clock_hz));
        else
            isp_arm();
        return;
    }
    if (!isp_.armed) return;
    if (now_ - isp_.armed_at < ISP_STARTUP_NS) {
        if ((rise & ISP_SCK) == 0) return;
        const auto after_us =
            static_cast<unsigned long long>((now_ - isp_.armed_at) / SIM_NS_PER_US);
        if (!isp_.startup_noted)
            trace_.line("chip: SCK clocked %llu us after reset, before the 20 ms start-up; ignored",
                        after_us);
        isp_.startup_noted = true;
        // The high-voltage power-ups toggle the same line a few times as a clock, which is no
        // instruction; a whole byte is one the programmer meant.
        if (++isp_.early_rises == 8) {
            timings_.seen(TIM_AFTER_RESET, now_ - isp_.armed_at, ISP_STARTUP_NS);
            isp_.startup_timed = true;
            violation("a whole byte clocked on SCK %llu us after reset, before the 20 ms the chip "
                      "needs; ignored",
                      after_us);
        }
        return;
    }
    if ((rise & ISP_SCK) && !isp_.startup_timed) {
        timings_.seen(TIM_AFTER_RESET, now_ - isp_.armed_at, ISP_STARTUP_NS);
        isp_.startup_timed = true;
    }
    bool mosi = isp_timing(rise, fall, lines);
    if (((rise | fall) & ISP_SCK) == 0) return;
    uint32_t cycles = isp_.clock_hz >= ISP_FAST_HZ ? ISP_MIN_CYCLES_FAST : ISP_MIN_CYCLES;
    timings_.seen((rise & ISP_SCK) ? TIM_SCK_LOW : TIM_SCK_HIGH, now_ - isp_.last_edge,
                  cycles_ns(cycles));
    if (!isp_cycles_since(isp_.last_edge, cycles, true)) {
        violation("SCK %s for %llu ns, not more than %u cycles of its %u Hz clock; edge missed",
                  (rise & ISP_SCK) ? "low" : "high",
                  static_cast<unsigned long long>(now_ - isp_.last_edge),
                  static_cast<unsigned>(cycles), static_cast<unsigned>(isp_.clock_hz));
        isp_.last_edge = now_;
        return;
    }
    isp_.last_edge = now_;
    if (rise & ISP_SCK) {
        isp_.rx = static_cast<uint8_t>(isp_.rx << 1 | (mosi ? 1 : 0));
        if (++isp_.bits == 8) {
            isp_.bits = 0;
            isp_byte(isp_.rx);
        }
    } else {
        isp_.miso = (isp_.out >> 7) & 1;
        isp_.out = static_cast<uint8_t>(isp_.out << 1);
    }
}

// MOSI as the chip samples it at an SCK rise: the level before its last change when that change
// came less than a cycle before the edge.
bool SimChip::isp_timing(uint8_t rise, uint8_t fall, uint8_t lines) {
    bool mosi_changed = ((rise | fall) & ISP_MOSI) != 0;
    if (mosi_changed) {
        // An SCK rise in the same write is the setup below; the hold counts from the last rise.
        if (lines_ & ISP_SCK)
            timings_.seen(TIM_MOSI_HOLD, now_ - isp_.last_edge, cycles_ns(ISP_HOLD_CYCLES));
        if ((lines_ & ISP_SCK) != 0 && !isp_cycles_since(isp_.last_edge, ISP_HOLD_CYCLES))
            violation("MOSI changed %llu ns after the SCK rise, less than two cycles of its %u Hz "
                      "clock",
                      static_cast<unsigned long long>(now_ - isp_.last_edge),
                      static_cast<unsigned>(isp_.clock_hz));
        isp_.mosi_before = (lines_ & ISP_MOSI) != 0;
        isp_.mosi_since = now_;
    }
    bool level = (lines & ISP_MOSI) != 0;
    if ((rise & ISP_SCK) == 0) return level;
    timings_.seen(TIM_MOSI_SETUP, now_ - isp_.mosi_since, cycles_ns(ISP_SETUP_CYCLES));
    if (isp_cycles_since(isp_.mosi_since, ISP_SETUP_CYCLES)) return level;
    violation("MOSI set %llu ns before the SCK rise, less than a cycle of its %u Hz clock",
              static_cast<unsigned long long>(now_ - isp_.mosi_since),
              static_cast<unsigned>(isp_.clock_hz));
    return isp_.mosi_before;
}

// In programming mode every byte is echoed during the next one, except that read instructions
// answer in their fourth byte. Before it, MISO is not driven, so only a chip that found AC 53 on
// its own byte boundaries echoes the 53.
void SimChip::isp_byte(uint8_t byte) {
    bool no_echo = (model_.flags & F_NO_ECHO) != 0;
    if (!isp_.enabled) {
        // A chip still busy with a write or an erase does not take Programming Enable.
        if (isp_.prev == 0xAC && byte == 0x53) after_write(false);
        if (isp_.prev == 0xAC && byte == 0x53 && !early("Programming Enable", true)) {
            isp_.enabled = true;
            isp_.bytes[0] = 0xAC;
            isp_.bytes[1] = 0x53;
            isp_.index = 2;
            trace_.line("chip: entered ISP programming mode");
        }
        isp_.prev = byte;
        isp_.out = isp_.enabled && !no_echo ? byte : 0xFF;
        return;
    }
    if (isp_.index == 0) after_write(is_read_op(byte));
    isp_.bytes[isp_.index] = byte;
    isp_.out = no_echo ? 0xFF : byte;
    if (isp_.index == 2) {
        bool is_read = false;
        uint8_t r = isp_read(isp_.bytes, is_read);
        if (is_read) isp_.out = r;
    }
    if (isp_.index == 3) {
        isp_.index = 0;
        isp_execute(isp_.bytes);
    } else {
        ++isp_.index;
    }
}

// Bits the datasheet leaves out of the serial read are undefined; the model drives them as 0, so
// that a reader who trusts them sees a programmed bit that is not there.
uint8_t SimChip::isp_fuse_read(unsigned index) const {
    return fuse_value(index) & static_cast<uint8_t>(~sim_isp_fuse_bits(model_).unreported[index]);
}

uint8_t SimChip::isp_read(const uint8_t* b, bool& is_read) {
    if (pending_.kind != PEND_NONE) settle();
    is_read = true;
    bool pattern = read_locked() && (model_.flags & F_LOCKED_PATTERN) != 0;
    bool separate = model_.fuse_read == FREAD_SEPARATE;
    switch (b[0]) {
    case 0x20:
    case 0x28: {
        if (pattern) return b[2];
        if (read_locked()) return 0xFF;
        uint32_t word =
            (uint32_t{isp_.ext} << 16 | uint32_t{b[1]} << 8 | b[2]) % (model_.flash_size / 2);
        return flash_busy_read(word * 2 + (b[0] == 0x28 ? 1 : 0));
    }
    case 0xA0:
        if (model_.eeprom_size == 0) break;
        if (pattern) return b[2];
        if (read_locked()) return 0xFF;
        return eeprom_busy_read((uint32_t{b[1]} << 8 | b[2]) % model_.eeprom_size);
    case 0x30:
        if (pattern) return b[2];
        return (b[2] & 3) < 3 ? model_.signature[b[2] & 3] : 0xFF;
    case 0x38:
        if (model_.calibration_bytes == 0) break;
        return b[2] < model_.calibration_bytes ? mem_.calibration[b[2]] : 0xFF;
    case 0x50:
        if (!separate) break;
        if (b[1] == 0x00) return isp_fuse_read(0);
        if (b[1] == 0x08 && model_.fuse_bytes >= 3) return isp_fuse_read(2);
        break;
    case 0x58:
        if (model_.fuse_read == FREAD_COMBINED) return combined_value();
        if (!separate) break;
        if (b[1] == 0x00) return lock_value();
        if (b[1] == 0x08 && model_.fuse_bytes >= 2) return isp_fuse_read(1);
        break;
    case 0xF0:
        if (!sim_has_rdy_bsy(model_)) break;
        return busy() ? 0xFF : 0xFE;
    default:
        break;
    }
    is_read = false;
    return 0;
}

void SimChip::isp_execute(const uint8_t* b) {
    if (pending_.kind != PEND_NONE) settle();
    uint8_t op = b[0];
    if (is_read_op(op) || (op == 0xAC && b[1] == 0x53)) return;
    if (busy()) {
        char what[40];
        std::snprintf(what, sizeof what, "ISP instruction %02x %02x %02x %02x", b[0], b[1], b[2],
                      b[3]);
        early(what, true);
        return;
    }
    bool paged = model_.flash_page_size != 0;
    uint32_t words = model_.flash_size / 2;
    uint32_t word = (uint32_t{isp_.ext} << 16 | uint32_t{b[1]} << 8 | b[2]) % words;
    bool data_write = op == 0x40 || op == 0x48 || op == 0x4C || op == 0xC0 ||
                      (op == 0xAC && (b[1] & 0xE0) == 0xA0);
    if (data_write && write_locked() && op != 0x40 && op != 0x48) {
        trace_.line("chip: ISP write %02x %02x %02x %02x blocked by the lock bits", b[0], b[1],
                    b[2], b[3]);
        return;
    }
    switch (op) {
    case 0x40:
    case 0x48: {
        uint32_t address = word * 2 + (op == 0x48 ? 1 : 0);
        if (paged) {
            flash_page_[address % model_.flash_page_size] = b[3];
        } else if (write_locked()) {
            trace_.line("chip: ISP flash write blocked by the lock bits");
        } else {
            start(PEND_FLASH_BYTE, address, b[3], model_.flash_write_us);
        }
        return;
    }
    case 0x4C:
        if (!paged) break;
        std::memcpy(pending_page_, flash_page_, model_.flash_page_size);
        std::memset(flash_page_, 0xFF, sizeof flash_page_);
        start(PEND_FLASH_PAGE, (word * 2) & ~uint32_t{model_.flash_page_size - 1u}, 0,
              model_.flash_write_us);
        return;
    case 0x4D:
        if (model_.flash_size <= 0x20000) break;
        isp_.ext = b[2];
        return;
    case 0xC0:
        if (model_.eeprom_size == 0) break;
        start(PEND_EEPROM_BYTE, (uint32_t{b[1]} << 8 | b[2]) % model_.eeprom_size, b[3],
              model_.eeprom_write_us);
        return;
    case 0xAC:
        if ((b[1] & 0xE0) == 0x80) {
            start(PEND_ERASE, 0, 0, model_.erase_us);
            return;
        }
        if ((b[1] & 0xE0) == 0xE0) {
            uint8_t value = model_.lock_write == LWRITE_OLD ? b[1] : b[3];
            start(PEND_LOCK, 0, value, FUSE_WRITE_US);
            return;
        }
        if ((b[1] & 0xE0) == 0xA0) {
            isp_fuse_write(b);
            return;
        }
        break;
    default:
        break;
    }
    trace_.line("chip: ISP instruction %02x %02x %02x %02x is not in this chip's set; ignored",
                b[0], b[1], b[2], b[3]);
}

// SPIEN cannot be reached from ISP: every form keeps it as it is.
void SimChip::isp_fuse_write(const uint8_t* b) {
    int index = -1;
    uint8_t value = 0;
    switch (model_.fuse_write) {
    case FWRITE_NEW:
        if (model_.fuse_bytes <= 1)
            index = 0;
        else if (b[1] == 0xA0)
            index = 0;
        else if (b[1] == 0xA8)
            index = 1;
        else if (b[1] == 0xA4 && model_.fuse_bytes >= 3)
            index = 2;
        value = b[3];
        break;
    case FWRITE_LOW5:
        index = 0;
        value = static_cast<uint8_t>((mem_.fuse[0] & 0xE0) | (b[1] & 0x1F));
        break;
    case FWRITE_BIT0:
        if ((b[1] & 0xFE) != 0xBE) break;
        index = 0;
        value = static_cast<uint8_t>((mem_.fuse[0] & 0xFE) | (b[1] & 0x01));
        break;
    case FWRITE_NONE:
        break;
    }
    if (index < 0) {
        trace_.line("chip: ISP instruction %02x %02x %02x %02x is not in this chip's set; ignored",
                    b[0], b[1], b[2], b[3]);
        return;
    }
    // A 0 where the instruction fixes a 1 makes it no instruction of this chip; the datasheets
    // say nothing of what such a chip does, so the model takes the safe reading and ignores it.
    uint8_t fixed = index < 3 ? sim_isp_fuse_bits(model_).fixed_ones[index] : 0;
    if ((value & fixed) != fixed) {
        trace_.line("chip: ISP fuse write %02x %02x %02x %02x has a 0 where the instruction fixes "
                    "a 1 (mask 0x%02x); ignored",
                    b[0], b[1], b[2], b[3], fixed);
        return;
    }
    if (model_.spien >= 0 && model_.spien / 8 == index) {
        uint8_t bit = static_cast<uint8_t>(1u << (model_.spien % 8));
        value = static_cast<uint8_t>((value & ~bit) | (mem_.fuse[index] & bit));
    }
    start(PEND_FUSE, static_cast<uint32_t>(index), value, FUSE_WRITE_US);
}
