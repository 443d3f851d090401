#include "sim/startup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The chips sharing one set of clock options and start-up tables, and the datasheet they are
// taken from. The tables give two columns, the start-up from power-down (the oscillator's own
// start-up cycles) and the additional delay from reset (more cycles and the time-out); from
// power-on a chip counts both.
enum Family : uint8_t {
    FAM_NONE,
    FAM_TINY13,   // ATtiny13/13A datasheets (2535, 8126)
    FAM_TINY85,   // ATtiny25/45/85 datasheet (2586)
    FAM_TINY84,   // ATtiny24/44/84 datasheet (8006)
    FAM_TINY2313, // ATtiny2313 datasheet (2543)
    FAM_TINY4313, // ATtiny2313A/4313 datasheet (8246): one internal RC oscillator, 8 MHz
    FAM_MEGA48,   // ATmega48/88/168/328 and their P variants (2545, 8025, 8271)
    FAM_MEGA8,    // ATmega8 datasheet (2486)
};

struct FamilyOf {
    const char* model;
    Family family;
};

constexpr FamilyOf FAMILIES[] = {
    {"tiny13", FAM_TINY13},     {"tiny13A", FAM_TINY13}, {"tiny25", FAM_TINY85},
    {"tiny45", FAM_TINY85},     {"tiny85", FAM_TINY85},  {"tiny24", FAM_TINY84},
    {"tiny44", FAM_TINY84},     {"tiny84", FAM_TINY84},  {"tiny2313", FAM_TINY2313},
    {"tiny4313", FAM_TINY4313}, {"mega48", FAM_MEGA48},  {"mega48P", FAM_MEGA48},
    {"mega88", FAM_MEGA48},     {"mega88P", FAM_MEGA48}, {"mega168", FAM_MEGA48},
    {"mega168P", FAM_MEGA48},   {"mega328", FAM_MEGA48}, {"mega328P", FAM_MEGA48},
    {"mega8", FAM_MEGA8},
};

const char* datasheet(Family f) {
    switch (f) {
    case FAM_TINY13:
        return "ATtiny13 datasheet";
    case FAM_TINY85:
        return "ATtiny25/45/85 datasheet";
    case FAM_TINY84:
        return "ATtiny24/44/84 datasheet";
    case FAM_TINY2313:
        return "ATtiny2313 datasheet";
    case FAM_TINY4313:
        return "ATtiny2313A/4313 datasheet";
    case FAM_MEGA48:
        return "ATmega48/88/168/328 datasheet";
    case FAM_MEGA8:
        return "ATmega8 datasheet";
    default:
        return "";
    }
}

Family family_of(const SimModel& model) {
    for (const FamilyOf& f : FAMILIES)
        if (std::strcmp(f.model, model.name) == 0) return f.family;
    return FAM_NONE;
}

// A running program needs a few instructions before it drives a pin: setting the pin's PORT
// and DDR bits, two SBI of two cycles each.
constexpr uint32_t FIRST_INSTRUCTION_CYCLES = 4;
// CKDIV8 starts the system clock prescaler at 8 ("System Clock Prescaler"); the start-up
// cycles are counted on the undivided clock source, the instructions on the divided one.
constexpr uint32_t CKDIV8_FACTOR = 8;

// One row of a start-up table: cycles from power-down, cycles and time-out from reset.
struct Row {
    uint16_t power_down_ck;
    uint16_t reset_ck;
    uint32_t timeout_us;
};
constexpr Row RESERVED = {0, 0, UINT32_MAX};

// The rows of the tables for the calibrated oscillator, the 128 kHz oscillator and the
// external clock, by SUT1..0: "BOD enabled", "fast rising power", "slowly rising power",
// reserved. The ATtiny13 and ATtiny25/45/85 give 4 and 64 ms, the others 4.1 and 65 ms.
constexpr Row ROWS_4_64[4] = {{6, 14, 0}, {6, 14, 4000}, {6, 14, 64000}, RESERVED};
constexpr Row ROWS_41_65[4] = {{6, 14, 0}, {6, 14, 4100}, {6, 14, 65000}, RESERVED};
// ATmega8, "Start-up Times for the Internal Calibrated RC Oscillator Clock Selection" and
// "Start-up Times for the External Clock Selection": 6 CK, + 4.1 ms, + 65 ms.
constexpr Row ROWS_MEGA8[4] = {{6, 0, 0}, {6, 0, 4100}, {6, 0, 65000}, RESERVED};
// ATtiny25/45/85, "Start-up Times for the PLL Clock": 1K or 16K CK, 14 CK + 4 or 64 ms.
constexpr Row ROWS_PLL[4] = {
    {1024, 14, 4000}, {16384, 14, 4000}, {1024, 14, 64000}, {16384, 14, 64000}};
// ATtiny25/45/85, "Start-up Times for the Internal Calibrated RC Oscillator Clock Selection in
// ATtiny15 Mode".
constexpr Row ROWS_TINY15_MODE[4] = {{6, 14, 64000}, {6, 14, 64000}, {6, 14, 4000}, {1, 14, 0}};

struct Source {
    SimClockKind kind;
    uint32_t hz;
    const Row* rows; // null for the crystal, resonator and RC options
    const char* name;
};

constexpr Source NETWORK = {CLOCK_NETWORK, 0, nullptr, "crystal, resonator or RC oscillator"};
constexpr Source UNKNOWN = {CLOCK_UNKNOWN, 0, nullptr, "reserved clock setting"};

Source external(const Row* rows) {
    return {CLOCK_EXTERNAL, 0, rows, "external clock"};
}
Source internal(uint32_t hz, const Row* rows, const char* name) {
    return {CLOCK_INTERNAL, hz, rows, name};
}

// "Device Clocking Options Select" of each datasheet, by CKSEL3..0 (CKSEL1..0 on the ATtiny13).
Source source_of(Family f, unsigned cksel) {
    switch (f) {
    case FAM_TINY13:
        switch (cksel & 3) {
        case 0:
            return external(ROWS_4_64);
        case 1:
            return internal(4800000, ROWS_4_64, "internal 4.8 MHz oscillator");
        case 2:
            return internal(9600000, ROWS_4_64, "internal 9.6 MHz oscillator");
        default:
            return internal(128000, ROWS_4_64, "internal 128 kHz oscillator");
        }
    case FAM_TINY85:
        if (cksel == 0) return external(ROWS_4_64);
        if (cksel == 1) return internal(16000000, ROWS_PLL, "PLL clock (16 MHz)");
        if (cksel == 2) return internal(8000000, ROWS_4_64, "internal 8 MHz oscillator");
        if (cksel == 3)
            return internal(6400000, ROWS_TINY15_MODE, "internal 6.4 MHz (ATtiny15 mode)");
        if (cksel == 4) return internal(128000, ROWS_4_64, "internal 128 kHz oscillator");
        return cksel == 6 || cksel >= 8 ? NETWORK : UNKNOWN;
    case FAM_TINY84:
        if (cksel == 0) return external(ROWS_41_65);
        if (cksel == 2) return internal(8000000, ROWS_41_65, "internal 8 MHz oscillator");
        if (cksel == 4) return internal(128000, ROWS_41_65, "internal 128 kHz oscillator");
        return cksel == 6 || cksel >= 8 ? NETWORK : UNKNOWN;
    case FAM_TINY2313:
        if (cksel == 0) return external(ROWS_41_65);
        if (cksel == 2 || cksel == 3)
            return internal(4000000, ROWS_41_65, "internal 4 MHz oscillator");
        if (cksel == 4 || cksel == 5)
            return internal(8000000, ROWS_41_65, "internal 8 MHz oscillator");
        if (cksel == 6 || cksel == 7)
            return internal(128000, ROWS_41_65, "internal 128 kHz oscillator");
        return cksel >= 8 ? NETWORK : UNKNOWN;
    case FAM_TINY4313:
        // "The calibrated internal RC Oscillator provides a fixed 8.0 MHz clock" (6.2.3), at
        // the factory setting 0010; the other codes below the crystal ones are not modelled.
        if (cksel == 0) return external(ROWS_41_65);
        if (cksel == 2) return internal(8000000, ROWS_41_65, "internal 8 MHz oscillator");
        if (cksel == 6) return internal(128000, ROWS_41_65, "internal 128 kHz oscillator");
        return cksel >= 8 ? NETWORK : UNKNOWN;
    case FAM_MEGA48:
        if (cksel == 0) return external(ROWS_41_65);
        if (cksel == 2) return internal(8000000, ROWS_41_65, "internal 8 MHz oscillator");
        if (cksel == 3) return internal(128000, ROWS_41_65, "internal 128 kHz oscillator");
        return cksel >= 4 ? NETWORK : UNKNOWN;
    case FAM_MEGA8:
        if (cksel == 0) return external(ROWS_MEGA8);
        if (cksel >= 1 && cksel <= 4) {
            static const char* const names[] = {
                "internal 1 MHz oscillator", "internal 2 MHz oscillator",
                "internal 4 MHz oscillator", "internal 8 MHz oscillator"};
            return internal(1000000u << (cksel - 1), ROWS_MEGA8, names[cksel - 1]);
        }
        return NETWORK;
    default:
        return UNKNOWN;
    }
}

bool programmed(uint8_t byte, unsigned bit) {
    return ((byte >> bit) & 1) == 0;
}

std::string describe(Family f, unsigned cksel, unsigned sut, bool ckdiv8, const Source& s,
                     const Row* row) {
    char text[224];
    int n =
        std::snprintf(text, sizeof text, "CKSEL=%X SUT=%u%u%s: %s", cksel, (sut >> 1) & 1, sut & 1,
                      f == FAM_MEGA8 ? "" : (ckdiv8 ? " CKDIV8=0" : " CKDIV8=1"), s.name);
    if (row != nullptr && row->timeout_us != UINT32_MAX && n > 0 &&
        static_cast<size_t>(n) < sizeof text) {
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                      ", %u CK / %u CK + %u.%u ms (%s, start-up times of this clock source)",
                      row->power_down_ck, row->reset_ck, row->timeout_us / 1000,
                      row->timeout_us % 1000 / 100, datasheet(f));
    } else if (n > 0 && static_cast<size_t>(n) < sizeof text) {
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n), " (%s)", datasheet(f));
    }
    return text;
}

} // namespace

SimStartup sim_startup(const SimModel& model, const uint8_t fuse[3]) {
    SimStartup out;
    Family f = family_of(model);
    if (f == FAM_NONE) {
        out.text = "no start-up table for this chip";
        return out;
    }
    uint8_t low = fuse[0];
    unsigned cksel, sut;
    bool ckdiv8;
    if (f == FAM_TINY13) {
        cksel = low & 0x03;
        sut = (low >> 2) & 0x03;
        ckdiv8 = programmed(low, 4);
    } else {
        cksel = low & 0x0F;
        sut = (low >> 4) & 0x03;
        ckdiv8 = f != FAM_MEGA8 && programmed(low, 7);
    }
    Source s = source_of(f, cksel);
    const Row* row = s.rows != nullptr ? &s.rows[sut] : nullptr;
    out.text = describe(f, cksel, sut, ckdiv8, s, row);
    if (row != nullptr && row->timeout_us == UINT32_MAX) {
        out.text += ": reserved";
        return out;
    }
    out.kind = s.kind;
    out.clock_hz = s.hz;
    out.ckdiv8 = ckdiv8;
    if (row != nullptr) {
        out.timeout_us = row->timeout_us;
        out.cycles = row->power_down_ck + row->reset_ck +
                     FIRST_INSTRUCTION_CYCLES * (ckdiv8 ? CKDIV8_FACTOR : 1);
    }
    return out;
}

uint32_t sim_system_clock_hz(const SimStartup& s) {
    if (s.kind != CLOCK_INTERNAL) return 0;
    return s.ckdiv8 ? s.clock_hz / CKDIV8_FACTOR : s.clock_hz;
}

uint64_t sim_program_start_us(const SimStartup& s) {
    if (s.kind != CLOCK_INTERNAL || s.clock_hz == 0) return UINT64_MAX;
    uint64_t clocked = (uint64_t{s.cycles} * 1000000 + s.clock_hz - 1) / s.clock_hz;
    return std::max<uint64_t>(SIM_HV_ENTRY_WINDOW_US, s.timeout_us + clocked);
}

bool sim_program_running(const SimStartup& s, uint64_t since_us, uint32_t edges) {
    switch (s.kind) {
    case CLOCK_INTERNAL:
        return since_us > sim_program_start_us(s);
    case CLOCK_EXTERNAL:
        return since_us > SIM_HV_ENTRY_WINDOW_US && since_us >= s.timeout_us && edges >= s.cycles;
    default:
        // No oscillator in the socket, or nothing known: the program never starts.
        return false;
    }
}

namespace {

// The chips whose datasheets give the newer entry sequence without a start-up table here.
constexpr const char* NEWER_ENTRY[] = {"tiny261",  "tiny461",  "tiny861",   "mega164P",
                                       "mega164A", "mega324P", "mega324A",  "mega324PA",
                                       "mega644P", "mega644A", "mega1284P", "mega1284"};
// The ATtiny11/12/15 serial entry: "Wait 8 us before giving any instructions"; the ATtiny15's
// also asks for PB5 and PB0 at 0 for at least 30 us with the supply on first.
constexpr const char* EIGHT_US_ENTRY[] = {"tiny11", "tiny12", "tiny15"};

bool named(const SimModel& model, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(names[i], model.name) == 0) return true;
    return false;
}

} // namespace

SimEntryRules sim_entry_rules(const SimModel& model) {
    // PAGEL, XA1, XA0, BS1 in register 9, the Prog_enable pins of the parallel chips. The older
    // entries: "Any activity on Prog_enable pins within 100 ns after +12V has been applied to
    // RESET, will cause the device to fail entering programming mode".
    SimEntryRules rules = {0xB8, 100, 0, 0};
    Family f = family_of(model);
    // The ATtiny2313A/4313 datasheet, "Pin Values Used to Enter Programming Mode": XA1, XA0,
    // BS1 and WR (its BS1 and PAGEL share a pin).
    if (f == FAM_TINY2313 || f == FAM_TINY4313) rules.pp_prog_enable |= 0x04;
    // Their entry sequences: the supply, then "Wait 20 - 60 us, and apply 11.5 - 12.5V to
    // RESET"; "Keep the Prog_enable pins unchanged for at least 10 us after the High-voltage has
    // been applied", then "Wait at least 300 us before giving any ... programming commands".
    if ((f != FAM_NONE && f != FAM_MEGA8) || named(model, NEWER_ENTRY, std::size(NEWER_ENTRY))) {
        rules.supply_us = 20;
        rules.hold_ns = 10000;
        rules.first_command_us = 300;
    }
    if (named(model, EIGHT_US_ENTRY, std::size(EIGHT_US_ENTRY))) rules.first_command_us = 8;
    if (std::strcmp(model.name, "tiny15") == 0) rules.supply_us = 30;
    return rules;
}
