// Files that hold only some bytes of a memory, written and verified on the virtual board in each
// programming mode: the chip changes where the file has bytes and nowhere else.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "e2e/e2e_chip.h"
#include "image/toolchain.h"

namespace {

struct ModeCase {
    const char* mode;
    const char* sim;
    std::vector<std::string> option; // what selects the mode
    size_t flash;
    size_t eeprom;
    const char* words; // the summary's name of the mode
};

// Paged EEPROM in PAR and HVS, byte by byte in HVS15 and ISP, and a PAR chip without pages.
const std::vector<ModeCase> MODES = {
    {"PAR", "mega8", {}, 8192, 512, "parallel high-voltage"},
    {"PAR, no pages", "90S2313", {}, 2048, 128, "parallel high-voltage"},
    {"HVS", "tiny85", {}, 8192, 512, "high-voltage serial"},
    {"HVS15", "tiny15", {}, 1024, 64, "ATtiny15 high-voltage serial"},
    {"ISP", "mega328P", {"-0"}, 32768, 1024, "in-system serial"},
};

std::vector<std::string> with(std::vector<std::string> args, const ModeCase& m) {
    args.insert(args.end(), m.option.begin(), m.option.end());
    return args;
}

// Neither erased nor zero anywhere, and no two neighbours alike.
std::vector<uint8_t> pattern(size_t size) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i)
        p[i] = static_cast<uint8_t>(0x41 + (i * 7) % 0xB0);
    return p;
}

// One Intel HEX data record of `bytes` at `address`.
std::string record(uint32_t address, const std::vector<uint8_t>& bytes) {
    unsigned sum = static_cast<unsigned>(bytes.size() + (address >> 8) + (address & 0xFF));
    char text[16];
    std::snprintf(text, sizeof text, ":%02zX%04X00", bytes.size(), address & 0xFFFF);
    std::string line = text;
    for (uint8_t b : bytes) {
        std::snprintf(text, sizeof text, "%02X", b);
        line += text;
        sum += b;
    }
    std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + text;
}

const std::string END = ":00000001FF\n";

std::vector<uint8_t> read_memory(const VirtualChip& chip, const ModeCase& m, const char* which) {
    RunResult r = chip.run(with({"-r", which, which[0] == 'p' ? "-C" : "-D", "back.bin"}, m));
    EXPECT_EQ(0, r.status) << r.err;
    std::string bytes = r.file("back.bin");
    return {bytes.begin(), bytes.end()};
}

// The chip's EEPROM filled with the pattern, read back to be sure.
std::vector<uint8_t> fill_eeprom(const VirtualChip& chip, const ModeCase& m) {
    std::vector<uint8_t> full = pattern(m.eeprom);
    RunResult w = chip.run(with({"-D", "full.bin"}, m), {{"full.bin", to_binary(full)}});
    EXPECT_EQ(0, w.status) << w.err;
    EXPECT_EQ(full, read_memory(chip, m, "e"));
    return full;
}

// A firmware built with avr-gcc whose EEMEM table holds `bytes` (C initialiser text), in a
// directory beside the scratch directory, which every qorp run replaces.
::testing::AssertionResult eemem_elf(const std::string& bytes, std::string& elf) {
    if (auto tools = tools_installed(); !tools) return tools;
    std::string dir = scratch_dir() + ".fw";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string source = dir + "/eemem.c";
    elf = dir + "/eemem.elf";
    write_whole_file(source, "#include <avr/eeprom.h>\n#include <stdint.h>\n"
                             "uint8_t EEMEM table[] = {" +
                                 bytes +
                                 "};\n"
                                 "int main(void) { return eeprom_read_byte(&table[1]); }\n");
    return runs("avr-gcc -mmcu=atmega8 -Os -o " + shell_word(elf) + " " + shell_word(source));
}

TEST(E2eSparse, ScatteredEepromBytesChangeOnlyThemselves) {
    for (const ModeCase& m : MODES) {
        SCOPED_TRACE(m.mode);
        VirtualChip chip(m.sim);
        std::vector<uint8_t> expected = fill_eeprom(chip, m);
        // One byte inside a page (pages of 4 bytes), two in the next page but one, and the last.
        uint32_t last = static_cast<uint32_t>(m.eeprom - 1);
        std::string file =
            record(0x11, {0x00}) + record(0x1A, {0xFF, 0x12}) + record(last, {0x5A}) + END;
        expected[0x11] = 0x00;
        expected[0x1A] = 0xFF;
        expected[0x1B] = 0x12;
        expected[last] = 0x5A;
        RunResult w = chip.run(with({"-d", "sn.eep"}, m), {{"sn.eep", file}});
        ASSERT_EQ(0, w.status) << w.err;
        EXPECT_NE(std::string::npos,
                  w.err.find(std::string(m.words) + "): EEPROM 4 bytes written and verified, "))
            << w.err;
        EXPECT_EQ(std::string::npos, w.err.find("Erasing"));
        EXPECT_EQ(expected, read_memory(chip, m, "e"));
    }
}

// The EEPROM section of a firmware file, as an ELF or as one HEX file of both memories, named as
// the EEPROM file: the chip is not erased and only the section's bytes change.
TEST(E2eSparse, EepromSectionsOfFirmwareFilesChangeOnlyTheirBytes) {
    // Six bytes: one page of four and half of the next.
    std::string elf, hex = scratch_dir() + ".fw/eemem.hex";
    ASSERT_TRUE(eemem_elf("0x10, 0x20, 0x30, 0x40, 0x50, 0x60", elf));
    ASSERT_TRUE(runs("avr-objcopy -O ihex " + shell_word(elf) + " " + shell_word(hex)));
    const std::map<std::string, std::string> files = {{"fw.elf", read_whole_file(elf)},
                                                      {"fw.hex", read_whole_file(hex)}};
    for (const ModeCase& m : MODES) {
        for (const char* name : {"fw.elf", "fw.hex"}) {
            SCOPED_TRACE(std::string(m.mode) + " " + name);
            VirtualChip chip(m.sim);
            std::vector<uint8_t> expected = fill_eeprom(chip, m);
            std::vector<uint8_t> flash = read_memory(chip, m, "p");
            for (uint8_t i = 0; i < 6; ++i)
                expected[i] = static_cast<uint8_t>(0x10 * (i + 1));
            RunResult w = chip.run(with({"-d", "-D", name}, m), files);
            ASSERT_EQ(0, w.status) << w.err;
            EXPECT_NE(std::string::npos, w.err.find("EEPROM 6 bytes written and verified"))
                << w.err;
            EXPECT_EQ(expected, read_memory(chip, m, "e"));
            EXPECT_EQ(flash, read_memory(chip, m, "p"));
        }
    }
}

// With EESAVE programmed the chip erase of a Flash write keeps the EEPROM; the firmware's EEPROM
// data then changes only its own bytes.
TEST(E2eSparse, ElfWithEememKeepsTheRestOfAnEesaveEeprom) {
    std::string elf;
    ASSERT_TRUE(eemem_elf("0x01, 0x02, 0x03", elf));
    const ModeCase& m = MODES[0]; // the ATmega8
    VirtualChip chip(m.sim);
    ASSERT_EQ(0, chip.run({"--high=0xD1"}).status); // EESAVE programmed
    std::vector<uint8_t> expected = fill_eeprom(chip, m);
    expected[0] = 0x01;
    expected[1] = 0x02;
    expected[2] = 0x03;
    RunResult w = chip.run({"fw.elf"}, {{"fw.elf", read_whole_file(elf)}});
    ASSERT_EQ(0, w.status) << w.err;
    EXPECT_EQ(expected, read_memory(chip, m, "e"));
}

TEST(E2eSparse, SparseFlashReadsBackAsTheFileAndErasedBytes) {
    for (const ModeCase& m : MODES) {
        SCOPED_TRACE(m.mode);
        VirtualChip chip(m.sim);
        ASSERT_EQ(0,
                  chip.run(with({"-C", "full.bin"}, m), {{"full.bin", to_binary(pattern(m.flash))}})
                      .status);
        // A block from 0, and one that starts and ends on odd addresses near the top, with an
        // erased byte of its own.
        std::vector<uint8_t> low = pattern(40), high = pattern(23);
        high[4] = 0xFF;
        uint32_t top = static_cast<uint32_t>(m.flash - 0x81);
        std::string file = record(0, std::vector<uint8_t>(low.begin(), low.begin() + 16)) +
                           record(16, std::vector<uint8_t>(low.begin() + 16, low.end())) +
                           record(top, high) + END;
        std::vector<uint8_t> expected = blank_image(m.flash);
        std::copy(low.begin(), low.end(), expected.begin());
        std::copy(high.begin(), high.end(), expected.begin() + top);
        RunResult w = chip.run(with({"-d", "prog.hex"}, m), {{"prog.hex", file}});
        ASSERT_EQ(0, w.status) << w.err;
        EXPECT_NE(std::string::npos, w.err.find("Flash 63 bytes written and verified")) << w.err;
        EXPECT_EQ(expected, read_memory(chip, m, "p"));
    }
}

// A verification compares the bytes the file holds: a difference there is found and counted,
// one anywhere else is none of its business.
TEST(E2eSparse, VerificationComparesTheHeldBytesOnly) {
    for (const ModeCase& m : MODES) {
        SCOPED_TRACE(m.mode);
        VirtualChip chip(m.sim);
        std::vector<uint8_t> full = fill_eeprom(chip, m);
        uint32_t last = static_cast<uint32_t>(m.eeprom - 1);
        // The chip's own bytes at 0x12 and 0x13 and the last address: the same file verifies.
        std::string same =
            record(0x12, {full[0x12], full[0x13]}) + record(last, {full[last]}) + END;
        RunResult ok = chip.run(with({"-d", "-v", "sn.eep"}, m), {{"sn.eep", same}});
        EXPECT_EQ(0, ok.status) << ok.err;
        EXPECT_NE(std::string::npos, ok.err.find("EEPROM 3 bytes verified")) << ok.err;

        auto off = [](uint8_t b) { return static_cast<uint8_t>(b ^ 0x01); };
        std::string differs =
            record(0x12, {off(full[0x12]), full[0x13]}) + record(last, {off(full[last])}) + END;
        RunResult bad = chip.run(with({"-v", "sn.eep"}, m), {{"sn.eep", differs}});
        EXPECT_EQ(32, bad.status);
        char line[160];
        std::snprintf(
            line, sizeof line,
            "error: EEPROM differs from `sn.eep' at 0x0012: the file has 0x%02X, the chip "
            "0x%02X (2 bytes differ)\n",
            off(full[0x12]), full[0x12]);
        EXPECT_EQ(line, bad.err);
        EXPECT_EQ(full, read_memory(chip, m, "e"));
    }
}

} // namespace
