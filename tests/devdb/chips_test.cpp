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
    const std::string b = chip_line("tiny2313", 1);
    std::string padded = a + std::string(198 - a.size(), ' ');
    return {
        {"LF lines", "; chips\n" + a + "\n\n" + b + "\n", 0, 2, ""},
        {"CR LF lines and a CR LF blank line", "; chips\r\n" + a + "\r\n\r\n" + b + "\r\n", 0, 2,
         ""},
        {"indented chip line, a note after the 24th column", "  " + a + " ; note\n", 0, 1, ""},
        {"last line without its end", a, 0, 1, ""},
        {"comments only", "; one\n;two\n", 0, 0, ""},
        {"empty file", "", 0, 0, ""},
        {"three fuse bytes and four calibration bytes", replaced(a, "FC 2 4", "FC 3 4"), 0, 1, ""},
        {"a line of spaces", a + "\n   \n", 1, 1,
         "line 2, column 1 (name): missing; a chip line has 24 columns"},
        {"line numbers count comments and blanks", "; a\n\n;b\r\n\nmega8 1E 93 07\n", 1, 0,
         "line 5, column 5 (Flash size): missing; the line ends after 4 of the 24 columns"},
        {"indented comment", "  ; note\n", 1, 0,
         "line 1, column 1 (name): missing; a chip line has 24 columns"},
        {"20-character name", chip_line("abcdefghijklmnopqrst"), 1, 0,
         "line 1, column 1 (name): `abcdefghijklmnopqrst' is longer than 19 characters"},
        {"23 columns", a.substr(0, a.rfind(' ')) + "\n", 1, 0,
         "line 1, column 24 (socket): missing; the line ends after 23 of the 24 columns"},
        {"earlier entries stay", a + "\nbad\n" + b + "\n", 1, 1,
         "line 2, column 2 (signature byte 0): missing; the line ends after 1 of the 24 columns"},
        {"a line longer than a piece", ";" + std::string(250, 'x') + "\n" + a + "\n", 1, 0,
         "line 1: longer than 199 characters"},
        {"CR LF right at the piece limit", padded + "\r\nbad\r\n", 1, 1,
         "line 2, column 2 (signature byte 0): missing; the line ends after 1 of the 24 columns"},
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

// Every column is checked against what it can hold and against the columns it goes with, so
// that no value the user mistyped is taken in some other sense; each refusal names the line and
// the column.
TEST_F(DevdbTest, AFieldOutsideWhatItCanHoldIsRefusedWithItsLineAndColumn) {
    const std::string a = chip_line("mega8");
    const std::string old =
        "90S2313 1E 91 01 2048 0 128 0 20 5 F9 0 0 21 00 00 DF FF FF 0 9 9 7F 3";
    struct {
        const char* what;
        std::string line;  // the file's second line; the first is a comment
        std::string debug; // after "reading `chips.cfg': line 2, "
    } cases[] = {
        {"a signature byte over FF", replaced(a, "1E 93 07", "1E 93 107"),
         "column 4 (signature byte 2): `107' is outside 00 to FF"},
        {"a negative page size", replaced(a, "8192 64", "8192 -64"),
         "column 6 (Flash page size): `-64' is outside 0 to 65535"},
        {"a typo in an optional column", a + " 00 0G 00",
         "column 26 (ISP fixed-one bits, high): `0G' is neither a hex number nor a word "
         "chips.cfg knows"},
        {"a hex prefix in a decimal column", replaced(a, "8192 64", "0x2000 64"),
         "column 5 (Flash size): `0x2000' is not a decimal number"},
        {"a sign in a hex column", replaced(a, "FC 2 4", "-1 2 4"),
         "column 11 (lock value): `-1' is not a hex number"},
        {"no Flash", replaced(a, "8192 64", "0 0"),
         "column 5 (Flash size): `0' is outside 1 to 4294967295"},
        {"a size beyond 32 bits", replaced(a, "8192 64", "99999999999999999999999 64"),
         "column 5 (Flash size): `99999999999999999999999' is outside 1 to 4294967295"},
        {"no erase time", replaced(a, "4 9 1 FC", "4 0 1 FC"),
         "column 9 (erase time): `0' is outside 1 to 65535"},
        {"socket 8", a.substr(0, a.size() - 1) + "8", "column 24 (socket): `8' is outside 0 to 7"},
        {"a page of another size than a power of two", replaced(a, "8192 64", "8192 48"),
         "column 6 (Flash page size): 48 is not a power of two"},
        {"a page larger than the memory", replaced(a, "8192 64 512 4", "8192 64 2 4"),
         "column 8 (EEPROM page size): 4 does not divide the EEPROM size 2 (column 7)"},
        {"EEPROM pages without EEPROM", replaced(a, "512 4", "0 4"),
         "column 8 (EEPROM page size): 4, but the chip has no EEPROM (column 7 is 0)"},
        {"a mask for a fuse byte the chip lacks", replaced(a, "FF FF 00", "FF FF 01"),
         "column 16 (extended fuse mask): 01, but the chip has 2 fuse bytes (column 12): 00"},
        {"a default programming a bit the chip lacks", replaced(old, "DF FF FF", "9F FF FF"),
         "column 17 (low fuse default): 9F has bits at 0 outside the mask 21 (column 14)"},
        {"a combined read with a fuse byte",
         "90S4433 1E 92 03 4096 0 256 0 20 5 F9 1 0 3F 00 00 DA FF FF 1 20 20 FF 5",
         "column 20 (fuse protocol): the combined read (1) is for chips whose fuse bits share "
         "the lock byte, fuse bytes 0 (column 12)"},
        {"separate reads without a fuse byte", replaced(old, "FF FF 0 9", "FF FF 2 9"),
         "column 20 (fuse protocol): 2, but a chip whose fuse bits share the lock byte (fuse "
         "bytes 0) reads them with 0 or 1"},
        {"a lock value the old lock write cannot give", replaced(old, "F9", "FC"),
         "column 11 (lock value): FC, but with fuse protocol 0 (column 20) LB1 and LB2 are bits 1 "
         "and 2: F9"},
        {"a group of optional columns cut short", a + " 20 10",
         "column 27 (ISP fixed-one bits, extended): missing; columns 25 to 27 come as a group of "
         "three (low, high, extended)"},
        {"a number after one group", a + " 20 00 00 4500",
         "column 28 (ISP unreported bits, low): `4500' is outside 00 to FF"},
        {"an erase time that column 9 does not round", a + " 00 00 00 00 00 00 4500",
         "column 31 (erase time in us): 4500 us, but column 9 gives 9 ms: the erase time rounded "
         "up to whole milliseconds"},
        {"a word no chip line knows", a + " 00 00 00 fast",
         "column 28 (ISP unreported bits, low): `fast' is neither a hex number nor a word "
         "chips.cfg knows"},
        {"a number after a named word", a + " no-echo 20 00 00",
         "column 26: `20' is not a word chips.cfg knows (the optional numbers come before the "
         "words)"},
        {"a flag twice", a + " no-echo no-echo", "column 26 (no-echo): given twice"},
        {"a clock map without its CKSEL bits", a + " clocks=2:8000",
         "column 25 (clock map): cksel= and clocks= come together, ckdiv8= only with them"},
        {"a CKSEL code outside the CKSEL bits", a + " cksel=03 clocks=4:8000",
         "column 26 (clocks by CKSEL code): code 4 has bits outside the CKSEL bits 03"},
        {"a clock that is no number", a + " cksel=0F clocks=2:8MHz",
         "column 26 (clocks by CKSEL code): `8MHz' is not a decimal number"},
        {"a clock without its code", a + " cksel=0F clocks=8000",
         "column 26 (clocks by CKSEL code): `8000' is no CKSEL code and clock (as 2:8000)"},
        {"CKDIV8 among the CKSEL bits", a + " cksel=0F ckdiv8=3 clocks=2:8000",
         "column 26 (CKDIV8 bit of the low fuse): bit 3 is one of the CKSEL bits 0F"},
        {"CKSEL bits beyond the low nibble", a + " cksel=1F clocks=2:8000",
         "column 25 (CKSEL bits of the low fuse): `1F' is outside 01 to 0F"},
        {"no pulse at all", a + " erase_pulse=0",
         "column 25 (parallel erase pulse in us): `0' is outside 1 to 4294967295"},
        {"a pulse twice", a + " fuse_pulse=1500 fuse_pulse=1000",
         "column 26 (fuse_pulse): given twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_file("chips.cfg", "; one chip\n" + c.line + "\n");
        CaptureStderr();
        EXPECT_EQ(fill_dev_list(), 1);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(entries(), 0);
        EXPECT_NE(err.find("reading `chips.cfg': line 2, " + c.debug + "\n"), std::string::npos)
            << err;
        free_dev_list();
    }
}

// A name or a signature that a chip above has already could never select the later line.
TEST_F(DevdbTest, ASecondChipWithTheNameOrSignatureOfAnotherIsRefused) {
    struct {
        const char* what;
        std::string second;
        std::string debug; // after "reading `chips.cfg': line 3, "
    } cases[] = {
        {"the same signature", chip_line("mega8a"),
         "column 2 (signature): 1E-93-07 is the signature of ATmega8 (line 2) already; a part "
         "sold under another name goes on an alias line (\"= mega8 mega8a\")"},
        {"the same name in other letters", chip_line("MEGA8", 1),
         "column 1 (name): ATmega8 is the chip of line 2 already"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_file("chips.cfg", "; two chips\n" + chip_line("mega8") + "\n" + c.second + "\n");
        CaptureStderr();
        EXPECT_EQ(fill_dev_list(), 1);
        std::string err = GetCapturedStderr();
        EXPECT_NE(err.find("reading `chips.cfg': line 3, " + c.debug + "\n"), std::string::npos)
            << err;
        free_dev_list();
    }
}

// The error names the file that was read, wherever it was found, with the line and column.
TEST_F(DevdbTest, TheErrorNamesTheFileItWasFoundIn) {
    const std::string dir = dir_ + "/share/";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    write_whole_file(dir + "chips.cfg", replaced(chip_line("mega8"), "1E 93 07", "1E 193 07"));
    data_dir = dir;
    settings.verbosity = MSG_ERROR;
    ASSERT_EQ(fill_dev_list(), 1);
    CaptureStderr();
    report_chips_cfg_failure();
    EXPECT_EQ(GetCapturedStderr(), "error: `" + dir +
                                       "chips.cfg' line 1, column 3 (signature byte 1): `193' is "
                                       "outside 00 to FF; its comment header explains every "
                                       "column\n");
}

TEST_F(DevdbTest, FieldsTakeTheirWholeRange) {
    put_file("chips.cfg", "abcdefghijklmnopqrs 0x1E fF 0 4294967295 0 4294967295 0 65535 65535 "
                          "0XF9 0 4 FF 00 00 FF FF FF 0 65535 +65535 FFFF +7\n");
    ASSERT_EQ(fill_dev_list(), 0);
    ASSERT_EQ(entries(), 1);
    const DeviceEntry& e = *dev_list[0];
    EXPECT_STREQ(e.name, "abcdefghijklmnopqrs");
    EXPECT_EQ(e.signature[0], 0x1E);
    EXPECT_EQ(e.signature[1], 0xFF);
    EXPECT_EQ(e.signature[2], 0x00);
    EXPECT_EQ(e.flash_size, 4294967295u);
    EXPECT_EQ(e.eeprom_size, 4294967295u);
    EXPECT_EQ(e.erase_delay, 0xFFFF);
    EXPECT_EQ(e.erase_us, 65535000u);
    EXPECT_EQ(e.fuse_delay, 0xFFFF);
    EXPECT_EQ(e.lock_default, 0xF9);
    EXPECT_EQ(e.calib_bytes, 4);
    EXPECT_EQ(e.flash_delay, 0xFFFF);
    EXPECT_EQ(e.eeprom_delay, 0xFFFF);
    EXPECT_EQ(e.poll_value, 0xFFFF);
    EXPECT_EQ(e.socket, 7);
}

// The two optional groups after the 24th column: a line of 24 columns, and one with a note
// after them, load as they always did. The erase time in microseconds comes after both groups;
// without it the erase takes column 9's milliseconds.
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
        {"the erase time", " 00 00 00  00 00 00  8200", {0, 0, 0}, {0, 0, 0}, 8200},
        {"the erase time after both groups",
         " 30 00 00 10 00 00 8500",
         {0x30, 0, 0},
         {0x10, 0, 0},
         8500},
        {"an erase time of 0", " 00 00 00 00 00 00 0", {0, 0, 0}, {0, 0, 0}, 9000},
        {"a note where the erase time goes",
         " 00 00 00 00 00 00 ; 4.5 ms",
         {0, 0, 0},
         {0, 0, 0},
         9000},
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

// The named words after the columns, in any order, with or without the optional columns.
TEST_F(DevdbTest, NamedWordsGiveTheChipsRules) {
    put_file("chips.cfg", chip_line("mega8") + "  no-rdy-bsy erase_pulse=10000 fuse_pulse=1500\n" +
                              chip_line("mega8x", 1) +
                              " 00 00 00  clocks=1:1000,4:8000 cksel=0F erase-resets no-echo "
                              "ckdiv8=7 no-readback erase-twice hvs15 ; a note\n");
    ASSERT_EQ(fill_dev_list(), 0);
    ASSERT_EQ(entries(), 2);
    const DeviceEntry& plain = *dev_list[0];
    EXPECT_TRUE(plain.isp_no_rdy_bsy);
    EXPECT_FALSE(plain.isp_no_echo || plain.isp_no_readback || plain.isp_erase_resets ||
                 plain.isp_erase_twice || plain.hvs15);
    EXPECT_EQ(plain.cksel_mask, 0);
    EXPECT_EQ(plain.erase_pulse_us, 10000u);
    EXPECT_EQ(plain.fuse_pulse_us, 1500u);
    const DeviceEntry& e = *dev_list[1];
    EXPECT_TRUE(e.isp_no_echo && e.isp_no_readback && e.isp_erase_resets && e.isp_erase_twice &&
                e.hvs15);
    EXPECT_FALSE(e.isp_no_rdy_bsy);
    EXPECT_EQ(e.erase_pulse_us + e.fuse_pulse_us, 0u);
    EXPECT_EQ(e.cksel_mask, 0x0F);
    EXPECT_EQ(e.ckdiv8_mask, 0x80);
    const uint16_t khz[16] = {0, 1000, 0, 0, 8000};
    for (int code = 0; code < 16; ++code)
        EXPECT_EQ(e.clock_khz[code], khz[code]) << "CKSEL " << code;
}

TEST_F(DevdbTest, TableHoldsAtMost400Chips) {
    for (int lines : {400, 401}) {
        SCOPED_TRACE(lines);
        std::string file = "; many\n";
        for (int i = 0; i < lines; ++i)
            file += chip_line("c" + std::to_string(i), i) + "\n";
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

TEST_F(DevdbTest, FindDeviceIgnoresCase) {
    put_file("chips.cfg", chip_line("tiny15", 1) + "\n" + chip_line("mega8") + "\n");
    ASSERT_EQ(fill_dev_list(), 0);
    ASSERT_EQ(entries(), 2);
    struct {
        const char* name;
        int slot; // -1: not found
    } cases[] = {{"tiny15", 0},    {"TINY15", 0}, {"Tiny15", 0},   {"MEGA8", 1},
                 {"attiny15", -1}, {"tiny1", -1}, {"tiny150", -1}, {"", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device = dev_list[1];
        EXPECT_EQ(find_device(c.name), c.slot < 0 ? 1 : 0);
        EXPECT_EQ(device, c.slot < 0 ? nullptr : dev_list[c.slot]);
    }
}

TEST_F(DevdbTest, ChipListPrintsEveryEntryInFileOrder) {
    put_file("chips.cfg",
             chip_line("mega8") + "\n" +
                 "tiny13 1E 90 07 1024 32 64 4 4 1 FC 2 2 FF 1F 00 6A FF FF 4 5 4 FF 1\n" +
                 "mega1284P 1E 97 05 131072 256 4096 8 55 1 FC 3 1 FF FF 07 62 99 FF 4 5 9 FF 6\n"
                 "odd 1E 00 0A 2 0 0 0 9 1 F9 0 0 FF 00 00 FF FF FF 0 5 9 FF 0\n"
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
                                   "ATodd           1E-00-0A        2      0   ---\n"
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
    put_file("chips.cfg", chip_line("mega8") + "\n" + chip_line("tiny13", 1) + "\n");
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
