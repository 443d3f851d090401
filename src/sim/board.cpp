#include "sim/model.h"

#include "msg/msg.h"

namespace {

constexpr uint8_t CTRL_INPUT = 0x20; // the PC's data lines are inputs
constexpr uint8_t CTRL_STROBES = 0x03;
constexpr uint8_t MODE_ALL_INPUTS = 0x9B; // what an 8255 powers up as
constexpr unsigned VCC_STEPS_DV[4] = {45, 50, 55, 60};
// With no board the status inputs float high; bit 7 reads inverted.
constexpr uint8_t STATUS_NO_BOARD = 0x7F;
constexpr uint8_t FLOATING = 0xFF;

} // namespace

SimBoard::SimBoard(const SimConfig& config, SimMemory memory)
    : config_(config), faults_(config.faults) {
    reg_[5] = reg_[7] = MODE_ALL_INPUTS;
    if (config.presence == SIM_CHIP && config.model != nullptr) {
        chip_ =
            std::make_unique<SimChip>(*config.model, std::move(memory), trace_, now_, config.chip);
    }
}

SimBoard::~SimBoard() {
    close();
}

unsigned SimBoard::vcc_dv() const {
    return VCC_STEPS_DV[(voltage_out() >> 4) & 3];
}

// Two ladders of one-volt steps: bit 7 set, 20.5 V down; bit 7 clear, 26.0 V down.
unsigned SimBoard::vpp_dv() const {
    uint8_t v = voltage_out();
    unsigned step = 10u * (v & 0x0F);
    return (v & 0x80) != 0 ? 205 - step : 260 - step;
}

// Counts the access and applies the faults due at it. True when the board is out of reach.
bool SimBoard::fault_before_access() {
    now_ += config_.access_ns;
    ++accesses_;
    if (faults_.brownout_now(accesses_) && chip_) {
        trace_.line("board: the chip's supply dips at port access %llu",
                    static_cast<unsigned long long>(accesses_));
        chip_->brownout();
    }
    faults_.signal_now(accesses_);
    if (!faults_.unplugged(accesses_)) return false;
    if (accesses_ == config_.faults.unplug + 1)
        trace_.line("board: the cable is pulled at port access %llu; the board keeps its last "
                    "outputs",
                    static_cast<unsigned long long>(accesses_));
    return true;
}

uint8_t SimBoard::in(PortRegister reg) {
    bool unplugged = fault_before_access();
    switch (reg) {
    case PORT_DATA:
        if ((control_ & CTRL_INPUT) == 0 || !bidirectional()) return data_;
        if (unplugged) return FLOATING;
        last_read_reg_ = control_ & 0x0F;
        last_read_ = board_read(last_read_reg_);
        read_traced_ = true;
        return last_read_;
    case PORT_STATUS:
        if (config_.presence == SIM_NO_BOARD || unplugged) return STATUS_NO_BOARD;
        // The board loops data bits 7-4 back to the status lines, and data bit 3 only while
        // the control lines select 6.
        return static_cast<uint8_t>((data_ & 0xF0) |
                                    ((control_ & 0x0F) == 0x06 ? data_ & 0x08 : 0) | 0x07);
    case PORT_CONTROL:
        return control_;
    case PORT_ECR:
        return config_.has_ecr ? ecr_ : FLOATING;
    }
    return FLOATING;
}

// With the cable pulled the PC's port registers still take what is written; the board sees none
// of it.
void SimBoard::out(PortRegister reg, uint8_t value) {
    bool unplugged = fault_before_access();
    switch (reg) {
    case PORT_DATA:
        data_ = value;
        break;
    case PORT_CONTROL: {
        uint8_t old = control_;
        control_ = value;
        if (read_traced_ && (value & CTRL_INPUT) == 0) end_read_trace();
        // The board takes a write when the strobe lines go idle after a cycle in which the
        // PC drove the data lines.
        if ((old & CTRL_STROBES) != 0 && (value & CTRL_STROBES) == 0 && (old & CTRL_INPUT) == 0 &&
            config_.presence != SIM_NO_BOARD && !unplugged)
            board_write(old & 0x0F, data_);
        break;
    }
    case PORT_ECR:
        // Bits 0 and 1 are the FIFO's empty and full flags, read-only; the FIFO is never used.
        if (config_.has_ecr) ecr_ = static_cast<uint8_t>((value & ~0x03) | 0x01);
        break;
    case PORT_STATUS:
        break;
    }
}

void SimBoard::end_read_trace() {
    if (trace_.on()) trace_.line("read %u 0x%02x", last_read_reg_, last_read_);
    read_traced_ = false;
}

uint8_t SimBoard::board_read(unsigned reg) {
    if (config_.presence == SIM_NO_BOARD) return FLOATING;
    switch (reg) {
    case 2:
        return static_cast<uint8_t>(0xFE | (faults_.answer(chip_ && chip_->answer()) ? 1 : 0));
    case 14: {
        int bus = bus_out();
        if (bus < 0 && chip_) bus = chip_->bus();
        return bus < 0 ? FLOATING : static_cast<uint8_t>(bus);
    }
    default:
        return FLOATING;
    }
}

// Groups {1, 5, 9, 13} and {3, 7, 11, 15} are 8255-like: 5 and 7 take mode words (bit 4
// port A, bit 1 port B, bits 3/0 port C halves; 1 = input) that clear the group's other three
// registers, or, with bit 7 clear, set or reset one bit of port C. Ports A, B, C are 9, 13, 1
// and 15, 3, 11.
void SimBoard::board_write(unsigned reg, uint8_t value) {
    if (trace_.on()) trace_.line("write %u 0x%02x", reg, value);
    switch (reg) {
    case 5:
    case 7: {
        unsigned port_c = reg == 5 ? 1 : 11;
        if ((value & 0x80) == 0) {
            uint8_t bit = static_cast<uint8_t>(1u << ((value >> 1) & 7));
            reg_[port_c] = (value & 1) ? reg_[port_c] | bit : reg_[port_c] & ~bit;
            break;
        }
        reg_[reg] = value;
        if (reg == 5)
            reg_[9] = reg_[13] = reg_[1] = 0;
        else
            reg_[15] = reg_[3] = reg_[11] = 0;
        break;
    }
    case 1:
    case 3:
    case 6:
    case 9:
    case 11:
    case 13:
    case 15:
        reg_[reg] = value;
        break;
    default:
        return; // 2, 10, 14 are read-only; 0, 4, 8, 12 have no strobe to reach the board
    }
    if (!chip_) return;
    if (reg == 3 || reg == 7 || reg == 15) update_power();
    if (reg == 5 || reg == 9 || reg == 13) {
        chip_->lines(lines_out(), bus_out());
        note_contention();
    }
}

// The chip drives the data bus whenever OE is low in parallel mode; if the board drives it at
// the same time, the two fight. Noted once per programming session to keep the trace readable.
void SimBoard::note_contention() {
    bool in_pp = chip_->mode() == CHIP_PP;
    if (!in_pp) {
        contention_noted_ = false;
        return;
    }
    if (contention_noted_ || (lines_out() & PP_OE) != 0 || bus_out() < 0) return;
    contention_noted_ = true;
    trace_.line("chip: OE low while the board drives the data bus (register 5 = 0x%02x): bus "
                "contention",
                reg_[5]);
}

void SimBoard::update_power() {
    uint8_t power = power_out(), voltage = voltage_out();
    if (power == last_power_ && (voltage == last_voltage_ || (power & 0x84) == 0)) return;
    last_power_ = power;
    last_voltage_ = voltage;
    chip_->power((power & 0x80) != 0, (power & 0x04) != 0, vcc_dv(), vpp_dv(), lines_out());
}

bool SimBoard::save_state(std::string& error) {
    if (config_.state_path.empty() || !chip_) return true;
    return sim_save_state(config_.state_path, *config_.model, chip_->memory(), error);
}

void SimBoard::close() {
    if (closed_) return;
    closed_ = true;
    if (read_traced_) end_read_trace();
    trace_.line("board: closed with the supply %s and the programming voltage %s",
                vcc_on() ? "on" : "off", vpp_on() ? "on" : "off");
    std::string error;
    if (!save_state(error)) msg(MSG_ERROR, "error: virtual board: %s\n", error.c_str());
    if (chip_ && trace_.on()) {
        for (int t = 0; t < SIM_TIMING_COUNT; ++t) {
            const SimTimingSeen& s = chip_->timings()[static_cast<SimTiming>(t)];
            const SimTimingInfo& info = sim_timing_info(static_cast<SimTiming>(t));
            if (s.times == 0) continue;
            trace_.line("timing %s: %llu ns against %s %llu ns, %llu times", info.name,
                        static_cast<unsigned long long>(s.closest_ns),
                        info.at_most ? "at most" : "at least",
                        static_cast<unsigned long long>(s.limit_ns),
                        static_cast<unsigned long long>(s.times));
        }
    }
    trace_.finish(now_ / SIM_NS_PER_US, accesses_, violations());
}
