// The chip's own state, whichever interface reaches it: its memories, fuse and lock rules,
// power and the entry into programming mode, and the writes in progress. The interfaces are in
// chip_par.cpp, chip_hvs.cpp and chip_isp.cpp.
#include "sim/chip.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Programming needs 4.5-5.5 V on Vcc and 11.5-12.5 V on RESET (every AVR datasheet's
// programming characteristics).
constexpr unsigned VCC_MIN_DV = 45, VCC_MAX_DV = 55;
constexpr unsigned VPP_MIN_DV = 115, VPP_MAX_DV = 125;
constexpr uint8_t CALIBRATION_FRESH[4] = {0xA3, 0xA8, 0xAD, 0xB2};

} // namespace

SimMemory sim_fresh_memory(const SimModel& model) {
    SimMemory m;
    m.flash.assign(model.flash_size, 0xFF);
    m.eeprom.assign(model.eeprom_size, 0xFF);
    for (unsigned i = 0; i < 3; ++i) {
        m.fuse[i] = i < std::max<unsigned>(model.fuse_bytes, 1)
                        ? static_cast<uint8_t>(model.fuse_default[i] | ~model.fuse_mask[i])
                        : 0xFF;
    }
    m.lock = 0xFF;
    for (unsigned i = 0; i < 4; ++i) {
        m.calibration[i] = i < model.calibration_bytes ? CALIBRATION_FRESH[i] : 0xFF;
    }
    return m;
}

SimChip::SimChip(const SimModel& model, SimMemory memory, SimTrace& trace, const uint64_t& now,
                 const SimChipSetup& setup)
    : model_(model), mem_(std::move(memory)), trace_(trace), now_(now), stuck_(setup.stuck),
      clock_percent_(setup.clock_percent),
      sci_line_((model.flags & F_SCI16) != 0 && !setup.old_wiring ? 0x08 : 0x01),
      pulses_per_bit_((model.flags & F_SCI16) != 0 ? 16 : 1), entry_rules_(sim_entry_rules(model)) {
    std::memset(flash_page_, 0xFF, sizeof flash_page_);
    std::memset(eeprom_page_, 0xFF, sizeof eeprom_page_);
}

const SimMemory& SimChip::memory() {
    settle();
    return mem_;
}

const char* SimChip::mode_name() const {
    switch (mode_) {
    case CHIP_PP:
        return "parallel";
    case CHIP_HVSP:
        return "serial high-voltage";
    default:
        return "ISP";
    }
}

// ---- power and mode entry ----

void SimChip::power(bool vcc, bool vpp, unsigned vcc_dv, unsigned vpp_dv, uint8_t lines) {
    settle();
    if (!vcc) {
        if (vcc_on_) {
            if (busy()) trace_.line("chip: supply removed during a write; the write is lost");
            pending_ = Pending{};
            if (mode_ == CHIP_PP || mode_ == CHIP_HVSP || isp_.enabled) leave("supply off");
            mode_ = CHIP_OFF;
            isp_ = IspState{};
        }
        // Whatever stays on RESET is judged again when the supply returns.
        vcc_on_ = false;
        vpp_on_ = false;
        lines_ = lines;
        return;
    }
    bool bad = vcc_dv < VCC_MIN_DV || vcc_dv > VCC_MAX_DV;
    if (!vcc_on_ || bad != vcc_bad_) {
        if (bad) trace_.line("chip: supply %u.%u V is outside 4.5-5.5 V", vcc_dv / 10, vcc_dv % 10);
    }
    vcc_bad_ = bad;
    if (!vcc_on_) {
        vcc_on_ = true;
        vcc_since_ = now_;
        startup_ = sim_startup(model_, mem_.fuse);
        clock_edges_ = 0;
        mode_ = CHIP_RUNNING;
        isp_ = IspState{};
        lines_ = lines;
        if (!vpp && (lines & 0x04) == 0 && (lines & 0x01) == 0) isp_arm();
    }
    if (vpp && !vpp_on_) {
        vpp_on_ = true;
        enter_hv(vcc_dv, vpp_dv, lines);
    } else if (!vpp && vpp_on_) {
        vpp_on_ = false;
        if (mode_ == CHIP_PP || mode_ == CHIP_HVSP) leave("programming voltage off");
        mode_ = CHIP_RUNNING;
        isp_ = IspState{};
        isp_.reset_rise = now_;
    }
    lines_ = lines;
}

// Coming back with 12 V already on RESET is not an entry: the chip latches its programming mode
// only when the programming voltage rises, so it stays out until the board switches it off and
// on again. Without 12 V it is a running chip that needs a new Programming Enable.
void SimChip::brownout() {
    if (!vcc_on_) return;
    settle();
    if (pending_.kind != PEND_NONE)
        trace_.line("chip: brown-out during a write; the write is lost");
    pending_ = Pending{};
    if (mode_ == CHIP_PP || mode_ == CHIP_HVSP || isp_.enabled) leave("brown-out");
    std::memset(flash_page_, 0xFF, sizeof flash_page_);
    std::memset(eeprom_page_, 0xFF, sizeof eeprom_page_);
    eeprom_loaded_ = 0;
    isp_ = IspState{};
    isp_.reset_rise = now_;
    vcc_since_ = now_;
    mode_ = vpp_on_ ? CHIP_REFUSED : CHIP_RUNNING;
    if (!vpp_on_ && (lines_ & 0x04) == 0 && (lines_ & 0x01) == 0) isp_arm();
}

void SimChip::enter_hv(unsigned vcc_dv, unsigned vpp_dv, uint8_t lines) {
    if (isp_.enabled) trace_.line("chip: left ISP programming mode (programming voltage on)");
    isp_ = IspState{};
    mode_ = CHIP_REFUSED;
    // The chip latches its programming mode from the Prog_enable pins when 12 V reaches
    // RESET. The datasheets' sequences bring it with the supply (their rescue for a disabled
    // RESET pin, and the entry for a slow supply) or after it. With RESET enabled, the pin
    // held low keeps the chip in reset until then; with RSTDISBL programmed, nothing does.
    const uint64_t after_supply_us = (now_ - vcc_since_) / SIM_NS_PER_US;
    trace_.line("chip: programming voltage on RESET %llu us after the supply",
                static_cast<unsigned long long>(after_supply_us));
    if (fuse_programmed(model_.rstdisbl) && program_keeps_out(after_supply_us)) return;
    if (entry_rules_.supply_us != 0)
        timings_.seen(TIM_SUPPLY_BEFORE_HV, now_ - vcc_since_,
                      uint64_t{entry_rules_.supply_us} * SIM_NS_PER_US);
    if (after_supply_us < entry_rules_.supply_us)
        violation("programming voltage %llu us after the supply; the entry asks for the supply "
                  "and the Prog_enable pins at 0 for at least %u us first",
                  static_cast<unsigned long long>(after_supply_us), entry_rules_.supply_us);
    if (vpp_dv > VPP_MAX_DV) {
        trace_.line("chip: programming voltage %u.%u V is above the 12.5 V limit; not entering",
                    vpp_dv / 10, vpp_dv % 10);
        return;
    }
    if (vpp_dv < VPP_MIN_DV) {
        trace_.line("chip: programming voltage %u.%u V is below 11.5 V; not entering", vpp_dv / 10,
                    vpp_dv % 10);
        return;
    }
    if (vcc_bad_) {
        trace_.line("chip: supply %u.%u V is wrong for programming; not entering", vcc_dv / 10,
                    vcc_dv % 10);
        return;
    }
    if (model_.hv == HV_PP) {
        if ((lines & entry_rules_.pp_prog_enable) != 0) {
            trace_.line("chip: Prog_enable lines not low (0x%02x) when the programming voltage "
                        "came; not entering",
                        lines);
            return;
        }
        pp_ = PpState{};
        mode_ = CHIP_PP;
    } else {
        if ((lines & (HVSP_SDI | HVSP_SII)) != 0) {
            trace_.line("chip: Prog_enable lines not low (0x%02x) when the programming voltage "
                        "came; not entering",
                        lines);
            return;
        }
        pp_ = PpState{};
        hv_ = HvspState{};
        mode_ = CHIP_HVSP;
    }
    hv_since_ = now_;
    hv_commanded_ = false;
    hv_released_ = false;
    hv_lines_ = lines & (model_.hv == HV_PP ? entry_rules_.pp_prog_enable : HVSP_SDI | HVSP_SII);
    trace_.line("chip: entered %s programming mode", mode_name());
}

// A program that has started drives the Prog_enable pins, so the chip answers nothing.
bool SimChip::program_keeps_out(uint64_t delay) {
    const unsigned long long after = delay;
    if (startup_.kind == CLOCK_UNKNOWN) {
        if (delay > SIM_HV_ENTRY_WINDOW_US)
            trace_.line("chip: RSTDISBL is programmed and the programming voltage came %llu us "
                        "after the supply (over %llu us); start-up not modelled (%s), entering",
                        after, static_cast<unsigned long long>(SIM_HV_ENTRY_WINDOW_US),
                        startup_.text.c_str());
        return false;
    }
    if (!sim_program_running(startup_, delay, clock_edges_)) return false;
    if (startup_.kind == CLOCK_INTERNAL) {
        trace_.line("chip: RSTDISBL is programmed and the programming voltage came %llu us after "
                    "the supply; the program started %llu us after it (%s) and drives the "
                    "Prog_enable pins; not entering",
                    after, static_cast<unsigned long long>(sim_program_start_us(startup_)),
                    startup_.text.c_str());
    } else {
        trace_.line("chip: RSTDISBL is programmed and the programming voltage came %llu us after "
                    "the supply; the program started after %u clock edges (%s) and drives the "
                    "Prog_enable pins; not entering",
                    after, clock_edges_, startup_.text.c_str());
    }
    return true;
}

void SimChip::watch_entry(uint8_t lines) {
    // The board's clock line is the chip's XTAL1/CLKI pin in both high-voltage sockets.
    uint8_t clock = model_.hv == HV_PP ? uint8_t{PP_XTAL1} : sci_line_;
    if (mode_ == CHIP_RUNNING && !vpp_on_) {
        bool rise = (lines & clock) != 0 && (lines_ & clock) == 0;
        if (rise && now_ - vcc_since_ >= uint64_t{startup_.timeout_us} * SIM_NS_PER_US)
            ++clock_edges_;
        return;
    }
    if ((mode_ != CHIP_PP && mode_ != CHIP_HVSP) || hv_released_) return;
    uint8_t mask = mode_ == CHIP_PP ? entry_rules_.pp_prog_enable : HVSP_SDI | HVSP_SII;
    if ((lines & mask) == hv_lines_) return;
    hv_released_ = true;
    timings_.seen(TIM_PROG_ENABLE_HOLD, now_ - hv_since_, entry_rules_.hold_ns);
    if (now_ - hv_since_ >= entry_rules_.hold_ns) return;
    violation("Prog_enable lines changed (0x%02x) %llu ns after the programming voltage came "
              "(must hold %u ns); the chip did not latch its programming mode",
              lines & mask, static_cast<unsigned long long>(now_ - hv_since_),
              entry_rules_.hold_ns);
    mode_ = CHIP_REFUSED;
}

void SimChip::leave(const char* why) {
    trace_.line("chip: left %s programming mode (%s)", mode_name(), why);
}

void SimChip::violation(const char* format, ...) {
    if (violations_++ != 0 && !trace_.on()) return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (violations_ == 1) first_violation_ = text;
    trace_.line("chip: timing violation: %s", text);
}

void SimChip::first_command() {
    if (hv_commanded_) return;
    hv_commanded_ = true;
    uint64_t waited = now_ - hv_since_;
    if (entry_rules_.first_command_us == 0) return;
    timings_.seen(TIM_FIRST_COMMAND, waited,
                  uint64_t{entry_rules_.first_command_us} * SIM_NS_PER_US);
    if (waited < uint64_t{entry_rules_.first_command_us} * SIM_NS_PER_US)
        violation("first instruction %llu ns after the programming voltage; the entry asks for "
                  "at least %u us",
                  static_cast<unsigned long long>(waited), entry_rules_.first_command_us);
}

// The datasheets ask for the end of a write or an erase (its time waited, or the chip's busy
// indication seen clear) before the next instruction.
// A write waited for with no look at the chip shows its margin at the next instruction.
void SimChip::after_write(bool polls) {
    if (!last_write_.open) return;
    if (polls && busy()) {
        last_write_.polled = true;
        return;
    }
    last_write_.open = false;
    if (!last_write_.polled)
        timings_.seen(last_write_.wait, now_ - last_write_.start, last_write_.duration);
}

bool SimChip::early(const char* what, bool ignored) {
    if (!busy()) return false;
    violation("%s %llu us into a %llu us write%s", what,
              static_cast<unsigned long long>((now_ - pending_.start) / SIM_NS_PER_US),
              static_cast<unsigned long long>((pending_.until - pending_.start) / SIM_NS_PER_US),
              ignored ? "; ignored" : "");
    return true;
}

bool SimChip::answer() {
    if (pending_.kind != PEND_NONE) settle();
    switch (mode_) {
    case CHIP_PP:
        after_write(true);
        // RDY/BSY may take up to tWLRL (1 us) after WR falls to show busy.
        return !busy() || now_ - pending_.start < SIM_WLRL_NS;
    case CHIP_HVSP:
        if (hv_.in_data) return hv_.sdo;
        after_write(true);
        return !busy();
    case CHIP_RUNNING:
        return isp_.enabled && (lines_ & 0x04) == 0 ? isp_.miso : true;
    default:
        return true;
    }
}

int SimChip::bus() {
    if (mode_ != CHIP_PP || (lines_ & PP_OE) != 0) return -1;
    if (pending_.kind != PEND_NONE) settle();
    pp_read_timing();
    return pp_read(lines_);
}

// ---- writes in progress ----

void SimChip::start(PendingKind kind, uint32_t address, uint8_t value, uint32_t duration_us) {
    pending_.kind = kind;
    pending_.address = address;
    pending_.value = value;
    pending_.start = now_;
    pending_.until = now_ + uint64_t{duration_us} * SIM_NS_PER_US;
    last_write_.open = true;
    last_write_.polled = false;
    last_write_.start = now_;
    last_write_.duration = uint64_t{duration_us} * SIM_NS_PER_US;
    last_write_.wait = kind == PEND_ERASE                                     ? TIM_ERASE_WAIT
                       : kind == PEND_EEPROM_BYTE || kind == PEND_EEPROM_PAGE ? TIM_EEPROM_WAIT
                       : kind == PEND_FUSE || kind == PEND_LOCK               ? TIM_FUSE_WAIT
                                                                              : TIM_FLASH_WAIT;
    if (stuck_) trace_.line("chip: write started at 0x%04x; it never finishes (stuck)", address);
}

void SimChip::settle() {
    if (pending_.kind == PEND_NONE || stuck_ || now_ < pending_.until) return;
    commit();
    pending_ = Pending{};
}

void SimChip::commit() {
    const Pending& p = pending_;
    switch (p.kind) {
    case PEND_ERASE:
        erase();
        // The AT90S serial programming algorithm restarts with a RESET pulse after every erase.
        if (isp_.enabled && (model_.flags & F_ERASE_RESET) != 0) {
            isp_.enabled = isp_.armed = false;
            trace_.line("chip: left ISP programming mode (chip erase; a RESET pulse restarts it)");
        }
        break;
    case PEND_FLASH_BYTE:
        mem_.flash[p.address] &= p.value;
        trace_.line("chip: flash byte 0x%05x written with 0x%02x", p.address, p.value);
        break;
    case PEND_FLASH_PAGE:
        for (unsigned i = 0; i < model_.flash_page_size; ++i)
            mem_.flash[p.address + i] &= pending_page_[i];
        trace_.line("chip: flash page 0x%05x written", p.address);
        break;
    case PEND_EEPROM_BYTE:
        // EEPROM writes erase the byte first, so they can set bits as well as clear them.
        mem_.eeprom[p.address] = p.value;
        trace_.line("chip: eeprom byte 0x%04x written with 0x%02x", p.address, p.value);
        break;
    case PEND_EEPROM_PAGE:
        // The EEPROM erases and writes byte by byte even within a page: the datasheets' serial
        // page access alters only the locations loaded into the page buffer, and the remaining
        // ones stay unchanged.
        for (unsigned i = 0; i < model_.eeprom_page_size; ++i) {
            if ((pending_loaded_ >> i) & 1) mem_.eeprom[p.address + i] = pending_eeprom_[i];
        }
        trace_.line("chip: eeprom page 0x%04x written", p.address);
        break;
    case PEND_FUSE:
        set_fuse(p.address, p.value);
        trace_.line("chip: fuse byte %u written with 0x%02x", p.address, fuse_value(p.address));
        break;
    case PEND_LOCK:
        mem_.lock &= static_cast<uint8_t>(p.value | ~model_.lock_mask);
        trace_.line("chip: lock bits written, now 0x%02x", lock_value());
        break;
    case PEND_NONE:
        break;
    }
}

void SimChip::erase() {
    std::fill(mem_.flash.begin(), mem_.flash.end(), 0xFF);
    bool keep = fuse_programmed(model_.eesave);
    if (!keep) std::fill(mem_.eeprom.begin(), mem_.eeprom.end(), 0xFF);
    mem_.lock = 0xFF;
    trace_.line("chip: chip erased%s", keep ? " (EEPROM kept: EESAVE)" : "");
}

uint8_t SimChip::flash_busy_read(uint32_t address) {
    if (!busy()) return mem_.flash[address];
    bool hit = (pending_.kind == PEND_FLASH_BYTE && pending_.address == address) ||
               (pending_.kind == PEND_FLASH_PAGE && address >= pending_.address &&
                address < pending_.address + model_.flash_page_size);
    if (!hit || (model_.flags & F_NO_POLL) != 0) return mem_.flash[address];
    return model_.flash_busy_value;
}

uint8_t SimChip::eeprom_busy_read(uint32_t address) {
    if (!busy() || pending_.kind != PEND_EEPROM_BYTE || pending_.address != address ||
        (model_.flags & F_NO_POLL) != 0)
        return mem_.eeprom[address];
    uint64_t half = pending_.start + (pending_.until - pending_.start) / 2;
    return model_.eeprom_busy_value[now_ < half ? 0 : 1];
}

// ---- fuses and locks ----

bool SimChip::fuse_programmed(int bit) const {
    return bit >= 0 && ((mem_.fuse[bit / 8] >> (bit % 8)) & 1) == 0;
}

bool SimChip::write_locked() const {
    return ((mem_.lock >> (model_.old_lock_layout ? 1 : 0)) & 1) == 0;
}

bool SimChip::read_locked() const {
    return write_locked() && ((mem_.lock >> (model_.old_lock_layout ? 2 : 1)) & 1) == 0;
}

uint8_t SimChip::fuse_value(unsigned index) const {
    unsigned count = std::max<unsigned>(model_.fuse_bytes, 1);
    if (index >= count) return 0xFF;
    return mem_.fuse[index] | static_cast<uint8_t>(~model_.fuse_mask[index]);
}

// The old parts' one fuse-and-lock byte: LB1 in bit 7, LB2 in bit 6, fuse bits in place.
uint8_t SimChip::combined_value() const {
    uint8_t r = fuse_value(0) | 0xC0;
    if (((mem_.lock >> 1) & 1) == 0) r &= 0x7F;
    if (((mem_.lock >> 2) & 1) == 0) r &= 0xBF;
    return r;
}

void SimChip::set_fuse(unsigned index, uint8_t value) {
    if (index >= std::max<unsigned>(model_.fuse_bytes, 1)) return;
    bool locked = (lock_value() & model_.lock_mask) != model_.lock_mask;
    if ((model_.flags & F_EESAVE_LOCKED) != 0 && locked && model_.eesave >= 0 &&
        unsigned(model_.eesave / 8) == index) {
        uint8_t bit = static_cast<uint8_t>(1u << (model_.eesave % 8));
        if ((value & bit) == 0 && (mem_.fuse[index] & bit) != 0) {
            trace_.line("chip: EESAVE cannot be programmed while a lock bit is programmed; kept");
            value |= bit;
        }
    }
    mem_.fuse[index] = value | static_cast<uint8_t>(~model_.fuse_mask[index]);
}
