#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "devdb_env.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

struct LoadCase {
    const char* what;
    std::string file;
    int result;
    int entries;
    std::string debug; // expected after "reading `chips.cfg': "; empty: no error
};

std::vector<LoadCase> load_cases() {
    const std::string a = chip_line("mega8");
    const std::string b = chip_line("tiny2313");
    std::string padded = a + std::string(198 - a.size(), ' ');
    return {
        {"LF lines", "; chips\n" + a + "\n\n" + b + "\n", 0, 2, ""},
        {"CR LF lines and a CR LF blank line", "; chips\r\n" + a + "\r\n\r\n" + b + "\r\n", 0, 2,
         ""},
        {"indented chip line, text after the 24th field", "  " + a + " ; note\n", 0, 1, ""},
        {"last line without its end", a, 0, 1, ""},
        {"comments only", "; one\n;two\n", 0, 0, ""},
        {"empty file", "", 0, 0, ""},
        {"three fuse bytes and four calibration bytes", replaced(a, "FC 2 4", "FC 3 4"), 0, 1, ""},
        {"a line of spaces", a + "\n   \n", 1, 1, "line 2: 0 of the 24 fields of a chip line"},
        {"line numbers count comments and blanks", "; a\n\n;b\r\n\nmega8 1E 93 07\n", 1, 0,
         "line 5: 4 of the 24 fields of a chip line"},
        {"indented comment", "  ; note\n", 1, 0, "line 1: 1 of the 24 fields of a chip line"},
        {"20-character name", chip_line("abcdefghijklmnopqrst"), 1, 0,
         "line 1: 1 of the 24 fields of a chip line"},
        {"23 fields", a.substr(0, a.rfind(' ')) + "\n", 1, 0,
         "line 1: 23 of the 24 fields of a chip line"},
        {"earlier entries stay", a + "\nbad\n" + b + "\n", 1, 1,
         "line 2: 1 of the 24 fields of a chip line"},
        {"a long line reads as two", ";" + std::string(250, 'x') + "\n" + a + "\n", 1, 0,
         "line 2: 1 of the 24 fields of a chip line"},
        {"CR LF right at the piece limit", padded + "\r\nbad\r\n", 1, 1,
         "line 2: 1 of the 24 fields of a chip line"},
        {"four fuse bytes", replaced(a, "FC 2 4", "FC 4 4"), 1, 0, "line 1: 4 fuse bytes (0 to 3)"},
        {"five calibration bytes", "\n" + replaced(a, "FC 2 4", "FC 2 5"), 1, 0,
         "line 2: 5 calibration bytes (0 to 4)"},
        {"negative calibration bytes", replaced(a, "FC 2 4", "FC 2 -1"), 1, 0,
         "line 1: -1 calibration bytes (0 to 4)"},
    };
}

} // namespace

TEST_F(DevdbTest, ChipLinesLoadByTheScanRules) {
    for (const LoadCase& c : load_cases()) {
        SCOPED_TRACE(c.what);
        put_file("chips.cfg", c.file);
        CaptureStderr();
        int result = fill_dev_list();
        std::string err = GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(entries(), c.entries);
        if (c.debug.empty())
            EXPECT_EQ(err.find("error"), std::string::npos) << err;
        else
            EXPECT_NE(err.find("reading `chips.cfg': " + c.debug + "\n"), std::string::npos) << err;
        free_dev_list();
    }
}

TEST_F(DevdbTest, FieldsKeepSixteenBitsAndBytesTheirLowEight) {
    put_file("chips.cfg",
             "abcdefghijklmnopqrs 0x1E 193 7 70000 -2 4294967295 4 -1 1 1FC 3 1 0xFF 0XFF 07 "
             "162 DF F9 4 5 9 1FF 9\n");
    ASSERT_EQ(fill_dev_list(), 0);
    ASSERT_EQ(entries(), 1);
    const DeviceEntry& e = *dev_list[0];
    EXPECT_STREQ(e.name, "abcdefghijklmnopqrs");
    EXPECT_EQ(e.signature[0], 0x1E);
    EXPECT_EQ(e.signature[1], 0x93);
    EXPECT_EQ(e.signature[2], 0x07);
    EXPECT_EQ(e.flash_size, 70000u);
    EXPECT_EQ(e.flash_page_size, 0xFFFE);
    EXPECT_EQ(e.eeprom_size, 4294967295u);
    EXPECT_EQ(e.erase_delay, 0xFFFF);
    EXPECT_EQ(e.lock_default, 0xFC);
    EXPECT_EQ(e.fuse_bytes, 3);
    EXPECT_EQ(e.calib_bytes, 1);
    EXPECT_EQ(e.fuse_mask[1], 0xFF);
    EXPECT_EQ(e.fuse_mask[2], 0x07);
    EXPECT_EQ(e.fuse_default[0], 0x62);
    EXPECT_EQ(e.fuse_default[2], 0xF9);
    EXPECT_EQ(e.fuse_protocol, 4);
    EXPECT_EQ(e.flash_delay, 5);
    EXPECT_EQ(e.eeprom_delay, 9);
    EXPECT_EQ(e.poll_value, 0x1FF);
    EXPECT_EQ(e.socket, 9);
}

// The two optional groups after the 24th column: each counts only when it is whole, so lines
// of 24 columns, and lines with a note after them, load as they always did. The erase time in
// microseconds comes after both groups; without it the erase takes column 9's milliseconds.
TEST_F(DevdbTest, OptionalIspMaskColumnsComeInWholeGroups) {
    const std::string a = chip_line("mega8");
    struct Case {
        const char* what;
        std::string tail;
        uint8_t fixed[3];
        uint8_t unreported[3];
        uint32_t erase_us = 9000;
    } cases[] = {
        {"24 columns", "", {0, 0, 0}, {0, 0, 0}},
        {"both groups", " A8 0x30 00  80 F0 1", {0xA8, 0x30, 0}, {0x80, 0xF0, 1}},
        {"the write group only", " 20 00 00", {0x20, 0, 0}, {0, 0, 0}},
        {"a note after the columns", " ; from the datasheet", {0, 0, 0}, {0, 0, 0}},
        {"a group cut short", " 20 10", {0, 0, 0}, {0, 0, 0}},
        {"a whole group and a short one", " 20 10 00 80", {0x20, 0x10, 0}, {0, 0, 0}},
        {"bytes keep their low eight bits", " 120 00 00 00 00 1FF", {0x20, 0, 0}, {0, 0, 0xFF}},
        {"the erase time", " 00 00 00  00 00 00  8200", {0, 0, 0}, {0, 0, 0}, 8200},
        {"the erase time after both groups",
         " 30 00 00 10 00 00 4500",
         {0x30, 0, 0},
         {0x10, 0, 0},
         4500},
        {"an erase time of 0", " 00 00 00 00 00 00 0", {0, 0, 0}, {0, 0, 0}, 9000},
        {"a note where the erase time goes",
         " 00 00 00 00 00 00 ; 4.5 ms",
         {0, 0, 0},
         {0, 0, 0},
         9000},
        {"a number after one group only", " 20 00 00 4500", {0x20, 0, 0}, {0, 0, 0}, 9000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_file("chips.cfg", a + c.tail + "\n");
        ASSERT_EQ(fill_dev_list(), 0);
        ASSERT_EQ(entries(), 1);
        const DeviceEntry& e = *dev_list[0];
        EXPECT_EQ(e.socket, 5) << "the 24th column is still the socket";
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(e.isp_fixed_ones[k], c.fixed[k]) << "byte " << k;
            EXPECT_EQ(e.isp_unreported[k], c.unreported[k]) << "byte " << k;
        }
        EXPECT_EQ(e.erase_delay, 9) << "column 9 stays the bound of the wait";
        EXPECT_EQ(e.erase_us, c.erase_us);
        free_dev_list();
    }
}

TEST_F(DevdbTest, TableHoldsAtMost400Chips) {
    for (int lines : {400, 401}) {
        SCOPED_TRACE(lines);
        std::string file = "; many\n";
        for (int i = 0; i < lines; ++i)
            file += chip_line("c" + std::to_string(i)) + "\n";
        put_file("chips.cfg", file);
        settings.verbosity = MSG_ERROR;
        CaptureStderr();
        EXPECT_EQ(fill_dev_list(), 0);
        std::string err = GetCapturedStderr();
        ASSERT_EQ(entries(), 400);
        EXPECT_STREQ(dev_list[399]->name, "c399");
        if (lines == 400)
            EXPECT_EQ(err, "");
        else
            EXPECT_EQ(err, "warning: `chips.cfg' lists more than 400 chips; line 402 and later "
                           "are ignored\n");
        free_dev_list();
    }
}

TEST_F(DevdbTest, FindDeviceIgnoresCaseAndTakesTheFirstOfDuplicates) {
    put_file("chips.cfg", chip_line("tiny15") + "\n" + chip_line("mega8") + "\n" +
                              replaced(chip_line("tiny15"), "1E 93 07", "1E 90 06") + "\n");
    ASSERT_EQ(fill_dev_list(), 0);
    ASSERT_EQ(entries(), 3);
    struct {
        const char* name;
        int slot; // -1: not found
    } cases[] = {{"tiny15", 0},    {"TINY15", 0}, {"Tiny15", 0},   {"MEGA8", 1},
                 {"attiny15", -1}, {"tiny1", -1}, {"tiny150", -1}, {"", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device = dev_list[2];
        EXPECT_EQ(find_device(c.name), c.slot < 0 ? 1 : 0);
        EXPECT_EQ(device, c.slot < 0 ? nullptr : dev_list[c.slot]);
    }
}

TEST_F(DevdbTest, ChipListPrintsEveryEntryInFileOrder) {
    put_file("chips.cfg",
             chip_line("mega8") + "\n" +
                 "tiny13 1E 90 07 1024 32 64 4 4 1 FC 2 2 FF 1F 00 6A FF FF 4 5 4 FF 1\n" +
                 "mega1284P 1E 97 05 131072 256 4096 8 55 1 FC 3 1 FF FF 07 62 99 FF 4 5 9 FF 6\n"
                 "odd 1E 00 0A 0 0 0 0 9 1 FC 0 0 FF FF 00 FF FF FF 0 5 9 FF 8\n"
                 "= tiny13 t13 tiny13a\n= mega8 m8\n= tiny13 T13B\n");
    ASSERT_EQ(fill_dev_list(), 0);
    CaptureStdout();
    print_chip_list();
    // The other names follow in the table's order, a chip without any has no line.
    EXPECT_EQ(GetCapturedStdout(), "Name            ID         Flash  EEPROM   Socket\n"
                                   "-------------   --------   ------ ------   --------------\n"
                                   "ATmega8         1E-93-07     8192    512   DIP-28\n"
                                   "ATtiny13        1E-90-07     1024     64   DIP-8\n"
                                   "ATmega1284P     1E-97-05   131072   4096   DIP-40 (M32)\n"
                                   "ATodd           1E-00-0A        0      0   ?\n"
                                   "\n"
                                   "Other names for -n:\n"
                                   "ATmega8         m8\n"
                                   "ATtiny13        t13 tiny13a T13B\n");
}

TEST_F(DevdbTest, ChipListOfAnEmptyTableIsItsHeader) {
    put_file("chips.cfg", "; nothing yet\n");
    ASSERT_EQ(fill_dev_list(), 0);
    CaptureStdout();
    print_chip_list();
    EXPECT_EQ(GetCapturedStdout(), "Name            ID         Flash  EEPROM   Socket\n"
                                   "-------------   --------   ------ ------   --------------\n");
    EXPECT_EQ(find_device("mega8"), 1);
}

TEST_F(DevdbTest, DeviceInfoShowsOnlyTheGeometryTheChipHas) {
    struct {
        const char* what;
        uint32_t flash, eeprom;
        uint16_t flash_page, eeprom_page;
        const char* expected;
    } cases[] = {
        {"paged Flash and EEPROM", 8192, 512, 64, 4,
         "Device name: ATchip\nDevice signature: 1E-93-07\nFlash memory size: 8192\n"
         "Flash memory page size: 64\nNumber of flash pages: 128\nEEPROM size: 512\n"
         "EEPROM page size: 4\nNumber of EEPROM pages: 128\n"},
        {"byte-written memories", 2048, 128, 0, 0,
         "Device name: ATchip\nDevice signature: 1E-93-07\nFlash memory size: 2048\n"
         "EEPROM size: 128\n"},
        {"no EEPROM hides its page lines too", 1024, 0, 32, 4,
         "Device name: ATchip\nDevice signature: 1E-93-07\nFlash memory size: 1024\n"
         "Flash memory page size: 32\nNumber of flash pages: 32\n"},
        {"page counts drop the remainder", 1000, 10, 64, 4,
         "Device name: ATchip\nDevice signature: 1E-93-07\nFlash memory size: 1000\n"
         "Flash memory page size: 64\nNumber of flash pages: 15\nEEPROM size: 10\n"
         "EEPROM page size: 4\nNumber of EEPROM pages: 2\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceEntry e{};
        std::strcpy(e.name, "chip");
        e.signature[0] = 0x1E;
        e.signature[1] = 0x93;
        e.signature[2] = 0x07;
        e.flash_size = c.flash;
        e.flash_page_size = c.flash_page;
        e.eeprom_size = c.eeprom;
        e.eeprom_page_size = c.eeprom_page;
        device = &e;
        CaptureStdout();
        print_device_info();
        EXPECT_EQ(GetCapturedStdout(), c.expected);
        device = nullptr;
    }
}

TEST_F(DevdbTest, FreeingEmptiesTheTableAndDropsTheSelection) {
    put_file("chips.cfg", chip_line("mega8") + "\n" + chip_line("tiny13") + "\n");
    ASSERT_EQ(fill_dev_list(), 0);
    ASSERT_EQ(find_device("tiny13"), 0);
    free_dev_list();
    EXPECT_EQ(entries(), 0);
    EXPECT_EQ(device, nullptr);
    // A second load starts from an empty table rather than appending.
    ASSERT_EQ(fill_dev_list(), 0);
    ASSERT_EQ(fill_dev_list(), 0);
    EXPECT_EQ(entries(), 2);
}

TEST_F(DevdbTest, UnreadableChipFileFailsTheLoad) {
    // A directory opens like a file but cannot be read: that is no empty chip table.
    ASSERT_EQ(mkdir((dir_ + "/chips.cfg").c_str(), 0700), 0);
    CaptureStderr();
    EXPECT_EQ(fill_dev_list(), 1);
    EXPECT_NE(GetCapturedStderr().find("reading `chips.cfg': the read failed after line 0\n"),
              std::string::npos);
}
