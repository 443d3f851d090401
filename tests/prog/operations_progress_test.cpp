// The step lines, the progress drawn on a terminal and the run summary, with a clock the test
// moves itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/settings.h"
#include "prog/progress.h"
#include "support/terminal.h"

namespace {

uint64_t fake_us;
uint64_t fake_clock() {
    return fake_us;
}

class ProgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_settings();
        reset_progress();
        fake_us = 0;
        set_progress_clock(fake_clock);
    }
    void TearDown() override {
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

JobResult job_on(ProgMode mode) {
    JobResult job;
    job.chip = "ATmega8";
    job.signature = "1E-93-07";
    job.mode = mode;
    return job;
}

MemoryWork memory(uint32_t bytes, bool read, bool written, bool verified) {
    MemoryWork m;
    m.bytes = bytes;
    m.read = read;
    m.written = written;
    m.verified = verified;
    return m;
}

FuseWork fuses_written(uint16_t which, uint16_t verified, std::vector<uint8_t> values) {
    FuseWork f;
    f.written = which;
    f.verified = verified;
    for (size_t k = 0; k < 4 && k < values.size(); ++k)
        f.written_values[k] = values[k];
    return f;
}

TEST_F(ProgressTest, SummaryNamesTheChipTheModeAndWhatWasDone) {
    struct Case {
        const char* what;
        JobResult job;
        std::string line; // "" for none
    };
    std::vector<Case> cases;
    {
        JobResult j = job_on(PAR);
        j.erased = true;
        j.flash = memory(1234, false, true, true);
        j.eeprom = memory(32, false, true, true);
        j.fuses = fuses_written(0x3, 0, {0xE4, 0xD1});
        j.elapsed_us = 1'950'000;
        cases.push_back(
            {"write of both memories and two fuse bytes", j,
             "ATmega8 (parallel high-voltage): Flash 1,234 bytes written and verified, "
             "EEPROM 32 bytes written and verified, fuses Low E4 High D1 written, 1.9 s"});
    }
    {
        JobResult j = job_on(HVS);
        j.fuses = fuses_written(0x9, 0x9, {0x6A, 0, 0, 0xFC});
        cases.push_back(
            {"fuses read back as written", j,
             "ATmega8 (high-voltage serial): fuses Low 6A Lock FC written and verified, "
             "0.0 s"});
        j.mode = HVS15;
        j.fuses.verified = 0x1;
        cases.push_back({"only some read back", j,
                         "ATmega8 (ATtiny15 high-voltage serial): fuses Low 6A Lock FC written, "
                         "0.0 s"});
    }
    {
        JobResult j = job_on(ISP);
        j.flash = memory(8192, false, false, true);
        j.elapsed_us = 800'000;
        cases.push_back({"verification only", j,
                         "ATmega8 (in-system serial): Flash 8,192 bytes verified, 0.8 s"});
    }
    {
        JobResult j = job_on(HVS15_OLD);
        j.flash = memory(8192, true, false, false);
        j.eeprom = memory(512, true, false, false);
        j.fuses.read = 0xB;
        j.fuses.unknown = 0x2;
        j.fuses.read_values[0] = 0xE1;
        j.fuses.read_values[3] = 0xFF;
        cases.push_back({"a read of everything, one byte only partly readable", j,
                         "ATmega8 (ATtiny15 high-voltage serial, old wiring): Flash 8,192 bytes "
                         "read, EEPROM 512 bytes read, fuses Low E1 High ?? Lock FF read, 0.0 s"});
    }
    {
        JobResult j = job_on(PAR);
        j.erased = true;
        cases.push_back({"an erase", j, "ATmega8 (parallel high-voltage): chip erased, 0.0 s"});
        j.clock = JobClock::VIRTUAL_BOARD;
        j.elapsed_us = 284'999;
        cases.push_back({"the virtual board's time, in hundredths", j,
                         "ATmega8 (parallel high-voltage): chip erased, 0.28 s on a real board"});
        j.elapsed_us = 65'400'000;
        cases.push_back({"and from a minute on", j,
                         "ATmega8 (parallel high-voltage): chip erased, 1:05 min on a real board"});
    }
    cases.push_back({"nothing done on the chip (-r i)", job_on(PAR), ""});
    JobResult unselected;
    unselected.erased = true;
    cases.push_back({"no chip selected", unselected, ""});
    set_progress_terminal(0);
    settings.verbosity = MSG_INFO;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        print_run_summary(c.job);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line.empty() ? "" : c.line + "\n");
    }
}

TEST_F(ProgressTest, SummaryShowsWhereTheProgressShows) {
    const VisibilityCase cases[] = {
        {1, -1, {}},
        {1, 0, {"ATmega8 (parallel high-voltage): chip erased, 0.0 s"}},
        {0, 0, {}},
        {0, 1, {"ATmega8 (parallel high-voltage): chip erased, 0.0 s"}},
    };
    JobResult job = job_on(PAR);
    job.erased = true;
    for (const auto& c : cases) {
        set_progress_terminal(c.terminal);
        settings.verbosity = c.verbosity;
        testing::internal::CaptureStderr();
        print_run_summary(job);
        EXPECT_EQ(screen_lines(testing::internal::GetCapturedStderr()), c.screen);
    }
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
