// The step lines, the progress drawn on a terminal and the run summary, with a clock the test
// moves itself.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "cli/settings.h"
#include "devdb/chips.h"
#include "image/buffers.h"
#include "prog/connection.h"
#include "prog/progress.h"
#include "support/terminal.h"

namespace {

uint64_t fake_us;
uint64_t fake_clock() {
    return fake_us;
}

class ProgressTest : public ::testing::Test {
  protected:
    DeviceEntry chip{};

    void SetUp() override {
        reset_settings();
        reset_progress();
        fake_us = 0;
        set_progress_clock(fake_clock);
        std::snprintf(chip.name, sizeof chip.name, "mega8");
        chip.flash_size = 8192;
        chip.eeprom_size = 512;
        chip.fuse_bytes = 2;
        chip.fuse_protocol = 4;
        device = &chip;
        ASSERT_EQ(0, allocate_buffers());
    }
    void TearDown() override {
        device = nullptr;
        allocate_buffers();
        reset_progress();
        set_progress_terminal(-1);
        reset_settings();
    }
    // One step over `total` bytes as the loops report it, `us_per_byte` of the clock each; the
    // step fails after `fail_at` bytes when that is below the total.
    static void run_step(int kind, uint32_t total, uint64_t us_per_byte = 100,
                         uint32_t fail_at = UINT32_MAX) {
        step_begin(kind);
        for (uint32_t a = 0; a < total; ++a) {
            if (a == fail_at) {
                step_failed();
                return;
            }
            show_progress(total, a);
            fake_us += us_per_byte;
        }
        step_done();
    }
    static void write_fuse_step(int index, uint8_t value) {
        fuse_step_begin(index, value);
        step_done();
    }
};

TEST_F(ProgressTest, ElsewhereThanATerminalOneLinePerStepWithoutRedrawing) {
    set_progress_terminal(0);
    settings.verbosity = MSG_INFO;
    testing::internal::CaptureStderr();
    run_step(STEP_ERASE, 0);
    run_step(STEP_WRITE_FLASH, 2048);
    step_begin(STEP_VERIFY_FLASH);
    show_progress(2048, 0x1A);
    report_mismatch(0x1A, 0x0C, 0xFF);
    run_step(STEP_WRITE_EEPROM, 512, 100, 3);
    write_fuse_step(0, 0xE4);
    write_fuse_step(3, 0xFC);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Erasing. . . Ok\n"
                                                      "Writing Flash. . . Ok\n"
                                                      "Verifying Flash. . . failed at 001A:0C-FF\n"
                                                      "Writing EEPROM. . . failed\n"
                                                      "writing fuse low byte (0xE4). . . Ok\n"
                                                      "writing lock byte (0xFC). . . Ok\n");
}

TEST_F(ProgressTest, OnATerminalTheLineReachesAHundredAndEndsWithTheResult) {
    set_progress_terminal(1);
    testing::internal::CaptureStderr();
    run_step(STEP_WRITE_FLASH, 2048, 1000);
    std::string written = testing::internal::GetCapturedStderr();
    std::vector<std::string> expected = {
        "Writing Flash. . . [###############] 100%  2,048/2,048 bytes  2.0 s  Ok"};
    EXPECT_EQ(screen_lines(written), expected);
    // Drawn over in place, with the percentage going up one by one on the way.
    EXPECT_EQ(written.find('\n'), written.size() - 1);
    EXPECT_NE(written.find("[...............]   0%  0/2,048 bytes  0.0 s"), std::string::npos);
    EXPECT_NE(written.find("[#######........]  50%  1,024/2,048 bytes  1.0 s"), std::string::npos);
    EXPECT_NE(written.find("[##############.]  99%  2,028/2,048 bytes  2.0 s"), std::string::npos);
}

TEST_F(ProgressTest, OnATerminalFailuresKeepTheBarWhereTheStepStopped) {
    set_progress_terminal(1);
    testing::internal::CaptureStderr();
    run_step(STEP_WRITE_EEPROM, 512, 100, 128);
    step_begin(STEP_VERIFY_FLASH);
    show_progress(8192, 0x1A);
    report_mismatch(0x1A, 0x0C, 0xFF);
    run_step(STEP_ERASE, 0);
    std::vector<std::string> expected = {
        "Writing EEPROM. . . [####..............]  24%  127/512 bytes  0.0 s  failed",
        "Verifying Flash. . . [.............]   0%  26/8,192 bytes  0.0 s  failed at 001A:0C-FF",
        "Erasing. . . Ok",
    };
    EXPECT_EQ(screen_lines(testing::internal::GetCapturedStderr()), expected);
}

struct VisibilityCase {
    int terminal;
    int16_t verbosity;
    std::vector<std::string> screen;
};

// Long steps show on a terminal unless -Q; the quick fuse steps and anything elsewhere only at -d.
TEST_F(ProgressTest, WhatShowsWhere) {
    const std::string read_line =
        "Reading EEPROM. . . [##################] 100%  512/512 bytes  0.0 s  Ok";
    const VisibilityCase cases[] = {
        {1, -1, {}},
        {1, 0, {read_line}},
        {1, 1, {read_line, "writing fuse high byte (0xD1). . . Ok"}},
        {0, 0, {}},
        {0, 1, {"Reading EEPROM. . . Ok", "writing fuse high byte (0xD1). . . Ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("terminal " + std::to_string(c.terminal) + ", verbosity " +
                     std::to_string(c.verbosity));
        reset_progress();
        set_progress_terminal(c.terminal);
        settings.verbosity = c.verbosity;
        testing::internal::CaptureStderr();
        run_step(STEP_READ_EEPROM, 512, 10);
        write_fuse_step(1, 0xD1);
        EXPECT_EQ(screen_lines(testing::internal::GetCapturedStderr()), c.screen);
    }
}

TEST_F(ProgressTest, AnotherMessageGetsALineOfItsOwnAndTheStepGoesOnBelow) {
    set_progress_terminal(1);
    testing::internal::CaptureStderr();
    step_begin(STEP_READ_FLASH);
    show_progress(100, 49);
    msg(MSG_ERROR, "warning: something\n");
    show_progress(100, 50);
    step_done();
    std::vector<std::string> expected = {
        "Reading Flash. . . [#########..........]  49%  49/100 bytes  0.0 s",
        "warning: something",
        "Reading Flash. . . [###################] 100%  100/100 bytes  0.0 s  Ok",
    };
    EXPECT_EQ(screen_lines(testing::internal::GetCapturedStderr()), expected);
}

// At most one drawing per percent, but the elapsed time still moves on a slow step.
TEST_F(ProgressTest, RedrawsWhenThePercentOrTheTimeMoves) {
    set_progress_terminal(1);
    testing::internal::CaptureStderr();
    run_step(STEP_READ_FLASH, 100000, 0);
    std::string fast = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(fast.begin(), fast.end(), '\r'), 102); // start, 0..99, the end

    testing::internal::CaptureStderr();
    run_step(STEP_READ_FLASH, 4, 300000);
    std::string slow = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(slow.begin(), slow.end(), '\r'), 6);
    EXPECT_NE(slow.find("100%  4/4 bytes  1.2 s  Ok"), std::string::npos);
}

TEST_F(ProgressTest, ElapsedTimeFromAMinuteOn) {
    set_progress_terminal(1);
    testing::internal::CaptureStderr();
    run_step(STEP_WRITE_FLASH, 1, 65'400'000);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("1/1 bytes  1:05 min  Ok"),
              std::string::npos);
}

struct SummaryCase {
    const char* what;
    ProgMode mode;
    void (*run)();
    std::string line; // "" for none
};

TEST_F(ProgressTest, SummaryNamesTheChipTheModeAndWhatWasDone) {
    const SummaryCase cases[] = {
        {"write of both memories and two fuse bytes", PAR,
         [] {
             // The file holds two blocks far apart: the summary counts their bytes only.
             flash_data_size = 8000;
             std::memset(flash_held, 1, 1000);
             std::memset(flash_held + 7766, 1, 234);
             eeprom_data_size = 32;
             std::memset(eeprom_held, 1, 32);
             run_step(STEP_ERASE, 0);
             run_step(STEP_WRITE_FLASH, 8192);
             run_step(STEP_VERIFY_FLASH, 8192);
             run_step(STEP_WRITE_EEPROM, 512);
             run_step(STEP_VERIFY_EEPROM, 512);
             write_fuse_step(0, 0xE4);
             write_fuse_step(1, 0xD1);
             fake_us = 1'950'000;
         },
         "ATmega8 (parallel high-voltage): Flash 1,234 bytes written and verified, EEPROM 32 "
         "bytes written and verified, fuses Low E4 High D1 written, 1.9 s"},
        {"fuses read back as written", HVS,
         [] {
             write_fuse_step(0, 0x6A);
             write_fuse_step(3, 0xFC);
             note_fuse_verified(0);
             note_fuse_verified(3);
         },
         "ATmega8 (high-voltage serial): fuses Low 6A Lock FC written and verified, 0.0 s"},
        {"only some read back", HVS15,
         [] {
             write_fuse_step(0, 0x6A);
             write_fuse_step(3, 0xFC);
             note_fuse_verified(0);
         },
         "ATmega8 (ATtiny15 high-voltage serial): fuses Low 6A Lock FC written, 0.0 s"},
        {"verification only, an image larger than the chip", ISP,
         [] {
             flash_data_size = 9000;
             std::memset(flash_held, 1, 9000);
             run_step(STEP_VERIFY_FLASH, 8192);
         },
         "ATmega8 (in-system serial): Flash 8,192 bytes verified, 0.8 s"},
        {"a read of everything", HVS15_OLD,
         [] {
             run_step(STEP_READ_FLASH, 8192, 0);
             run_step(STEP_READ_EEPROM, 512, 0);
             chip_state.fuse[0] = 0xE1;
             chip_state.fuse[1] = 0xD9;
             chip_state.lock = 0xFF;
             note_fuses_read();
         },
         "ATmega8 (ATtiny15 high-voltage serial, old wiring): Flash 8,192 bytes read, EEPROM 512 "
         "bytes read, fuses Low E1 High D9 Lock FF read, 0.0 s"},
        {"an erase", PAR, [] { run_step(STEP_ERASE, 0); },
         "ATmega8 (parallel high-voltage): chip erased, 0.0 s"},
        {"a failed step is not claimed", PAR,
         [] {
             eeprom_data_size = 16;
             std::memset(eeprom_held, 1, 16);
             run_step(STEP_WRITE_EEPROM, 512, 0, 0);
             run_step(STEP_VERIFY_EEPROM, 512, 0);
         },
         "ATmega8 (parallel high-voltage): EEPROM 16 bytes verified, 0.0 s"},
        {"nothing done on the chip (-r i)", PAR, [] {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_progress();
        fake_us = 0;
        set_progress_clock(fake_clock);
        set_progress_terminal(0);
        allocate_buffers();
        prog_mode = c.mode;
        settings.verbosity = MSG_ERROR;
        c.run();
        settings.verbosity = MSG_INFO;
        testing::internal::CaptureStderr();
        print_run_summary();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line.empty() ? "" : c.line + "\n");
    }
}

TEST_F(ProgressTest, SummaryShowsWhereTheProgressShows) {
    const VisibilityCase cases[] = {
        {1, -1, {}},
        {1, 0, {"Erasing. . . Ok", "ATmega8 (parallel high-voltage): chip erased, 0.0 s"}},
        {0, 0, {}},
        {0, 1, {"Erasing. . . Ok", "ATmega8 (parallel high-voltage): chip erased, 0.0 s"}},
    };
    for (const auto& c : cases) {
        reset_progress();
        set_progress_clock(fake_clock);
        set_progress_terminal(c.terminal);
        settings.verbosity = c.verbosity;
        testing::internal::CaptureStderr();
        run_step(STEP_ERASE, 0);
        print_run_summary();
        EXPECT_EQ(screen_lines(testing::internal::GetCapturedStderr()), c.screen);
    }
}

// A chip whose fuses in-system programming cannot read gets no made-up values in its summary.
TEST_F(ProgressTest, SummaryLeavesOutFusesThatCouldNotBeRead) {
    set_progress_terminal(0);
    settings.verbosity = MSG_INFO;
    prog_mode = ISP;
    chip.fuse_protocol = 0;
    note_fuses_read();
    testing::internal::CaptureStderr();
    print_run_summary();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A byte the serial read gives only some bits of shows no value either.
    chip.fuse_protocol = 4;
    chip.fuse_mask[0] = chip.fuse_mask[1] = 0xFF;
    chip.isp_unreported[1] = 0x30;
    chip_state.fuse[0] = 0xE1;
    chip_state.fuse[1] = 0xD9;
    chip_state.lock = 0xFF;
    testing::internal::CaptureStderr();
    print_run_summary();
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(line.find("fuses Low E1 High ?? Lock FF read"), std::string::npos) << line;
}

TEST(MismatchReport, AddressInFourDigitsAndBothBytes) {
    reset_settings();
    reset_progress();
    set_progress_terminal(0);
    settings.verbosity = MSG_INFO;
    std::vector<std::pair<uint32_t, std::string>> cases = {
        {0x1A, "failed at 001A:0C-FF\n"},
        {0x1FFFF, "failed at 1FFFF:0C-FF\n"},
    };
    for (const auto& [address, expected] : cases) {
        ::testing::internal::CaptureStderr();
        report_mismatch(address, 0x0C, 0xFF);
        EXPECT_EQ(expected, ::testing::internal::GetCapturedStderr());
    }
    set_progress_terminal(-1);
    reset_settings();
}

} // namespace
