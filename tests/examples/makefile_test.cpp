// The example Makefile as a user copies it into a project: it builds the blinker with avr-gcc,
// and its `flash', `verify', `read' and `fuses' targets program the chip in the socket through
// qorp.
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
        chip.run({"-v", "blink.elf"}, {{"blink.elf", read_whole_file(dir + "/blink.elf")}});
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

// A program with EEMEM data: `make flash' writes its EEPROM with its Flash, from the ELF;
// `make verify' compares both and fails once the chip's EEPROM differs; `make read' saves both.
TEST(ExampleMakefile, FlashVerifyAndReadCoverTheEeprom) {
    std::string dir = project_with_example();
    write_whole_file(dir + "/table.c", "#include <avr/eeprom.h>\n"
                                       "#include <stdint.h>\n"
                                       "uint8_t EEMEM table[4] = {0xC3, 0xC5, 0xC9, 0xCC};\n");
    VirtualChip chip("mega8");
    const std::string sources = " SOURCES='blink.c table.c'";
    ShellResult r = make(dir, chip, "flash" + sources);
    ASSERT_EQ(r.status, 0) << r.output;
    RunResult eeprom = chip.run({"-r", "e"});
    ASSERT_EQ(eeprom.status, 0) << eeprom.err;
    std::vector<uint8_t> expected = blank_image(512);
    for (size_t i = 0; i < 4; ++i)
        expected[i] = std::vector<uint8_t>{0xC3, 0xC5, 0xC9, 0xCC}[i];
    EXPECT_EQ(from_intel_hex(eeprom.out, 512), expected);
    EXPECT_EQ(make(dir, chip, "verify" + sources).status, 0);

    r = make(dir, chip, "read");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(from_intel_hex(read_whole_file(dir + "/blink-read.eep"), 512), expected);
    RunResult flash =
        chip.run({"-v", "read.hex"}, {{"read.hex", read_whole_file(dir + "/blink-read.hex")}});
    EXPECT_EQ(flash.status, 0) << flash.err;

    // One EEPROM byte changed on the chip: verify says so.
    ASSERT_EQ(
        chip.run({"-n", "mega8", "-D", "one.eep"}, {{"one.eep", ":0100000000FF\n:00000001FF\n"}})
            .status,
        0);
    r = make(dir, chip, "verify" + sources);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("error: EEPROM differs"), std::string::npos) << r.output;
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
