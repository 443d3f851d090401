// The example Makefile as a user copies it into a project: it builds the blinker with avr-gcc,
// and its `flash' and `fuses' targets program the chip in the socket through qorp.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/e2e_chip.h"
#include "support/e2e.h"

namespace fs = std::filesystem;

namespace {

// A project directory beside the test's scratch directory, which every qorp run replaces.
std::string project_with_example() {
    std::string dir = scratch_dir() + ".project";
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const char* file : {"Makefile", "blink.c"})
        fs::copy_file(std::string(QORP_SOURCE_DIR "/examples/") + file, dir + "/" + file);
    return dir;
}

ShellResult make(const std::string& dir, const VirtualChip& chip, const std::string& args) {
    return run_shell("cd " + shell_quote(dir) + " && make " + args +
                     " QORP=" + shell_quote(QORP_BINARY) +
                     " QORP_SIM=" + shell_quote(chip.sim_value()) + " 2>&1");
}

} // namespace

TEST(ExampleMakefile, FlashesTheBlinkerAndSetsTheFuses) {
    std::string dir = project_with_example();
    VirtualChip chip("mega8");
    // The blinker on the 8 MHz internal clock: its F_CPU and the fuse bits that select it.
    ShellResult r = make(dir, chip, "flash fuses F_CPU=8000000 LFUSE=0xE4");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("-DF_CPU=8000000UL"), std::string::npos) << r.output;

    RunResult verify =
        chip.run({"-v", "blink.hex"}, {{"blink.hex", read_whole_file(dir + "/blink.hex")}});
    EXPECT_EQ(verify.status, 0) << verify.err;
    RunResult fuses = chip.run({"-r", "ff"});
    ASSERT_EQ(fuses.status, 0) << fuses.err;
    auto summary = fuse_summary(fuses.out);
    EXPECT_EQ(summary["Low"], std::vector<uint8_t>{0xE4}) << fuses.out;
    EXPECT_EQ(summary["High"], std::vector<uint8_t>{0xD9}) << fuses.out;

    // A chip other than the one the program is built for is refused.
    VirtualChip other("tiny13");
    r = make(dir, other, "flash");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("error: "), std::string::npos) << r.output;
}

// The committed hex files are what the Makefile makes, as its header says.
TEST(ExampleMakefile, RebuildsTheCommittedHexFiles) {
    std::string dir = project_with_example();
    struct {
        const char* args;
        const char* hex;
    } cases[] = {{"PROGRAM=blink-mega8", "blink-mega8.hex"},
                 {"PROGRAM=blink-tiny13 MCU=attiny13 F_CPU=1200000", "blink-tiny13.hex"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        ShellResult r = run_shell("cd " + shell_quote(dir) + " && make " + c.args + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(read_whole_file(dir + "/" + c.hex),
                  read_whole_file(std::string(QORP_SOURCE_DIR "/examples/") + c.hex));
    }
}
