// In-system programming of chips that run from a slow clock: the virtual chip misses every SCK
// edge that comes sooner than its datasheet allows, so qorp must find the clock and keep to it.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "board/board.h"
#include "cli/settings.h"
#include "devdb/chips.h"
#include "e2e/e2e_chip.h"
#include "msg/msg.h"
#include "platform/port.h"
#include "prog/connection.h"
#include "prog/mode.h"
#include "prog/operations.h"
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
        EXPECT_NE(std::string::npos, write.err.find(low == SLOW ? "SCK period 42 us: the low fuse "
                                                                  "0x7B selects a 128000 Hz clock"
                                                                : "SCK period 334 us: the low fuse "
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
    void start(const char* chip = "tiny13") {
        reset_settings();
        reset_board_state();
        reset_mode_state();
        prog_mode = ISP;
        ASSERT_EQ(find_device(chip), 0);
    }
    void connect(SimMemory memory) {
        SimConfig config;
        config.model = model;
        set_port_backend(std::make_unique<SimBoard>(config, std::move(memory)));
        board_open();
        power_up();
    }
};

// At or below the clock's minimum level the chip never takes Programming Enable; above it, it
// does. A forced phase is waited from the end of the register write that makes the level, so the
// write's own three port accesses (3 us here) lengthen it.
TEST_F(IspClock, AForcedPhaseBelowTheChipsMinimumFails) {
    struct Case {
        uint8_t low;
        uint16_t phase; // 0: qorp's own choice
        bool answers;
        uint16_t slow = 0; // --slow: added to every line level
    } cases[] = {
        {FACTORY, 0, true},    {FACTORY, 1, true},    // 1.2 MHz: two cycles are 1.7 us
        {SLOW, 0, true},       {SLOW, 3, false},      // 128 kHz: two cycles are 15.6 us
        {SLOW, 12, false},     {SLOW, 13, true},      //
        {SLOWEST, 0, true},    {SLOWEST, 121, false}, // 16 kHz: 125 us
        {SLOWEST, 122, false}, {SLOWEST, 123, true},  // "more than" two cycles
        {SLOW, 3, true, 13},                          // the slowdown makes the 6 us levels 19 us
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

// The virtual chip takes no instruction while it erases, reports itself busy and reads what it
// held. Poll RDY/BSY confirms every erase of a chip that has it, also where one poll costs more
// than the table's time, so a table time below the chip's is made up by the poll. A chip
// without it must take Programming Enable again after the table's time, which it does not
// while it still erases. The erase with its check, on a programmed chip.
TEST_F(IspClock, AnEraseTimeBelowTheChipsFails) {
    struct Case {
        const char* chip;
        uint8_t low; // 0: the factory fuse
        uint32_t erase_us;
        bool erased;
    } cases[] = {
        {"tiny13", 0, 4000, true},
        {"tiny13", 0, 3000, true}, // polled until ready
        {"tiny13", 0, 0, true},    // no time at all: polled until ready
        {"mega8", 0, 9000, true},
        {"mega8", 0, 2000, true}, // polled until ready
        {"tiny13", SLOW, 4000, true},
        {"tiny13", SLOW, 1000, true}, // a poll dearer than the 1 ms: polled all the same
        {"tiny13", SLOWEST, 4000, true},
        {"tiny13", SLOWEST, 3000, true}, // one instruction at 16 kHz outlasts the 1 ms missing
        {"mega161", 0, 28000, true},
        // No Poll RDY/BSY: still erasing when asked back, it is asked again in each bit frame,
        // each after a RESET pulse and 22 ms, until it takes Programming Enable once done.
        {"mega161", 0, 5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + " " + std::to_string(c.low) + " " +
                     std::to_string(c.erase_us));
        model = sim_find_model(c.chip);
        start(c.chip);
        DeviceEntry shortened = *device;
        shortened.erase_us = c.erase_us;
        device = &shortened;
        SimMemory memory = sim_fresh_memory(*model);
        if (c.low != 0) memory.fuse[0] = c.low;
        for (size_t a = 0; a < memory.flash.size(); ++a)
            memory.flash[a] = static_cast<uint8_t>(a);
        settings.verbosity = MSG_ERROR;
        connect(std::move(memory));
        ::testing::internal::CaptureStderr();
        JobResult job;
        EXPECT_EQ(erase_device(job), c.erased ? 0 : 1);
        std::string err = ::testing::internal::GetCapturedStderr();
        if (!c.erased) {
            EXPECT_NE(err.find("error: erasing failed: the chip did not finish the erase"),
                      std::string::npos)
                << err;
        }
        shut_down_board();
    }
}

// The brown-out counts in port accesses from the erase instruction on: every one of them.
uint64_t accesses_until_erased(const std::string& trace) {
    uint64_t accesses = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("write ", 0) == 0) accesses += 3;
        if (line.rfind("read ", 0) == 0) accesses += 4;
        if (line == "chip: chip erased") return accesses;
    }
    return 0;
}

// At 16 kHz one Poll RDY/BSY costs more than the erase: an erase that never ends, or that a
// dip of the supply cuts short, must still never pass for one that happened, on a programmed
// chip and on a locked blank one, with -e and with a Flash write.
TEST(E2eIspClockErase, AtTheSlowestClockAnEraseThatDidNotHappenFails) {
    const std::string image = to_intel_hex(patterned_image(1024, 0, 1024));
    const std::string other = to_intel_hex(patterned_image(1024, 0x40, 200));
    auto prepared = [&](bool locked) {
        VirtualChip chip("tiny13");
        EXPECT_EQ(0, chip.run({"--low=0x6B"}).status);
        if (locked)
            EXPECT_EQ(0, chip.run({"-0", "-l"}).status);
        else
            EXPECT_EQ(0, chip.run({"-0", "fw.hex"}, {{"fw.hex", image}}).status);
        return read_whole_file(chip.state_path());
    };
    const std::string programmed = prepared(false), locked = prepared(true);
    struct Job {
        const char* what;
        std::vector<std::string> args;
    } jobs[] = {{"erase", {"-0", "-e"}}, {"write", {"-0", "other.hex"}}};
    for (const Job& job : jobs) {
        for (const std::string* start : {&programmed, &locked}) {
            SCOPED_TRACE(std::string(job.what) + (start == &locked ? " locked" : " programmed"));
            auto run = [&](const std::string& faults, std::string* trace) {
                VirtualChip chip("tiny13", faults);
                chip.traced = trace != nullptr;
                write_whole_file(chip.state_path(), *start);
                RunResult r = chip.run(job.args, {{"other.hex", other}});
                if (trace != nullptr) *trace = chip.trace();
                return std::make_pair(r, read_whole_file(chip.state_path()));
            };
            std::string trace;
            auto [clean, wanted] = run("", &trace);
            ASSERT_EQ(0, clean.status) << clean.err;
            uint64_t erased_at = accesses_until_erased(trace);
            ASSERT_GT(erased_at, 600u);

            auto [stuck, stuck_state] = run(",stuck", nullptr);
            EXPECT_NE(0, stuck.status) << "an erase that never ended passed";
            EXPECT_NE(stuck.err.find("error: "), std::string::npos) << stuck.err;
            // From before the erase instruction to after the chip has finished.
            for (uint64_t at = erased_at - 600; at <= erased_at + 300; at += 23) {
                SCOPED_TRACE(at);
                auto [r, state] = run(",brownout=" + std::to_string(at), nullptr);
                if (r.status == 0) {
                    EXPECT_EQ(state, wanted)
                        << "status 0, but the chip does not hold what was asked";
                } else {
                    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
                }
            }
        }
    }
}

} // namespace
