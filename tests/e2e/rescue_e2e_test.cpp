// Rescuing chips whose RESET pin is disabled and whose start-up time is short: such a chip has
// started its program before the normal power-up's programming voltage comes, and only the
// quick power-up reaches it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "board/board.h"
#include "cli/settings.h"
#include "devdb/chips.h"
#include "e2e/e2e_chip.h"
#include "platform/port.h"
#include "prog/connection.h"
#include "prog/mode.h"
#include "sim/catalogue.h"
#include "sim/chip.h"
#include "sim/model.h"
#include "sim/sim.h"

namespace {

struct Rescue {
    const char* chip;
    ProgMode mode;    // the high-voltage mode that finds it
    uint8_t low;      // clock and start-up fuses
    uint8_t high;     // with RSTDISBL programmed
    bool needs_quick; // the normal power-up comes after the program has started
};

// Low fuses: the factory clock with SUT at "BOD enabled" (no time-out, 6 + 14 clocks), which
// only the quick power-up beats, or at "fast rising power" (4 ms), which the normal power-ups
// beat too: they bring the programming voltage within about 0.15 ms.
const Rescue RESCUES[] = {
    {"tiny13", HVS, 0x62, 0xFE, true},    {"tiny85", HVS, 0x42, 0x5F, true},
    {"tiny85", HVS, 0x52, 0x5F, false},   {"tiny84", HVS, 0x42, 0x5F, true},
    {"tiny2313", PAR, 0x44, 0xDE, true},  {"mega328P", PAR, 0x42, 0x59, true},
    {"mega328P", PAR, 0x52, 0x59, false},
};

std::string label(const Rescue& r) {
    char text[64];
    std::snprintf(text, sizeof text, "%s low 0x%02X high 0x%02X", r.chip, r.low, r.high);
    return text;
}

std::string hex(uint8_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v);
    return text;
}

// The chip set up as its owner left it, by qorp itself while RESET still worked.
void lock_out(const VirtualChip& chip, const Rescue& r) {
    RunResult set = chip.run({"--low=" + hex(r.low), "--high=" + hex(r.high)});
    ASSERT_EQ(0, set.status) << set.err;
    RunResult isp = chip.run({"-0", "-r", "f"});
    ASSERT_EQ(13, isp.status) << "in-system programming should no longer reach it";
}

TEST(E2eRescue, ChipsWithADisabledResetAndAShortStartUpAreFoundAndFreed) {
    for (const Rescue& r : RESCUES) {
        SCOPED_TRACE(label(r));
        VirtualChip chip(r.chip);
        chip.traced = true;
        lock_out(chip, r);

        RunResult found = chip.run({"-d", "-r", "f"});
        ASSERT_EQ(0, found.status) << found.err;
        std::map<std::string, std::vector<uint8_t>> fuses = fuse_summary(found.out);
        EXPECT_EQ(std::vector<uint8_t>{r.low}, fuses["Low"]);
        EXPECT_EQ(std::vector<uint8_t>{r.high}, fuses["High"]);
        std::string said = std::string(r.mode == PAR ? "PAR" : "HVS") +
                           " mode: no answer to the normal power-up; the quick power-up";
        EXPECT_EQ(r.needs_quick ? 1 : 0, count_of(found.err, said)) << found.err;
        std::string trace = chip.trace();
        EXPECT_EQ(r.needs_quick,
                  trace.find("drives the Prog_enable pins; not entering") != std::string::npos);

        // A named chip gets the same retry.
        RunResult named = chip.run({"-n", r.chip, "-r", "f"});
        ASSERT_EQ(0, named.status) << named.err;
        EXPECT_EQ(std::vector<uint8_t>{r.high}, fuse_summary(named.out)["High"]);

        RunResult freed = chip.run({"-f", "RSTDISBL=1"});
        ASSERT_EQ(0, freed.status) << freed.err;
        RunResult isp = chip.run({"-0", "-r", "f"});
        ASSERT_EQ(0, isp.status) << isp.err;
        EXPECT_EQ(std::vector<uint8_t>{r.low}, fuse_summary(isp.out)["Low"]);
    }
}

// In-process against the virtual board, so that the retry can be switched off.
class RescueDetect : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_settings();
        reset_connection_state();
        data_dir = QORP_SOURCE_DIR "/data/";
        ASSERT_EQ(fill_dev_list(), 0);
    }
    void TearDown() override {
        shut_down_board();
        port_release();
        free_dev_list();
        device = nullptr;
        reset_settings();
        reset_connection_state();
    }
    // A chip in the socket with these fuse bytes, the board opened on it.
    void insert(const char* name, uint8_t low, uint8_t high) {
        const SimModel* model = sim_find_model(name);
        ASSERT_NE(nullptr, model);
        SimMemory memory = sim_fresh_memory(*model);
        memory.fuse[0] = low;
        memory.fuse[1] = high;
        std::string path = scratch_dir() + "/chip.state";
        std::string error;
        ASSERT_TRUE(sim_save_state(path, *model, memory, error)) << error;
        std::unique_ptr<PortBackend> sim = sim_open(std::string(name) + ",state=" + path, error);
        ASSERT_NE(nullptr, sim) << error;
        reset_board_state();
        reset_mode_state();
        set_port_backend(std::move(sim));
        ASSERT_EQ(board_open(), 0);
    }
    void remove() {
        shut_down_board();
        port_release();
        device = nullptr;
        reset_settings();
    }
};

TEST_F(RescueDetect, WithoutTheRetryTheChipIsNotFound) {
    for (const Rescue& r : RESCUES) {
        if (!r.needs_quick) continue;
        SCOPED_TRACE(label(r));
        insert(r.chip, r.low, r.high);
        set_quick_retry(false);
        EXPECT_EQ(1, detect_device(PAR, ISP, nullptr));
        remove();

        insert(r.chip, r.low, r.high);
        set_quick_retry(true);
        ASSERT_EQ(0, detect_device(PAR, ISP, nullptr));
        EXPECT_STREQ(r.chip, device->name);
        EXPECT_EQ(r.mode, prog_mode);
        EXPECT_EQ(1, quick_power);
        remove();
    }
}

// The factory clock and start-up fuses leave the chip in reset long enough: with RESET
// disabled the normal power-up still enters at once.
TEST_F(RescueDetect, DefaultStartUpFusesNeedNoRetry) {
    for (const Rescue& r : RESCUES) {
        SCOPED_TRACE(r.chip);
        const SimModel* model = sim_find_model(r.chip);
        insert(r.chip, model->fuse_default[0], r.high);
        ASSERT_EQ(0, detect_device(PAR, ISP, nullptr));
        EXPECT_EQ(r.mode, prog_mode);
        EXPECT_EQ(0, quick_power);
        remove();
    }
}

} // namespace
