// The virtual chip holds every sequence against its datasheet's timings: the port's access time
// and the chip's own clock rate are options, and each timing broken is named in the trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sim/sim_driver.h"
#include "support/e2e.h"

namespace {

constexpr uint8_t SCK = 0x01, MOSI = 0x02;

// The trace's violation lines.
std::vector<std::string> violations_in(const std::string& trace) {
    std::vector<std::string> out;
    const std::string mark = "chip: timing violation: ";
    for (size_t at = trace.find(mark); at != std::string::npos; at = trace.find(mark, at + 1))
        out.push_back(trace.substr(at + mark.size(), trace.find('\n', at) - at - mark.size()));
    return out;
}

struct Violations {
    uint64_t counted;
    std::vector<std::string> named;
};

Violations run(const std::string& setting, const std::function<void(SimRig&)>& steps) {
    std::string path = scratch_dir() + "/trace.txt";
    uint64_t counted = 0;
    {
        SimRig rig(setting + ",trace=" + path);
        rig.init();
        steps(rig);
        counted = rig.board->violations();
    }
    return {counted, violations_in(read_whole_file(path))};
}

void tiny13_low_fuse(SimRig& rig, uint8_t low) {
    rig.hvsp_enter();
    rig.frame(0x40, 0x4C);
    rig.frame(low, 0x2C);
    rig.frame(0x00, 0x64);
    rig.frame(0x00, 0x6C);
    ASSERT_TRUE(rig.sdo_wait_ready());
    rig.power_off();
}

} // namespace

// The datasheets' own sequences, driven as they draw them, break nothing on any port.
TEST(SimTiming, DatasheetSequencesBreakNothingAtAnyPortSpeed) {
    for (const char* access : {"0.25", "1", "4"}) {
        SCOPED_TRACE(access);
        const std::string speed = std::string(",access=") + access;
        Violations par = run("mega8" + speed, [](SimRig& rig) {
            rig.pp_enter();
            rig.pp_load(L_XA1, 0x08);
            rig.pp_load(0, 0x01);
            EXPECT_EQ(rig.pp_read(0), 0x93);
            rig.pp_load(L_XA1, 0x11);
            rig.pp_load(0, 0x05);
            rig.pp_load(L_XA0, 0xCC);
            rig.pp_write_pulse(0);
            EXPECT_TRUE(rig.pp_wait_ready());
            rig.pp_exit();
        });
        EXPECT_EQ(par.counted, 0u) << (par.named.empty() ? "" : par.named[0]);
        Violations hvsp = run("tiny13" + speed, [](SimRig& rig) {
            rig.hvsp_enter();
            rig.frame(0x08, 0x4C);
            rig.frame(0x00, 0x0C);
            rig.frame(0x00, 0x68);
            EXPECT_EQ(rig.frame(0x00, 0x6C), 0x1E);
            rig.power_off();
        });
        EXPECT_EQ(hvsp.counted, 0u) << (hvsp.named.empty() ? "" : hvsp.named[0]);
        Violations isp = run("mega8" + speed, [](SimRig& rig) {
            rig.isp_power_up();
            EXPECT_TRUE(rig.isp_enable());
            EXPECT_EQ(rig.isp_read(0x30, 0, 1), 0x93);
            rig.power_off();
        });
        EXPECT_EQ(isp.counted, 0u) << (isp.named.empty() ? "" : isp.named[0]);
    }
}

// Each misstep is counted and named with the timing it broke.
TEST(SimTiming, EachBrokenTimingIsNamed) {
    struct Case {
        const char* what;
        const char* setting;
        std::function<void(SimRig&)> steps;
        const char* named; // in one of the violation lines
    } cases[] = {
        // A 128 kHz chip 25 % slow takes more than 20.8 us per SCK level; 16 us is enough only
        // at its nominal rate. The fuse is set in HVS and counts from the next reset on.
        {"slow clock", "tiny13,clock=-25",
         [](SimRig& rig) {
             tiny13_low_fuse(rig, 0x7B);
             rig.isp_power_up();
             rig.isp_hold_us = 13;
             EXPECT_FALSE(rig.isp_enable());
         },
         "SCK high for 16000 ns, not more than 2 cycles of its 96000 Hz clock"},
        {"MOSI with the SCK rise", "mega8",
         [](SimRig& rig) {
             rig.isp_power_up();
             rig.write(9, MOSI | SCK);
         },
         "MOSI set 0 ns before the SCK rise"},
        {"an instruction into a write", "mega8",
         [](SimRig& rig) {
             rig.isp_power_up();
             ASSERT_TRUE(rig.isp_enable());
             rig.isp(0xC0, 0x00, 0x10, 0xCC);
             rig.isp(0xC0, 0x00, 0x11, 0xCC);
         },
         "ISP instruction c0 00 11 cc"},
        {"too soon after 12 V", "tiny13",
         [](SimRig& rig) {
             rig.write(15, 0x80);
             rig.wait_us(30);
             rig.write(11, 0x40);
             rig.write(15, 0x84);
             rig.wait_us(12);
             rig.frame(0x08, 0x4C);
         },
         "the entry asks for at least 300 us"},
        {"12 V right after the supply", "tiny13",
         [](SimRig& rig) {
             rig.write(15, 0x80);
             rig.write(11, 0x40);
             rig.write(15, 0x84);
         },
         "for at least 20 us first"},
        {"data with the clock edge", "tiny13",
         [](SimRig& rig) {
             rig.hvsp_enter();
             rig.write(9, 0x05);
         },
         "SDI or SII set 0 ns before the SCI rise"},
        // The frame's last data bit (SDI 1) kept for the two closing bits.
        {"closing bits", "tiny13",
         [](SimRig& rig) {
             rig.hvsp_enter();
             for (int bit = 0; bit < 11; ++bit) {
                 uint8_t d = bit >= 8 ? 0x02 : 0x00;
                 rig.write(9, d);
                 rig.write(9, d | 0x01);
                 rig.write(9, d);
             }
         },
         "closing bit 1 of a serial frame is 1 on SDI"},
        {"controls with XTAL1", "mega8",
         [](SimRig& rig) {
             rig.pp_enter();
             rig.write(9, L_OE | L_WR | L_XA1 | L_XTAL1);
         },
         "data and controls valid before XTAL1 rose (tDVXH) for 0 ns"},
        // The older parallel tables give XTAL1 67 ns low before WR or OE falls.
        {"WR with the fall of XTAL1", "90S2313",
         [](SimRig& rig) {
             rig.pp_enter();
             rig.write(9, L_OE | L_WR | L_XA1);
             rig.write(13, 0x80);
             rig.write(9, L_OE | L_WR | L_XA1 | L_XTAL1);
             rig.write(9, L_OE | L_XA1);
         },
         "XTAL1 low before WR fell (tXLWL) for 0 ns"},
        {"OE with the fall of XTAL1", "90S2313",
         [](SimRig& rig) {
             rig.pp_enter();
             rig.write(9, L_OE | L_WR | L_XA1);
             rig.write(13, 0x08);
             rig.write(9, L_OE | L_WR | L_XA1 | L_XTAL1);
             rig.write(9, L_WR | L_XA1);
         },
         "XTAL1 low before OE fell (tXLOL) for 0 ns"},
        {"long erase pulse", "90S2313",
         [](SimRig& rig) {
             rig.pp_enter();
             rig.pp_load(L_XA1, 0x80);
             rig.pp_write_pulse(0, 20);
         },
         "longer than the 15000 us the datasheet allows for a chip erase"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Violations r = run(c.setting, c.steps);
        ASSERT_FALSE(r.named.empty());
        EXPECT_EQ(r.counted, r.named.size());
        EXPECT_TRUE(std::any_of(r.named.begin(), r.named.end(), [&](const std::string& line) {
            return line.find(c.named) != std::string::npos;
        })) << r.named[0];
    }
}
