// Other names of chips (alias lines of chips.cfg) and the suggestions for a name that matches
// nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>

#include "devdb_env.h"
#include "e2e/e2e_chip.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Loads `file` as chips.cfg; the debug output of the load.
std::string load(const std::string& file, int expected_result) {
    std::FILE* f = std::fopen("chips.cfg", "w");
    std::fputs(file.c_str(), f);
    std::fclose(f);
    CaptureStderr();
    EXPECT_EQ(fill_dev_list(), expected_result);
    return GetCapturedStderr();
}

const std::string two_chips = chip_line("mega8") + "\n" + chip_line("tiny85", 1) + "\n";

} // namespace

TEST_F(DevdbTest, AliasLinesGiveChipsFurtherNames) {
    load(two_chips +
             ";= chip  other names\n=mega8 m8 \t atmega8x\r\n= TINY85   t85\n= tiny85 t85 T85\n",
         0);
    ASSERT_EQ(entries(), 2);
    struct {
        const char* name;
        int slot; // -1: not found
    } cases[] = {{"m8", 0},  {"M8", 0},     {"ATMEGA8X", 0}, {"mega8", 0}, {"t85", 1},
                 {"T85", 1}, {"tiny85", 1}, {"t8", -1},      {"m", -1},    {"", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device = dev_list[1 - (c.slot < 0 ? 0 : c.slot)];
        EXPECT_EQ(find_device(c.name), c.slot < 0 ? 1 : 0);
        EXPECT_EQ(device, c.slot < 0 ? nullptr : dev_list[c.slot]);
    }
    // The table goes with its names.
    free_dev_list();
    EXPECT_TRUE(chip_aliases.empty());
    EXPECT_EQ(find_device("m8"), 1);
}

TEST_F(DevdbTest, BadAliasLinesStopTheLoad) {
    struct {
        const char* what;
        std::string lines;
        int line;
        std::string debug; // after "reading `chips.cfg': line N, "
    } cases[] = {
        {"chip not above", "= mega16 m16\n", 3, "column 2 (chip): no chip `mega16' above it"},
        {"chip below", "= mega16 m16\n" + chip_line("mega16", 2) + "\n", 3,
         "column 2 (chip): no chip `mega16' above it"},
        {"no names", "= mega8   \n", 3, "column 3 (names): no other names for `mega8'"},
        {"nothing at all", "=\n", 3, "column 2 (chip): no chip `' above it"},
        {"another chip's name", "= mega8 TINY85\n", 3,
         "column 3 (name): `TINY85' already names ATtiny85"},
        {"another chip's alias", "= tiny85 x\n= mega8 y X\n", 4,
         "column 4 (name): `X' already names ATtiny85"},
        {"20 characters", "= mega8 abcdefghijklmnopqrst\n", 3,
         "column 3 (name): `abcdefghijklmnopqrst' is longer than 19 characters"},
        {"only waits", "= mega8 erase=20\n", 3, "column 3 (names): no other names for `mega8'"},
        {"a wait an alias line does not give", "= mega8 m8 socket=3\n", 3,
         "column 4: `socket=3' is not a wait an alias line gives (erase=, erase_us=, fuse=, "
         "fdelay=, edelay=)"},
        {"a wait twice", "= mega8 m8 erase=9 erase=10\n", 3, "column 5 (erase): given twice"},
        {"a wait that is no number", "= mega8 m8 erase=9ms\n", 3,
         "column 4 (erase): `9ms' is not a decimal number"},
        {"erase times apart", "= mega8 m8 erase=9 erase_us=4500\n", 3,
         "column 5 (erase_us): 4500 us, but erase= gives 9 ms: the erase time rounded up to whole "
         "milliseconds"},
        {"a name again with waits", "= mega8 m8\n= mega8 m8 erase=20\n", 4,
         "column 3 (name): `m8' names ATmega8 already, with other waits"},
        {"the chip's own name with waits", "= mega8 MEGA8 erase=20\n", 3,
         "column 3 (name): `MEGA8' names ATmega8 already, with other waits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string err = load(two_chips + c.lines, 1);
        EXPECT_NE(
            err.find("reading `chips.cfg': line " + std::to_string(c.line) + ", " + c.debug + "\n"),
            std::string::npos)
            << err;
        free_dev_list();
    }
}

// A part sold under another name with the chip's signature but other times in its datasheet: -n
// with its names waits its own times, and the chip, which detection cannot tell from it, the
// longer of each.
TEST_F(DevdbTest, AnAliasLineGivesItsNamesTheirOwnWaits) {
    load(two_chips + "= mega8 m8\n= mega8 mega8x m8x erase=20 fdelay=7\n" +
             "= tiny85 t85s erase_us=4500 edelay=2\n",
         0);
    ASSERT_EQ(find_device("mega8x"), 0);
    const DeviceEntry* part = device;
    ASSERT_NE(part, dev_list[0]);
    EXPECT_STREQ(part->name, "mega8");
    EXPECT_EQ(part->erase_delay, 20);
    EXPECT_EQ(part->erase_us, 20000u);
    EXPECT_EQ(part->flash_delay, 7);
    EXPECT_EQ(part->eeprom_delay, 9);
    ASSERT_EQ(find_device("M8X"), 0);
    EXPECT_EQ(device, part);
    ASSERT_EQ(find_device("m8"), 0);
    EXPECT_EQ(device, dev_list[0]);
    EXPECT_EQ(dev_list[0]->erase_delay, 20);
    EXPECT_EQ(dev_list[0]->erase_us, 20000u);
    EXPECT_EQ(dev_list[0]->flash_delay, 7);

    // A shorter wait stays the part's own.
    ASSERT_EQ(find_device("t85s"), 0);
    EXPECT_EQ(device->erase_delay, 5);
    EXPECT_EQ(device->erase_us, 4500u);
    EXPECT_EQ(device->eeprom_delay, 2);
    EXPECT_EQ(dev_list[1]->erase_us, 9000u);
    EXPECT_EQ(dev_list[1]->eeprom_delay, 9);

    CaptureStdout();
    print_chip_list();
    EXPECT_NE(GetCapturedStdout().find("\nATmega8         m8 mega8x m8x\n"), std::string::npos);
    free_dev_list();
    EXPECT_EQ(device, nullptr) << "the part's entry went with the table";
}

TEST_F(DevdbTest, AliasLinesAfterTheLastSlotAreStillRead) {
    std::string file;
    for (int i = 0; i < DEV_LIST_SLOTS; ++i)
        file += chip_line("c" + std::to_string(i), i) + "\n";
    load(file + "= c399 last\n", 0);
    ASSERT_EQ(find_device("last"), 0);
    EXPECT_EQ(device, dev_list[DEV_LIST_SLOTS - 1]);
}

TEST_F(DevdbTest, AnInvalidNameShowsTheThreeClosestNames) {
    settings.verbosity = MSG_ERROR;
    load(chip_line("mega8") + "\n" + chip_line("mega88", 1) + "\n" + chip_line("mega328P", 2) +
             "\n" + chip_line("tiny85", 3) + "\n= mega328P m328p\n= mega88 m88\n= tiny85 t85\n",
         0);
    struct {
        const char* name;
        const char* hint;
    } cases[] = {
        // An alias is shown as typed, with the chip it names.
        {"m328", "m328p (ATmega328P), m88 (ATmega88) or mega8"},
        // Each chip by its closest name: mega88 itself, not its alias m88.
        {"MEGA9", "mega8, mega88 or mega328P"},
        {"t86", "t85 (ATtiny85), m88 (ATmega88) or m328p (ATmega328P)"},
        // Four edits to mega328P and to t85: ties keep the table's order.
        {"mega", "mega8, mega88 or mega328P"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureStderr();
        report_invalid_name(c.name);
        EXPECT_EQ(GetCapturedStderr(), std::string("error: invalid device name: `") + c.name +
                                           "'\n  the closest names are " + c.hint +
                                           "; `qorp -n help' lists every chip\n");
    }

    free_dev_list();
    load(chip_line("mega8") + "\n", 0);
    CaptureStderr();
    report_invalid_name("x");
    EXPECT_EQ(GetCapturedStderr(),
              "error: invalid device name: `x'\n"
              "  the closest names are mega8; `qorp -n help' lists every chip\n");
    free_dev_list();
    load("; none\n", 0);
    CaptureStderr();
    report_invalid_name("x");
    EXPECT_EQ(GetCapturedStderr(),
              "error: invalid device name: `x'\n  `qorp -n help' lists every chip\n");
}

// The names people type for the shipped chips: the compiler's -mmcu names (with the "at" that
// -n drops already gone) and the short part names.
TEST_F(DevdbTest, ShippedChipsTakeTheirShortNames) {
    settings.verbosity = MSG_ERROR;
    ASSERT_EQ(chdir(QORP_SOURCE_DIR "/data"), 0);
    ASSERT_EQ(fill_dev_list(), 0);
    struct {
        const char* typed;
        const char* chip;
    } cases[] = {{"mega328p", "mega328P"}, {"tiny85", "tiny85"},    {"90s2313", "90S2313"},
                 {"m328p", "mega328P"},    {"m328", "mega328"},     {"t85", "tiny85"},
                 {"m8", "mega8"},          {"2313", "90S2313"},     {"t2313", "tiny2313"},
                 {"M1284P", "mega1284P"},  {"m324pa", "mega324PA"}, {"1200", "90S1200"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        ASSERT_EQ(find_device(c.typed), 0);
        EXPECT_STREQ(device->name, c.chip);
    }
    for (int i = 0; i < entries(); ++i) {
        const DeviceEntry* e = dev_list[i];
        EXPECT_TRUE(std::any_of(chip_aliases.begin(), chip_aliases.end(),
                                [e](const ChipAlias& a) { return a.entry == e; }))
            << "AT" << e->name << " has no short name in chips.cfg";
    }
}

// The parts sold today under a suffix name, in the compiler's spelling and the short one, each
// typed at a virtual chip of the kind it names: the run must take the chip as that kind.
TEST(AliasE2e, SuffixPartNamesReachTheirChip) {
    struct {
        const char* model; // the table's chip, also the virtual chip in the socket
        const char* mmcu;
        const char* short_name;
    } cases[] = {
        {"mega8", "atmega8a", "m8a"},          {"mega16", "atmega16a", "m16a"},
        {"mega32", "atmega32a", "m32a"},       {"mega48", "atmega48a", "m48a"},
        {"mega48P", "atmega48pa", "m48pa"},    {"mega88", "atmega88a", "m88a"},
        {"mega88P", "atmega88pa", "m88pa"},    {"mega168", "atmega168a", "m168a"},
        {"mega168P", "atmega168pa", "m168pa"}, {"mega164P", "atmega164pa", "m164pa"},
        {"mega644A", "atmega644", "m644"},     {"mega644P", "atmega644pa", "m644pa"},
        {"tiny13", "attiny13a", "t13a"},       {"tiny24", "attiny24a", "t24a"},
        {"tiny44", "attiny44a", "t44a"},       {"tiny84", "attiny84a", "t84a"},
        {"tiny261", "attiny261a", "t261a"},    {"tiny461", "attiny461a", "t461a"},
        {"tiny861", "attiny861a", "t861a"},
    };
    RunSpec list;
    list.args = {"-n", "help"};
    RunResult help = run_qorp(list);
    for (const auto& c : cases) {
        VirtualChip chip(c.model);
        for (const char* typed : {c.mmcu, c.short_name}) {
            SCOPED_TRACE(typed);
            RunResult r = chip.run({"-n", typed, "-r", "i"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find(std::string("Device name: AT") + c.model + "\n"),
                      std::string::npos)
                << r.out;
        }
        // `-n help' shows the names on the chip's line of other names.
        std::string line = "\nAT" + std::string(c.model);
        line.resize(std::max<size_t>(line.size(), 14), ' ');
        size_t at = help.out.find("\n\nOther names for -n:\n");
        ASSERT_NE(at, std::string::npos) << help.out;
        size_t row = help.out.find(line + "   ", at + 1);
        ASSERT_NE(row, std::string::npos) << c.model << " in " << help.out;
        std::string names = help.out.substr(row, help.out.find('\n', row + 1) - row) + " ";
        EXPECT_NE(names.find(std::string(" ") + (c.mmcu + 2) + " "), std::string::npos) << names;
        EXPECT_NE(names.find(std::string(" ") + c.short_name + " "), std::string::npos) << names;
    }
    // Not an alias: the ATtiny2313A leaves the factory with other low fuse bits, which the
    // refusal says, with what to do instead.
    RunResult refused = VirtualChip("tiny2313").run({"-n", "attiny2313a", "-r", "i"});
    EXPECT_EQ(refused.status, 13);
    EXPECT_EQ(refused.err, "error: `attiny2313a' is not taken: its factory low fuse is 0x62, not "
                           "the ATtiny2313's 0x64, so `*' would be wrong; take -n tiny2313 (same "
                           "signature) with --low=0x62 for the factory value\n");
}
