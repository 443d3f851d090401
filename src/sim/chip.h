// The AVR in the socket: its memories and its three programming interfaces (parallel and
// serial high-voltage, ISP), driven by the levels the board puts on its pins. One file each:
// chip.cpp the shared state, chip_par.cpp, chip_hvs.cpp and chip_isp.cpp the interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/catalogue.h"
#include "sim/startup.h"
#include "sim/timings.h"
#include "sim/trace.h"

constexpr uint64_t SIM_NS_PER_US = 1000;

// How the chip in the socket differs from the datasheet's nominal one.
struct SimChipSetup {
    bool stuck = false;      // no write or erase ever finishes
    bool old_wiring = false; // the ATtiny15's clock is on the line register 9 bit 0 drives
    int clock_percent = 0;   // its clock runs this many percent off the nominal rate
};

// What the chip keeps when it is switched off.
struct SimMemory {
    std::vector<uint8_t> flash;
    std::vector<uint8_t> eeprom;
    uint8_t fuse[3] = {0xFF, 0xFF, 0xFF};
    uint8_t lock = 0xFF;
    uint8_t calibration[4] = {0xFF, 0xFF, 0xFF, 0xFF};
};

// A factory-fresh chip: erased memories, factory fuses, no lock, fixed calibration values.
SimMemory sim_fresh_memory(const SimModel& model);

enum SimChipMode : uint8_t {
    CHIP_OFF,     // no supply
    CHIP_RUNNING, // supplied, no programming voltage: ISP can reach it
    CHIP_PP,      // parallel high-voltage programming
    CHIP_HVSP,    // serial high-voltage programming
    CHIP_REFUSED, // programming voltage on, but the entry conditions were not met
};

// Register 9 as it reaches the socket, in parallel mode.
enum SimPpLine : uint8_t {
    PP_XTAL1 = 0x01,
    PP_OE = 0x02,
    PP_WR = 0x04,
    PP_BS1 = 0x08,
    PP_XA0 = 0x10,
    PP_XA1 = 0x20,
    PP_BS2 = 0x40,
    PP_PAGEL = 0x80,
};

// RDY/BSY may still show ready this long after WR falls (tWLRL, at most 1 us).
constexpr uint64_t SIM_WLRL_NS = 1000;

// Register 9 bits that reach SDI and SII in serial high-voltage mode.
constexpr uint8_t HVSP_SDI = 0x02, HVSP_SII = 0x04;

class SimChip {
  public:
    // `now` is the board's virtual clock in nanoseconds.
    SimChip(const SimModel& model, SimMemory memory, SimTrace& trace, const uint64_t& now,
            const SimChipSetup& setup);

    const SimModel& model() const { return model_; }
    const SimMemory& memory();
    SimChipMode mode() const { return mode_; }
    // Datasheet minimums (and the few maximums a programmer controls) that the board broke.
    uint64_t violations() const { return violations_; }
    const std::string& first_violation() const { return first_violation_; }
    // The closest the board came to each datasheet timing.
    const SimTimings& timings() const { return timings_; }

    // The board switched the supply or the programming voltage on RESET (volts in tenths).
    void power(bool vcc, bool vpp, unsigned vcc_dv, unsigned vpp_dv, uint8_t lines);
    // Register 9 changed; `bus` is what the board drives onto the data bus, -1 for nothing.
    void lines(uint8_t lines, int bus) {
        if (bus != bus_) data_bus(bus);
        if (lines == lines_) return;
        if (pending_.kind != PEND_NONE) settle();
        watch_entry(lines);
        switch (mode_) {
        case CHIP_PP:
            pp_lines(lines, bus);
            break;
        case CHIP_HVSP:
            hvsp_lines(lines);
            break;
        case CHIP_RUNNING:
            isp_lines(lines);
            break;
        default:
            break;
        }
        lines_ = lines;
    }
    // Register 2 bit 0: RDY/BSY, SDO or MISO; 1 where nothing drives it (pull-up).
    bool answer();
    // The byte the chip drives onto the data bus, -1 when it does not drive it.
    int bus();
    // Lets finished writes land (before the memory is saved).
    void settle();
    // The supply dipped for a moment: the chip comes back reset, out of programming mode, and
    // a write still in progress is lost.
    void brownout();

  private:
    enum PendingKind : uint8_t {
        PEND_NONE,
        PEND_ERASE,
        PEND_FLASH_BYTE,
        PEND_FLASH_PAGE,
        PEND_EEPROM_BYTE,
        PEND_EEPROM_PAGE,
        PEND_FUSE,
        PEND_LOCK,
    };
    struct Pending {
        PendingKind kind = PEND_NONE;
        uint32_t address = 0; // byte address, page start, or fuse index
        uint8_t value = 0;
        uint64_t start = 0;
        uint64_t until = 0;
    };
    // The last write started, until the next instruction shows how long it was given.
    struct LastWrite {
        bool open = false;
        bool polled = false; // its busy indication was read while it was busy
        SimTiming wait = TIM_FLASH_WAIT;
        uint64_t start = 0, duration = 0;
    };
    struct PpState {
        uint8_t command = 0;
        uint8_t addr_low = 0, addr_high = 0, addr_ext = 0;
        uint8_t data_low = 0xFF, data_high = 0xFF;
        uint8_t deferred = 0;          // command waiting for the end of a long WR pulse
        bool fuse_pulse_timed = false; // a serial fuse write whose WR low has a window
        uint64_t wr_fall = 0;
        uint64_t since[8] = {}; // when each line of register 9 last changed
        uint64_t bus_since = 0; // when the board last changed what it drives on the data bus
    };
    struct HvspState {
        uint32_t pulses = 0;  // SCI rising edges since entry
        uint8_t position = 0; // bit position in the 11-bit frame
        uint8_t sdi = 0, sii = 0;
        uint8_t out = 0; // byte shifted out on SDO in the next frame
        bool sdo = true;
        bool in_data = false; // SDO shows a data bit rather than RDY/BSY
        uint8_t pp_lines = PP_WR | PP_OE;
        uint64_t sci_since = 0;  // when SCI last changed
        uint64_t data_since = 0; // when SDI or SII last changed
        uint64_t sampled_at = 0; // the last rising edge the chip sampled on
        uint8_t data_before = 0; // SDI and SII before their last change
    };
    struct IspState {
        bool armed = false;
        bool enabled = false;
        bool startup_noted = false;
        uint8_t early_rises = 0;    // SCK rises before the start-up time was over
        bool startup_timed = false; // the wait after RESET is in the timings
        uint64_t armed_at = 0;
        uint64_t reset_rise = 0;
        uint64_t last_edge = 0;
        uint64_t mosi_since = 0;  // when MOSI last changed
        bool mosi_before = false; // MOSI before its last change
        uint32_t clock_hz = 0;    // the system clock the fuses gave at the last reset, as it runs
        uint8_t rx = 0, bits = 0;
        uint8_t bytes[4] = {};
        uint8_t index = 0;
        uint8_t prev = 0;
        uint8_t out = 0;
        uint8_t ext = 0;
        bool miso = true;
    };

    // Parallel programming, also the engine behind the serial high-voltage frames.
    void pp_lines(uint8_t lines, int bus);
    void pp_timing(uint8_t old_lines, uint8_t new_lines);
    void data_bus(int bus);
    void pp_read_timing();
    void pp_apply(uint8_t old_lines, uint8_t new_lines);
    void pp_load(uint8_t lines, uint8_t byte);
    void pp_wr_fall(uint8_t lines);
    void pp_wr_rise();
    void pp_page_latch();
    int pp_read(uint8_t lines);

    void hvsp_lines(uint8_t lines);
    void hvsp_timing(uint8_t lines);
    void hvsp_frame(uint8_t sdi, uint8_t sii);

    void isp_lines(uint8_t lines);
    void isp_arm();
    uint32_t isp_clock_hz();
    // Whether `cycles` of the chip's clock have passed since `since` (strictly more with
    // `more_than`).
    bool isp_cycles_since(uint64_t since, uint32_t cycles, bool more_than = false) const;
    bool isp_timing(uint8_t rise, uint8_t fall, uint8_t lines);
    void isp_byte(uint8_t byte);
    uint8_t isp_read(const uint8_t* b, bool& is_read);
    uint8_t isp_fuse_read(unsigned index) const;
    void isp_execute(const uint8_t* b);
    void isp_fuse_write(const uint8_t* b);
    bool isp_reachable(const char*& why) const;

    void enter_hv(unsigned vcc_dv, unsigned vpp_dv, uint8_t lines);
    // Before the programming voltage: counts the clock edges the start-up may need. Just after
    // it: the Prog_enable lines must hold still.
    void watch_entry(uint8_t lines);
    bool program_keeps_out(uint64_t delay);
    void leave(const char* why);
    // Counts one broken datasheet timing and names it in the trace.
    void violation(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The datasheets' wait between entering programming mode and the first instruction.
    void first_command();
    // Whether an instruction or a strobe comes while the chip is still busy (a violation);
    // `ignored` when the chip does not act on it.
    bool early(const char* what, bool ignored = false);
    // The next instruction after a write: a poll of it, or the end of the time it was given.
    void after_write(bool polls);
    // Both, for the high-voltage interfaces, whose instructions are all strobes and loads.
    bool instruction(const char* what, bool ignored = false) {
        after_write(false);
        return early(what, ignored);
    }
    // Nanoseconds that `cycles` of the chip's clock take, rounded up.
    uint64_t cycles_ns(uint32_t cycles) const;
    bool busy() const { return pending_.kind != PEND_NONE && (stuck_ || now_ < pending_.until); }
    void start(PendingKind kind, uint32_t address, uint8_t value, uint32_t duration_us);
    void commit();
    void erase();
    uint8_t flash_busy_read(uint32_t address);
    uint8_t eeprom_busy_read(uint32_t address);

    bool fuse_programmed(int bit) const;
    bool write_locked() const;
    bool read_locked() const;
    uint8_t fuse_value(unsigned index) const;
    uint8_t lock_value() const { return mem_.lock | static_cast<uint8_t>(~model_.lock_mask); }
    uint8_t combined_value() const;
    void set_fuse(unsigned index, uint8_t value);
    const char* mode_name() const;

    const SimModel& model_;
    SimMemory mem_;
    SimTrace& trace_;
    const uint64_t& now_;
    const bool stuck_;
    const int clock_percent_;
    const uint8_t sci_line_;
    const uint32_t pulses_per_bit_;

    SimChipMode mode_ = CHIP_OFF;
    bool vcc_on_ = false;
    bool vpp_on_ = false;
    bool vcc_bad_ = false;
    uint64_t vcc_since_ = 0;
    SimStartup startup_;
    uint32_t clock_edges_ = 0; // rising edges on the clock pin after the reset time-out
    const SimEntryRules entry_rules_;
    uint64_t hv_since_ = 0;
    uint8_t hv_lines_ = 0;      // the Prog_enable lines as they were latched
    bool hv_commanded_ = false; // an instruction came since programming mode was entered
    uint8_t lines_ = 0;
    int bus_ = -1; // what the board drives onto the data bus, -1 for nothing
    uint64_t violations_ = 0;
    std::string first_violation_;
    SimTimings timings_;
    LastWrite last_write_;
    bool hv_released_ = false; // the Prog_enable lines have changed since 12 V came
    Pending pending_;
    PpState pp_;
    HvspState hv_;
    IspState isp_;
    // Page buffers; programming only clears bits, so an unloaded flash word stays 0xFF.
    uint8_t flash_page_[256];
    uint8_t pending_page_[256];
    uint8_t eeprom_page_[8];
    uint8_t eeprom_loaded_ = 0;
    uint8_t pending_eeprom_[8];
    uint8_t pending_loaded_ = 0;
};
