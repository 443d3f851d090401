// The virtual chips' start-up time: with RSTDISBL programmed, a programming voltage that comes
// after the chip's program has started does not enter; and the Prog_enable lines must hold
// still for 10 us after it where the datasheet asks.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/chip.h"
#include "sim/model.h"
#include "sim/sim_driver.h"
#include "sim/startup.h"
#include "support/e2e.h"

namespace {

// A rig on a chip with these fuse bytes.
SimRig rig_with(const char* name, uint8_t low, uint8_t high) {
    const SimModel* model = sim_find_model(name);
    SimMemory memory = sim_fresh_memory(*model);
    memory.fuse[0] = low;
    memory.fuse[1] = high;
    std::string path = scratch_dir() + "/" + name + ".state";
    std::string error;
    EXPECT_TRUE(sim_save_state(path, *model, memory, error)) << error;
    return SimRig(std::string(name) + ",state=" + path);
}

// Supply on, `edges` pulses on the clock line, the programming voltage `delay_us` after the
// supply (counting the port accesses of the writes in between), 10 us of stillness.
void power_up(SimRig& rig, const SimModel& model, unsigned delay_us, unsigned edges) {
    uint8_t clock = 0x01; // XTAL1, and SCI of the 8- and 14-pin chips
    rig.write(9, model.hv == HV_PP ? L_OE : 0x00);
    uint64_t supply = rig.board->now_us();
    rig.write(15, 0x80);
    for (unsigned i = 0; i < edges; ++i) {
        rig.write(9, static_cast<uint8_t>(clock | (model.hv == HV_PP ? L_OE : 0)));
        rig.write(9, model.hv == HV_PP ? L_OE : 0x00);
    }
    rig.write(11, 0x40);
    uint64_t spent = rig.board->now_us() - supply;
    if (delay_us > spent) rig.wait_us(static_cast<unsigned>(delay_us - spent));
    rig.write(15, 0x84);
    rig.wait_us(10);
}

struct Case {
    const char* chip;
    uint8_t low, high;
    unsigned delay_us;
    unsigned edges;
    bool enters;
    const char* why;
};

TEST(SimStartup, AProgramThatHasStartedKeepsTheChipOut) {
    const Case cases[] = {
        // ATtiny13, 9.6 MHz, no time-out: only the datasheets' 20-60 us window enters.
        {"tiny13", 0x62, 0xFE, 30, 0, true, "quick"},
        {"tiny13", 0x62, 0xFE, 60, 0, true, "end of the window"},
        {"tiny13", 0x62, 0xFE, 100, 0, false, "after the window"},
        {"tiny13", 0x62, 0xFF, 13000, 0, true, "RESET enabled holds it"},
        {"tiny13", 0x6A, 0xFE, 13000, 0, true, "factory 64 ms time-out"},
        // 128 kHz, no time-out: 20 CK and the first instructions, 4 cycles, or 32 with CKDIV8.
        {"tiny13", 0x63, 0xFE, 300, 0, true, "CKDIV8: starts after 407 us"},
        {"tiny13", 0x63, 0xFE, 500, 0, false, "CKDIV8: started at 407 us"},
        {"tiny13", 0x73, 0xFE, 300, 0, false, "no CKDIV8: started at 188 us"},
        // External clock: the board's clock line is all it gets; 20 CK and 32 cycles.
        {"tiny13", 0x60, 0xFE, 13000, 6, true, "six clock pulses"},
        {"tiny13", 0x60, 0xFE, 13000, 60, false, "clocked past its start-up"},
        // ATtiny85, 8 MHz with the 4 ms time-out: the parallel-style 1 ms enters, 13 ms not.
        {"tiny85", 0x52, 0x5F, 1000, 0, true, "before the time-out"},
        {"tiny85", 0x52, 0x5F, 13000, 0, false, "after the time-out"},
        {"tiny84", 0x42, 0x5F, 1000, 0, false, "no time-out"},
        {"tiny2313", 0x44, 0xDE, 1000, 0, false, "no time-out"},
        {"tiny2313", 0x44, 0xDE, 30, 0, true, "quick"},
        {"mega328P", 0x42, 0x59, 1000, 0, false, "no time-out"},
        {"mega328P", 0x42, 0x59, 30, 0, true, "quick"},
        // A crystal the socket does not have: the program never starts.
        {"mega328P", 0x4F, 0x59, 13000, 0, true, "no crystal"},
        // ATmega8, 1 MHz, no time-out.
        {"mega8", 0xC1, 0x59, 1000, 0, false, "no time-out"},
        {"mega8", 0xE1, 0x59, 1000, 0, true, "factory 65 ms time-out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + ": " + c.why);
        SimRig rig = rig_with(c.chip, c.low, c.high);
        rig.init();
        power_up(rig, rig.chip().model(), c.delay_us, c.edges);
        bool pp = rig.chip().model().hv == HV_PP;
        EXPECT_EQ(c.enters, rig.chip().mode() == (pp ? CHIP_PP : CHIP_HVSP));
        if (!c.enters) {
            EXPECT_EQ(CHIP_REFUSED, rig.chip().mode());
            // Nothing answers: the signature reads as the bus floats.
            if (pp) {
                rig.write(9, L_OE | L_WR);
                EXPECT_EQ(0xFF, rig.pp_read(0));
            }
        }
    }
}

TEST(SimStartup, TheTableAndTheFusesNameTheStartUp) {
    const SimModel& t85 = *sim_find_model("tiny85");
    const uint8_t fuses[3] = {0x42, 0x5F, 0xFF};
    SimStartup s = sim_startup(t85, fuses);
    EXPECT_EQ(CLOCK_INTERNAL, s.kind);
    EXPECT_EQ(8000000u, s.clock_hz);
    EXPECT_EQ(0u, s.timeout_us);
    EXPECT_EQ(6u + 14 + 32, s.cycles);
    EXPECT_NE(std::string::npos, s.text.find("ATtiny25/45/85 datasheet")) << s.text;
    // SUT 11 of the calibrated oscillator is reserved; chips without a table are not modelled.
    const uint8_t reserved[3] = {0x72, 0x5F, 0xFF};
    EXPECT_EQ(CLOCK_UNKNOWN, sim_startup(t85, reserved).kind);
    EXPECT_EQ(CLOCK_UNKNOWN, sim_startup(*sim_find_model("tiny15"), fuses).kind);
}

// WR is one of the ATtiny2313's Prog_enable pins; the ATmega328P's are PAGEL, XA1, XA0, BS1;
// the ATmega8 asks for 100 ns only. The serial chips' are SDI and SII (SDO is the chip's).
TEST(SimStartup, ProgEnableLinesHoldStillForTenMicroseconds) {
    struct Hold {
        const char* chip;
        uint8_t change; // register 9 after the programming voltage
        unsigned after_us;
        bool enters;
    } cases[] = {
        {"tiny2313", L_OE | L_WR, 0, false},
        {"tiny2313", L_OE | L_WR, 10, true},
        {"mega328P", L_OE | L_WR, 0, true},
        {"mega328P", L_OE | L_XA0, 0, false},
        {"mega328P", L_OE | L_XA0, 10, true},
        {"mega8", L_OE | L_XA0, 0, true},
        {"tiny13", 0x02, 0, false},
        {"tiny13", 0x02, 10, true},
        {"tiny13", 0x01, 0, true},
    };
    for (const Hold& h : cases) {
        SCOPED_TRACE(std::string(h.chip) + " +" + std::to_string(h.after_us) + " us");
        SimRig rig(h.chip);
        rig.init();
        bool pp = rig.chip().model().hv == HV_PP;
        rig.write(9, pp ? L_OE : 0x00);
        rig.write(15, 0x80);
        rig.wait_us(30);
        rig.write(11, 0x40);
        rig.write(15, 0x84);
        rig.wait_us(h.after_us);
        rig.write(9, h.change);
        EXPECT_EQ(h.enters, rig.chip().mode() == (pp ? CHIP_PP : CHIP_HVSP));
    }
}

} // namespace
