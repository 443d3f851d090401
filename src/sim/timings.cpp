#include "sim/timings.h"

namespace {

constexpr SimTimingInfo INFO[SIM_TIMING_COUNT] = {
    {"SCK high", true, false},
    {"SCK low", true, false},
    {"MOSI setup (tOVSH)", true, false},
    {"MOSI hold (tSHOX)", true, false},
    {"RESET pulse", true, false},
    {"after RESET", false, false},
    {"Prog_enable hold", false, false},
    {"first instruction", false, false},
    {"supply before 12 V", false, false},
    {"SCI high", false, false},
    {"SCI low", false, false},
    {"SDI/SII setup (tIVSH)", false, false},
    {"SDI/SII hold (tSHIX)", false, false},
    {"tDVXH", false, false},
    {"tXLXH", false, false},
    {"tXHXL", false, false},
    {"tXLDX", false, false},
    {"tXLWL", false, false},
    {"tXLOL", false, false},
    {"tPLXH", false, false},
    {"tBVPH", false, false},
    {"tPHPL", false, false},
    {"tPLBX", false, false},
    {"tWLBX", false, false},
    {"tPLWL", false, false},
    {"tBVWL", false, false},
    {"tWLWH", false, false},
    {"data valid (tOLDV, tBVDV)", false, false},
    {"bus released (tOHDZ)", false, false},
    {"erase pulse (tWLWH_CE)", false, false},
    {"erase pulse, at most", false, true},
    {"fuse pulse (tWLWH_PFB)", false, false},
    {"fuse pulse, at most", false, true},
    {"erase wait", false, false},
    {"Flash write wait", false, false},
    {"EEPROM write wait", false, false},
    {"fuse and lock write wait", false, false},
};

} // namespace

const SimTimingInfo& sim_timing_info(SimTiming timing) {
    return INFO[timing];
}

// The closest call is kept with its own limit: where the limit varies (the clock after a fuse
// write, the write time of each kind), the smallest margin is the one that counts.
void SimTimings::seen(SimTiming timing, uint64_t took_ns, uint64_t limit_ns) {
    SimTimingSeen& s = seen_[timing];
    bool at_most = INFO[timing].at_most;
    // took/limit compared without division: took1 * limit2 against took2 * limit1.
    bool closer =
        s.times == 0 || (at_most ? took_ns * static_cast<unsigned __int128>(s.limit_ns) >
                                       s.closest_ns * static_cast<unsigned __int128>(limit_ns)
                                 : took_ns * static_cast<unsigned __int128>(s.limit_ns) <
                                       s.closest_ns * static_cast<unsigned __int128>(limit_ns));
    if (closer) {
        s.closest_ns = took_ns;
        s.limit_ns = limit_ns;
    }
    ++s.times;
}
