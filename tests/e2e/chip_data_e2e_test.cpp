// What chips.cfg says of a chip beyond its geometry, held against virtual chips written from the
// datasheets: a part that shares its chip's signature and has its own erase time, a chip's own
// clock map, and the write pulses of the chips that are programmed by the pulse itself.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_chip.h"

namespace {

int violations(const std::string& trace) {
    return count_of(trace, "chip: timing violation: ");
}

// The ATtiny13A erases in 9.0 ms, the ATtiny13 in 4 ms. At 16 kHz one Poll RDY/BSY takes about
// 11 ms, longer than either: the erase's time is waited in full before the chip is asked. Named
// as the A part, or detected, which cannot tell the two apart, that is the A part's time with
// its margin, not the 4 ms of an ATtiny13.
TEST(E2eChipData, TheAttiny13aIsErasedInItsOwnTime) {
    const std::string image = to_intel_hex(patterned_image(1024, 0, 1024));
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "-n t13a" : "detected");
        VirtualChip chip("tiny13A");
        ASSERT_EQ(0, chip.run({"-0", "fw.hex"}, {{"fw.hex", image}}).status);
        ASSERT_EQ(0, chip.run({"-0", "--low=0x6B"}).status); // 128 kHz through CKDIV8
        std::vector<std::string> args = {"-0", "-d", "-d", "-e"};
        if (named) args.insert(args.begin(), {"-n", "t13a"});
        RunResult r = chip.run(args);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_NE(r.err.find("longer than the erase's 9900 us: asked once that time is over"),
                  std::string::npos)
            << r.err;
        RunResult back = chip.run({"-0", "-r", "p", "back.hex"});
        ASSERT_EQ(0, back.status) << back.err;
        EXPECT_EQ(from_intel_hex(back.file("back.hex"), 1024), blank_image(1024));
    }
}

// Named as the A part, the chip is still an ATtiny13 in everything but its waits: its fuse file
// is the ATtiny13's, and goes back to it.
TEST(E2eChipData, TheAttiny13asFuseFileIsTheAttiny13s) {
    VirtualChip chip("tiny13A");
    RunResult saved = chip.run({"-n", "t13a", "-r", "f", "saved.fus"});
    ASSERT_EQ(0, saved.status) << saved.err;
    ASSERT_EQ(saved.file("saved.fus").rfind("; ATtiny13\n", 0), 0u) << saved.file("saved.fus");
    RunResult back =
        chip.run({"-n", "t13a", "saved.fus"}, {{"saved.fus", saved.file("saved.fus")}});
    EXPECT_EQ(0, back.status) << back.err;
}

// The ATtiny4313 has one calibrated oscillator, 8 MHz, at its factory setting 0010, which the
// ATtiny2313 runs at 4 MHz: the serial clock follows the 4313's own map.
TEST(E2eChipData, TheAttiny4313sClockIsItsOwn) {
    VirtualChip chip("tiny4313");
    RunResult r = chip.run({"-0", "-d", "-d", "-r", "p", "back.hex"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(r.err.find("the low fuse 0x62 selects a 1000000 Hz clock (CKDIV8)"),
              std::string::npos)
        << r.err;
}

// The AT90S chips erase and write their fuses during the WR pulse of the parallel mode, which
// their datasheets bound on both sides (5-15 ms and 1.0-1.8 ms): both jobs are done, and the
// chip sees every pulse inside its limits.
TEST(E2eChipData, TheAt90sPulsesStayInsideTheirDatasheets) {
    for (const char* model : {"90S2313", "90S8515"}) {
        SCOPED_TRACE(model);
        VirtualChip chip(model);
        chip.traced = true;
        RunResult fuse = chip.run({"-f", "FSTRT=0"});
        EXPECT_EQ(0, fuse.status) << fuse.err;
        std::string trace = chip.trace();
        EXPECT_EQ(1, count_of(trace, "chip: fuse byte 0 written with 0xde")) << trace;
        EXPECT_EQ(0, violations(trace)) << trace;
        RunResult erase = chip.run({"-e"});
        EXPECT_EQ(0, erase.status) << erase.err;
        trace = chip.trace();
        EXPECT_EQ(1, count_of(trace, "chip: chip erased")) << trace;
        EXPECT_EQ(0, violations(trace)) << trace;
    }
}

} // namespace
