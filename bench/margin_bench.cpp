// Every datasheet timing qorp makes, per chip family and clock, at 0.5, 1 and 2 us per port
// access: the datasheet's minimum (or maximum), the closest qorp came to it over a whole job
// (write and verify, read, lock, erase), and the margin. The virtual chip measures each one as
// it checks it. Fails where a margin is under its goal: 10 % over every minimum, and for the
// timings counted in the chip's clock cycles the clock's own spread, a 128 kHz oscillator 25 %
// slow and a calibrated one 10 % slow.
//
// Usage: margin_bench [qorp binary]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/timings.h"

namespace {

enum Spread { FIXED, CALIBRATED, UNCALIBRATED_128K };

struct Case {
    const char* chip;
    const char* mode_option; // how qorp is told the mode to try first
    const char* sim_option;
    const char* low_fuse; // set by an unmeasured run first; "" for the factory value
    Spread spread;
    const char* label;
};

const Case CASES[] = {
    {"90S2313", "", "", "", FIXED, "AT90S2313 PAR"},
    {"tiny2313", "", "", "", FIXED, "ATtiny2313 PAR"},
    {"mega8", "", "", "", FIXED, "ATmega8 PAR"},
    {"mega328P", "", "", "", FIXED, "ATmega328P PAR"},
    {"90S2343", "-8", "", "", FIXED, "AT90S2343 HVS"},
    {"tiny12", "-8", "", "", FIXED, "ATtiny12 HVS"},
    {"tiny13", "-8", "", "", FIXED, "ATtiny13 HVS"},
    {"tiny85", "-8", "", "", FIXED, "ATtiny85 HVS"},
    {"tiny15", "-5", "", "", FIXED, "ATtiny15 HVS15"},
    {"tiny15", "-5", ",old", "", FIXED, "ATtiny15 HVS15_OLD"},
    {"90S2313", "-0", "", "", FIXED, "AT90S2313 ISP"},
    {"tiny12", "-0", "", "", FIXED, "ATtiny12 ISP"},
    {"tiny15", "-0", "", "", FIXED, "ATtiny15 ISP 0.8MHz"},
    {"tiny13", "-0", "", "", CALIBRATED, "ATtiny13 ISP 1.2MHz"},
    {"tiny13", "-0", "", "0x7B", UNCALIBRATED_128K, "ATtiny13 ISP 128kHz"},
    {"tiny13", "-0", "", "0x6B", UNCALIBRATED_128K, "ATtiny13 ISP 16kHz"},
    {"tiny2313", "-0", "", "0xE6", UNCALIBRATED_128K, "ATtiny2313 ISP 128kHz"},
    {"mega8", "-0", "", "", CALIBRATED, "ATmega8 ISP 1MHz"},
    {"mega328P", "-0", "", "", CALIBRATED, "ATmega328P ISP 1MHz"},
    {"mega328P", "-0", "", "0x63", UNCALIBRATED_128K, "ATmega328P ISP 16kHz"},
};

const char* const ACCESS[] = {"0.5", "1", "2"};
constexpr int SPEEDS = 3;

constexpr double GOAL = 0.10;

double goal(SimTiming t, Spread spread) {
    if (!sim_timing_info(t).clocked || spread == FIXED) return GOAL;
    return 1.0 / (1.0 - (spread == CALIBRATED ? 0.10 : 0.25)) - 1.0;
}

struct Seen {
    double limit_ns = 0, closest_ns = 0;
    bool any = false;
};

// The margin of one observation: over a minimum, or under a maximum.
double margin(SimTiming t, const Seen& s) {
    if (sim_timing_info(t).at_most) return s.limit_ns / s.closest_ns - 1.0;
    return s.closest_ns / s.limit_ns - 1.0;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Intel HEX, 16 bytes a record, from `from` on.
std::string hex_file(const std::vector<uint8_t>& data, unsigned from = 0) {
    std::string out;
    char line[64];
    for (size_t at = 0; at < data.size(); at += 16) {
        size_t n = std::min<size_t>(16, data.size() - at);
        unsigned address = from + static_cast<unsigned>(at);
        unsigned sum = static_cast<unsigned>(n) + (address >> 8) + (address & 0xFF);
        int len =
            std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(n), address);
        for (size_t i = 0; i < n; ++i) {
            sum += data[at + i];
            len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), "%02X",
                                 data[at + i]);
        }
        std::snprintf(line + len, sizeof line - static_cast<size_t>(len), "%02X\n",
                      (0x100 - (sum & 0xFF)) & 0xFF);
        out += line;
    }
    return out + ":00000001FF\n";
}

// The timing lines at the end of a trace, merged into `seen` by the closest call.
void take_timings(const std::string& trace, std::map<SimTiming, Seen>& seen) {
    for (int t = 0; t < SIM_TIMING_COUNT; ++t) {
        auto timing = static_cast<SimTiming>(t);
        std::string head = std::string("timing ") + sim_timing_info(timing).name + ": ";
        size_t at = trace.find(head);
        if (at == std::string::npos) continue;
        unsigned long long closest = 0, limit = 0;
        const char* rest = trace.c_str() + at + head.size();
        if (std::sscanf(rest, "%llu ns against at least %llu ns", &closest, &limit) != 2 &&
            std::sscanf(rest, "%llu ns against at most %llu ns", &closest, &limit) != 2)
            continue;
        Seen now{static_cast<double>(limit), static_cast<double>(closest), true};
        Seen& s = seen[timing];
        if (!s.any || margin(timing, now) < margin(timing, s)) s = now;
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string qorp = argc > 1 ? argv[1] : QORP_BINARY;
    char dir_template[] = "/tmp/margin_bench.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string work = dir;
    std::vector<uint8_t> flash(256), eeprom(8);
    for (size_t i = 0; i < flash.size(); ++i)
        flash[i] = static_cast<uint8_t>(i * 37 + 0x5A) == 0xFF
                       ? 0xCC
                       : static_cast<uint8_t>(i * 37 + 0x5A);
    for (size_t i = 0; i < eeprom.size(); ++i)
        eeprom[i] = static_cast<uint8_t>(0xC3 + i);
    std::ofstream(work + "/fw.hex") << hex_file(flash);
    std::ofstream(work + "/ee.eep") << hex_file(eeprom);

    std::printf("Closest qorp came to each datasheet timing over a whole job, and its margin, at "
                "0.5, 1 and 2 us per port access.\n");
    std::printf("%-22s %-26s %12s %22s %22s %22s %7s\n", "chip, mode, clock", "timing", "datasheet",
                "0.5 us", "1 us", "2 us", "goal");
    int status = 0;
    for (const Case& c : CASES) {
        std::map<SimTiming, Seen> seen[SPEEDS];
        bool failed = false;
        for (int speed = 0; speed < SPEEDS; ++speed) {
            const std::string state = work + "/chip.state", trace = work + "/trace";
            std::remove(state.c_str());
            const std::string sim_base = std::string(c.chip) + c.sim_option + ",state=" + state;
            auto run = [&](const std::string& args, bool measured) {
                std::remove(trace.c_str());
                std::string sim =
                    sim_base +
                    (measured ? std::string(",access=") + ACCESS[speed] + ",trace=" + trace : "");
                std::string command = "cd '" + work + "' && QORP_SIM='" + sim + "' '" + qorp +
                                      "' -n " + c.chip + " " + args + " >/dev/null 2>&1";
                int rc = std::system(command.c_str());
                if (rc != 0) failed = true;
                if (measured) take_timings(slurp(trace), seen[speed]);
            };
            if (*c.low_fuse != 0) run(std::string("--low=") + c.low_fuse, false);
            bool has_eeprom = std::string(c.chip) != "tiny11";
            run(std::string(c.mode_option) + " fw.hex" + (has_eeprom ? " ee.eep" : ""), true);
            run(std::string(c.mode_option) + " -r p back.hex", true);
            run(std::string(c.mode_option) + " -l", true);
            run(std::string(c.mode_option) + " -e", true);
        }
        if (failed) {
            std::printf("%-22s a qorp run FAILED\n", c.label);
            status = 1;
        }
        for (int t = 0; t < SIM_TIMING_COUNT; ++t) {
            auto timing = static_cast<SimTiming>(t);
            const Seen* any = nullptr;
            for (auto& s : seen)
                if (s.count(timing)) any = &s[timing];
            if (any == nullptr) continue;
            double g = goal(timing, c.spread);
            std::string cells;
            bool under = false;
            for (auto& s : seen) {
                char cell[32] = "-";
                if (s.count(timing)) {
                    double m = margin(timing, s[timing]);
                    under |= m < g;
                    if (m > 9.99)
                        std::snprintf(cell, sizeof cell, "%10.3f us   >999%%",
                                      s[timing].closest_ns / 1000);
                    else
                        std::snprintf(cell, sizeof cell, "%10.3f us %+6.1f%%",
                                      s[timing].closest_ns / 1000, 100 * m);
                }
                char padded[32];
                std::snprintf(padded, sizeof padded, " %22s", cell);
                cells += padded;
            }
            std::printf("%-22s %-26s %9.3f us%s %6.1f%%%s\n", c.label, sim_timing_info(timing).name,
                        any->limit_ns / 1000, cells.c_str(), 100 * g, under ? "  UNDER GOAL" : "");
            if (under) status = 1;
        }
    }
    for (const char* f : {"/fw.hex", "/ee.eep", "/back.hex", "/chip.state", "/trace"})
        std::remove((work + f).c_str());
    rmdir(dir);
    return status;
}
