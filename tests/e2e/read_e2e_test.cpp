// Reading a chip back on the virtual board: images into files and onto standard output, the
// fuse display, the chip record, and a chip without EEPROM.
#include <gtest/gtest.h>

#include "e2e/e2e_chip.h"

namespace {

constexpr size_t MEGA8_FLASH = 8192;
constexpr size_t MEGA8_EEPROM = 512;

class E2eRead : public ::testing::Test {
  protected:
    VirtualChip chip{"mega8"};
    // Code at the start and at the very top of the Flash, data in the middle of the EEPROM.
    std::vector<uint8_t> flash = [] {
        std::vector<uint8_t> image = patterned_image(MEGA8_FLASH, 0, 300);
        for (size_t i = MEGA8_FLASH - 20; i < MEGA8_FLASH; ++i)
            image[i] = 0x5A;
        return image;
    }();
    std::vector<uint8_t> eeprom = patterned_image(MEGA8_EEPROM, 100, 37);

    void SetUp() override {
        RunResult w = chip.run({"prog.hex", "data.eep"}, {{"prog.hex", to_intel_hex(flash)},
                                                          {"data.eep", to_intel_hex(eeprom)}});
        ASSERT_EQ(0, w.status) << w.err;
    }
};

TEST_F(E2eRead, ImagesGoToTheirFilesInTheirFormats) {
    struct Case {
        std::vector<std::string> args;
        const char* file; // nullptr: standard output, as Intel HEX
        bool binary;
        bool is_flash;
    };
    const std::vector<Case> cases = {
        {{"-r", "p", "back.hex"}, "back.hex", false, true},
        {{"-r", "p", "-C", "back.bin"}, "back.bin", true, true},
        {{"-r", "p"}, nullptr, false, true},
        {{"-r", "e", "back.eep"}, "back.eep", false, false},
        {{"-r", "e", "-D", "back.bin"}, "back.bin", true, false},
        {{"-r", "e"}, nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        RunResult r = chip.run(c.args);
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ("", r.err);
        const std::vector<uint8_t>& expected = c.is_flash ? flash : eeprom;
        std::string text = c.file ? r.file(c.file) : r.out;
        if (c.file) {
            EXPECT_EQ("", r.out);
        }
        if (c.binary) {
            EXPECT_EQ(to_binary(expected), text); // the chip's whole memory, not just what was used
        } else {
            EXPECT_EQ(expected, from_intel_hex(text, expected.size()));
            ASSERT_GE(text.size(), 12u);
            EXPECT_EQ(":00000001FF\n", text.substr(text.size() - 12));
        }
    }
}

TEST_F(E2eRead, FlashAndEepromInOneRunShowTheSteps) {
    RunResult r = chip.run({"-d", "-r", "p", "-r", "e", "back.hex", "back.eep"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(flash, from_intel_hex(r.file("back.hex"), MEGA8_FLASH));
    EXPECT_EQ(eeprom, from_intel_hex(r.file("back.eep"), MEGA8_EEPROM));
    // Into a pipe: one line per step, nothing drawn over, and the summary at the end.
    EXPECT_NE(std::string::npos, r.err.find("Reading Flash. . . Ok\nReading EEPROM. . . Ok\n"));
    EXPECT_NE(std::string::npos,
              r.err.find("ATmega8 (parallel high-voltage): Flash 8,192 bytes read, EEPROM 512 "
                         "bytes read, "));
    EXPECT_EQ(std::string::npos, r.err.find_first_of("\b\r%"));
}

TEST_F(E2eRead, FuseReadsAtEachDetailLevel) {
    RunResult plain = chip.run({"-r", "f"});
    ASSERT_EQ(0, plain.status) << plain.err;
    auto summary = fuse_summary(plain.out);
    EXPECT_EQ(std::vector<uint8_t>{0xE1}, summary["Low"]);
    EXPECT_EQ(std::vector<uint8_t>{0xD9}, summary["High"]);
    EXPECT_EQ(std::vector<uint8_t>{0xFF}, summary["Lock"]);
    EXPECT_EQ(4u, summary["Cal"].size());
    EXPECT_EQ(0u, summary.count("Ext"));
    EXPECT_NE(std::string::npos, plain.out.find("\nCKSEL0=1\nCKSEL1=0\n"));

    RunResult described = chip.run({"-r", "ff"});
    EXPECT_NE(std::string::npos, described.out.find("\nCKSEL0=1  (Clock source select bit 0)\n"));

    RunResult drawn = chip.run({"-r", "fff"});
    EXPECT_NE(std::string::npos, drawn.out.find("\n11100001   (Low)\n"));
    EXPECT_NE(std::string::npos, drawn.out.find("   (Lock)\n"));

    RunResult to_file = chip.run({"-r", "f", "chip.fus"});
    EXPECT_EQ(0, to_file.status);
    EXPECT_EQ("", to_file.out);
    EXPECT_EQ(plain.out, to_file.file("chip.fus"));
}

TEST_F(E2eRead, ChipRecordAndTheImagesTogether) {
    RunResult r = chip.run({"-r", "i", "-r", "p", "back.hex"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("Device signature: 1E-93-07\nFlash memory size: 8192\n"));
    EXPECT_EQ(flash, from_intel_hex(r.file("back.hex"), MEGA8_FLASH));
}

TEST(E2eReadNoEeprom, WarnsAndStillSavesTheRest) {
    VirtualChip chip("tiny28");
    RunResult r = chip.run({"-r", "e", "-r", "p", "-r", "f", "back.hex", "back.eep"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("warning: this device has no EEPROM\n"));
    EXPECT_TRUE(r.has_file("back.hex"));
    EXPECT_FALSE(r.has_file("back.eep"));
    EXPECT_NE(std::string::npos, r.out.find("; Low: "));
}

} // namespace
