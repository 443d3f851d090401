// The exit statuses a run on the virtual board can end with, and the end of a run by signal.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <string>

#include "e2e/e2e_chip.h"
#include "platform/signals.h"

namespace {

struct StatusCase {
    const char* what;
    const char* sim; // model, or "empty" / "none"
    std::vector<std::string> args;
    std::map<std::string, std::string> files;
    int status;
    const char* message; // a line the run must print on standard error
};

std::string small_hex() {
    return to_intel_hex(patterned_image(64, 0, 64));
}

TEST(E2eStatus, EveryFailureEndsWithItsStatusAndThePowerOff) {
    const std::vector<StatusCase> cases = {
        {"nothing to do", "mega8", {"-c"}, {}, 0, ""},
        {"no board", "none", {"-e"}, {}, 12, "error: no board answers on port 1 (0x378): "},
        {"empty socket", "empty", {"-e"}, {}, 13, "error: no device is detected in any mode "},
        {"unknown name",
         "mega8",
         {"-n", "mega9", "-r", "p"},
         {},
         13,
         "error: invalid device name: `mega9'\n"},
        {"bad fuse name",
         "mega8",
         {"-f", "NOPE=1"},
         {},
         20,
         "error: unknown fuse: `NOPE': the ATmega8 has no fuse bit of that name (`qorp -f help' "
         "lists them)\n"},
        {"bad file name",
         "mega8",
         {"prog"},
         {},
         20,
         "error: bad filename: `prog': a Flash file ends in .elf, "},
        {"erase fails", "mega8,stuck", {"-d", "-e"}, {}, 31, "Erasing. . . failed\n"},
        {"write fails",
         "mega8,stuck",
         {"-d", "prog.hex"},
         {{"prog.hex", small_hex()}},
         32,
         "Erasing. . . failed\n"},
        {"EEPROM write fails",
         "mega8,stuck",
         {"-d", "data.eep"},
         {{"data.eep", to_intel_hex(patterned_image(16, 0, 16))}},
         32,
         "Writing EEPROM. . . failed\n"},
        {"fuse write fails",
         "mega8,stuck",
         {"-d", "--low=0xE4"},
         {},
         33,
         "writing fuse low byte (0xE4). . . failed\n"},
        {"missing image",
         "mega8",
         {"missing.hex"},
         {},
         40,
         "error: can't open `missing.hex': No such file or directory\n"},
        {"missing fuse file",
         "mega8",
         {"missing.fus"},
         {},
         40,
         "error: can't open `missing.fus': "},
        {"malformed image",
         "mega8",
         {"bad.hex"},
         {{"bad.hex", ":10000000CC\n"}},
         41,
         "error: format error in `bad.hex' at line 1: the line ends before the record does: "},
        {"unwritable image",
         "mega8",
         {"-r", "p", "no/dir/out.hex"},
         {},
         42,
         "error: can't save `no/dir/out.hex': No such file or directory\n"},
        {"unwritable fuse file",
         "mega8",
         {"-r", "f", "no/dir/out.fus"},
         {},
         42,
         "error: can't open `no/dir/out.fus': "},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string sim = c.sim;
        bool chip_present = sim != "none" && sim != "empty";
        std::string model = sim.substr(0, sim.find(','));
        std::string options = sim.find(',') == std::string::npos ? "" : sim.substr(sim.find(','));
        VirtualChip chip(chip_present ? model : "mega8", options);
        chip.traced = true;
        RunSpec job;
        job.args = c.args;
        job.files = c.files;
        job.env["QORP_SIM"] = chip_present ? chip.sim_value() : sim + ",trace=" + chip.trace_path();
        RunResult r = run_qorp(job);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
        std::string trace = chip.trace();
        // Wherever the run stopped, a chip that was powered is left unpowered.
        if (trace.find("write 15 0x8") != std::string::npos) {
            EXPECT_EQ("write 15 0x00", last_power_write(trace));
        }
    }
}

TEST(E2eStatus, ImageProblemsStopTheRunBeforeTheBoardIsOpened) {
    for (const char* file : {"missing.hex", "bad.hex"}) {
        SCOPED_TRACE(file);
        VirtualChip chip("mega8");
        chip.traced = true;
        RunResult r = chip.run({file}, {{"bad.hex", "garbage\n:1\n"}});
        EXPECT_NE(0, r.status);
        EXPECT_EQ("", chip.trace());
    }
}

TEST(E2eStatus, MissingChipTablesEndWithStatus11) {
    // A copy of the binary away from the build's data files, so only the scratch dir is searched.
    RunSpec no_chips;
    no_chips.use_build_binary = false;
    no_chips.args = {"-r", "p"};
    no_chips.env["QORP_SIM"] = "mega8";
    RunResult r = run_qorp(no_chips);
    EXPECT_EQ(11, r.status);
    EXPECT_EQ(chips_not_found_error(r), r.err);

    RunSpec no_fuses = no_chips;
    no_fuses.files["chips.cfg"] = data_file("chips.cfg");
    r = run_qorp(no_fuses);
    EXPECT_EQ(11, r.status);
    // The same places, named for the file that is missing.
    std::string fuses_not_found = chips_not_found_error(r);
    fuses_not_found.replace(fuses_not_found.find("chips.cfg"), 9, "fuses.cfg");
    EXPECT_EQ(fuses_not_found, r.err);
    EXPECT_EQ("", r.out);
}

// The image buffers hold 128 KiB of Flash and 4 KiB of EEPROM; a table entry for a bigger chip
// is refused when it is selected, before anything is written.
TEST(E2eStatus, ChipTooBigForTheBuffersIsRefused) {
    // The ATmega8's signature with 256 KiB of Flash in place of the ATmega8, and a named chip
    // with 8 KiB of EEPROM.
    std::string table;
    std::istringstream shipped(data_file("chips.cfg"));
    for (std::string line; std::getline(shipped, line);)
        if (line.rfind("mega8 ", 0) != 0 && line.rfind("= mega8 ", 0) != 0) table += line + "\n";
    std::string big =
        "mega8big   1E 93 07 262144 256 4096 8  9 1 FC  2 4  FF FF 00  E1 D9 FF  4 5 9 FF  5\n"
        "mega8eep   1E 93 77   8192  64 8192 4  9 1 FC  2 4  FF FF 00  E1 D9 FF  4 5 9 FF  5\n";
    struct Case {
        std::vector<std::string> args;
        const char* name;
    };
    for (const Case& c : std::vector<Case>{{{"prog.hex"}, "mega8big"},
                                           {{"-n", "mega8eep", "prog.hex"}, "mega8eep"}}) {
        SCOPED_TRACE(c.name);
        VirtualChip chip("mega8");
        chip.traced = true;
        RunSpec job;
        job.use_build_binary = false;
        job.args = c.args;
        job.files = {{"chips.cfg", big + table},
                     {"fuses.cfg", data_file("fuses.cfg")},
                     {"prog.hex", small_hex()}};
        job.env["QORP_SIM"] = chip.sim_value();
        RunResult r = run_qorp(job);
        EXPECT_EQ(13, r.status);
        EXPECT_NE(std::string::npos,
                  r.err.find(std::string("error: device AT") + c.name + " is too large"))
            << r.err;
        EXPECT_EQ(std::string::npos, chip.trace().find("chip erased"));
        EXPECT_EQ(std::string::npos, chip.trace().find("written"));
    }
}

// Ctrl-C, a termination request, a closed terminal, Ctrl-\ or a user signal in the middle of a
// long Flash write.
TEST(E2eStatus, SignalDuringTheFlashWritePowersDownAndEnds50) {
    std::string image;
    for (size_t i = 0; i < 131072; ++i)
        image += static_cast<char>(0xCC ^ (i & 0x3F) ^ (i >> 11));
    const std::vector<std::string> args = {"-d", "-C", "prog.bin"};
    const std::map<std::string, std::string> files = {{"prog.bin", image}};
    // Halfway through the run the Flash is being written.
    const uint64_t halfway = halfway_through("mega1284P", args, files);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ}) {
        SCOPED_TRACE(signal_number);
        VirtualChip chip("mega1284P");
        chip.traced = true;
        RunSpec job;
        job.args = args;
        job.files = files;
        job.env["QORP_SIM"] = chip.sim_value() + signal_at(signal_number, halfway);
        RunResult r = run_qorp(job);
        EXPECT_EQ(50, r.status) << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_TRUE(std::regex_search(
            r.err, std::regex(std::string("\nerror: interrupted by ") + signal_name(signal_number) +
                              " while writing Flash at 0x[0-9A-F]{4,5}; the chip is partly "
                              "written\n$")))
            << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("Verifying"));
        std::string trace = chip.trace();
        EXPECT_EQ("write 15 0x00", last_power_write(trace));
        // Nothing reaches the chip once it is off.
        size_t off = trace.rfind("write 15 0x00");
        EXPECT_EQ(std::string::npos, trace.find("chip: flash", off));

        // The chip's state was saved whole: the next run loads it, and each Flash byte is either
        // still erased or the image's, with the write cut short.
        chip.traced = false;
        RunResult after = chip.run({"-r", "p", "-C", "back.bin"});
        EXPECT_EQ(0, after.status) << after.err;
        EXPECT_EQ("", after.err);
        std::string back = after.file("back.bin");
        ASSERT_EQ(131072u, back.size());
        size_t foreign = 0;
        for (size_t i = 0; i < back.size(); ++i)
            foreign += back[i] != image[i] && back[i] != '\xFF';
        EXPECT_EQ(0u, foreign);
        EXPECT_TRUE(image != back) << "the whole image was written";
    }
}

// The signal's line names where on the chip the step stood, not how many of the file's bytes it
// had done: a file that starts at 0x10000 is cut short at an address above it.
TEST(E2eStatus, SignalDuringAWriteNamesTheChipsAddress) {
    const std::vector<std::string> args = {"-d", "prog.hex"};
    const std::map<std::string, std::string> files = {
        {"prog.hex", to_intel_hex(patterned_image(131072, 0x10000, 0x10000))}};
    VirtualChip chip("mega1284P");
    RunSpec job;
    job.args = args;
    job.files = files;
    job.env["QORP_SIM"] =
        chip.sim_value() + signal_at(SIGINT, halfway_through("mega1284P", args, files));
    RunResult r = run_qorp(job);
    EXPECT_EQ(50, r.status) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("\nerror: interrupted by SIGINT while (writing|verifying) Flash at "
                          "0x1[0-9A-F]{4}; the (chip is partly written|Flash is written but not "
                          "verified)\n$")))
        << r.err;
}

} // namespace
