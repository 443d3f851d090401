// Writing and verifying Flash and EEPROM on the virtual board, read back in a second run.
#include <gtest/gtest.h>

#include "e2e/e2e_chip.h"

namespace {

struct Geometry {
    size_t flash;
    size_t eeprom;
};

// Both memories of the chip, read back in a run of their own.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>>
read_back(const VirtualChip& chip, const Geometry& g, std::vector<std::string> mode = {}) {
    std::vector<std::string> args = {"-r", "p", "-C", "f.bin"};
    if (g.eeprom != 0) args.insert(args.end(), {"-r", "e", "-D", "e.bin"});
    args.insert(args.end(), mode.begin(), mode.end());
    RunResult r = chip.run(args);
    EXPECT_EQ(0, r.status) << r.err;
    std::string f = r.file("f.bin"), e = r.file("e.bin");
    return {std::vector<uint8_t>(f.begin(), f.end()), std::vector<uint8_t>(e.begin(), e.end())};
}

enum Format { HEX, SREC, BINARY };

// The arguments and files that hand `flash` and `eeprom` to qorp in one of the three formats.
std::pair<std::vector<std::string>, std::map<std::string, std::string>>
image_files(Format format, const std::vector<uint8_t>& flash, const std::vector<uint8_t>& eeprom) {
    switch (format) {
    case HEX:
        return {{"prog.hex", "data.eep"},
                {{"prog.hex", to_intel_hex(flash)}, {"data.eep", to_intel_hex(eeprom)}}};
    case SREC: // S-records are read from files named like HEX files
        return {{"prog.hex", "data.eep"},
                {{"prog.hex", to_srecords(flash)}, {"data.eep", to_srecords(eeprom)}}};
    case BINARY:
        break;
    }
    return {{"-C", "prog.bin", "-D", "data.bin"},
            {{"prog.bin", to_binary(flash)}, {"data.bin", to_binary(eeprom)}}};
}

TEST(E2eWrite, EveryModeAndFormatWritesWhatReadsBack) {
    struct Case {
        const char* sim;
        std::vector<std::string> mode_option;
        Geometry g;
        Format format;
    };
    const std::vector<Case> cases = {
        {"mega8", {}, {8192, 512}, HEX}, // PAR, paged
        {"mega8", {}, {8192, 512}, SREC},    {"mega8", {}, {8192, 512}, BINARY},
        {"mega8", {"-0"}, {8192, 512}, HEX}, // ISP: EEPROM byte by byte
        {"90S2313", {}, {2048, 128}, HEX},   // PAR, byte by byte
        {"tiny13", {}, {1024, 64}, BINARY},  // HVS, paged
        {"tiny15", {}, {1024, 64}, HEX},     // HVS15, byte by byte
        {"tiny15", {}, {1024, 64}, SREC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sim) + (c.mode_option.empty() ? "" : " -0") + " format " +
                     std::to_string(c.format));
        VirtualChip chip(c.sim);
        // Data at both ends of each memory, and a gap of erased pages between.
        std::vector<uint8_t> flash = patterned_image(c.g.flash, 0, 150);
        for (size_t i = c.g.flash - 70; i < c.g.flash; ++i)
            flash[i] = 0x3C;
        std::vector<uint8_t> eeprom = patterned_image(c.g.eeprom, 0, c.g.eeprom);
        auto [args, files] = image_files(c.format, flash, eeprom);
        args.insert(args.end(), c.mode_option.begin(), c.mode_option.end());
        args.push_back("-d");
        RunResult w = chip.run(args, files);
        ASSERT_EQ(0, w.status) << w.err;
        for (const char* step :
             {"Erasing. . . Ok\n", "Writing Flash. . . ", "Verifying Flash. . . ",
              "Writing EEPROM. . . ", "Verifying EEPROM. . . "})
            EXPECT_NE(std::string::npos, w.err.find(step)) << step;
        EXPECT_EQ(5, count_of(w.err, "Ok"));
        auto [f, e] = read_back(chip, c.g, c.mode_option);
        EXPECT_EQ(flash, f);
        EXPECT_EQ(eeprom, e);
    }
}

class E2eWriteMega8 : public ::testing::Test {
  protected:
    static constexpr Geometry g{8192, 512};
    VirtualChip chip{"mega8"};
    std::vector<uint8_t> flash = patterned_image(8192, 0, 300);
    std::vector<uint8_t> eeprom = patterned_image(512, 40, 20);

    void SetUp() override {
        chip.traced = true;
        RunResult w = chip.run({"prog.hex", "data.eep"}, {{"prog.hex", to_intel_hex(flash)},
                                                          {"data.eep", to_intel_hex(eeprom)}});
        ASSERT_EQ(0, w.status) << w.err;
    }
    std::vector<uint8_t> calibration() { return fuse_summary(chip.run({"-r", "f"}).out)["Cal"]; }
};

TEST_F(E2eWriteMega8, CalibrationBytesLandAtTheTopOfFlash) {
    std::vector<uint8_t> cal = calibration();
    ASSERT_EQ(4u, cal.size());
    std::vector<uint8_t> image = flash;
    for (size_t i = 8180; i < 8192; ++i)
        image[i] = 0x5A; // replaced by the copy
    RunResult w = chip.run({"-c", "prog.hex"}, {{"prog.hex", to_intel_hex(image)}});
    ASSERT_EQ(0, w.status) << w.err; // the verification expects the copied bytes
    std::vector<uint8_t> expected = image;
    for (size_t i = 0; i < 4; ++i)
        expected[8191 - i] = cal[i];
    EXPECT_EQ(expected, read_back(chip, g).first);

    // A file that ends far below the top: the copied bytes are written all the same.
    RunResult d = chip.run({"-d", "-c", "prog.hex"}, {{"prog.hex", to_intel_hex(flash)}});
    ASSERT_EQ(0, d.status) << d.err;
    EXPECT_NE(std::string::npos, d.err.find("Flash 308 bytes written and verified")) << d.err;
    expected = flash;
    for (size_t i = 0; i < 4; ++i)
        expected[8191 - i] = cal[i];
    EXPECT_EQ(expected, read_back(chip, g).first);
}

TEST(E2eWriteCalibration, ChipWithoutCalibrationBytesKeepsTheImage) {
    VirtualChip chip("90S2313");
    std::vector<uint8_t> image = patterned_image(2048, 2040, 8);
    ASSERT_EQ(0, chip.run({"-c", "prog.hex"}, {{"prog.hex", to_intel_hex(image)}}).status);
    EXPECT_EQ(image, read_back(chip, {2048, 128}).first);
}

TEST_F(E2eWriteMega8, VerifyOnlyTouchesNothingAndAMismatchFailsTheRun) {
    RunResult same =
        chip.run({"-d", "-v", "prog.hex", "data.eep"},
                 {{"prog.hex", to_intel_hex(flash)}, {"data.eep", to_intel_hex(eeprom)}});
    EXPECT_EQ(0, same.status) << same.err;
    EXPECT_EQ(std::string::npos, same.err.find("Erasing"));
    EXPECT_EQ(std::string::npos, same.err.find("Writing"));
    EXPECT_EQ(2, count_of(same.err, "Ok\n"));

    std::vector<uint8_t> other = flash;
    other[0x1A] = 0x0C;
    other[0x1B] = 0x0D; // only the first difference is reported
    RunResult differs =
        chip.run({"-d", "-v", "prog.hex", "data.eep"},
                 {{"prog.hex", to_intel_hex(other)}, {"data.eep", to_intel_hex(eeprom)}});
    char expected[64];
    std::snprintf(expected, sizeof expected, "Verifying Flash. . . failed at 001A:0C-%02X\n",
                  flash[0x1A]);
    EXPECT_NE(std::string::npos, differs.err.find(expected)) << differs.err;
    // The EEPROM is still checked, and the run still says the chip is not as the images.
    EXPECT_NE(std::string::npos, differs.err.find("Verifying EEPROM. . . "));
    EXPECT_EQ(1, count_of(differs.err, "Ok\n"));
    EXPECT_EQ(32, differs.status);
    EXPECT_EQ(flash, read_back(chip, g).first);
}

TEST_F(E2eWriteMega8, EepromOnlyWriteErasesNothing) {
    std::vector<uint8_t> data = patterned_image(512, 500, 12);
    RunResult w = chip.run({"-d", "data.eep"}, {{"data.eep", to_intel_hex(data)}});
    ASSERT_EQ(0, w.status) << w.err;
    EXPECT_EQ(std::string::npos, w.err.find("Erasing"));
    EXPECT_EQ(std::string::npos, w.err.find("Flash"));
    EXPECT_EQ(std::string::npos, chip.trace().find("chip erased"));
    auto [f, e] = read_back(chip, g);
    EXPECT_EQ(flash, f);
    // The file's one record holds 0x1F0-0x1FF; the rest of the EEPROM keeps what it had.
    std::vector<uint8_t> expected = eeprom;
    std::copy(data.begin() + 0x1F0, data.end(), expected.begin() + 0x1F0);
    EXPECT_EQ(expected, e);
}

TEST_F(E2eWriteMega8, OversizedImagesStopUnlessIgnored) {
    std::vector<uint8_t> big = patterned_image(8193, 8000, 193);
    RunResult refused = chip.run({"-C", "big.bin"}, {{"big.bin", to_binary(big)}});
    EXPECT_EQ(32, refused.status);
    EXPECT_EQ("error: flash: program size > memory size: data up to 0x02000, the chip has 0x02000 "
              "bytes\n",
              refused.err);
    EXPECT_EQ(std::string::npos, chip.trace().find("chip erased"));
    EXPECT_EQ(flash, read_back(chip, g).first);

    RunResult ignored = chip.run({"-d", "-I", "-C", "big.bin"}, {{"big.bin", to_binary(big)}});
    EXPECT_EQ(0, ignored.status) << ignored.err;
    EXPECT_NE(std::string::npos,
              ignored.err.find("warning: flash: program size > memory size: data up to 0x02000"));
    EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + 8192), read_back(chip, g).first);

    // Lowered to a warning, it is still shown by default: the chip does not get the whole file.
    EXPECT_EQ(
        "warning: flash: program size > memory size: data up to 0x02000, the chip has 0x02000 "
        "bytes; -I cuts the image to the chip's size\n",
        chip.run({"-I", "-C", "big.bin"}, {{"big.bin", to_binary(big)}}).err);
}

TEST_F(E2eWriteMega8, EraseWithAnImageNamedIsRefusedAndErasesNothing) {
    RunResult r = chip.run({"-d", "-e", "prog.hex"}, {{"prog.hex", "not a hex file"}});
    ASSERT_EQ(20, r.status) << r.err;
    EXPECT_EQ("error: `-e' and `prog.hex': a write always erases first, so leave out -e\n", r.err);
    auto [f, e] = read_back(chip, g);
    EXPECT_EQ(flash, f);
    EXPECT_EQ(eeprom, e);

    r = chip.run({"-d", "-e"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Erasing. . . Ok\n"));
    std::tie(f, e) = read_back(chip, g);
    EXPECT_EQ(blank_image(8192), f);
    EXPECT_EQ(blank_image(512), e); // EESAVE is not programmed by default
}

// A refused EEPROM image leaves the chip as it was: with a Flash image as well, the chip is not
// erased (the erase would wipe the EEPROM it holds) and no Flash is written.
TEST(E2eWriteEeprom, SizeProblems) {
    struct Case {
        const char* sim;
        std::vector<std::string> args;
        size_t data_size;
        int status;
        std::vector<std::string> messages;
        bool with_flash = false; // prog.hex in front of the EEPROM image
    };
    const std::vector<Case> cases = {
        {"tiny28", {"data.eep"}, 16, 32, {"error: device has no EEPROM\n"}},
        {"tiny28", {"data.eep"}, 16, 32, {"error: device has no EEPROM\n"}, true},
        {"tiny28",
         {"-d", "-I", "data.eep"},
         16,
         0,
         {"warning: device has no EEPROM\n", "warning: EEPROM: data size > memory size: data up to "
                                             "0x0000F, the chip has 0x00000 bytes; -I "
                                             "cuts the image to the chip's size\n"}},
        {"mega8",
         {"-D", "data.bin"},
         513,
         32,
         {"error: EEPROM: data size > memory size: data up to 0x00200, the chip has 0x00200 "
          "bytes\n"}},
        {"mega8",
         {"-D", "data.bin"},
         513,
         32,
         {"error: EEPROM: data size > memory size: data up to 0x00200, the chip has 0x00200 "
          "bytes\n"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sim) + " " + c.args[0] + (c.with_flash ? " with Flash" : ""));
        VirtualChip chip(c.sim);
        chip.traced = true;
        std::vector<uint8_t> data = patterned_image(c.data_size, 0, c.data_size);
        std::string name = c.args.back();
        std::vector<std::string> args = c.args;
        std::map<std::string, std::string> files = {
            {name, name == "data.eep" ? to_intel_hex(data) : to_binary(data)}};
        if (c.with_flash) {
            args.insert(args.begin(), "prog.hex");
            files["prog.hex"] = to_intel_hex(patterned_image(64, 0, 64));
        }
        RunResult r = chip.run(args, files);
        EXPECT_EQ(c.status, r.status);
        for (const std::string& m : c.messages)
            EXPECT_NE(std::string::npos, r.err.find(m)) << r.err;
        std::string trace = chip.trace();
        EXPECT_EQ(std::string::npos, trace.find("eeprom byte"));
        if (c.status != 0) {
            EXPECT_EQ(std::string::npos, trace.find("chip erased"));
            EXPECT_EQ(std::string::npos, trace.find("written"));
        }
    }
}

} // namespace
