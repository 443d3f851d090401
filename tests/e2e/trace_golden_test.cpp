// One short run in each mode, traced by the virtual board and held to the trace the fixtures keep:
// whatever changes what a protocol sends, or how long it waits, shows here as a difference. After
// a change meant to alter them, QORP_UPDATE_TRACES=1 writes the fixtures anew from the runs, and
// their diff is the change's effect on the wire.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_chip.h"

namespace {

// Up to four lines repeated in a row stand once with their count, so that a serial frame's
// sixteen clock pulses a bit do not make the fixture sixteen times as long.
std::string folded(const std::string& trace) {
    std::vector<std::string> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    auto same = [&](size_t a, size_t b, size_t k) {
        if (b + k > lines.size()) return false;
        for (size_t i = 0; i < k; ++i)
            if (lines[a + i] != lines[b + i]) return false;
        return true;
    };
    std::string out;
    for (size_t i = 0; i < lines.size();) {
        size_t best_k = 1, best_n = 1;
        for (size_t k = 1; k <= 4; ++k) {
            size_t n = 1;
            while (same(i, i + n * k, k))
                ++n;
            if (n > 1 && n * k > best_n * best_k) best_k = k, best_n = n;
        }
        for (size_t j = 0; j < best_k; ++j)
            out += (j == 0 ? "" : " / ") + lines[i + j];
        if (best_n > 1) out += " x" + std::to_string(best_n);
        out += '\n';
        i += best_n * best_k;
    }
    return out;
}

struct GoldenRun {
    const char* name;
    const char* model;
    const char* options;
    std::vector<std::string> args;
};

// Two EEPROM bytes written and verified on a named chip: power-up, the look at the socket, the
// lock byte, loads, page latches or byte writes, the ready wait, reads and power-down.
const GoldenRun RUNS[] = {
    {"par", "mega8", "", {"-n", "mega8", "data.eep"}},
    {"hvs", "tiny13", "", {"-n", "tiny13", "data.eep"}},
    {"hvs15", "tiny15", "", {"-n", "tiny15", "data.eep"}},
    // Reached after the newer boards' wiring found nothing.
    {"hvs15_old", "tiny15", ",old", {"-n", "tiny15", "data.eep"}},
    {"isp", "mega8", "", {"-0", "-n", "mega8", "data.eep"}},
};

TEST(TraceGolden, EachModesRunSendsWhatTheFixtureHolds) {
    const bool update = std::getenv("QORP_UPDATE_TRACES") != nullptr;
    for (const GoldenRun& run : RUNS) {
        SCOPED_TRACE(run.name);
        VirtualChip chip(run.model, run.options);
        chip.traced = true;
        RunResult r = chip.run(run.args, {{"data.eep", ":02000000C3C477\n:00000001FF\n"}});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string got = folded(chip.trace());
        const std::string path = std::string(QORP_FIXTURES) + "/traces/" + run.name + ".trace";
        if (update) {
            std::ofstream(path) << got;
            continue;
        }
        const std::string want = read_whole_file(path);
        if (got == want) continue;
        std::istringstream g(got), w(want);
        std::string gl, wl;
        int line = 1;
        while (std::getline(g, gl) && std::getline(w, wl) && gl == wl)
            ++line;
        ADD_FAILURE() << path << " differs from the run at line " << line << ": the fixture has `"
                      << wl << "', the run `" << gl << "'; QORP_UPDATE_TRACES=1 writes it anew";
    }
}

} // namespace
