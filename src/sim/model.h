// The virtual board behind the port interface: the PC's parallel port registers, the board's
// register decoding, its two 8255-like groups, its supplies, and the socket.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/port.h"
#include "sim/chip.h"
#include "sim/faults.h"
#include "sim/trace.h"

enum SimPresence : uint8_t {
    SIM_NO_BOARD, // nothing answers on the port
    SIM_EMPTY,    // the board, with nothing in the socket
    SIM_CHIP,
};

// A PC port takes anything from a fraction of a microsecond (a card's posted writes) to a few
// per access; the virtual board's default of 1 us is one point in that range.
constexpr uint32_t SIM_ACCESS_NS_DEFAULT = 1000;
constexpr uint32_t SIM_ACCESS_NS_MIN = 250;
constexpr uint32_t SIM_ACCESS_NS_MAX = 4000;
// How far the chip's clock may be set off its nominal rate, in percent.
constexpr int SIM_CLOCK_PERCENT_LIMIT = 50;

struct SimConfig {
    SimPresence presence = SIM_CHIP;
    const SimModel* model = nullptr;
    SimChipSetup chip;
    // false: a PS/2 port, bidirectional by itself and with no extended control register there.
    bool has_ecr = true;
    SimFaultConfig faults;
    std::string state_path;                     // empty: nothing is kept across runs
    uint32_t access_ns = SIM_ACCESS_NS_DEFAULT; // what one port access takes
};

class SimBoard final : public PortBackend {
  public:
    // `memory` is the chip's starting contents (ignored without a chip).
    SimBoard(const SimConfig& config, SimMemory memory);
    ~SimBoard() override;

    uint8_t in(PortRegister reg) override;
    void out(PortRegister reg, uint8_t value) override;
    uint64_t now_ns() override { return now_; }
    void wait_until_ns(uint64_t deadline) override { now_ = std::max(now_, deadline); }
    // Saves the chip's state (when asked to keep it) and ends the trace; runs once.
    void close() override;
    // The board's own clock: every port access and every delay.
    bool board_time_us(uint64_t& us) const override {
        us = now_ / SIM_NS_PER_US;
        return true;
    }

    SimTrace& trace() { return trace_; }
    // Drops the board without saving anything (it failed to open).
    void discard() { closed_ = true; }
    // For tests: what the board and chip are doing now.
    uint64_t now_us() const { return now_ / SIM_NS_PER_US; }
    uint64_t now_ns() const { return now_; }
    uint64_t port_accesses() const { return accesses_; }
    // Datasheet timings the chip saw broken; each is named in the trace.
    uint64_t violations() const { return chip_ ? chip_->violations() : 0; }
    std::string first_violation() const { return chip_ ? chip_->first_violation() : ""; }
    uint8_t reg(unsigned n) const { return reg_[n & 0x0F]; }
    bool vcc_on() const { return (power_out() & 0x80) != 0; }
    bool vpp_on() const { return (power_out() & 0x04) != 0; }
    unsigned vcc_dv() const;
    unsigned vpp_dv() const;
    SimChip* chip() { return chip_.get(); }
    // false with a reason when the state file cannot be written.
    bool save_state(std::string& error);

  private:
    void board_write(unsigned reg, uint8_t value);
    uint8_t board_read(unsigned reg);
    void update_power();
    uint8_t lines_out() const { return (reg_[5] & 0x10) != 0 ? 0 : reg_[9]; }
    int bus_out() const { return (reg_[5] & 0x02) != 0 ? -1 : reg_[13]; }
    uint8_t power_out() const { return (reg_[7] & 0x10) != 0 ? 0 : reg_[15]; }
    uint8_t voltage_out() const { return (reg_[7] & 0x02) != 0 ? 0 : reg_[3]; }
    bool bidirectional() const { return !config_.has_ecr || ((ecr_ >> 5) & 7) == 1; }
    void end_read_trace();
    void note_contention();
    bool fault_before_access();

    SimConfig config_;
    SimTrace trace_;
    SimFaults faults_;
    uint64_t now_ = 0; // nanoseconds since the board was opened
    uint64_t accesses_ = 0;
    std::unique_ptr<SimChip> chip_;

    uint8_t data_ = 0;       // what the PC drives on the data lines
    uint8_t control_ = 0xCC; // as a PC port reads after start-up: strobes idle
    uint8_t ecr_ = 0x15;     // standard (output-only) mode until the driver asks for byte mode
    uint8_t reg_[16] = {};
    uint8_t last_power_ = 0;
    uint8_t last_voltage_ = 0;
    bool read_traced_ = false;
    uint8_t last_read_ = 0;
    unsigned last_read_reg_ = 0;
    bool closed_ = false;
    bool contention_noted_ = false;
};

// Loads a state file; a missing file leaves `memory` as it is (a fresh chip). false with a
// one-line reason when the file cannot be read, is damaged or belongs to another model.
bool sim_load_state(const std::string& path, const SimModel& model, SimMemory& memory,
                    std::string& error);
bool sim_save_state(const std::string& path, const SimModel& model, const SimMemory& memory,
                    std::string& error);
