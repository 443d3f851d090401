// Writing fuse and lock bytes on the virtual board, from every source, read back with -r f.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/e2e_chip.h"

namespace {

std::vector<std::string> writing_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("writing ", 0) == 0 || line.rfind("warning: ", 0) == 0)
            lines.push_back(line);
    return lines;
}

using Summary = std::map<std::string, std::vector<uint8_t>>;

// The ATtiny13: low fuse 0x6A by default, a high fuse with five bits (mask 0x1F), no extended.
TEST(E2eFuses, EachSourceChangesTheBitsAskedFor) {
    struct Case {
        std::vector<std::string> before; // a run that changes the chip first, or nothing
        std::vector<std::string> args;
        std::vector<std::string> lines;
        Summary after; // the bytes that must read back so
    };
    const std::vector<Case> cases = {
        {{},
         {"-f", "CKDIV8=1,SUT1=0"},
         {"writing fuse low byte (0x72). . . Ok"},
         {{"Low", {0x72}}, {"High", {0xFF}}}},
        {{}, {"--low=01101011"}, {"writing fuse low byte (0x6B). . . Ok"}, {{"Low", {0x6B}}}},
        // Bits the high fuse does not have are written as 1.
        {{},
         {"--high=0x00"},
         {"writing fuse high byte (0xE0). . . Ok"},
         {{"High", {0xE0}}, {"Low", {0x6A}}}},
        // Always low, high, extended, then the lock byte, whatever the order asked.
        {{},
         {"--lock=0xFE", "--high=0x1E", "--low=0x00"},
         {"writing fuse low byte (0x00). . . Ok", "writing fuse high byte (0xFE). . . Ok",
          "writing lock byte (0xFE). . . Ok"},
         {{"Low", {0x00}}, {"High", {0xFE}}, {"Lock", {0xFE}}}},
        {{}, {"-l"}, {"writing lock byte (0xFC). . . Ok"}, {{"Lock", {0xFC}}}},
        // `*' is the factory state: unlocked, whatever lock value -l takes from the table.
        {{}, {"--lock=*"}, {"writing lock byte (0xFF). . . Ok"}, {{"Lock", {0xFF}}}},
        {{}, {"-f", "LB1=*,LB2=*"}, {"writing lock byte (0xFF). . . Ok"}, {{"Lock", {0xFF}}}},
        {{"--low=0x00"}, {"--low=*"}, {"writing fuse low byte (0x6A). . . Ok"}, {{"Low", {0x6A}}}},
        {{"--low=0x00"},
         {"-f", "SUT1=*"},
         {"writing fuse low byte (0x08). . . Ok"},
         {{"Low", {0x08}}}},
        {{},
         {"--ext=0x00", "--high=0x1D"},
         {"writing fuse high byte (0xFD). . . Ok", "warning: device has no extended fuse byte"},
         {{"High", {0xFD}}}},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        VirtualChip chip("tiny13");
        if (!c.before.empty()) {
            ASSERT_EQ(0, chip.run(c.before).status);
        }
        std::vector<std::string> args = c.args;
        args.push_back("-d");
        RunResult w = chip.run(args);
        EXPECT_EQ(0, w.status) << w.err;
        EXPECT_EQ(c.lines, writing_lines(w.err));
        Summary got = fuse_summary(chip.run({"-r", "f"}).out);
        for (const auto& [label_name, bytes] : c.after)
            EXPECT_EQ(bytes, got[label_name]) << label_name;
    }
}

TEST(E2eFuses, ExtendedFuseKeepsItsMissingBitsAtOne) {
    VirtualChip chip("mega88");
    RunResult w = chip.run({"-d", "--ext=0x00"});
    EXPECT_EQ(0, w.status) << w.err;
    EXPECT_NE(std::string::npos, w.err.find("writing fuse extended byte (0xF8). . . Ok\n"));
    EXPECT_EQ(std::vector<uint8_t>{0xF8}, fuse_summary(chip.run({"-r", "f"}).out)["Ext"]);
}

// Chips with fewer fuse bytes: the missing bytes are warned about, the rest still written.
TEST(E2eFuses, ChipsWithFewerFuseBytes) {
    struct Case {
        const char* model;
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        // One combined fuse and lock read, two fuse bits (mask 0x21).
        {"90S2313", {"--low=0x00"}, {"writing fuse low byte (0xDE). . . Ok"}},
        {"tiny15",
         {"--high=0x00", "--low=0x50"},
         {"writing fuse low byte (0x5C). . . Ok", "warning: device has no high fuse byte"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        VirtualChip chip(c.model);
        std::vector<std::string> args = c.args;
        args.push_back("-d");
        RunResult w = chip.run(args);
        EXPECT_EQ(0, w.status) << w.err;
        EXPECT_EQ(c.lines, writing_lines(w.err));
    }
}

TEST(E2eFuses, AFuseFileReadFromOneChipProgramsAnother) {
    VirtualChip first("mega8");
    ASSERT_EQ(0, first.run({"--low=0xE4", "--high=0xC9"}).status);
    RunResult saved = first.run({"-r", "f", "mega8.fus"});
    ASSERT_EQ(0, saved.status);
    std::string file = saved.file("mega8.fus");
    Summary wanted = fuse_summary(file);

    VirtualChip second("mega8");
    RunResult w = second.run({"mega8.fus"}, {{"mega8.fus", file}});
    EXPECT_EQ(0, w.status) << w.err;
    Summary got = fuse_summary(second.run({"-r", "f"}).out);
    for (const char* byte : {"Low", "High", "Lock"})
        EXPECT_EQ(wanted[byte], got[byte]) << byte;

    // The ATtiny13 has none of the ATmega8's clock option bits: refused, nothing written.
    VirtualChip other("tiny13");
    other.traced = true;
    RunResult refused = other.run({"mega8.fus"}, {{"mega8.fus", file}});
    EXPECT_EQ(20, refused.status);
    EXPECT_EQ("error: `mega8.fus' line 1: the file holds the fuses of an ATmega8, and the chip is "
              "an ATtiny13; write "
              "it to an ATmega8, or save this chip's own with `qorp -r f <file>'\n",
              refused.err);
    EXPECT_EQ(std::string::npos, other.trace().find("written"));
}

// The fuse source opens the connection; the image write and the fuse write reuse it.
TEST(E2eFuses, ImageAndFusesShareOneConnection) {
    VirtualChip chip("mega8");
    std::vector<uint8_t> image = patterned_image(8192, 0, 64);
    RunResult w = chip.run({"-d", "--low=0xE4", "prog.hex"}, {{"prog.hex", to_intel_hex(image)}});
    EXPECT_EQ(0, w.status) << w.err;
    EXPECT_EQ(1, count_of(w.err, "Detecting a device"));
    size_t verified = w.err.find("Verifying Flash");
    size_t fuse = w.err.find("writing fuse low byte (0xE4). . . Ok\n");
    ASSERT_NE(std::string::npos, fuse);
    EXPECT_LT(verified, fuse);
    EXPECT_EQ(std::vector<uint8_t>{0xE4}, fuse_summary(chip.run({"-r", "f"}).out)["Low"]);
}

} // namespace
