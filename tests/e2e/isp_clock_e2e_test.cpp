// In-system programming of chips that run from a slow clock: the virtual chip misses every SCK
// edge that comes sooner than its datasheet allows, so qorp must find the clock and keep to it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/board.h"
#include "cli/settings.h"
#include "devdb/chips.h"
#include "e2e/e2e_chip.h"
#include "platform/port.h"
#include "prog/connection.h"
#include "prog/mode.h"
#include "prog/protocols.h"
#include "sim/catalogue.h"
#include "sim/chip.h"
#include "sim/model.h"

namespace {

// The ATtiny13's low fuse: its 9.6 MHz oscillator through CKDIV8 (factory), the 128 kHz
// oscillator, and that through CKDIV8 (16 kHz).
constexpr uint8_t FACTORY = 0x6A, SLOW = 0x7B, SLOWEST = 0x6B;

TEST(E2eIspClock, ChipsOnTheSlowOscillatorAreWrittenAndReadBack) {
    for (uint8_t low : {SLOW, SLOWEST}) {
        SCOPED_TRACE(low);
        VirtualChip chip("tiny13");
        RunResult fused = chip.run({"--low=0x" + std::string(low == SLOW ? "7B" : "6B")});
        ASSERT_EQ(0, fused.status) << fused.err;

        std::vector<uint8_t> image = patterned_image(1024, 0x100, 96);
        RunResult write =
            chip.run({"-0", "-d", "-d", "prog.hex"}, {{"prog.hex", to_intel_hex(image)}});
        ASSERT_EQ(0, write.status) << write.err;
        EXPECT_NE(std::string::npos, write.err.find(low == SLOW ? "SCK period 32 us: the low fuse "
                                                                  "0x7B selects a 128000 Hz clock"
                                                                : "SCK period 252 us: the low fuse "
                                                                  "0x6B selects a 16000 Hz clock "
                                                                  "(CKDIV8)"))
            << write.err;

        RunResult read = chip.run({"-0", "-r", "p", "back.hex"});
        ASSERT_EQ(0, read.status) << read.err;
        RunResult verify =
            chip.run({"-0", "--slow=20", "-v", "prog.hex"}, {{"prog.hex", to_intel_hex(image)}});
        EXPECT_EQ(0, verify.status) << verify.err;
    }
}

// The shipped chip table and a virtual ATtiny13 in ISP mode, driven in this process.
class IspClock : public ::testing::Test {
  protected:
    std::string saved = data_dir;
    const SimModel* model = sim_find_model("tiny13");
    void SetUp() override {
        data_dir = QORP_SOURCE_DIR "/data/";
        ASSERT_EQ(fill_dev_list(), 0);
        ASSERT_NE(model, nullptr);
    }
    void TearDown() override {
        reset_mode_state();
        device = nullptr;
        free_dev_list();
        data_dir = saved;
    }
    // Selects the chip; the caller may change the entry before power_up.
    void start() {
        reset_settings();
        reset_board_state();
        reset_mode_state();
        prog_mode = ISP;
        ASSERT_EQ(find_device("tiny13"), 0);
    }
    void connect(SimMemory memory) {
        SimConfig config;
        config.model = model;
        set_port_backend(std::make_unique<SimBoard>(config, std::move(memory)));
        board_open();
        power_up();
    }
};

// Below the clock's minimum phase the chip never takes Programming Enable; at it, it does.
TEST_F(IspClock, AForcedPhaseBelowTheChipsMinimumFails) {
    struct Case {
        uint8_t low;
        uint16_t phase; // 0: qorp's own choice
        bool answers;
        uint16_t slow = 0; // --slow: added to every line level
    } cases[] = {
        {FACTORY, 0, true},   {FACTORY, 3, true},    // 1.2 MHz: two cycles are 1.7 us
        {SLOW, 0, true},      {SLOW, 3, false},      // 128 kHz: two cycles are 15.6 us
        {SLOW, 15, false},    {SLOW, 16, true},      //
        {SLOWEST, 0, true},   {SLOWEST, 124, false}, // 16 kHz: 125 us
        {SLOWEST, 125, true}, {SLOW, 3, true, 13},   // the slowdown makes the 3 us phase 16 us
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.low) + " phase " + std::to_string(c.phase));
        start();
        isp_force_phase(c.phase);
        board_set_slowdown(c.slow);
        SimMemory memory = sim_fresh_memory(*model);
        memory.fuse[0] = c.low;
        connect(std::move(memory));
        uint8_t signature[3];
        for (uint32_t i = 0; i < 3; ++i)
            signature[i] = read_byte(MEM_SIGNATURE, i);
        EXPECT_EQ(c.answers, signature[0] == 0x1E && signature[1] == 0x90 && signature[2] == 0x07);
        shut_down_board();
    }
}

// The virtual chip takes no instruction while it erases and reports itself busy. Polling goes
// on for the table's time (its delays alone), so a table time that leaves the chip no time at
// all ends in a failed erase, never a false one.
TEST_F(IspClock, AnEraseTimeBelowTheChipsFails) {
    for (uint16_t erase_ms : {4, 0}) {
        SCOPED_TRACE(erase_ms);
        start();
        DeviceEntry shortened = *device;
        shortened.erase_delay = erase_ms;
        device = &shortened;
        connect(sim_fresh_memory(*model));
        EXPECT_EQ(erase_chip(), erase_ms == 0 ? 1 : 0);
        shut_down_board();
    }
}

} // namespace
