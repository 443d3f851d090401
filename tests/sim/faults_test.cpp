// The virtual board's faults, driven with the datasheet's parallel sequences on an ATmega8.
#include <gtest/gtest.h>

#include "sim/sim_driver.h"

namespace {

constexpr uint8_t SEL_CMD = L_XA1, SEL_ADDR_LOW = 0;

uint8_t read_sig(SimRig& rig, uint8_t i) {
    rig.pp_load(SEL_CMD, 0x08);
    rig.pp_load(SEL_ADDR_LOW, i);
    return rig.pp_read(0);
}

TEST(SimFaults, OptionsNeedACount) {
    const char* const refused[] = {"flaky",     "flaky=",      "flaky=0",
                                   "unplug=-3", "brownout=1x", "seed=99999999999999999999",
                                   "sigint=abc"};
    for (const char* option : refused) {
        std::string error;
        EXPECT_FALSE(sim_open(std::string("mega8,") + option, error)) << option;
        EXPECT_NE(error.find("needs a count from 1 up"), std::string::npos) << error;
    }
    std::string error;
    EXPECT_TRUE(sim_open("mega8,flaky=3,seed=9,unplug=10,brownout=5,sigquit=7", error)) << error;
}

TEST(SimFaults, PulledCableFloatsAndDropsWrites) {
    SimRig rig("mega8");
    rig.init();
    rig.pp_enter();
    SimRig unplugged("mega8,unplug=" + std::to_string(rig.board->port_accesses()));
    unplugged.init();
    unplugged.pp_enter();
    EXPECT_EQ(unplugged.port->in(PORT_STATUS), 0x7F); // no board: the status lines float
    EXPECT_EQ(read_sig(unplugged, 1), 0xFF);
    // The power-down never reached the board: the chip stays as it was.
    unplugged.power_off();
    EXPECT_EQ(unplugged.chip().mode(), CHIP_PP);
}

TEST(SimFaults, BrownoutLeavesProgrammingModeAndLosesTheWrite) {
    SimRig rig("mega8,stuck");
    rig.init();
    rig.pp_enter();
    uint64_t entered = rig.board->port_accesses();
    SimRig dipped("mega8,brownout=" + std::to_string(entered + 40));
    dipped.init();
    dipped.pp_enter();
    ASSERT_EQ(dipped.chip().mode(), CHIP_PP);
    while (dipped.board->port_accesses() < entered + 40)
        read_sig(dipped, 0);
    // Back with 12 V already on RESET is no entry: the chip stays out until switched off and on.
    EXPECT_EQ(dipped.chip().mode(), CHIP_REFUSED);
    EXPECT_EQ(read_sig(dipped, 1), 0xFF);
    dipped.power_off();
    dipped.pp_enter();
    EXPECT_EQ(read_sig(dipped, 1), 0x93);
}

TEST(SimFaults, FlakyLineIsRepeatableForASeed) {
    auto answers = [](const std::string& setting) {
        SimRig rig(setting);
        rig.init();
        rig.pp_enter();
        std::string bits;
        for (int i = 0; i < 200; ++i)
            bits += (rig.read(2) & 1) ? '1' : '0';
        return bits;
    };
    std::string clean = answers("mega8"), a = answers("mega8,flaky=10,seed=3");
    EXPECT_EQ(clean, std::string(200, '1')); // an idle chip is ready
    EXPECT_EQ(a, answers("mega8,flaky=10,seed=3"));
    EXPECT_NE(a, answers("mega8,flaky=10,seed=4"));
    size_t wrong = std::count(a.begin(), a.end(), '0');
    EXPECT_GT(wrong, 5u);
    EXPECT_LT(wrong, 50u);
}

} // namespace
