// The datasheet timings the virtual chip holds the board to, and the closest the board came to
// each of them: what a margin table is made from.
#pragma once

#include <array>
#include <cstdint>

enum SimTiming : uint8_t {
    // ISP, counted in cycles of the chip's clock.
    TIM_SCK_HIGH,
    TIM_SCK_LOW,
    TIM_MOSI_SETUP,
    TIM_MOSI_HOLD,
    TIM_RESET_PULSE,
    // ISP and high-voltage entry.
    TIM_AFTER_RESET,
    TIM_PROG_ENABLE_HOLD,
    TIM_FIRST_COMMAND,
    TIM_SUPPLY_BEFORE_HV,
    // Serial high-voltage frames.
    TIM_SCI_HIGH,
    TIM_SCI_LOW,
    TIM_SERIAL_SETUP,
    TIM_SERIAL_HOLD,
    // The parallel lines.
    TIM_DVXH,
    TIM_XLXH,
    TIM_XHXL,
    TIM_XLDX,
    TIM_XLWL,
    TIM_XLOL,
    TIM_PLXH,
    TIM_BVPH,
    TIM_PHPL,
    TIM_PLBX,
    TIM_WLBX,
    TIM_PLWL,
    TIM_BVWL,
    TIM_WLWH,
    TIM_BUS_VALID,
    TIM_BUS_RELEASED,
    TIM_ERASE_PULSE,
    TIM_ERASE_PULSE_MAX,
    TIM_FUSE_PULSE,
    TIM_FUSE_PULSE_MAX,
    // Writes waited for without a look at the chip's busy indication.
    TIM_ERASE_WAIT,
    TIM_FLASH_WAIT,
    TIM_EEPROM_WAIT,
    TIM_FUSE_WAIT,
    SIM_TIMING_COUNT,
};

struct SimTimingInfo {
    const char* name; // as the margin table and the trace print it
    bool clocked;     // counted in cycles of the chip's own clock
    bool at_most;     // a limit from above: the board's longest against the datasheet's maximum
};
const SimTimingInfo& sim_timing_info(SimTiming timing);

struct SimTimingSeen {
    uint64_t limit_ns = 0;   // the datasheet's minimum (maximum) where the closest was seen
    uint64_t closest_ns = 0; // the shortest (longest) time the board gave
    uint64_t times = 0;
};

class SimTimings {
  public:
    // One occurrence: `took` against `limit`, both in nanoseconds.
    void seen(SimTiming timing, uint64_t took_ns, uint64_t limit_ns);
    const SimTimingSeen& operator[](SimTiming timing) const { return seen_[timing]; }

  private:
    std::array<SimTimingSeen, SIM_TIMING_COUNT> seen_{};
};
