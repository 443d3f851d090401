// Firmware as avr-gcc and avr-objcopy make it, programmed into the virtual board: what the chip
// holds afterwards (read from its state file) must be what the toolchain's own extraction of
// each memory gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "e2e/e2e_chip.h"
#include "image/image_support.h"
#include "image/toolchain.h"
#include "sim/catalogue.h"
#include "sim/chip.h"
#include "sim/model.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;

// The program with EEPROM, fuse, lock and signature data; its address also serves below to tell it
// from the blinker.
const std::string FIXTURE = std::string(QORP_FIXTURES) + "/image/fuses.c";
const std::string BLINKER = std::string(QORP_SOURCE_DIR) + "/examples/blink.c";

// A directory beside the test's scratch directory, which every qorp run replaces.
std::string work_dir() {
    std::string dir = scratch_dir() + ".fw";
    // Clears what an earlier case or run left, so a build that fails cannot be hidden by an old
    // output file.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

::testing::AssertionResult avr_build(const std::string& source, const char* mcu,
                                     const std::string& elf, const std::string& extra = "") {
    // The extra options come before the output name and reach the shell unquoted, so a caller may
    // pass several; the paths are quoted.
    return runs("avr-gcc -mmcu=" + std::string(mcu) + " -Os -DF_CPU=1000000UL " + extra + " -o " +
                shell_word(elf) + " " + shell_word(source));
}

// The bytes avr-objcopy extracts with `options`, padded with 0xFF to `size`.
Bytes extracted(const std::string& elf, const std::string& options, size_t size) {
    std::string out = elf + ".extract";
    EXPECT_TRUE(
        runs("avr-objcopy " + options + " -O binary " + shell_word(elf) + " " + shell_word(out)));
    std::string bytes = read_whole_file(out);
    // Checked before the resize, which would otherwise cut an oversized extraction down to size
    // without a sign.
    EXPECT_LE(bytes.size(), size);
    Bytes image(bytes.begin(), bytes.end());
    image.resize(size, 0xFF);
    return image;
}

// The initial values of variables are stored in Flash behind the code, so .data has to be
// extracted along with .text.
Bytes flash_of(const std::string& elf, size_t size) {
    return extracted(elf, "-j .text -j .data", size);
}

// The load address is moved to 0 because EEPROM data carries the offset 0x810000 in the file,
// while the chip counts from 0. With nothing extracted, the padding alone gives an erased EEPROM.
Bytes eeprom_of(const std::string& elf, size_t size) {
    return extracted(elf, "-j .eeprom --change-section-lma .eeprom=0", size);
}

// The chip's memories as the virtual board kept them; a chip never written is a fresh one.
SimMemory chip_memory(const VirtualChip& chip) {
    const SimModel& model = *sim_find_model(chip.model);
    // Fresh contents come first and the saved state is loaded over them, so a board without a
    // state file still compares as an unused chip.
    SimMemory m = sim_fresh_memory(model);
    std::string error;
    EXPECT_TRUE(sim_load_state(chip.state_path(), model, m, error)) << error;
    return m;
}

// Low, high, extended and lock, the order in which the notes print them and FIXTURE_FUSES lists
// them.
Bytes fuses_of(const SimMemory& m) {
    return {m.fuse[0], m.fuse[1], m.fuse[2], m.lock};
}

// The fuse and lock bytes of the fixture as the ATmega328P takes them: the extended fuse's
// missing bits stay 1.
const Bytes FIXTURE_FUSES = {0xE2, 0xDA, 0xFD, 0xEF};

// The name the run sees is independent of the path the bytes come from, which lets one build be
// offered under several names.
std::map<std::string, std::string> file_map(const std::string& path, const std::string& name) {
    return {{name, read_whole_file(path)}};
}

TEST(FirmwareRun, ElfWritesFlashAndEepromAndLeavesTheFusesAlone) {
    ASSERT_TRUE(tools_installed());
    struct Case {
        // A reference rather than a copy, because the fixture is recognised below by the address
        // of its string.
        const std::string& source;
        const char* mcu;
        const char* sim;
        size_t flash;
        size_t eeprom;
    };
    const Case cases[] = {
        {BLINKER, "atmega8", "mega8", 8192, 512},
        {FIXTURE, "atmega328p", "mega328P", 32768, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mcu);
        std::string dir = work_dir();
        std::string elf = dir + "/fw.elf";
        ASSERT_TRUE(avr_build(c.source, c.mcu, elf));
        VirtualChip chip(c.sim);
        // Taken before the run, as the fuses must afterwards equal those of the unused chip.
        SimMemory fresh = chip_memory(chip);
        RunResult r = chip.run({"-d", "fw.elf"}, file_map(elf, "fw.elf"));
        ASSERT_EQ(r.status, 0) << r.err;
        SimMemory m = chip_memory(chip);
        EXPECT_TRUE(m.flash == flash_of(elf, c.flash));
        EXPECT_TRUE(m.eeprom == eeprom_of(elf, c.eeprom));
        EXPECT_EQ(fuses_of(m), fuses_of(fresh));
        EXPECT_NE(r.err.find("Flash file `fw.elf': ELF: Flash "), std::string::npos) << r.err;
        // Compares addresses, not text: true only for the case that refers to FIXTURE itself.
        bool has_fuses = &c.source == &FIXTURE;
        // Compares whether the note was found with whether it is due, so one check demands it for
        // the fixture and forbids it for the blinker.
        EXPECT_EQ(r.err.find("note: `fw.elf' holds fuse and lock bytes (low E2 high DA ext 05 lock "
                             "EF); add -F fw.elf to write them\n") != std::string::npos,
                  has_fuses)
            << r.err;
    }
}

// The fixture's memories, all written in one run from each form the toolchain makes, under
// names that say nothing of the format.
TEST(FirmwareRun, EveryFormAndNameProgramsTheSameChip) {
    ASSERT_TRUE(tools_installed());
    std::string dir = work_dir();
    std::string elf = dir + "/fw.elf";
    ASSERT_TRUE(avr_build(FIXTURE, "atmega328p", elf));
    ASSERT_TRUE(runs("avr-strip -o " + shell_word(dir + "/stripped.elf") + " " + shell_word(elf)));
    // Converted without choosing sections, so the EEPROM, fuse and lock bytes go into the HEX file
    // too; the cases that write all memories from it need them.
    ASSERT_TRUE(
        runs("avr-objcopy -O ihex " + shell_word(elf) + " " + shell_word(dir + "/fw.ihex")));
    ASSERT_TRUE(
        runs("avr-objcopy -O srec " + shell_word(elf) + " " + shell_word(dir + "/fw.srec")));
    const Bytes flash = flash_of(elf, 32768);
    const Bytes eeprom = eeprom_of(elf, 1024);
    struct Case {
        const char* made;              // the file made above
        std::vector<std::string> args; // `@' stands for the name given to it
        const char* name;
        bool writes_flash;
        bool writes_eeprom;
        bool writes_fuses;
    };
    // Names and contents disagree on purpose: S-records called fw.bin must be recognised by what
    // they hold, not taken as raw bytes. The later rows show that fuses are written only with -F,
    // and that -F or -D alone leaves the Flash as it was.
    const Case cases[] = {
        {"fw.elf", {"@", "-F", "@"}, "fw.elf", true, true, true},
        {"stripped.elf", {"@", "-F", "@"}, "blink.ELF", true, true, true},
        {"fw.elf", {"-C", "@", "-F", "@"}, "firmware", true, true, true},
        {"fw.ihex", {"@", "-F", "@"}, "fw.hex", true, true, true},
        {"fw.ihex", {"-C", "@", "-F", "@"}, "image.dat", true, true, true},
        {"fw.srec", {"@", "-F", "@"}, "fw.s19", true, true, true},
        {"fw.srec", {"-C", "@", "-F", "@"}, "fw.bin", true, true, true},
        {"fw.srec", {"@"}, "fw.mot", true, true, false},
        {"fw.elf", {"-F", "@"}, "fw.elf", false, false, true},
        {"fw.elf", {"-D", "@"}, "fw.elf", false, true, false},
        {"fw.ihex", {"-D", "@"}, "data.eep", false, true, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        std::string shown;
        for (const std::string& a : c.args) {
            args.push_back(a == "@" ? c.name : a);
            shown += args.back() + " ";
        }
        SCOPED_TRACE(shown + "(" + c.made + ")");
        // A new board for each case; on a shared one the memories written by an earlier case would
        // make a later run that writes nothing look right.
        VirtualChip chip("mega328P");
        SimMemory fresh = chip_memory(chip);
        RunResult r = chip.run(args, file_map(dir + "/" + c.made, c.name));
        ASSERT_EQ(r.status, 0) << r.err;
        SimMemory m = chip_memory(chip);
        EXPECT_TRUE(m.flash == (c.writes_flash ? flash : fresh.flash));
        EXPECT_TRUE(m.eeprom == (c.writes_eeprom ? eeprom : fresh.eeprom));
        // The file's extended byte 05 reads back as FD, because the five upper bits stay 1: 0x05 |
        // 0xF8 = 0xFD.
        EXPECT_EQ(fuses_of(m), c.writes_fuses ? FIXTURE_FUSES : fuses_of(fresh));
    }
}

TEST(FirmwareRun, ASignatureOfAnotherChipStopsTheRunBeforeAnyWrite) {
    ASSERT_TRUE(tools_installed());
    std::string dir = work_dir();
    std::string elf = dir + "/fw.elf";
    ASSERT_TRUE(avr_build(FIXTURE, "atmega328p", elf));
    ASSERT_TRUE(runs("avr-objcopy -O ihex " + shell_word(elf) + " " + shell_word(dir + "/fw.hex")));
    VirtualChip chip("mega8");
    std::vector<uint8_t> old = patterned_image(8192, 0, 300);
    ASSERT_EQ(chip.run({"old.hex"}, {{"old.hex", to_intel_hex(old)}}).status, 0);
    const SimMemory before = chip_memory(chip);
    const std::string built_for =
        "was built for 1E-95-0F (ATmega328P); the chip is ATmega8 (1E-93-07)\n";
    struct Case {
        std::vector<std::string> args;
        const char* file;
    };
    const Case cases[] = {
        {{"fw.elf"}, "fw.elf"},
        {{"-F", "fw.elf"}, "fw.elf"},
        {{"fw.hex"}, "fw.hex"},
        {{"-v", "fw.hex"}, "fw.hex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = chip.run(c.args, file_map(dir + "/" + c.file, c.file));
        EXPECT_EQ(r.status, 13);
        // The fuse bytes a file holds are named even when it is refused, unless -F takes them.
        std::string note = c.args[0] == "-F"
                               ? ""
                               : "note: `" + std::string(c.file) +
                                     "' holds fuse and lock bytes (low E2 high DA ext "
                                     "05 lock EF); add -F " +
                                     c.file + " to write them\n";
        EXPECT_EQ(r.err, note + "error: `" + std::string(c.file) + "' " + built_for);
        SimMemory m = chip_memory(chip);
        EXPECT_TRUE(m.flash == before.flash);
        EXPECT_TRUE(m.eeprom == before.eeprom);
        EXPECT_EQ(fuses_of(m), fuses_of(before));
    }
    // -I goes on, and says why at -d.
    RunResult r = chip.run({"-I", "-d", "fw.elf"}, file_map(elf, "fw.elf"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: `fw.elf' " + built_for), std::string::npos) << r.err;
    EXPECT_TRUE(chip_memory(chip).flash == flash_of(elf, 8192));
}

TEST(FirmwareRun, UnusableElfFilesAreRefusedBeforeTheBoardIsOpened) {
    ASSERT_TRUE(tools_installed());
    std::string dir = work_dir();
    std::string elf = dir + "/fw.elf";
    ASSERT_TRUE(avr_build(FIXTURE, "atmega328p", elf));
    // Kept whole so that the cases below can cut it at chosen lengths.
    std::string whole = read_whole_file(elf);
    // A host program: an ELF file, for another machine.
    write_whole_file(dir + "/host.c", "int main(void) { return 0; }\n");
    // Machine 62 in the expected message is the ELF number of x86-64, so these cases need a host
    // compiler that builds for that processor.
    ASSERT_TRUE(runs("cc -o " + shell_word(dir + "/host.elf") + " " + shell_word(dir + "/host.c")));
    // Data placed where no memory of an AVR lies.
    write_whole_file(dir + "/stray.c",
                     "__attribute__((used, section(\".stray\"))) const char s[4] = \"abc\";\n"
                     "int main(void) { return 0; }\n");
    // The linker is told to place the section at 0x900000, above the 0x810000 where EEPROM data
    // lies; without the option it would choose an address of its own.
    ASSERT_TRUE(avr_build(dir + "/stray.c", "atmega328p", dir + "/stray.elf",
                          "-Wl,--section-start=.stray=0x900000"));
    // An object file has sections and no loadable segment.
    ASSERT_TRUE(runs("avr-gcc -mmcu=atmega328p -Os -c -o " + shell_word(dir + "/fw.o") + " " +
                     shell_word(FIXTURE)));
    // A firmware file without EEPROM data, named as the EEPROM file.
    ASSERT_TRUE(avr_build(BLINKER, "atmega328p", dir + "/blink.elf"));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string contents;
        std::string err;
    };
    const std::string truncated = "' is truncated or damaged: ";
    // The cuts go from 30 bytes, less than the 52 of a 32-bit ELF header, up to a file that lacks
    // only its last 10. A file damaged just at its end must be refused as well.
    const Case cases[] = {
        {"host",
         {"host.elf"},
         read_whole_file(dir + "/host.elf"),
         "error: `host.elf' is an ELF file for another processor (machine 62), not for the AVR\n"},
        {"cut in the header", {"fw.elf"}, whole.substr(0, 30), "error: `fw.elf" + truncated},
        {"cut in the segments", {"fw.elf"}, whole.substr(0, 0x150), "error: `fw.elf" + truncated},
        {"cut before the section headers",
         {"fw.elf"},
         whole.substr(0, whole.size() - 10),
         "error: `fw.elf" + truncated},
        {"stray data",
         {"stray.elf"},
         read_whole_file(dir + "/stray.elf"),
         "error: `stray.elf' places data at 0x900000, where no memory of an AVR lies\n"},
        {"object file",
         {"-C", "fw.o"},
         read_whole_file(dir + "/fw.o"),
         "error: `fw.o' holds no loadable segment: is it an object file rather than the linked "
         "program?\n"},
        {"fuses from a host file",
         {"-F", "host.elf"},
         read_whole_file(dir + "/host.elf"),
         "error: `host.elf' is an ELF file for another processor (machine 62), not for the AVR\n"},
        {"no EEPROM data",
         {"-D", "blink.elf"},
         read_whole_file(dir + "/blink.elf"),
         "error: `blink.elf' holds no EEPROM data (EEMEM variables put it there)\n"},
        {"no fuse data",
         {"-F", "blink.elf"},
         read_whole_file(dir + "/blink.elf"),
         "error: `blink.elf' holds no fuse or lock bytes (FUSES and LOCKBITS in the program put "
         "them there); give the fuses with --low=, -f or a fuse file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualChip chip("mega328P");
        // Reading the memory must not create the state file, since its existence is used below as
        // the sign that the board was opened.
        SimMemory fresh = chip_memory(chip);
        // The file is stored under the last argument, so a new case has to put its file name
        // there.
        RunResult r = chip.run(c.args, {{c.args.back(), c.contents}});
        // A good file without fuse bytes counts as an error in the request, 20; the unusable
        // files, including a host program given to -F, give 41.
        EXPECT_EQ(r.status, std::string(c.name) == "no fuse data" ? 20 : 41);
        // Only the beginning is compared, because the truncation cases leave out the detail after
        // the colon; the count below makes sure that a single line was printed.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Only a fuse source needs the chip before the file is read; nothing is written.
        EXPECT_EQ(fs::exists(chip.state_path()), c.args[0] == "-F");
        SimMemory m = chip_memory(chip);
        EXPECT_TRUE(m.flash == fresh.flash);
        EXPECT_TRUE(m.eeprom == fresh.eeprom);
        EXPECT_EQ(fuses_of(m), fuses_of(fresh));
    }
}

TEST(FirmwareRun, NothingIsSavedAsElf) {
    // The literal is split because E is a hex digit and would otherwise be read as part of the \x
    // escape.
    std::string old = "\x7F"
                      "ELF an old firmware";
    VirtualChip chip("mega8");
    // Reads of three kinds plus a help request with an output file; the last spells the ending in
    // capitals, so case must not matter.
    const std::vector<std::vector<std::string>> requests = {{"-r", "p", "fw.elf"},
                                                            {"-r", "e", "-D", "fw.elf"},
                                                            {"-r", "f", "-F", "fw.elf"},
                                                            {"-f", "help", "-F", "fw.ELF"}};
    for (const auto& args : requests) {
        SCOPED_TRACE(args[1]);
        RunResult r = chip.run(args, {{args.back(), old}});
        EXPECT_EQ(r.status, 20);
        EXPECT_EQ(r.err, "error: `" + args.back() +
                             "' names an ELF file, which qorp reads but never writes; read into a "
                             ".hex or .bin file\n");
        // The refusal has to come before the file is opened for writing, or the old firmware would
        // be lost.
        EXPECT_EQ(r.file(args.back()), old);
    }
}

// Data past what the images hold is counted, so the size check refuses it and names its top.
TEST(FirmwareRun, DataBeyondTheImagesIsRefusedWithItsHighestAddress) {
    // The data occupies 0x3E000 to 0x3E00F, beyond the 0x20000 bytes of the Flash image. The last
    // address, not the length 0x3E010, is what the message must name.
    std::vector<uint8_t> boot_loader(0x3E010, 0xFF);
    for (size_t a = 0x3E000; a < boot_loader.size(); ++a)
        boot_loader[a] = 0xC3;
    // The same for the EEPROM, with data from 0x1000 to 0x100F against the 0x200 bytes the mega8
    // has.
    std::vector<uint8_t> far_eeprom(0x1010, 0xFF);
    for (size_t a = 0x1000; a < far_eeprom.size(); ++a)
        far_eeprom[a] = 0x3C;
    struct Case {
        const char* sim;
        std::vector<std::string> args;
        std::string contents;
        std::string err;
    };
    // Different formats and ways of naming the file have to end in the same check. The mega1284P
    // is as large as the image itself, so there only the count of unstored bytes can reveal the
    // excess.
    const Case cases[] = {
        {"mega1284P",
         {"boot.hex"},
         to_intel_hex(boot_loader),
         "error: flash: program size > memory size: data up to 0x3E00F, the chip has 0x20000 "
         "bytes\n"},
        {"mega8",
         {"-C", "boot.srec"},
         to_srecords(boot_loader),
         "error: flash: program size > memory size: data up to 0x3E00F, the chip has 0x02000 "
         "bytes\n"},
        {"mega8",
         {"far.eep"},
         to_intel_hex(far_eeprom),
         "error: EEPROM: data size > memory size: data up to 0x0100F, the chip has 0x00200 "
         "bytes\n"},
        {"mega8",
         {"-D", "far.bin"},
         to_binary(far_eeprom),
         "error: EEPROM: data size > memory size: data up to 0x0100F, the chip has 0x00200 "
         "bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        VirtualChip chip(c.sim);
        std::vector<uint8_t> old = patterned_image(64, 0, 64);
        // Leaves data on the board, so the comparison after the refused run also catches an erase.
        ASSERT_EQ(chip.run({"old.hex"}, {{"old.hex", to_intel_hex(old)}}).status, 0);
        SimMemory before = chip_memory(chip);
        RunResult r = chip.run(c.args, {{c.args.back(), c.contents}});
        EXPECT_EQ(r.status, 32);
        EXPECT_EQ(r.err, c.err);
        SimMemory m = chip_memory(chip);
        EXPECT_TRUE(m.flash == before.flash);
        EXPECT_TRUE(m.eeprom == before.eeprom);
    }
}

} // namespace
