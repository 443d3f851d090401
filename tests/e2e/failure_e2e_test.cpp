// Failures on the virtual board: each one ends with its status, one `error:' line that says what
// failed and why at the default verbosity, and the chip powered down; status 0 only when the chip
// or the file holds what was asked.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include "e2e/e2e_chip.h"

namespace {

std::string small_hex() {
    return to_intel_hex(patterned_image(64, 0, 64));
}
std::string small_eep() {
    return to_intel_hex(patterned_image(16, 0, 16));
}

const char PAR_BUSY[] = "the chip did not report ready (RDY/BSY stayed low)";
const char HVS_BUSY[] = "the chip did not report ready (SDO stayed low)";

struct FailureCase {
    const char* what;
    const char* model;
    const char* options; // QORP_SIM options after the model
    std::vector<std::string> args;
    std::map<std::string, std::string> files;
    int status;
    std::string first_error; // the first line on standard error, whole
};

TEST(E2eFailures, EachFailureSaysWhatFailedAndWhy) {
    const std::string not_isp_writable =
        "error: writing the low fuse failed: this chip's fuse bits cannot be written in ISP mode; "
        "use a high-voltage mode\n";
    const std::vector<FailureCase> cases = {
        {"erase, PAR",
         "mega8",
         ",stuck",
         {"-e"},
         {},
         31,
         std::string("error: erasing failed: ") + PAR_BUSY + "\n"},
        {"erase, HVS",
         "tiny13",
         ",stuck",
         {"-e"},
         {},
         31,
         std::string("error: erasing failed: ") + HVS_BUSY + "\n"},
        {"erase, HVS15",
         "tiny15",
         ",stuck",
         {"-e"},
         {},
         31,
         std::string("error: erasing failed: ") + HVS_BUSY + "\n"},
        {"erase, ISP",
         "mega8",
         ",stuck",
         {"-0", "-e"},
         {},
         31,
         "error: erasing failed: the chip did not finish the erase (it stayed busy, or did not "
         "answer Programming Enable after it)\n"},
        // The Flash write begins with the erase, where the stuck chip stops it.
        {"Flash",
         "mega8",
         ",stuck",
         {"prog.hex"},
         {{"prog.hex", small_hex()}},
         32,
         std::string("error: erasing failed: ") + PAR_BUSY + "\n"},
        {"EEPROM, PAR",
         "mega8",
         ",stuck",
         {"data.eep"},
         {{"data.eep", small_eep()}},
         32,
         std::string("error: writing EEPROM failed at 0x0000: ") + PAR_BUSY + "\n"},
        {"EEPROM, ISP",
         "mega8",
         ",stuck",
         {"-0", "data.eep"},
         {{"data.eep", small_eep()}},
         32,
         "error: writing EEPROM failed at 0x0000: the byte did not read back as written, or the "
         "chip stayed busy\n"},
        {"fuse, PAR",
         "mega8",
         ",stuck",
         {"--low=0xE4"},
         {},
         33,
         std::string("error: writing the low fuse failed: ") + PAR_BUSY + "\n"},
        {"fuse, ISP on a chip without serial fuse writes",
         "90S2313",
         "",
         {"-0", "--low=0xFE"},
         {},
         33,
         not_isp_writable},
        // In-system mode reaches the chip only while SPIEN is programmed, and cannot change it.
        {"SPIEN unprogrammed in ISP",
         "mega328P",
         "",
         {"-0", "-f", "SPIEN=1"},
         {},
         33,
         "error: SPIEN=1 cannot be written in in-system mode, which reaches the chip only while "
         "SPIEN is programmed and cannot change it; nothing was written: write it in a "
         "high-voltage mode, which detection tries first without -0\n"},
        // The supply dips in the middle of the write: the chip reads erased from there on.
        {"Flash left blank by a supply dip",
         "mega8",
         ",brownout=20000",
         {"prog.hex"},
         {{"prog.hex", to_intel_hex(patterned_image(8192, 0, 4096))}},
         32,
         "error: Flash differs from `prog.hex' at 0x0000: the file has 0xCC, the chip 0xFF (4096 "
         "bytes differ); the chip stopped answering (its signature reads FF-FF-FF, not "
         "1E-93-07): the cable may have come loose or the chip's supply dipped; check both, then "
         "write again\n"},
        {"fuse file",
         "mega8",
         "",
         {"-r", "f", "-F", "/dev/full"},
         {},
         42,
         "error: can't write `/dev/full': No space left on device\n"},
        {"verification",
         "mega8",
         "",
         {"-v", "prog.hex"},
         {{"prog.hex", small_hex()}},
         32,
         "error: Flash differs from `prog.hex' at 0x0000: the file has 0xCC, the chip 0xFF (64 "
         "bytes differ)\n"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualChip chip(c.model, c.options);
        chip.traced = true;
        RunResult r = chip.run(c.args, c.files);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.first_error, r.err.substr(0, r.err.find('\n') + 1)) << r.err;
        // Nothing but error lines at the default verbosity.
        EXPECT_EQ(static_cast<size_t>(count_of(r.err, "\n")),
                  lines_starting(r.err, "error: ").size())
            << r.err;
        EXPECT_EQ("write 15 0x00", last_power_write(chip.trace()));

        // -Q silences the line, not the status.
        std::vector<std::string> quiet = c.args;
        quiet.push_back("-Q");
        RunResult q = chip.run(quiet, c.files);
        EXPECT_EQ(c.status, q.status);
        EXPECT_EQ("", q.err);
    }
}

// The step line of -d keeps its form and ends, and the error line follows it.
TEST(E2eFailures, ProgressLineEndsBeforeTheError) {
    VirtualChip chip("mega8", ",stuck");
    RunResult r = chip.run({"-d", "data.eep"}, {{"data.eep", small_eep()}});
    EXPECT_EQ(32, r.status);
    EXPECT_NE(
        std::string::npos,
        r.err.find(
            std::string("Writing EEPROM. . . failed\nerror: writing EEPROM failed at 0x0000: ") +
            PAR_BUSY + "\n"))
        << r.err;
    RunResult e = chip.run({"-d", "-e"});
    EXPECT_NE(std::string::npos,
              e.err.find(std::string("Erasing. . . failed\nerror: erasing failed: ") + PAR_BUSY))
        << e.err;
}

TEST(E2eFailures, MismatchNamesTheFirstDifferenceBothBytesAndTheCount) {
    VirtualChip chip("mega8");
    std::vector<uint8_t> flash = patterned_image(8192, 0, 256);
    std::vector<uint8_t> eeprom = patterned_image(512, 0, 32);
    ASSERT_EQ(0, chip.run({"prog.hex", "data.eep"},
                          {{"prog.hex", to_intel_hex(flash)}, {"data.eep", to_intel_hex(eeprom)}})
                     .status);

    std::vector<uint8_t> other_flash = flash, other_eeprom = eeprom;
    other_flash[0x1A] = 0x0C;
    other_flash[0x1B] = 0x0D;
    other_eeprom[0x101] = 0x42;
    RunResult r =
        chip.run({"-v", "prog.hex", "data.eep"}, {{"prog.hex", to_intel_hex(other_flash)},
                                                  {"data.eep", to_intel_hex(other_eeprom)}});
    EXPECT_EQ(32, r.status);
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "error: Flash differs from `prog.hex' at 0x001A: the file has 0x0C, the chip "
                  "0x%02X (2 bytes differ)\n"
                  "error: EEPROM differs from `data.eep' at 0x0101: the file has 0x42, the chip "
                  "0xFF (1 byte differs)\n",
                  flash[0x1A]);
    EXPECT_EQ(expected, r.err);
}

// A chip whose lock bits protect its fuses takes no fuse write, and lock bits are only ever
// programmed: both show in the read-back, in high-voltage and in in-system mode.
TEST(E2eFailures, FuseAndLockWritesAreReadBack) {
    for (std::vector<std::string> mode :
         {std::vector<std::string>{}, std::vector<std::string>{"-0"}}) {
        SCOPED_TRACE(mode.empty() ? "PAR" : "ISP");
        VirtualChip chip("mega8");
        auto run = [&](std::vector<std::string> args) {
            args.insert(args.end(), mode.begin(), mode.end());
            return chip.run(args);
        };
        RunResult lock = run({"-l"});
        ASSERT_EQ(0, lock.status) << lock.err;
        EXPECT_EQ("", lock.err);

        RunResult fuse = run({"-f", "CKSEL0=0"});
        EXPECT_EQ(33, fuse.status);
        EXPECT_EQ("error: the low fuse reads back 0xE1 after writing 0xE0: the lock bits (lock "
                  "byte 0xFC) protect "
                  "the fuses; `qorp -e' clears them, and erases Flash and EEPROM with them\n",
                  fuse.err);

        RunResult unlock = run({"-d", "--lock=0xFF"});
        EXPECT_EQ(33, unlock.status);
        EXPECT_NE(
            std::string::npos,
            unlock.err.find(
                "writing lock byte (0xFF). . . failed\nerror: the lock byte reads back 0xFC after "
                "writing 0xFF (lock bits are cleared only by erasing the chip)\n"))
            << unlock.err;

        RunResult state = run({"-r", "f", "now.fus"});
        EXPECT_NE(std::string::npos, state.file("now.fus").find("; Low: E1  High: D9  Lock: FC"))
            << state.file("now.fus");
    }
}

TEST(E2eFailures, LockBitsAreComparedOnTheBitsTheChipHas) {
    // The AT90S2313 keeps LB1 and LB2 in bits 1 and 2; in PAR they read back, in ISP they cannot.
    VirtualChip chip("90S2313");
    RunResult par = chip.run({"-d", "-l"});
    EXPECT_EQ(0, par.status) << par.err;
    EXPECT_NE(std::string::npos, par.err.find("writing lock byte (0xF9). . . Ok\n")) << par.err;
    EXPECT_EQ(std::string::npos, par.err.find("not verified"));

    VirtualChip other("90S2313");
    RunResult isp = other.run({"-0", "-d", "-l"});
    EXPECT_EQ(0, isp.status) << isp.err;
    EXPECT_NE(std::string::npos,
              isp.err.find(
                  "writing lock byte (0xF9). . . Ok\n"
                  "lock byte not verified: ISP mode cannot read this chip's fuse and lock bits\n"))
        << isp.err;
    VirtualChip third("90S2313");
    EXPECT_EQ("", third.run({"-0", "-l"}).err); // a note of -d only
}

// The ATmega163's serial fuse read leaves out bit 5 of the low fuse, which reads as 1 there.
TEST(E2eFailures, FuseBitsASerialReadLeavesOutAreNotCompared) {
    VirtualChip chip("mega163");
    RunResult r = chip.run({"-n", "mega163", "-0", "-d", "--low=*"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(
        std::string::npos,
        r.err.find("writing fuse low byte (0xD2). . . Ok\n"
                   "low fuse bits 0x20 not verified: ISP mode cannot read them on this chip\n"))
        << r.err;
    // Bit 0 is reported, and a change to it is checked.
    RunResult other = chip.run({"-n", "mega163", "-0", "--low=0xD3"});
    EXPECT_EQ(0, other.status) << other.err;
    EXPECT_EQ("", other.err);
}

// Reads and verifications of a locked chip would take its blank answers for its contents.
TEST(E2eFailures, LockedChipIsRefusedAndTheOldFileKept) {
    struct Case {
        const char* model;
        std::vector<std::string> mode; // options naming or reaching the chip
        const char* why;               // the part of the message that says how it is known
    };
    const std::vector<Case> cases = {
        {"mega8", {}, "(lock byte 0xFC)"},
        {"tiny13", {}, "(lock byte 0xFC)"},
        {"mega8", {"-0"}, "(lock byte 0xFC)"},
        // No serial lock read, and detection refuses it: named, it shows by its signature.
        {"90S2313", {"-n", "90S2313", "-0"}, "(its signature reads 00-01-02)"},
    };
    const std::string old_backup = to_intel_hex(patterned_image(64, 0, 16));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + (c.mode.empty() ? "" : " " + c.mode.back()));
        VirtualChip chip(c.model);
        auto with_mode = [&](std::vector<std::string> args) {
            args.insert(args.end(), c.mode.begin(), c.mode.end());
            return args;
        };
        ASSERT_EQ(0, chip.run({"prog.hex"}, {{"prog.hex", small_hex()}}).status);
        ASSERT_EQ(0, chip.run({"-l"}).status);
        const std::string message =
            std::string("error: the chip is locked ") + c.why +
            ": its Flash and EEPROM cannot be read; erase it (`qorp -e') to unlock it\n";

        RunResult read =
            chip.run(with_mode({"-r", "p", "backup.hex"}), {{"backup.hex", old_backup}});
        EXPECT_EQ(30, read.status);
        EXPECT_EQ(message, read.err);
        EXPECT_EQ(old_backup, read.file("backup.hex"));

        RunResult eeprom = chip.run(with_mode({"-d", "-r", "e", "new.eep"}));
        EXPECT_EQ(30, eeprom.status);
        EXPECT_FALSE(eeprom.has_file("new.eep"));
        EXPECT_EQ(std::string::npos, eeprom.err.find("Reading"));

        RunResult verify = chip.run(with_mode({"-v", "prog.hex"}), {{"prog.hex", small_hex()}});
        EXPECT_EQ(32, verify.status);
        EXPECT_EQ(message, verify.err);

        // What the message advises works, and the chip then reads as it is.
        ASSERT_EQ(0, chip.run(with_mode({"-e"})).status);
        RunResult after =
            chip.run(with_mode({"-r", "p", "backup.hex"}), {{"backup.hex", old_backup}});
        EXPECT_EQ(0, after.status) << after.err;
        EXPECT_EQ(to_intel_hex(blank_image(64)), after.file("backup.hex"));
    }
}

TEST(E2eFailures, NamedChipIsLookedAtBeforeAnythingIsWritten) {
    VirtualChip mega8("mega8");
    mega8.traced = true;
    RunResult wrong = mega8.run({"-n", "atmega328p", "prog.hex"}, {{"prog.hex", small_hex()}});
    EXPECT_EQ(13, wrong.status);
    const std::string not_named = "the chip in the socket is ATmega8 (1E-93-07), not ATmega328P: "
                                  "name it with -n, or leave -n out to "
                                  "detect it\n";
    EXPECT_EQ("error: " + not_named, wrong.err);
    EXPECT_EQ(std::string::npos, mega8.trace().find("chip erased"));
    EXPECT_EQ("write 15 0x00", last_power_write(mega8.trace()));

    RunResult ignored = mega8.run({"-I", "-n", "atmega328p", "-r", "i"});
    EXPECT_EQ(0, ignored.status);
    EXPECT_EQ("warning: " + not_named, ignored.err);

    RunSpec empty;
    empty.args = {"-n", "mega8", "-r", "p", "backup.hex"};
    empty.files = {{"backup.hex", small_hex()}};
    empty.env["QORP_SIM"] = "empty";
    RunResult nothing = run_qorp(empty);
    EXPECT_EQ(13, nothing.status);
    EXPECT_EQ("error: no chip answers in the socket (PAR mode, signature FF-FF-FF): check that the "
              "ATmega8 sits in "
              "the socket for its package, pin 1 first (`qorp -n help' names the sockets)\n",
              nothing.err);
    EXPECT_EQ(small_hex(), nothing.file("backup.hex"));

    // A locked ISP chip hides its signature; naming it is the way to erase it.
    VirtualChip locked("90S2313");
    ASSERT_EQ(0, locked.run({"-l"}).status);
    EXPECT_EQ(13, locked.run({"-0", "-e"}).status);
    RunResult erase = locked.run({"-n", "90S2313", "-0", "-e"});
    EXPECT_EQ(0, erase.status) << erase.err;
    EXPECT_EQ("", erase.err);
    EXPECT_EQ(0, locked.run({"-0", "-r", "p"}).status);
}

// A chip the table does not know goes on under its given name, as before.
TEST(E2eFailures, SignatureOfNoKnownChipGoesOn) {
    std::string table = data_file("chips.cfg");
    size_t at = table.find("\nmega8 ");
    ASSERT_NE(std::string::npos, at);
    size_t sig = table.find("1E 93 07", at);
    ASSERT_NE(std::string::npos, sig);
    table.replace(sig, 8, "1E 93 99");
    VirtualChip chip("mega8");
    RunSpec job;
    job.use_build_binary = false;
    job.args = {"-n", "mega8", "-r", "i"};
    job.files = {{"chips.cfg", table}, {"fuses.cfg", data_file("fuses.cfg")}};
    job.env["QORP_SIM"] = chip.sim_value();
    RunResult r = run_qorp(job);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
}

// As under nohup: the hang-up a closing terminal sends does not end the run.
TEST(E2eFailures, SignalIgnoredAtStartStaysIgnored) {
    VirtualChip chip("mega8");
    RunSpec job;
    job.args = {"-d", "prog.hex"};
    job.files = {{"prog.hex", to_intel_hex(patterned_image(8192, 0, 8192))}};
    // In the middle of the Flash write.
    job.env["QORP_SIM"] =
        chip.sim_value() + signal_at(SIGHUP, halfway_through("mega8", job.args, job.files));
    job.ignored_signals = {SIGHUP};
    RunResult r = run_qorp(job);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("Verifying Flash. . . "));
}

TEST(E2eFailures, UnsavedChipStateFailsTheRunAndKeepsTheOldFile) {
    // The fuse-bit help leaves the board to the end of the run, and is held to it too.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"prog.hex"}, std::vector<std::string>{"-f", "help"}}) {
        SCOPED_TRACE(args[0]);
        RunSpec proc;
        proc.args = args;
        proc.files = {{"prog.hex", small_hex()}};
        proc.env["QORP_SIM"] = "mega8,state=/proc/qorp-test.chip";
        RunResult r = run_qorp(proc);
        EXPECT_EQ(12, r.status);
        EXPECT_NE(
            std::string::npos,
            r.err.find("error: virtual board: can't write state file `/proc/qorp-test.chip': "))
            << r.err;
    }

    // The state file is larger than the run may write (a full disk would do the same).
    VirtualChip chip("mega8");
    ASSERT_EQ(0, chip.run({"prog.hex"}, {{"prog.hex", small_hex()}}).status);
    const std::string saved = read_whole_file(chip.state_path());
    RunSpec limited;
    limited.args = {"-e"};
    limited.env["QORP_SIM"] = chip.sim_value();
    limited.file_size_limit = 4096;
    limited.ignored_signals = {SIGXFSZ};
    RunResult cut = run_qorp(limited);
    EXPECT_EQ(12, cut.status) << cut.err;
    EXPECT_EQ(1u, lines_starting(cut.err, "error: virtual board: can't write state file").size())
        << cut.err;
    EXPECT_EQ(saved, read_whole_file(chip.state_path()));
}

} // namespace
