// QORP_SIM parsing, the state file and the trace.
#include <gtest/gtest.h>

#include <fstream>

#include "sim/sim_driver.h"
#include "support/e2e.h"

TEST(SimOpen, ModelsAndOptions) {
    struct Case {
        const char* setting;
        const char* error; // nullptr: opens
    } cases[] = {
        {"mega8", nullptr},
        {"ATmega8", nullptr},
        {"atTINY13", nullptr},
        {"90s2313", nullptr},
        {"AT90S2313", nullptr},
        {"empty", nullptr},
        {"none", nullptr},
        {"tiny15,old,stuck", nullptr},
        {"mega8,access=0.25,clock=-25", nullptr},
        {"mega8,access=4,clock=+50", nullptr},
        {"mega8,access=0.2",
         "option `access' takes the microseconds one port access takes, 0.25 to 4"},
        {"mega8,access=4.001",
         "option `access' takes the microseconds one port access takes, 0.25 to 4"},
        {"mega8,access=.5",
         "option `access' takes the microseconds one port access takes, 0.25 to 4"},
        {"mega8,access=1.",
         "option `access' takes the microseconds one port access takes, 0.25 to 4"},
        {"mega8,clock=-51",
         "option `clock' takes the chip clock's deviation in percent, -50 to +50"},
        {"mega8,clock=10%",
         "option `clock' takes the chip clock's deviation in percent, -50 to +50"},
        {"mega8,clock=", "option `clock' takes the chip clock's deviation in percent, -50 to +50"},
        {"mega9", "unknown model `mega9'"},
        {"", "unknown model `'"},
        {"mega8,fast", "unknown option `fast'; `man qorp' lists the options of QORP_SIM"},
        {"mega8,", "unknown option `'; `man qorp' lists the options of QORP_SIM"},
        {"mega8,old", "option `old' is for the ATtiny15 only"},
        {"mega8,state=", "option `state' needs a file name"},
        {"empty,state=x", "option `state' needs a chip in the socket"},
        {"mega8,trace=/nonexistent/dir/t",
         "can't create trace file `/nonexistent/dir/t': No such file or directory"},
    };
    for (const Case& c : cases) {
        std::string error;
        std::unique_ptr<PortBackend> port = sim_open(c.setting, error);
        if (c.error == nullptr) {
            EXPECT_TRUE(port) << c.setting << ": " << error;
        } else {
            EXPECT_FALSE(port) << c.setting;
            EXPECT_EQ(error, c.error) << c.setting;
        }
    }
    std::string error;
    SimRig rig("ATMEGA328p");
    EXPECT_STREQ(rig.chip().model().name, "mega328P");
}

namespace {

void write_some_flash(const std::string& setting) {
    SimRig rig(setting);
    rig.init();
    rig.isp_power_up();
    ASSERT_TRUE(rig.isp_enable());
    rig.isp(0x40, 0x00, 0x05, 0xCC);
    rig.isp(0x4C, 0x00, 0x00, 0x00);
    rig.wait_ms(5);
    rig.isp(0xAC, 0xA0, 0x00, 0xE2);
    rig.wait_ms(5);
    rig.power_off();
    rig.port->close();
}

} // namespace

TEST(SimState, SurvivesARunAndRefusesDamageOrAnotherModel) {
    std::string dir = scratch_dir();
    std::string path = dir + "/chip.state";
    write_some_flash("mega8,state=" + path);
    std::string saved = read_whole_file(path);
    ASSERT_FALSE(saved.empty());
    {
        SimRig rig("mega8,state=" + path);
        EXPECT_EQ(rig.chip().memory().flash[0x0A], 0xCC);
        EXPECT_EQ(rig.chip().memory().flash[0x0B], 0xFF);
        EXPECT_EQ(rig.chip().memory().fuse[0], 0xE2);
        EXPECT_EQ(rig.chip().memory().calibration[0],
                  sim_fresh_memory(rig.chip().model()).calibration[0]);
    }

    std::string error;
    EXPECT_FALSE(sim_open("tiny13,state=" + path, error));
    EXPECT_EQ(error, "state file `" + path + "' is for ATmega8, not ATtiny13");

    std::string flipped = saved;
    flipped[flipped.size() - 100] ^= 0x01;
    std::string truncated = saved.substr(0, saved.size() - 1);
    for (const std::string& bad : {flipped, truncated, std::string("garbage\n"), std::string()}) {
        write_whole_file(path, bad);
        EXPECT_FALSE(sim_open("mega8,state=" + path, error));
        EXPECT_EQ(error, "state file `" + path + "' is damaged");
        EXPECT_EQ(read_whole_file(path), bad) << "the file is left as it was";
    }
}

TEST(SimState, MissingFileIsAFreshChipAndNoStateMeansNoFile) {
    std::string dir = scratch_dir();
    {
        SimRig rig("tiny85,state=" + dir + "/new.state");
        const SimMemory& m = rig.chip().memory();
        EXPECT_EQ(m.flash.size(), 8192u);
        EXPECT_EQ(m.fuse[0], 0x62);
        EXPECT_EQ(m.fuse[1], 0xDF);
        EXPECT_EQ(m.fuse[2], 0xFF);
        EXPECT_EQ(m.lock, 0xFF);
    }
    EXPECT_FALSE(read_whole_file(dir + "/new.state").empty());
}

TEST(SimTrace, ShowsCommandsChipEventsAndTime) {
    std::string path = scratch_dir() + "/trace.txt";
    {
        SimRig rig("mega8,trace=" + path);
        rig.init(0x0D); // 13.0 V
        rig.pp_enter();
        rig.pp_exit();
        rig.write(3, 0x0E);
        rig.pp_enter();
        rig.pp_read(0);
        rig.pp_load(L_XA1, 0x80);
        rig.pp_write_pulse(0);
        rig.pp_wait_ready();
        rig.pp_exit();
        rig.read(2);
    }
    std::string trace = read_whole_file(path);
    for (const char* line :
         {"write 5 0x9b\n", "write 15 0x84\n", "read 2 0xff\n",
          "chip: programming voltage 13.0 V is above the 12.5 V limit; not entering\n",
          "chip: entered parallel programming mode\n", "chip: chip erased\n",
          "chip: OE low while the board drives the data bus (register 5 = 0x89): bus contention\n",
          "chip: left parallel programming mode (programming voltage off)\n"}) {
        EXPECT_NE(trace.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(trace.rfind("time "), trace.rfind('\n', trace.size() - 2) + 1);
}
