/*
 * Drives the virtual board through raw ports and register writes, without the tool's bus layer, to
 * check its probe answers, register clearing, voltage decoding and data line direction.
 */
#include <gtest/gtest.h>

#include "sim/sim_driver.h"

TEST(SimBoard, LoopbackProbePassesOnlyWhenABoardAnswers) {
    for (const char* setting : {"mega8", "empty", "tiny13"}) {
        SimRig rig(setting);
        EXPECT_EQ(rig.loopback_failures(), 0) << setting;
    }
    SimRig none("none");
    EXPECT_EQ(none.loopback_failures(), 0x7E);
}

TEST(SimBoard, ModeWordsClearTheirGroupAndVoltagesDecode) {
    SimRig rig("mega8");
    rig.init(0x0E);
    rig.write(15, 0x80);
    rig.write(9, 0x5A);
    rig.write(13, 0xC3);
    EXPECT_TRUE(rig.board->vcc_on());
    EXPECT_EQ(rig.board->vcc_dv(), 45u);
    EXPECT_EQ(rig.board->vpp_dv(), 120u);
    // Registers 9 and 13 were filled above, so the zeros show the clearing; register 15 survives
    // this write but not the one to register 7.
    rig.write(5, 0x89);
    EXPECT_EQ(rig.board->reg(9), 0);
    EXPECT_EQ(rig.board->reg(13), 0);
    EXPECT_TRUE(rig.board->vcc_on());
    rig.write(7, 0x80);
    EXPECT_FALSE(rig.board->vcc_on());
    EXPECT_EQ(rig.board->reg(3), 0);

    // In these rows bits 4 and 5 add 5 each to a VCC of 45, and VPP is 260 less 10 per low nibble
    // step, less 55 with bit 7 set: 0x88 gives 260 - 80 - 55 = 125.
    struct Case {
        uint8_t code;
        unsigned vcc, vpp;
    } cases[] = {{0x0E, 45, 120}, {0x1E, 50, 120}, {0x38, 60, 180}, {0x88, 45, 125},
                 {0xCF, 45, 55},  {0x00, 45, 260}, {0x2F, 55, 110}};
    for (const Case& c : cases) {
        rig.write(3, c.code);
        EXPECT_EQ(rig.board->vcc_dv(), c.vcc) << int(c.code);
        EXPECT_EQ(rig.board->vpp_dv(), c.vpp) << int(c.code);
    }
}

TEST(SimBoard, DataLinesTurnAroundOnlyInByteMode) {
    SimRig rig("mega8");
    rig.port->out(PORT_DATA, 0x5A);
    rig.port->out(PORT_CONTROL, 0x22);
    EXPECT_EQ(rig.port->in(PORT_DATA), 0x5A); // standard mode: the PC still drives the lines
    // Bit 5 of the control port, already set, takes effect once this selects byte mode.
    rig.port->out(PORT_ECR, 0x35);
    EXPECT_EQ(rig.port->in(PORT_DATA), 0xFF); // register 2: RDY/BSY of an unpowered chip floats
    rig.port->out(PORT_CONTROL, 0x02);
    EXPECT_EQ(rig.port->in(PORT_DATA), 0x5A);
}
