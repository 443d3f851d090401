// When a virtual chip's own program would start after the supply comes on, from its clock and
// start-up fuses, and which Prog_enable rules its datasheet gives for high-voltage entry. A chip
// whose RESET pin is disabled cannot be held in reset: once its program runs, it drives the
// Prog_enable pins as it likes and a programming voltage that comes later finds it out of reach.
#pragma once

#include <cstdint>
#include <string>

#include "sim/catalogue.h"

enum SimClockKind : uint8_t {
    CLOCK_UNKNOWN,  // no table for this chip, or a reserved fuse setting: not modelled
    CLOCK_INTERNAL, // an on-chip oscillator at `clock_hz`
    CLOCK_EXTERNAL, // the XTAL1/CLKI pin, which in the socket is the board's clock line
    CLOCK_NETWORK,  // a crystal, resonator or RC network, which the socket does not have
};

struct SimStartup {
    SimClockKind kind = CLOCK_UNKNOWN;
    uint32_t clock_hz = 0;   // CLOCK_INTERNAL only
    bool ckdiv8 = false;     // the system clock prescaler starts at 8
    uint32_t timeout_us = 0; // the reset time-out, timed by the watchdog oscillator
    // Clock cycles from the end of the time-out until the program drives a pin: the table's
    // start-up cycles and the program's first instructions.
    uint32_t cycles = 0;
    std::string text; // the fuse setting and the datasheet table it comes from
};

// The start-up of `model` with these fuse bytes, as the chip powers up.
SimStartup sim_startup(const SimModel& model, const uint8_t fuse[3]);

// Whether the program runs `since_us` after the supply came on, with `edges` rising edges seen
// on the clock pin after the time-out (they clock a chip on CLOCK_EXTERNAL).
bool sim_program_running(const SimStartup& startup, uint64_t since_us, uint32_t edges);
// For the trace: microseconds after the supply at which an internally clocked program starts.
uint64_t sim_program_start_us(const SimStartup& startup);

// The system clock of an internally clocked chip (its oscillator through the prescaler that
// CKDIV8 starts at 8), 0 for every other clock source.
uint32_t sim_system_clock_hz(const SimStartup& startup);

// The datasheets' high-voltage entry: whatever the fuses, no program has run this long after
// the supply (the programming voltage may come 20-60 us after it).
constexpr uint64_t SIM_HV_ENTRY_WINDOW_US = 60;

struct SimEntryRules {
    uint8_t pp_prog_enable;    // parallel Prog_enable lines (register 9 bits) that must be low
    uint32_t hold_ns;          // how long all Prog_enable lines must stay put after 12 V
    uint32_t first_command_us; // from 12 V to the first instruction; 0: not asked
    uint32_t supply_us;        // supply on, Prog_enable pins at 0, before 12 V; 0: not asked
};
SimEntryRules sim_entry_rules(const SimModel& model);
