// What a user mistypes ends the run before the board is opened: one error line, status 20, and
// the chip and every file just as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

#include "e2e/e2e_chip.h"

namespace fs = std::filesystem;

namespace {

struct RefusedCase {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> cfg;
    std::string err; // the whole of standard error
};

const std::string read_forms = "read what? i, p, e, f, ff or fff";
const std::string fuse_byte = "a fuse byte is 0x00 to 0xFF, eight binary digits, or *";
const std::string vcc_range =
    "Vcc is in tenths of a volt, 1 to 60 (6.0 V, the chips' absolute maximum); 50 is 5.0 V";
const std::string vpp_range =
    "Vpp is in tenths of a volt, 1 to 130 (13.0 V, the chips' absolute maximum); 120 is 12.0 V";
const std::string port_forms =
    "a port is 1, 2 or 3, or an I/O address from 0x100 to 0xFFF8 in hex, such as 0x378";
const std::string block_range = "an Intel HEX record holds 1 to 255 bytes";
const std::string erase_write = "a write always erases first, so leave out -e";
const std::string erase_fuses = "-e only erases; fuse values are written in a run without -e";
const std::string verify_fuses =
    "-v only compares Flash and EEPROM; fuse values are written in a run without -v";
const std::string no_flash_file =
    "this read fills no Flash file (-r p would), and nothing is written to the chip with -r";

std::string refused(const std::string& word, const std::string& why) {
    return "error: `" + word + "': " + why + "\n";
}

std::string conflict(const std::string& action, const std::string& other, const std::string& why) {
    return "error: " + action + " and " + other + ": " + why + "\n";
}

std::string unrecognized(const std::string& word, const std::string& where = "") {
    return "error: unrecognized option `" + word + "'" + where + " (qorp -h lists the options)\n";
}

// The user's own files, each worth keeping: none of them may be changed or added to.
std::map<std::string, std::string> user_files() {
    return {
        {"prog.hex", to_intel_hex(patterned_image(8192, 0, 64))},
        {"program.hex", to_intel_hex(patterned_image(8192, 100, 64))},
        {"backup.hex", to_intel_hex(patterned_image(8192, 200, 64))},
        {"fw.hex", to_intel_hex(patterned_image(8192, 300, 64))},
        {"file.hex", to_intel_hex(patterned_image(8192, 400, 64))},
        {"data.eep", to_intel_hex(patterned_image(512, 0, 16))},
        {"saved.fus", "SPIEN=0\n"},
    };
}

std::map<std::string, std::string> directory_contents(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir))
        files[entry.path().filename().string()] = read_whole_file(entry.path().string());
    return files;
}

} // namespace

TEST(E2eOptions, MistypedRequestsNeverReachTheBoard) {
    const std::string cfg38 = repeat_lines(19, "-c\n;comment") + repeat_lines(19, "-q");
    const std::vector<RefusedCase> cases = {
        // As they were seen.
        {"read of a capital P", {"-r", "P", "backup.hex"}, {}, refused("-r P", read_forms)},
        {"misspelt long option", {"--verfy", "fw.hex"}, {}, unrecognized("--verfy")},
        {"low fuse too wide",
         {"--low=0x1FF", "--high=0xC9"},
         {},
         refused("--low=0x1FF", fuse_byte)},
        {"block size 0", {"-s", "0", "-r", "p"}, {}, refused("-s 0", block_range)},
        {"port 0", {"-p", "0", "-e"}, {}, refused("-p 0", port_forms)},
        {"read of x", {"-r", "x"}, {}, refused("-r x", read_forms)},
        {"Vpp in hundredths", {"--vpp=1200", "prog.hex"}, {}, refused("--vpp=1200", vpp_range)},
        {"Vpp of 20 V", {"--vpp=200", "prog.hex"}, {}, refused("--vpp=200", vpp_range)},
        {"Vpp past 16 bits", {"--vpp=65656", "prog.hex"}, {}, refused("--vpp=65656", vpp_range)},
        {"DMA controller", {"-p", "4", "-r", "p"}, {}, refused("-p 4", port_forms)},
        {"interrupt controller", {"-p", "0x20", "-r", "p"}, {}, refused("-p 0x20", port_forms)},
        {"CMOS clock", {"-p", "0x70", "-r", "p"}, {}, refused("-p 0x70", port_forms)},
        {"short binary", {"--high=10"}, {}, refused("--high=10", fuse_byte)},
        {"hex without 0x",
         {"--high=E4"},
         {},
         refused("--high=E4", fuse_byte + "; did you mean `--high=0xE4'?")},
        {"decimal",
         {"--high=228"},
         {},
         refused("--high=228", fuse_byte + "; did you mean `--high=0xE4' (228 in decimal)?")},
        {"erase and write",
         {"-e", "program.hex", "--high=0xC9"},
         {},
         conflict("`-e'", "`program.hex'", erase_write)},
        {"ID read and a file",
         {"-r", "i", "file.hex"},
         {},
         conflict("`-r i'", "`file.hex'", no_flash_file)},
        {"erase kept in qorp.cfg",
         {"prog.hex"},
         "-e\n",
         conflict("`-e' in qorp.cfg line 1", "`prog.hex'", erase_write)},
        {"read kept in qorp.cfg",
         {"prog.hex"},
         "-rp\n",
         conflict("`-rp' in qorp.cfg line 1", "`prog.hex'",
                  "a read from qorp.cfg would overwrite a file named on the command line; give -r "
                  "on the command line to read into it")},
        {"verify kept in qorp.cfg",
         {"prog.hex"},
         ";keep\n-v\n",
         conflict("`-v' in qorp.cfg line 2", "`prog.hex'",
                  "a -v from qorp.cfg would only compare a file named on the command line for a "
                  "write; give -v on the command line to verify")},
        {"two Flash files",
         {"prog.hex", "backup.hex"},
         {},
         refused("backup.hex", "only one Flash file; `prog.hex' names one already")},
        {"two Flash files in qorp.cfg",
         {},
         "prog.hex\n-Cbackup.hex\n",
         "error: `-Cbackup.hex' in qorp.cfg line 2: only one Flash file; `prog.hex' in qorp.cfg "
         "line 1 names one already\n"},
        {"a 39th line in qorp.cfg",
         {"prog.hex"},
         cfg38 + "-l\n",
         "error: `qorp.cfg' line 58: more than 38 option lines\n"},
        {"forgotten comma",
         {"-f", "RSTDISBL=1BOOTRST=0"},
         {},
         refused("-f RSTDISBL=1BOOTRST=0",
                 "fuse bits are NAME=0, NAME=1 or NAME=*, separated by commas (wrong from "
                 "`BOOTRST=0')")},
        // Just past each limit.
        {"Vcc past 6.0 V", {"--vcc=61", "prog.hex"}, {}, refused("--vcc=61", vcc_range)},
        {"Vpp past 13.0 V", {"--vpp=131", "prog.hex"}, {}, refused("--vpp=131", vpp_range)},
        {"Vcc of 0", {"--vcc=0", "prog.hex"}, {}, refused("--vcc=0", vcc_range)},
        {"Vcc with a point", {"--vcc=5.5", "prog.hex"}, {}, refused("--vcc=5.5", vcc_range)},
        {"port below 0x100", {"-p", "0xFF", "-r", "p"}, {}, refused("-p 0xFF", port_forms)},
        {"port above 0xFFF8",
         {"--port=0xFFF9", "-r", "p"},
         {},
         refused("--port=0xFFF9", port_forms)},
        {"decimal address", {"-p888", "-r", "p"}, {}, refused("-p888", port_forms)},
        {"block size 256", {"-s", "256", "-r", "p"}, {}, refused("-s 256", block_range)},
        {"seven binary digits", {"--low=1110000"}, {}, refused("--low=1110000", fuse_byte)},
        {"nine binary digits", {"--low=111000011"}, {}, refused("--low=111000011", fuse_byte)},
        {"hex byte 0x100", {"--lock=0x100"}, {}, refused("--lock=0x100", fuse_byte)},
        {"empty fuse byte", {"--ext="}, {}, refused("--ext=", fuse_byte)},
        // Every pair of actions that exclude each other.
        {"erase and EEPROM", {"-e", "data.eep"}, {}, conflict("`-e'", "`data.eep'", erase_write)},
        {"erase and -C",
         {"--erase", "-C", "prog.hex"},
         {},
         conflict("`--erase'", "`-C prog.hex'", erase_write)},
        {"erase and fuse file",
         {"-e", "saved.fus"},
         {},
         conflict("`-e'", "`saved.fus'", erase_fuses)},
        {"erase and fuse bits",
         {"-e", "-f", "SPIEN=0"},
         {},
         conflict("`-e'", "`-f SPIEN=0'", erase_fuses)},
        {"erase and lock", {"-e", "-l"}, {}, conflict("`-e'", "`-l'", erase_fuses)},
        {"Flash read and EEPROM file",
         {"-r", "p", "data.eep"},
         {},
         conflict("`-r p'", "`data.eep'",
                  "this read fills no EEPROM file (-r e would), and nothing is written to the "
                  "chip with -r; for the Flash read, name it `data.hex' or give it with -C")},
        {"EEPROM read and Flash file",
         {"-r", "e", "prog.hex"},
         {},
         conflict("`-r e'", "`prog.hex'",
                  no_flash_file + "; for the EEPROM read, name it `prog.eep' or give it with -D")},
        {"Flash read and fuse file",
         {"-r", "p", "saved.fus"},
         {},
         conflict("`-r p'", "`saved.fus'",
                  "this read fills no fuse file (-r f would), and nothing is written to the chip "
                  "with -r; for the Flash read, name it `saved.hex' or give it with -C")},
        {"verify and fuse byte",
         {"-v", "prog.hex", "--high=0xD9"},
         {},
         conflict("`-v'", "`--high=0xD9'", verify_fuses)},
        {"verify and fuse file",
         {"-v", "saved.fus"},
         {},
         conflict("`-v'", "`saved.fus'", verify_fuses)},
        {"verify and lock", {"-l", "-v", "prog.hex"}, {}, conflict("`-v'", "`-l'", verify_fuses)},
        {"verify and a fuse byte in qorp.cfg",
         {"-v"},
         "--low=0xE4\n",
         conflict("`-v'", "`--low=0xE4' in qorp.cfg line 1", verify_fuses)},
        {"bad value in qorp.cfg",
         {"prog.hex"},
         "-d\n--vcc=70\n",
         "error: `--vcc=70' in qorp.cfg line 2: " + vcc_range + "\n"},
        {"misspelt option in qorp.cfg",
         {"prog.hex"},
         "--verfy\n",
         unrecognized("--verfy", " in qorp.cfg line 1")},
        // -Q silences the parser's errors as it does the request check's: not even errors.
        {"quiet refused value", {"-Q", "-r", "P", "backup.hex"}, {}, ""},
        {"quiet conflict", {"-Q", "-e", "prog.hex"}, {}, ""},
    };

    VirtualChip chip("mega8");
    const std::vector<uint8_t> flash = patterned_image(8192, 1000, 300);
    ASSERT_EQ(0, chip.run({"prog.hex"}, {{"prog.hex", to_intel_hex(flash)}}).status);
    const std::string state = read_whole_file(chip.state_path());
    ASSERT_FALSE(state.empty());
    chip.traced = true;

    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(chip.trace_path());
        RunSpec job;
        job.args = c.args;
        job.cfg = c.cfg;
        job.files = user_files();
        job.env["QORP_SIM"] = chip.sim_value();
        RunResult r = run_qorp(job);
        EXPECT_EQ(20, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", r.out);
        // The virtual board writes its trace from the moment it is opened.
        EXPECT_FALSE(fs::exists(chip.trace_path())) << chip.trace().substr(0, 200);
        EXPECT_EQ(state, read_whole_file(chip.state_path()));
        std::map<std::string, std::string> expected = user_files();
        if (c.cfg) expected["qorp.cfg"] = *c.cfg;
        EXPECT_EQ(expected, directory_contents(r.dir));
    }
    // And the chip still holds what was written first.
    EXPECT_EQ(flash, from_intel_hex(chip.run({"-r", "p"}).out, 8192));
}

TEST(E2eOptions, ValuesAtTheLimitsAreTaken) {
    const std::vector<std::vector<std::string>> accepted = {
        {"--vcc=60", "--vpp=130", "-p", "0xFFF8", "-s", "255", "--low=11100001", "--high=0XD9"},
        {"--vcc=45", "--vpp=115", "-p", "0x100", "-s", "1", "--ext=0x0", "--lock=*"},
        {"-p", "3", "--low=0xff", "--high=00000000", "-f", " SPIEN=0 , CKSEL0=1 ,"},
        {"-p1", "-C", "a.bin", "-D", "b.bin", "-F", "c.fus"},
    };
    for (const auto& args : accepted) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        RunSpec job;
        job.args = args;
        job.args.push_back("-V");
        RunResult r = run_qorp(job);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
    }
    // Exactly 38 option lines.
    RunSpec job;
    job.cfg = repeat_lines(19, "-c\n;comment") + repeat_lines(18, "-q") + "-V\n";
    RunResult r = run_qorp(job);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
}

TEST(E2eOptions, WhatIsTakenWithAWordOrReplacedRunsAsAsked) {
    VirtualChip chip("mega8");
    const std::vector<uint8_t> flash = patterned_image(8192, 0, 200);
    ASSERT_EQ(0, chip.run({"prog.hex"}, {{"prog.hex", to_intel_hex(flash)}}).status);

    // qorp.cfg's file gives way to the command line's, which the read fills; the user's own
    // fw.hex stays as it was.
    RunSpec job;
    job.cfg = "fw.hex\n";
    job.files = user_files();
    job.args = {"-d", "-d", "-r", "p", "out.hex"};
    job.env["QORP_SIM"] = chip.sim_value();
    RunResult r = run_qorp(job);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("the command line's `out.hex' replaces `fw.hex' in qorp.cfg "
                         "line 1\n"));
    EXPECT_EQ(user_files()["fw.hex"], r.file("fw.hex"));
    EXPECT_EQ(flash, from_intel_hex(r.file("out.hex"), 8192));

    // A PCI card's address is taken as it is, not replaced by port 1.
    r = chip.run({"-d", "-d", "-p", "0xD010", "-r", "i"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("port: the parallel port at I/O address 0xD010\n"));

    // A voltage below the programming range is taken, with a word about the unit.
    r = chip.run({"--vpp=12", "-r", "i"});
    EXPECT_EQ(0, r.err.find("warning: `--vpp=12' is 1.2 V; the value is in tenths of a volt\n"))
        << r.err;

    // An option letter with characters after it loses nothing: the option is applied.
    r = chip.run({"-dd", "-r", "i"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0, r.err.find("warning: option `-d' doesn't need an argument\n")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Detected device is ATmega8 (PAR mode)\n"));

    // Blanks around fuse items mean nothing.
    r = chip.run({"-f", " BOOTRST=0 , BOOTSZ0=1 ,"});
    ASSERT_EQ(0, r.status) << r.err;
    r = chip.run({"-r", "f"});
    EXPECT_NE(std::string::npos, r.out.find("\nBOOTRST=0\n"));
    EXPECT_NE(std::string::npos, r.out.find("\nBOOTSZ0=1\n"));
    EXPECT_EQ(flash, from_intel_hex(chip.run({"-r", "p"}).out, 8192));
}

// QORP_CFG=off keeps every qorp.cfg out, as the Arduino IDE's runs need; a value that might be a
// typo of it is refused before the board is opened, and an empty one reads qorp.cfg as usual.
TEST(E2eOptions, OptionFileLeftOutOnlyWhenAskedPlainly) {
    VirtualChip chip("mega8");
    struct {
        const char* value;
        int status;
        std::string err;
    } cases[] = {
        {"off", 0, ""},
        {"of", 20,
         "error: QORP_CFG=`of': the one value it takes is `off' (read no qorp.cfg); unset it to "
         "read qorp.cfg\n"},
        {"", 20, "error: `--vcc=70' in qorp.cfg line 1: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        RunSpec job;
        job.args = {"-n", "mega8", "prog.hex"};
        job.cfg = "--vcc=70\n";
        job.files = {{"prog.hex", to_intel_hex(patterned_image(8192, 0, 64))}};
        job.env = {{"QORP_SIM", chip.sim_value()}, {"QORP_CFG", c.value}};
        RunResult r = run_qorp(job);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        fs::remove(chip.state_path());
    }
}
