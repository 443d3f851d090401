// What the user asks for from the command line, qorp.cfg and the files named, on the virtual
// board: every run ends with status 0 and the chip or file holding exactly that, or with an
// `error:' line, a non-zero status, the chip state byte for byte as it was and no file made.
#include <gtest/gtest.h>

#include <functional>

#include "e2e/e2e_chip.h"

namespace {

std::string hex_byte(unsigned value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

// One Intel HEX record with its checksum.
std::string record(unsigned address, unsigned type, const std::vector<uint8_t>& data) {
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    std::string line = ":" + hex_byte(static_cast<unsigned>(data.size())) + hex_byte(address >> 8) +
                       hex_byte(address) + hex_byte(type);
    for (uint8_t b : data) {
        line += hex_byte(b);
        sum += b;
    }
    return line + hex_byte(0x100 - (sum & 0xFF)) + "\n";
}

// One S1 record with its checksum.
std::string s1_record(unsigned address, const std::vector<uint8_t>& data) {
    unsigned count = static_cast<unsigned>(data.size()) + 3;
    unsigned sum = count + (address >> 8) + (address & 0xFF);
    std::string line = "S1" + hex_byte(count) + hex_byte(address >> 8) + hex_byte(address);
    for (uint8_t b : data) {
        line += hex_byte(b);
        sum += b;
    }
    return line + hex_byte(0xFF - (sum & 0xFF)) + "\n";
}

const std::string END = ":00000001FF\n";

// The first `count` 16-byte records of a 3 KiB program, without the end-of-file record.
std::string program_records(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += record(static_cast<unsigned>(i * 16), 0,
                       std::vector<uint8_t>(16, static_cast<uint8_t>(0x30 + i)));
    return text;
}

// A firmware file with a program and, at the toolchain's fuse address, the low and high fuse.
std::string firmware_with_fuses(const std::string& fuse_record) {
    return program_records(4) + record(0, 4, {0x00, 0x82}) + fuse_record + END;
}

using Summary = std::map<std::string, std::vector<uint8_t>>;

Summary fuses(const VirtualChip& chip) {
    RunResult r = chip.run({"-r", "f"});
    EXPECT_EQ(0, r.status) << r.err;
    return fuse_summary(r.out);
}

struct ExactCase {
    const char* seen; // the run of the report, as reproduced
    const char* model;
    std::vector<std::string> before; // a run that sets the chip up first, or none
    std::vector<std::string> args;
    std::map<std::string, std::string> files;
    std::optional<std::string> cfg;
    int status;
    // A line the run prints at the default verbosity: the error line of a failure, or what a
    // success must say.
    std::string message;
    // For status 0: that the chip or file holds exactly what was asked.
    std::function<void(const VirtualChip&, const RunResult&)> check = {};
    const char* output = nullptr; // a file a failed run must not make
};

void expect_fuses(const VirtualChip& chip, const Summary& expected) {
    Summary got = fuses(chip);
    for (const auto& [label, bytes] : expected)
        EXPECT_EQ(bytes, got[label]) << label;
}

TEST(E2eExactInput, EachRunEndsAsAskedOrChangesNothing) {
    const std::string joined = record(0, 0, {1, 2, 3, 4});
    const std::string bad_fuse = ":02000000E2DA41\n"; // checksum of E2 DA is 0x42
    const std::vector<ExactCase> cases = {
        // `*' is the factory value, which for the lock byte is unlocked.
        {"--lock=* locked the chip",
         "mega8",
         {},
         {"--lock=*"},
         {},
         {},
         0,
         "",
         [](const VirtualChip& chip, const RunResult&) {
             expect_fuses(chip, {{"Lock", {0xFF}}});
         }},
        {"-f LB1=* locked the chip",
         "mega8",
         {},
         {"-f", "LB1=*"},
         {},
         {},
         0,
         "",
         [](const VirtualChip& chip, const RunResult&) {
             expect_fuses(chip, {{"Lock", {0xFF}}});
         }},
        {"-f LB2=* locked the chip",
         "mega8",
         {},
         {"-f", "LB2=*"},
         {},
         {},
         0,
         "",
         [](const VirtualChip& chip, const RunResult&) {
             expect_fuses(chip, {{"Lock", {0xFF}}});
         }},
        {"back to factory locked the chip",
         "mega8",
         {"--low=0x2A", "--high=0xC9"},
         {"--low=*", "--high=*", "--lock=*"},
         {},
         {},
         0,
         "",
         [](const VirtualChip& chip, const RunResult&) {
             expect_fuses(chip, {{"Low", {0xE1}}, {"High", {0xD9}}, {"Lock", {0xFF}}});
         }},
        {"-l still writes the table's lock value",
         "mega8",
         {},
         {"-l"},
         {},
         {},
         0,
         "",
         [](const VirtualChip& chip, const RunResult&) {
             expect_fuses(chip, {{"Lock", {0xFC}}});
         }},
        // The later word wins, `*' or not.
        {"--low=* --low=0x2A wrote E1",
         "mega8",
         {},
         {"--low=*", "--low=0x2A"},
         {},
         {},
         0,
         "",
         [](const VirtualChip& chip, const RunResult&) {
             expect_fuses(chip, {{"Low", {0x2A}}});
         }},
        {"--low=* in qorp.cfg beat --low=0x2A",
         "mega8",
         {},
         {"--low=0x2A"},
         {},
         "--low=*\n",
         0,
         "",
         [](const VirtualChip& chip, const RunResult&) {
             expect_fuses(chip, {{"Low", {0x2A}}});
         }},
        {"-f CKSEL0=* in qorp.cfg beat --low=0x2A",
         "mega8",
         {},
         {"--low=0x2A"},
         {},
         "--fuse=CKSEL0=*\n",
         0,
         "",
         [](const VirtualChip& chip, const RunResult&) {
             expect_fuses(chip, {{"Low", {0x2A}}});
         }},
        // A long option typed with one dash once ran as its first letter.
        {"-low=0xE4 locked the chip",
         "mega8",
         {},
         {"-low=0xE4"},
         {},
         {},
         20,
         "error: `-low=0xE4': a long option begins with `--': did you mean `--low=0xE4'?\n"},
        {"-ext=0xFD erased the chip",
         "mega8",
         {},
         {"-ext=0xFD"},
         {},
         {},
         20,
         "did you mean `--ext=0xFD'?\n"},
        {"-log=chips.csv fw.hex wrote and locked with no log",
         "mega8",
         {},
         {"-log=chips.csv", "fw.hex"},
         {{"fw.hex", program_records(2) + END}},
         {},
         20,
         "did you mean `--log=chips.csv'?\n",
         {},
         "chips.csv"},
        {"-high=0xD9 fw.hex printed the help",
         "mega8",
         {},
         {"-high=0xD9", "fw.hex"},
         {{"fw.hex", program_records(2) + END}},
         {},
         20,
         "did you mean `--high=0xD9'?\n"},
        {"-code=fw.hex printed the version",
         "mega8",
         {},
         {"-code=fw.hex"},
         {{"fw.hex", program_records(2) + END}},
         {},
         20,
         "did you mean `--code=fw.hex'?\n"},
        {"-high=* in qorp.cfg printed the help",
         "mega8",
         {},
         {"-r", "p"},
         {},
         "-high=*\n",
         20,
         "error: `-high=*' in qorp.cfg line 1: a long option begins with `--'"},
        {"-cx copied the calibration",
         "mega8",
         {},
         {"-cx", "fw.hex"},
         {{"fw.hex", program_records(2) + END}},
         {},
         20,
         "error: option `-c' takes no value: `-cx' has text after its letter\n"},
        // A read beside a change would leave the change undone.
        {"-r p -e read only",
         "mega8",
         {},
         {"-r", "p", "-e"},
         {},
         {},
         20,
         "error: `-r p' and `-e': a read changes nothing on the chip; erase in a run of its own\n"},
        {"-r e -f CKSEL0=0 read only",
         "mega8",
         {},
         {"-r", "e", "-f", "CKSEL0=0"},
         {},
         {},
         20,
         "error: `-r e' and `-f CKSEL0=0': a read changes nothing on the chip; write fuse values "
         "in a run of its own\n"},
        {"-r p in qorp.cfg with -l read only",
         "mega8",
         {},
         {"-l"},
         {},
         "-rp\n",
         20,
         "error: `-rp' in qorp.cfg line 1 and `-l': a read changes nothing on the chip; write fuse "
         "values in a run "
         "of its own\n"},
        {"-r p out.hex --high=0xC9 read only",
         "mega8",
         {},
         {"-r", "p", "out.hex", "--high=0xC9"},
         {},
         {},
         20,
         "error: `-r p' and `--high=0xC9': ",
         {},
         "out.hex"},
        {"-r f with -v read only",
         "mega8",
         {},
         {"-r", "f", "-v", "p.hex"},
         {{"p.hex", program_records(2) + END}},
         {},
         20,
         "error: `-r f' and `-v': a read compares nothing; verify in a run of its own\n"},
        // Every line that is not blank is a record, or the file is refused at that line.
        {"x:1000... was skipped",
         "mega8",
         {},
         {"p.hex"},
         {{"p.hex", program_records(2) + "x" + program_records(3).substr(88) + END}},
         {},
         41,
         "error: format error in `p.hex' at line 3: no `:' at the start: "
         "`x:1000200032323232323232...'\n"},
        {"a blank before : was skipped",
         "mega8",
         {},
         {"p.hex"},
         {{"p.hex", " " + program_records(1) + END}},
         {},
         41,
         "error: format error in `p.hex' at line 1: no `:' at the start: ` "
         ":1000000030303030303030...'\n"},
        {"^Z before : was skipped",
         "mega8",
         {},
         {"p.hex"},
         {{"p.hex", program_records(1) + "\x1A" + program_records(2).substr(44) + END}},
         {},
         41,
         "error: format error in `p.hex' at line 2: no `:' at the start: "
         "`^Z:1000100031313131313131...'\n"},
        {"a damaged S-record type was skipped",
         "mega8",
         {},
         {"p.srec"},
         {{"p.srec", "S107000001020304EE\nSx070004050607081D\nS9030000FC\n"}},
         {},
         41,
         "error: format error in `p.srec' at line 2: no record type digit after the `S': "
         "`Sx070004050607081D'\n"},
        {"a damaged fuse record in -F fw.hex was skipped",
         "mega8",
         {},
         {"-F", "fw.hex"},
         {{"fw.hex", firmware_with_fuses(bad_fuse)}},
         {},
         41,
         "error: format error in `fw.hex' at line 6: checksum is 0x41, the record needs 0x42: "
         "`:02000000E2DA41'\n"},
        {"text after the checksum was taken",
         "mega8",
         {},
         {"p.hex"},
         {{"p.hex", record(0, 0, {1, 2, 3, 4}).substr(0, 19) + " x\n" + END}},
         {},
         41,
         "error: format error in `p.hex' at line 1: text after the checksum: `:0400000001020304F2 "
         "x'\n"},
        {"two records on one line were taken",
         "mega8",
         {},
         {"p.hex"},
         {{"p.hex", joined.substr(0, joined.size() - 1) + record(4, 0, {5, 6, 7, 8}) + END}},
         {},
         41,
         "error: format error in `p.hex' at line 1: two records on one line: "
         "`:0400000001020304F2:0400...'\n"},
        {"hex digits after the checksum named the next line",
         "mega8",
         {},
         {"p.hex"},
         {{"p.hex", program_records(1) + record(16, 0, {1, 2, 3, 4}).substr(0, 19) + "00\n" + END}},
         {},
         41,
         "error: format error in `p.hex' at line 2: hex digits after the checksum: "
         "`:0400100001020304E200'\n"},
        // Files joined with cat, and base records that follow each other.
        {"cat ee.hex fw.hex wrote the program into the EEPROM",
         "mega8",
         {},
         {"all.hex"},
         {{"all.hex", record(0, 4, {0x00, 0x81}) + record(0, 0, {0xC3, 0xC4}) + END +
                          program_records(3) + END}},
         {},
         0,
         "",
         [](const VirtualChip& chip, const RunResult&) {
             std::vector<uint8_t> flash = from_intel_hex(chip.run({"-r", "p"}).out, 8192);
             EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 48),
                       from_intel_hex(program_records(3) + END, 48));
             std::vector<uint8_t> eeprom = from_intel_hex(chip.run({"-r", "e"}).out, 512);
             EXPECT_EQ(eeprom[0], 0xC3);
             EXPECT_EQ(eeprom[1], 0xC4);
         }},
        {"04 0081 then 02 0000 placed the data in the EEPROM",
         "mega8",
         {},
         {"p.hex"},
         {{"p.hex",
           record(0, 4, {0x00, 0x81}) + record(0, 2, {0x00, 0x00}) + program_records(2) + END}},
         {},
         0,
         "",
         [](const VirtualChip& chip, const RunResult&) {
             std::vector<uint8_t> flash = from_intel_hex(chip.run({"-r", "p"}).out, 8192);
             EXPECT_EQ(flash, from_intel_hex(program_records(2) + END, 8192));
         }},
        {"04 0080 then 02 1000 landed in the EEPROM",
         "mega8",
         {},
         {"p.hex"},
         {{"p.hex",
           record(0, 4, {0x00, 0x80}) + record(0, 2, {0x10, 0x00}) + program_records(2) + END}},
         {},
         32,
         "error: flash: program size > memory size: data up to 0x1001F, the chip has 0x02000 "
         "bytes\n"},
        {"data past every memory cut to the chip by -I",
         "mega8",
         {},
         {"-I", "p.hex"},
         {{"p.hex", record(0, 4, {0x00, 0x90}) + program_records(2) + END}},
         {},
         41,
         "error: `p.hex' places data at 0x900000, where no memory of an AVR lies\n"},
        // A fuse file that sets nothing, and text given as a binary image.
        {"an empty fuse file printed the version",
         "mega8",
         {},
         {"-F", "e.fus"},
         {{"e.fus", ""}},
         {},
         20,
         "error: `e.fus' sets no fuse or lock bit: it is empty"},
        {"a fuse file of comments beside a Flash file left the fuses alone",
         "mega8",
         {},
         {"p.hex", "c.fus"},
         {{"p.hex", program_records(2) + END}, {"c.fus", "; CKSEL0=0\n\n# SUT1=0\n"}},
         {},
         20,
         "error: `c.fus' sets no fuse or lock bit: it holds only comments and blank lines"},
        {"a fuse listing cut after its header",
         "mega8",
         {},
         {"-F", "cut.fus"},
         {{"cut.fus", "; ATmega8\n; Low: E4  High: D9  Lock: FF\n; 0 = programmed, 1 = "
                      "unprogrammed\n"}},
         {},
         20,
         "error: `cut.fus' sets no fuse or lock bit"},
        {"-C main.c wrote the text as a binary image",
         "mega8",
         {},
         {"-C", "main.c"},
         {{"main.c", "int main(void) { for (;;) {} }\n"}},
         {},
         41,
         "error: `main.c' is text, but no HEX or S-record file; a binary image is read from a "
         "file named .bin\n"},
        {"-C mine.fus wrote the fuse listing as a binary image",
         "mega8",
         {},
         {"-C", "mine.fus"},
         {{"mine.fus", "CKSEL0=0\n"}},
         {},
         41,
         "error: `mine.fus' is text, but no HEX or S-record file (a fuse file goes with -F); a "
         "binary image is read from a file named .bin\n"},
        {"-f help mine.fus overwrote mine.fus",
         "mega8",
         {},
         {"-n", "mega8", "-f", "help", "mine.fus"},
         {{"mine.fus", "CKSEL0=0\n"}},
         {},
         20,
         "error: `mine.fus' is no fuse listing qorp wrote"},
        // A file cut at a line end.
        {"head -n 5 blink.hex programmed half",
         "mega8",
         {},
         {"cut.hex"},
         {{"cut.hex", program_records(5)}},
         {},
         41,
         "error: `cut.hex': no end-of-file record: the file may be cut short\n"},
        {"an S-record file cut short",
         "mega8",
         {},
         {"cut.s19"},
         {{"cut.s19", "S00600004844521B\nS107000001020304EE\n"}},
         {},
         41,
         "error: `cut.s19': no end record (S7, S8, S9) or count record (S5, S6) after the last "
         "data record: the file may "
         "be cut short\n"},
        // Nothing to do is no success.
        {"a .hex of only :00000001FF",
         "mega8",
         {},
         {"e.hex"},
         {{"e.hex", END}},
         {},
         41,
         "error: `e.hex' holds no data\n"},
        {"an empty .bin",
         "mega8",
         {},
         {"e.bin"},
         {{"e.bin", ""}},
         {},
         41,
         "error: `e.bin' holds no data\n"},
        {"only an S0 header",
         "mega8",
         {},
         {"h.srec"},
         {{"h.srec", "S00600004844521B\n"}},
         {},
         41,
         "error: `h.srec' holds no data\n"},
        {"-f '' printed the version",
         "mega8",
         {},
         {"-f", ""},
         {},
         {},
         20,
         "error: `-f ': fuse bits are NAME=0, NAME=1 or NAME=*, separated by commas; the text is "
         "empty\n"},
        // What was left out is said at the default verbosity.
        {"fuse bytes of a firmware file left alone without a word",
         "mega8",
         {},
         {"fw.hex"},
         {{"fw.hex", firmware_with_fuses(record(0, 0, {0xE2, 0xDA}))}},
         {},
         0,
         "note: `fw.hex' holds fuse bytes (low E2 high DA); add -F fw.hex to write them\n",
         [](const VirtualChip& chip, const RunResult&) {
             expect_fuses(chip, {{"Low", {0xE1}}, {"High", {0xD9}}});
         }},
        {"-I cut 3 KB to a 1 KB chip without a word",
         "tiny13",
         {},
         {"-I", "p.hex"},
         {{"p.hex", program_records(192) + END}},
         {},
         0,
         "warning: flash: program size > memory size: data up to 0x00BFF, the chip has 0x00400 "
         "bytes; -I cuts the image to "
         "the chip's size\n"},
        {"-r p x.srec wrote Intel HEX",
         "mega8",
         {},
         {"-r", "p", "x.srec"},
         {},
         {},
         0,
         "",
         [](const VirtualChip&, const RunResult& r) {
             std::string expected = "S0070000716F727036\n";
             for (unsigned i = 0; i < 6; ++i)
                 expected +=
                     s1_record(i * 16, std::vector<uint8_t>(16, static_cast<uint8_t>(0x30 + i)));
             expected += "S5030006F6\nS9030000FC\n";
             EXPECT_EQ(expected, r.file("x.srec"));
         }},
    };
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(c.seen);
        VirtualChip chip(c.model);
        // A chip with a program, so that a run that changed anything shows in its state.
        ASSERT_EQ(0, chip.run(c.before.empty() ? std::vector<std::string>{"p.hex"} : c.before,
                              {{"p.hex", program_records(6) + END}})
                         .status);
        const std::string state = read_whole_file(chip.state_path());
        RunSpec job;
        job.args = c.args;
        job.files = c.files;
        job.cfg = c.cfg;
        job.env["QORP_SIM"] = chip.sim_value();
        RunResult r = run_qorp(job);
        EXPECT_EQ(c.status, r.status) << r.err;
        if (!c.message.empty()) {
            EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        }
        if (c.status == 0) {
            if (c.check) c.check(chip, r);
            continue;
        }
        EXPECT_EQ(0u, r.err.rfind("error: ", 0)) << r.err;
        EXPECT_EQ(state, read_whole_file(chip.state_path()));
        EXPECT_EQ("", r.out);
        if (c.output != nullptr) {
            EXPECT_FALSE(r.has_file(c.output));
        }
        for (const auto& [name, contents] : c.files)
            EXPECT_EQ(contents, r.file(name)) << "a failed run changed " << name;
    }
}

} // namespace
