// The action paths on a port where no board answers, and on the virtual board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/entry.h"
#include "support/e2e.h"

namespace {

std::string fixture(const std::string& name) {
    return read_whole_file(std::string(QORP_FIXTURES) + "/cli/" + name);
}

RunResult run_bare(std::vector<std::string> args) {
    RunSpec job;
    job.args = std::move(args);
    job.use_build_binary = false;
    return run_qorp(job);
}

// The two fixture chip files in the current directory, and a port on which no board answers.
RunResult run_with_chips(std::vector<std::string> args) {
    RunSpec job;
    job.args = std::move(args);
    job.files["chips.cfg"] = fixture("chips.cfg");
    job.files["fuses.cfg"] = fixture("fuses.cfg");
    job.env["QORP_SIM"] = "none";
    job.use_build_binary = false;
    return run_qorp(job);
}

} // namespace

TEST(RunDispatch, WithoutChipsCfg) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"-n", "help"}, {"-r", "p"}}) {
        RunResult r = run_bare(args);
        EXPECT_EQ(r.status, 11);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, chips_not_found_error(r));
    }
}

TEST(RunDispatch, NothingToDoShowsTheVersion) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{}, {"-c"}, {"-v"}, {"-q", "-I"}}) {
        RunResult r = run_with_chips(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, version_text);
        EXPECT_EQ(r.err, "");
    }
}

TEST(RunDispatch, ChipListWinsOverEveryOtherAction) {
    RunResult r = run_with_chips({"-f", "help", "-r", "p", "-e", "-n", "help", "prog.hex"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Name            ID         Flash  EEPROM   Socket\n", 0), 0u);
    EXPECT_NE(r.out.find("ATmega8 "), std::string::npos);
    EXPECT_NE(r.out.find("ATtiny13 "), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST(RunDispatch, FuseHelpForANamedChipNeedsNoBoard) {
    RunResult r = run_with_chips({"-f", "help", "-r", "p", "-e", "-n", "ATmega8", "-d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("SPIEN"), std::string::npos);
    EXPECT_NE(r.err.find("Device is set to ATmega8\n"), std::string::npos);
    EXPECT_EQ(r.err.find("board"), std::string::npos);

    r = run_with_chips({"-f", "help", "-n", "mega99"});
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: invalid device name: `mega99'\n", 0), 0u) << r.err;

    r = run_with_chips({"-f", "help", "-n", "tiny13"}); // in chips.cfg, not in fuses.cfg
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.err, "error: `fuses.cfg' has no section for ATtiny13: add one, as the other chips' "
                     "sections are written\n");
}

TEST(RunDispatch, ImagesAreLoadedBeforeTheBoardIsOpened) {
    // Reaching the board gives 12 (none answers), a missing image 40.
    RunResult r = run_with_chips({"missing.hex"});
    EXPECT_EQ(r.status, 40);
    EXPECT_EQ(r.err.find("hardware"), std::string::npos);

    struct Case {
        std::vector<std::string> args;
    } board_first[] = {{{"-e"}}, {{"-r", "p"}}, {{"--low=0xE2"}}};
    for (const auto& c : board_first) {
        SCOPED_TRACE(c.args[0]);
        r = run_with_chips(c.args);
        EXPECT_EQ(r.status, 12);
        EXPECT_EQ(
            r.err,
            "error: no board answers on port 1 (0x378): its status lines do not follow the data "
            "lines "
            "(loopback 0x7E); check the cable and that the board's supply is on; -p chooses "
            "another "
            "port (1, 2, 3 or an address such as 0xD010); QORP_SIM=mega8 makes a dry run on the "
            "virtual board\n");
    }
}

TEST(RunDispatch, FuseSourcesOpenTheChipEvenWhenTheyWriteNothing) {
    RunSpec job;
    job.args = {"none.fus"};
    job.files["chips.cfg"] = fixture("chips.cfg");
    job.files["fuses.cfg"] = fixture("fuses.cfg");
    job.files["none.fus"] = "; sets no byte\n";
    job.env["QORP_SIM"] = "mega8";
    job.use_build_binary = false;
    // Its bit names are the chip's: only with the chip known can it tell that it sets nothing.
    RunResult r = run_qorp(job);
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: `none.fus' sets no fuse or lock bit: it holds only comments and blank "
                     "lines (lines such as CKSEL0=1 set them, as `qorp -r f FILE' saves them)\n");

    // Without a name the fuse help detects the chip first.
    job.args = {"-f", "help", "-d"};
    r = run_qorp(job);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Detected device is ATmega8 (PAR mode)\n"), std::string::npos);
    EXPECT_NE(r.out.find("SPIEN"), std::string::npos);
}

TEST(RunDispatch, OnlyTheFirstActionThatAppliesRuns) {
    RunSpec job;
    job.files["chips.cfg"] = fixture("chips.cfg");
    job.files["fuses.cfg"] = fixture("fuses.cfg");
    job.env["QORP_SIM"] = "mega8";
    job.use_build_binary = false;

    // A read beside an erase would leave the erase undone: refused before the board.
    job.args = {"-r", "p", "-e", "-d"};
    RunResult r = run_qorp(job);
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: `-r p' and `-e': a read changes nothing on the chip"),
              std::string::npos);
    EXPECT_EQ(r.err.find("Reading Flash"), std::string::npos);

    // An erase with an image to write would end with an empty chip: refused before the board.
    job.args = {"-e", "absent.hex", "-d"};
    r = run_qorp(job);
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.err,
              "error: `-e' and `absent.hex': a write always erases first, so leave out -e\n");
    EXPECT_EQ(r.out, "");
}
