// ISP with the datasheets' instruction forms (ATmega8, ATtiny85, AT90S parts).
#include <gtest/gtest.h>

#include "sim/sim_driver.h"

namespace {

SimRig& ready(SimRig& rig) {
    rig.init();
    rig.isp_power_up();
    return rig;
}

void hv_write_high_fuse_tiny85(SimRig& rig, uint8_t value) {
    rig.hvsp_enter();
    rig.frame(0x40, 0x4C);
    rig.frame(value, 0x2C);
    rig.frame(0x00, 0x74);
    rig.frame(0x00, 0x7C);
    ASSERT_TRUE(rig.sdo_wait_ready());
    rig.power_off();
}

// Data polling: read the byte until it shows the value written.
bool poll(SimRig& rig, uint8_t op, uint16_t address, uint8_t value, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
        if (rig.isp_read(op, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)) ==
            value)
            return true;
    }
    return false;
}

} // namespace

TEST(SimIsp, Mega8SignatureFlashEepromFusesLockErase) {
    SimRig rig("mega8");
    ready(rig);
    ASSERT_TRUE(rig.isp_enable());
    EXPECT_EQ(rig.isp_read(0x30, 0, 0), 0x1E);
    EXPECT_EQ(rig.isp_read(0x30, 0, 1), 0x93);
    EXPECT_EQ(rig.isp_read(0x30, 0, 2), 0x07);
    EXPECT_NE(rig.isp_read(0x38, 0, 0), 0xFF);
    EXPECT_EQ(rig.isp_read(0x50, 0x00, 0), 0xE1);
    EXPECT_EQ(rig.isp_read(0x58, 0x08, 0), 0xD9);

    // Page 1 (word address 0x20): load both bytes of each word, then write the page.
    for (uint8_t w = 0; w < 32; ++w) {
        rig.isp(0x40, 0x00, static_cast<uint8_t>(0x20 + w), static_cast<uint8_t>(0xCC ^ w));
        rig.isp(0x48, 0x00, static_cast<uint8_t>(0x20 + w), static_cast<uint8_t>(0x33 + w));
    }
    rig.isp(0x4C, 0x00, 0x20, 0x00);
    // While the page is written its bytes read 0xFF.
    EXPECT_EQ(rig.isp_read(0x20, 0x00, 0x21), 0xFF);
    rig.wait_ms(5);
    EXPECT_EQ(rig.isp_read(0x20, 0x00, 0x21), 0xCC ^ 1);
    EXPECT_EQ(rig.isp_read(0x28, 0x00, 0x3F), 0x33 + 31);
    EXPECT_EQ(rig.isp_read(0x20, 0x00, 0x1F), 0xFF);

    rig.isp(0xC0, 0x01, 0xFF, 0xCC);
    EXPECT_EQ(rig.isp_read(0xA0, 0x01, 0xFF), 0xFF);
    EXPECT_TRUE(poll(rig, 0xA0, 0x1FF, 0xCC));

    rig.isp(0xAC, 0xA0, 0x00, 0xE4);
    rig.wait_ms(5);
    rig.isp(0xAC, 0xA8, 0x00, 0xF9); // SPIEN (bit 5) cannot be changed from ISP
    rig.wait_ms(5);
    EXPECT_EQ(rig.isp_read(0x50, 0x00, 0), 0xE4);
    EXPECT_EQ(rig.isp_read(0x58, 0x08, 0), 0xD9);

    rig.isp(0xAC, 0xE0, 0x00, 0xFC);
    rig.wait_ms(5);
    EXPECT_EQ(rig.isp_read(0x58, 0x00, 0), 0xFC);
    EXPECT_EQ(rig.isp_read(0x20, 0x00, 0x21), 0xFF);
    EXPECT_EQ(rig.isp_read(0x30, 0, 1), 0x93);

    rig.isp(0xAC, 0x80, 0x00, 0x00);
    rig.wait_ms(10);
    EXPECT_EQ(rig.isp_read(0x58, 0x00, 0), 0xFF);
    EXPECT_EQ(rig.isp_read(0x28, 0x00, 0x20), 0xFF);
    EXPECT_EQ(rig.isp_read(0xA0, 0x01, 0xFF), 0xFF);
    EXPECT_EQ(rig.isp_read(0x50, 0x00, 0), 0xE4);
}

TEST(SimIsp, EnableNeedsResetStartupAndStep) {
    SimRig rig("mega8");
    rig.init();
    rig.write(9, 0x00);
    rig.write(15, 0x80);
    EXPECT_FALSE(rig.isp_enable()); // within the 20 ms after reset
    rig.wait_ms(20);
    EXPECT_TRUE(rig.isp_enable());
    // One stray clock puts the chip out of step (its echo cannot tell); a RESET pulse brings
    // it back.
    rig.write(9, 0x01);
    rig.write(9, 0x00);
    EXPECT_NE(rig.isp_read(0x30, 0, 1), 0x93);
    rig.write(9, 0x04);
    rig.wait_ms(1);
    rig.write(9, 0x00);
    rig.wait_ms(20);
    EXPECT_TRUE(rig.isp_enable());
}

// The chip runs from the clock its low fuse selects and misses every SCK edge that comes no
// later than two of its cycles after the last one ("more than 2 CPU clock cycles"): 15.6 us on
// the 128 kHz oscillator, 125 us with CKDIV8. The fuse counts from the next reset on.
TEST(SimIsp, SckPhasesFollowTheClockTheFusesSelect) {
    struct Case {
        uint8_t low;
        unsigned hold_us; // the high level lasts 3 us more, the low one 7
        bool enters;
    } cases[] = {
        {0x6A, 0, true},   {0x7B, 12, false},  {0x7B, 13, true},
        {0x6B, 13, false}, {0x6B, 122, false}, {0x6B, 123, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + " hold " + std::to_string(c.hold_us));
        SimRig rig("tiny13");
        rig.init();
        rig.hvsp_enter();
        rig.frame(0x40, 0x4C);
        rig.frame(c.low, 0x2C);
        rig.frame(0x00, 0x64);
        rig.frame(0x00, 0x6C);
        ASSERT_TRUE(rig.sdo_wait_ready());
        rig.power_off();
        rig.isp_power_up();
        rig.isp_hold_us = c.hold_us;
        EXPECT_EQ(rig.isp_enable(), c.enters);
    }
}

TEST(SimIsp, FusesThatTakeTheResetPinLeaveOnlyHighVoltage) {
    struct Case {
        uint8_t high_fuse;
        bool isp;
    } cases[] = {{0xDF, true},
                 {0xFF, false} /* SPIEN */,
                 {0x5F, false} /* RSTDISBL */,
                 {0x9F, false} /* DWEN */};
    for (const Case& c : cases) {
        SimRig rig("tiny85");
        rig.init();
        hv_write_high_fuse_tiny85(rig, c.high_fuse);
        rig.isp_power_up();
        EXPECT_EQ(rig.isp_enable(), c.isp) << int(c.high_fuse);
        rig.power_off();
        rig.hvsp_enter();
        rig.frame(0x04, 0x4C);
        rig.frame(0x00, 0x7A);
        EXPECT_EQ(rig.frame(0x00, 0x7E), c.high_fuse) << "high voltage still reaches it";
    }
}

TEST(SimIsp, OldPartsAnswerOnlyTheirOwnForms) {
    // A locked AT90S reads its signature as 00 01 02.
    SimRig locked("90S8515");
    ready(locked);
    ASSERT_TRUE(locked.isp_enable());
    EXPECT_EQ(locked.isp_read(0x30, 0, 1), 0x93);
    locked.isp(0xAC, 0xF9, 0x00, 0x00); // 1111 1 LB2 LB1 1
    locked.wait_ms(20);
    for (uint8_t i = 0; i < 3; ++i)
        EXPECT_EQ(locked.isp_read(0x30, 0, i), i);

    // The AT90S4433 writes its fuse bits 4-0 from the second byte and ignores the new form.
    SimRig s4433("90S4433");
    ready(s4433);
    ASSERT_TRUE(s4433.isp_enable());
    EXPECT_EQ(s4433.isp_read(0x50, 0, 0), 0xDA);
    s4433.isp(0xAC, 0xA0, 0x00, 0xC0);
    s4433.wait_ms(20);
    EXPECT_EQ(s4433.isp_read(0x50, 0, 0), 0xC0); // 101 00000: all five bits programmed
    s4433.isp(0xAC, 0xBF, 0x00, 0x00);
    s4433.wait_ms(20);
    EXPECT_EQ(s4433.isp_read(0x50, 0, 0), 0xDF);

    // AC 100x xxxx is Chip Erase on every AT90S, whatever the low bits say.
    SimRig s2313("90S2313");
    ready(s2313);
    ASSERT_TRUE(s2313.isp_enable());
    s2313.isp(0x40, 0x00, 0x00, 0xCC);
    s2313.wait_ms(10);
    EXPECT_EQ(s2313.isp_read(0x20, 0, 0), 0xCC);
    s2313.isp(0xAC, 0xA0, 0x00, 0xCC); // the new fuse form: not an AT90S2313 instruction
    s2313.wait_ms(20);
    EXPECT_EQ(s2313.isp_read(0x20, 0, 0), 0xCC);
    s2313.isp(0xAC, 0x9F, 0x00, 0x00);
    s2313.wait_ms(20);
    // After an erase the chip answers only once a RESET pulse has restarted programming mode.
    EXPECT_EQ(s2313.isp_read(0x30, 0, 1), 0xFF);
    EXPECT_FALSE(s2313.isp_enable());
    s2313.isp_power_up();
    ASSERT_TRUE(s2313.isp_enable());
    EXPECT_EQ(s2313.isp_read(0x20, 0, 0), 0xFF);
    EXPECT_EQ(s2313.isp_read(0x30, 0, 1), 0x91);
}

TEST(SimIsp, OldPartsReadBackBusyValuesWhileWriting) {
    SimRig rig("90S2313");
    ready(rig);
    ASSERT_TRUE(rig.isp_enable());
    rig.isp(0x40, 0x00, 0x10, 0x12);
    EXPECT_EQ(rig.isp_read(0x20, 0x00, 0x10), 0x7F);
    EXPECT_TRUE(poll(rig, 0x20, 0x10, 0x12));
    rig.isp(0xC0, 0x00, 0x05, 0x12);
    EXPECT_EQ(rig.isp_read(0xA0, 0x00, 0x05), 0x80);
    rig.wait_ms(5);
    EXPECT_EQ(rig.isp_read(0xA0, 0x00, 0x05), 0x7F);
    rig.wait_ms(5);
    EXPECT_EQ(rig.isp_read(0xA0, 0x00, 0x05), 0x12);
}

TEST(SimIsp, StuckChipNeverFinishes) {
    SimRig rig("90S2313,stuck");
    ready(rig);
    ASSERT_TRUE(rig.isp_enable());
    rig.isp(0x40, 0x00, 0x10, 0x12);
    EXPECT_FALSE(poll(rig, 0x20, 0x10, 0x12));
    rig.wait_ms(1000);
    EXPECT_EQ(rig.isp_read(0x20, 0x00, 0x10), 0x7F);

    SimRig pp("mega8,stuck");
    pp.init();
    pp.pp_enter();
    pp.pp_load(L_XA1, 0x80);
    pp.pp_write_pulse(0);
    EXPECT_FALSE(pp.pp_wait_ready());
}

TEST(SimIsp, EesaveKeepsTheEepromThroughAnErase) {
    for (uint8_t high : {uint8_t{0xD9}, uint8_t{0xD1}}) {
        SimRig rig("mega8");
        ready(rig);
        ASSERT_TRUE(rig.isp_enable());
        rig.isp(0xAC, 0xA8, 0x00, high);
        rig.wait_ms(5);
        rig.isp(0xC0, 0x00, 0x10, 0xCC);
        rig.wait_ms(10);
        rig.isp(0xAC, 0x80, 0x00, 0x00);
        rig.wait_ms(10);
        EXPECT_EQ(rig.isp_read(0xA0, 0x00, 0x10), high == 0xD1 ? 0xCC : 0xFF) << int(high);
    }
}
