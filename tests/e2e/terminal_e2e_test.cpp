// What the user sees of a run on a terminal, driven in a real pseudo-terminal, against what the
// same run leaves in a pipe.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "e2e/e2e_chip.h"
#include "support/terminal.h"

namespace {

RunResult on_terminal(const VirtualChip& chip, std::vector<std::string> args,
                      std::map<std::string, std::string> files = {}, int columns = 80) {
    RunSpec job;
    job.args = std::move(args);
    job.files = std::move(files);
    job.env["QORP_SIM"] = chip.sim_value();
    return run_qorp_on_terminal(job, columns);
}

// Each screen line against a pattern of its own, in order.
void expect_screen(const std::vector<std::string>& screen,
                   const std::vector<std::string>& patterns) {
    EXPECT_EQ(screen.size(), patterns.size());
    for (size_t i = 0; i < screen.size() && i < patterns.size(); ++i)
        EXPECT_TRUE(std::regex_match(screen[i], std::regex(patterns[i])))
            << "line " << i << ": " << screen[i] << "\n pattern: " << patterns[i];
}

const std::string TIME = "[0-9]+\\.[0-9] s";
// The summary gives the virtual board's own clock.
const std::string BOARD_TIME = "[0-9]+\\.[0-9][0-9] s on a real board";
const std::string STEPS = "\\. \\. \\. ";
// What -d says of each file loaded.
const std::string LOADED_FLASH =
    "Flash file `prog\\.hex': Intel HEX/S-records: Flash 304 bytes up to 0x00012F";
const std::string LOADED_EEPROM = "EEPROM file `data\\.eep': Intel HEX/S-records: EEPROM 32 bytes";

std::string done_line(const std::string& step, const std::string& bytes) {
    return step + STEPS + "\\[#+\\] 100%  " + bytes + "/" + bytes + " bytes  " + TIME + "  Ok";
}

class E2eTerminal : public ::testing::Test {
  protected:
    VirtualChip chip{"mega8"};
    std::map<std::string, std::string> images = {
        {"prog.hex", to_intel_hex(patterned_image(8192, 0, 300))},
        {"data.eep", to_intel_hex(patterned_image(512, 40, 20))},
    };
    const std::string summary = "ATmega8 \\(parallel high-voltage\\): Flash 304 bytes written and "
                                "verified, EEPROM 32 bytes written and verified, fuses Low E4 "
                                "written and verified, " +
                                BOARD_TIME;
};

TEST_F(E2eTerminal, WriteShowsEveryStepReachingAHundredAndTheSummary) {
    RunResult r = on_terminal(chip, {"prog.hex", "data.eep", "--low=0xE4"}, images);
    ASSERT_EQ(r.status, 0) << r.out;
    expect_screen(screen_lines(r.out), {
                                           "Erasing" + STEPS + "Ok",
                                           done_line("Writing Flash", "304"),
                                           done_line("Verifying Flash", "304"),
                                           done_line("Writing EEPROM", "32"),
                                           done_line("Verifying EEPROM", "32"),
                                           summary,
                                       });
    // Drawn over in place: the percentage went up on the way.
    EXPECT_NE(r.out.find("\r"
                         "Writing Flash. . . ["),
              std::string::npos);
    EXPECT_NE(r.out.find("  50%  152/304 bytes"), std::string::npos);
}

TEST_F(E2eTerminal, DebugAddsItsLinesAndQuietShowsNothing) {
    RunResult d = on_terminal(chip, {"-d", "prog.hex", "data.eep", "--low=0xE4"}, images);
    ASSERT_EQ(d.status, 0) << d.out;
    expect_screen(screen_lines(d.out), {
                                           LOADED_FLASH,
                                           LOADED_EEPROM,
                                           "Detecting a device\\. \\. \\.",
                                           "Detected device is ATmega8 \\(PAR mode\\)",
                                           "Erasing" + STEPS + "Ok",
                                           done_line("Writing Flash", "304"),
                                           done_line("Verifying Flash", "304"),
                                           done_line("Writing EEPROM", "32"),
                                           done_line("Verifying EEPROM", "32"),
                                           "writing fuse low byte \\(0xE4\\)" + STEPS + "Ok",
                                           summary,
                                       });

    RunResult q = on_terminal(chip, {"-Q", "prog.hex", "data.eep"}, images);
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out, "");
}

TEST_F(E2eTerminal, PipeGetsOneLinePerStepAtDebugAndNothingByDefault) {
    RunResult d = chip.run({"-d", "prog.hex", "data.eep", "--low=0xE4"}, images);
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err.find_first_of("\b\r"), std::string::npos);
    std::vector<std::string> patterns = {
        LOADED_FLASH,
        LOADED_EEPROM,
        "Detecting a device\\. \\. \\.",
        "Detected device is ATmega8 \\(PAR mode\\)",
        "Erasing" + STEPS + "Ok",
        "Writing Flash" + STEPS + "Ok",
        "Verifying Flash" + STEPS + "Ok",
        "Writing EEPROM" + STEPS + "Ok",
        "Verifying EEPROM" + STEPS + "Ok",
        "writing fuse low byte \\(0xE4\\)" + STEPS + "Ok",
        summary,
    };
    expect_screen(screen_lines(d.err), patterns);

    RunResult quiet = chip.run({"prog.hex", "data.eep"}, images);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST_F(E2eTerminal, ReadShowsTheModeItFoundTheChipIn) {
    RunResult r = on_terminal(chip, {"-0", "-r", "e", "-r", "f", "back.eep", "chip.fus"});
    ASSERT_EQ(r.status, 0) << r.out;
    expect_screen(screen_lines(r.out),
                  {
                      done_line("Reading EEPROM", "512"),
                      "ATmega8 \\(in-system serial\\): EEPROM 512 bytes read, fuses Low E1 High D9 "
                      "Lock FF read, " +
                          BOARD_TIME,
                  });
}

// The step's time is the virtual board's, as the summary's is: a dry run tells what each step
// costs on a real board, where the wall clock would show a few milliseconds.
TEST_F(E2eTerminal, OnTheVirtualBoardTheStepsShowTheBoardsTime) {
    RunResult r = on_terminal(chip, {"-0", "-r", "p", "back.hex"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> screen = screen_lines(r.out);
    ASSERT_EQ(screen.size(), 2u) << r.out;
    std::smatch step, summary;
    ASSERT_TRUE(std::regex_search(screen[0], step, std::regex("  ([0-9]+\\.[0-9]) s  Ok$")))
        << screen[0];
    ASSERT_TRUE(std::regex_search(screen[1], summary,
                                  std::regex(", ([0-9]+\\.[0-9][0-9]) s on a real board$")))
        << screen[1];
    double step_s = std::stod(step[1]), board_s = std::stod(summary[1]);
    // The step leaves out only the chip's selection and power-up before it, which in ISP go at
    // the slowest clock a chip may have until the chip is known.
    EXPECT_GT(step_s, 1.0);
    EXPECT_LE(step_s, board_s);
    EXPECT_LT(board_s - step_s, 0.3);
}

// A bar that would not fit is left out, so the line never wraps and is drawn over cleanly.
TEST_F(E2eTerminal, NarrowTerminalKeepsEachStepOnOneLine) {
    for (int columns : {60, 40}) {
        SCOPED_TRACE(columns);
        RunResult r = on_terminal(chip, {"prog.hex", "data.eep"}, images, columns);
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<std::string> screen = screen_lines(r.out);
        ASSERT_EQ(screen.size(), 6u) << r.out;
        for (size_t i = 1; i < 5; ++i) {
            EXPECT_LT(screen[i].size(), static_cast<size_t>(columns)) << screen[i];
            EXPECT_NE(screen[i].find("100%"), std::string::npos) << screen[i];
            EXPECT_EQ(screen[i].substr(screen[i].size() - 4), "  Ok") << screen[i];
        }
    }
}

TEST_F(E2eTerminal, SignalMessageStartsOnALineOfItsOwn) {
    RunSpec job;
    job.args = {"prog.hex"};
    job.files = {{"prog.hex", to_intel_hex(patterned_image(8192, 0, 8192))}};
    job.env["QORP_SIM"] =
        chip.sim_value() + signal_at(SIGINT, halfway_through("mega8", job.args, job.files));
    RunResult r = run_qorp_on_terminal(job);
    EXPECT_EQ(r.status, 50);
    std::vector<std::string> screen = screen_lines(r.out);
    ASSERT_GE(screen.size(), 3u) << r.out;
    EXPECT_TRUE(std::regex_match(
        screen.back(), std::regex("error: interrupted by SIGINT while (writing|verifying) "
                                  "Flash at 0x[0-9A-F]{4}; the (chip is partly written|"
                                  "Flash is written but not verified)")))
        << r.out;
    EXPECT_TRUE(std::regex_match(screen[screen.size() - 2],
                                 std::regex("(Writing|Verifying) Flash\\. \\. \\..*")))
        << r.out;
}

} // namespace
