// The whole program as a user runs it: texts, option errors, the option file and the paths that
// end before a chip is needed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cli/entry.h"
#include "cli/expected_help.h"
#include "platform/signals.h"
#include "support/e2e.h"

namespace {

// What the bad-filename error says after the word: the endings a word may have.
const std::string BAD_NAME_END =
    ": a Flash file ends in .elf, .hex, .srec, .s19, .s28, .s37, .mot, .ihx, .ihex or .bin, an "
    "EEPROM file in .eep, a fuse file in .fus; name any other file with -C, -D or -F\n";

// No chip files anywhere: the copy of the binary finds none beside it.
RunResult run_bare(std::vector<std::string> args, std::optional<std::string> cfg = std::nullopt) {
    RunSpec job;
    job.args = std::move(args);
    job.cfg = std::move(cfg);
    job.use_build_binary = false;
    return run_qorp(job);
}

} // namespace

TEST(RunTexts, HelpVersionAndLicenceNeedNoChipFiles) {
    const std::string license = read_whole_file(std::string(QORP_SOURCE_DIR) + "/LICENSE");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"-h"}, expected_help},
        {{"--help=x"}, expected_help},
        {{"-V"}, version_text},
        {{"--version"}, version_text},
        {{"-L"}, license},
        {{"-V", "-h"}, version_text},
        {{"-r", "p", "-e", "-L", "x.hex"}, license},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = run_bare(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(RunTexts, OptionFileComesBeforeTheCommandLine) {
    RunResult r = run_bare({}, "-h\n-V\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_help);
    // The command line wins.
    r = run_bare({"-V"}, "-h\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, version_text);
}

TEST(RunTexts, OptionFileBesideTheProgramIsFound) {
    RunSpec job;
    job.use_build_binary = false;
    job.files["bin/qorp.cfg"] = "-L\n";
    RunResult r = run_qorp(job);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, license_text);
}

TEST(RunOptions, ParserErrorsEndTheRunWithTwenty) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-V", "-p"}, "error: option `-p' needs an argument\n"},
        // -Q means not even errors, wherever among the options it stands.
        {{"-Q", "-V", "-p"}, ""},
        {{"-V", "-x", "-Q"}, ""},
        {{"-V", "--port", "3"},
         "error: option `--port' takes its value after `=': did you mean `--port=3'?\n"},
        {{"-V", "prog.txt"}, "error: bad filename: `prog.txt'" + BAD_NAME_END},
        {{"-Q", "-V", "prog.txt"}, ""},
        {{"-V", "--", "-d"}, "error: bad filename: `-d'" + BAD_NAME_END},
        {{"-V", "-x"}, "error: unrecognized option `-x' (qorp -h lists the options)\n"},
        {{"-Q", "-V", "-r", "q"}, ""},
        {{"-V", "a.hex", "b.hex"},
         "error: `b.hex': only one Flash file; `a.hex' names one already\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        RunResult r = run_bare(c.args);
        EXPECT_EQ(r.status, 20);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(RunOptions, WarningsLetTheRunGoOn) {
    RunResult r = run_bare({"-dd", "--vpp=12", "--vcc=12", "-V"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, version_text);
    EXPECT_EQ(r.err, "warning: option `-d' doesn't need an argument\n"
                     "warning: `--vpp=12' is 1.2 V; the value is in tenths of a volt\n"
                     "warning: `--vcc=12' is 1.2 V; the value is in tenths of a volt\n");
    // -Q silences the warnings before it as well as those after it.
    r = run_bare({"-dd", "--vpp=12", "-Q", "--vcc=12", "-V"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, version_text);
    EXPECT_EQ(r.err, "");
}

TEST(RunOptions, DebugDumpOfTheSettings) {
    RunResult r = run_bare({"-d", "-d", "-V"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "voltages: Vcc 4.5 V, Vpp 12.0 V\nport: parallel port 1\n");

    r = run_bare({"-d", "-d", "-d", "-L", "-C", "Prog.HEX", "--data=d.bin", "-n", "ATmega8",
                  "--vcc=50", "-p", "0x378", "-f", "SPIEN=0"});
    EXPECT_EQ(r.err, "Flash file: `Prog.HEX' (Intel HEX)\n"
                     "EEPROM file: `d.bin' (binary)\n"
                     "fuse bits to write: `SPIEN=0'\n"
                     "chip named: `ATmega8'\n"
                     "voltages: Vcc 5.0 V, Vpp 12.0 V\n"
                     "port: the parallel port at I/O address 0x0378\n");
}

TEST(RunOptionFile, LinesCommentsAndLimits) {
    struct Case {
        std::string name;
        std::string cfg;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        // 38 words, with comments and empty lines that do not count; a 39th is an error.
        {"limit", ";start\n\n" + repeat_lines(37, "-c\n;x\r\n") + "-L\n", {}, 0, license_text, ""},
        {"over the limit",
         ";start\n\n" + repeat_lines(38, "-c\n;x\r\n") + "\n-L\n",
         {},
         20,
         "",
         "error: `qorp.cfg' line 118: more than 38 option lines\n"},
        {"comment", ";-h\n\r\n", {"-V"}, 0, version_text, ""},
        {"blank prefix", " -d\n", {"-V"}, 20, "", "error: bad filename: ` -d'" + BAD_NAME_END},
        {"trailing blanks",
         "-d   \n-d\n",
         {"-V"},
         0,
         version_text,
         "warning: option `-d' doesn't need an argument\n"
         "voltages: Vcc 4.5 V, Vpp 12.0 V\nport: parallel port 1\n"},
        {"blank parameter",
         "-p 2\r\n-d\n-d",
         {"-V"},
         0,
         version_text,
         "voltages: Vcc 4.5 V, Vpp 12.0 V\nport: parallel port 2\n"},
        {"unknown option",
         ";\n-x\n",
         {"-V"},
         20,
         "",
         "error: unrecognized option `-x' in qorp.cfg line 2 (qorp -h lists the options)\n"},
        // Once the help of every later run.
        {"long option with one dash",
         ";\n-high=*\n",
         {"-V"},
         20,
         "",
         "error: `-high=*' in qorp.cfg line 2: a long option begins with `--': did you mean "
         "`--high=*'?\n"},
        {"refused value",
         "-d\n--low=E1\n",
         {"-V"},
         20,
         "",
         "error: `--low=E1' in qorp.cfg line 2: a fuse byte is 0x00 to 0xFF, eight binary digits, "
         "or *; did you mean `--low=0xE1'?\n"},
        {"bad file name",
         "prog.txt\n",
         {"-V", "-p"},
         20,
         "",
         "error: bad filename: `prog.txt'" + BAD_NAME_END},
        {"store full",
         repeat_lines(6, "-n" + std::string(197, 'a')),
         {"-V"},
         20,
         "",
         "error: `qorp.cfg': the option lines from line 5 on exceed 999 bytes\n"},
        // The command line is not taken after the file's errors, but its -Q still silences them.
        {"quiet after errors", "-x\n", {"-Q", "-V"}, 20, "", ""},
        {"store full, quiet",
         repeat_lines(6, "-n" + std::string(197, 'a')),
         {"-V", "-Q"},
         20,
         "",
         ""},
        {"quiet in the file", "-Q\n", {"-V", "-x"}, 20, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_bare(c.args, c.cfg);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(RunOptionFile, UnreadableFileIsAnError) {
    RunSpec job;
    job.args = {"-V"};
    job.files["qorp.cfg/inside"] = "-h\n"; // a directory by that name
    job.use_build_binary = false;
    RunResult r = run_qorp(job);
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: can't read `qorp.cfg': Is a directory\n");
}

TEST(RunOptionFile, HostileContentIsRefusedCleanly) {
    std::string junk;
    for (int i = 0; i < 20000; ++i)
        junk += static_cast<char>((i * 131 + 7) & 0xFF);
    const std::string inputs[] = {junk, std::string(100000, 'x'), std::string(5000, '\0'),
                                  repeat_lines(3000, "q")};
    for (const auto& cfg : inputs) {
        RunResult r = run_bare({"-V"}, cfg);
        EXPECT_EQ(r.status, 20);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("error: "), std::string::npos);
    }
}

TEST(RunSignals, NoBoardOpenEndsAtOnce) {
    // Opening a named pipe that nobody writes blocks the start-up until the signal comes.
    for (int number : {2, 15}) {
        RunSpec job;
        job.args = {"-V"};
        job.fifos = {"qorp.cfg"};
        job.signal_when_asleep = true;
        job.signal_number = number;
        job.timeout_seconds = 20;
        RunResult r = run_qorp(job);
        EXPECT_EQ(r.status, 50);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("error: interrupted by ") + signal_name(number) +
                             "; no board was open\n");
    }
}

struct Ended {
    bool exited = false;
    int status = -1;
    std::string err;
};

// Runs the built binary with `out_fd` as its standard output and SIGPIPE at its default, as a
// shell starts it (the test process itself may ignore SIGPIPE, and children inherit that).
Ended run_with_stdout(int out_fd, const std::string& dir, std::vector<const char*> args,
                      const std::string& sim = "") {
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    args.insert(args.begin(), "qorp");
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        signal(SIGPIPE, SIG_DFL);
        if (!sim.empty()) setenv("QORP_SIM", sim.c_str(), 1);
        dup2(out_fd, 1);
        dup2(err[1], 2);
        execv(QORP_BINARY, const_cast<char* const*>(args.data()));
        _exit(127);
    }
    close(err[1]);
    Ended ended;
    int wstatus = drain_and_wait(err[0], pid, &ended.err);
    ended.exited = WIFEXITED(wstatus);
    ended.status = ended.exited ? WEXITSTATUS(wstatus) : -1;
    return ended;
}

TEST(RunTexts, TextThatCannotBeWrittenIsAFailure) {
    const std::string dir = scratch_dir();
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    for (const char* option : {"-V", "-h", "-L"}) {
        SCOPED_TRACE(option);
        Ended r = run_with_stdout(full, dir, {option});
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 42);
        EXPECT_EQ(r.err, "error: can't write to standard output: No space left on device\n");
    }
    close(full);
}

TEST(RunTexts, ReaderThatWentAwayEndsTheRunCleanly) {
    // `qorp -r p | head`: the result goes nowhere, but the chip must still be powered down.
    const std::string dir = scratch_dir();
    const std::string trace = dir + "/trace.txt";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    close(out[0]);
    struct Case {
        std::vector<const char*> args;
        std::string sim;
        const char* error;
    };
    const Case cases[] = {
        {{"-V"}, "", "error: can't write to standard output: Broken pipe\n"},
        {{"-r", "p"},
         "tiny13,trace=" + trace,
         "error: can't write to standard output: Broken pipe\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Ended r = run_with_stdout(out[1], dir, c.args, c.sim);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 42);
        // One line, with the reason the failed write gave.
        EXPECT_EQ(r.err, c.error);
    }
    // The chip's power register was last given 0x00: supply and programming voltage off.
    const std::string chip = read_whole_file(trace);
    const size_t last = chip.rfind("\nwrite 15 ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(chip.substr(last + 1, chip.find('\n', last + 1) - last - 1), "write 15 0x00");
}
