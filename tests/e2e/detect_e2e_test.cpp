// Finding the chip in the socket, and choosing the mode of a named one, on the virtual board.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "e2e/e2e_chip.h"

namespace {

std::vector<std::string> with(std::vector<std::string> front,
                              const std::vector<std::string>& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// The detection lines, one per mode tried, without the signature of the unknown ones (what a
// chip answers in a mode it does not speak is the chip's business).
std::vector<std::string> mode_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find(" mode: ");
        if (at == std::string::npos || line.find(": ", at + 7) == std::string::npos) continue;
        for (const char* end : {"no known chip", "no two reads in a row agreed"})
            if (line.find(std::string(": ") + end) != std::string::npos)
                line = line.substr(0, at + 7) + end;
        lines.push_back(line);
    }
    return lines;
}

struct DetectCase {
    const char* sim;
    std::vector<std::string> mode_option;
    const char* detected;
    std::vector<std::string> lines;
};

TEST(E2eDetect, EachModelInEachStartingMode) {
    const std::vector<DetectCase> cases = {
        {"mega8", {}, "mega8", {"PAR mode: signature 1E-93-07: ATmega8"}},
        {"90S2313", {}, "90S2313", {"PAR mode: signature 1E-91-01: AT90S2313"}},
        {"tiny13",
         {},
         "tiny13",
         {"PAR mode: no known chip", "HVS mode: signature 1E-90-07: ATtiny13"}},
        {"tiny84",
         {},
         "tiny84",
         {"PAR mode: no known chip", "HVS mode: signature 1E-93-0C: ATtiny84"}},
        {"tiny15",
         {},
         "tiny15",
         {"PAR mode: no known chip", "HVS mode: no known chip",
          "HVS15 mode: signature 1E-90-06: ATtiny15"}},
        {"tiny15,old",
         {},
         "tiny15",
         {"PAR mode: no known chip", "HVS mode: no two reads in a row agreed",
          "HVS15 mode: no known chip", "HVS15_OLD mode: signature 1E-90-06: ATtiny15"}},
        {"tiny13", {"-8"}, "tiny13", {"HVS mode: signature 1E-90-07: ATtiny13"}},
        {"mega8",
         {"-8"},
         "mega8",
         {"HVS mode: no known chip", "HVS15 mode: no known chip", "HVS15_OLD mode: no known chip",
          "ISP mode: signature 1E-93-07: ATmega8"}},
        {"tiny15", {"-5"}, "tiny15", {"HVS15 mode: signature 1E-90-06: ATtiny15"}},
        {"mega8",
         {"-5"},
         "mega8",
         {"HVS15 mode: no known chip", "HVS15_OLD mode: no known chip",
          "ISP mode: signature 1E-93-07: ATmega8"}},
        {"mega8", {"-0"}, "mega8", {"ISP mode: signature 1E-93-07: ATmega8"}},
        {"tiny13", {"-0"}, "tiny13", {"ISP mode: signature 1E-90-07: ATtiny13"}},
    };
    for (const DetectCase& c : cases) {
        SCOPED_TRACE(std::string(c.sim) + " " + (c.mode_option.empty() ? "" : c.mode_option[0]));
        RunSpec job;
        job.args = with({"-d", "-d", "-r", "i"}, c.mode_option);
        job.env["QORP_SIM"] = c.sim;
        RunResult r = run_qorp(job);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.lines, mode_lines(r.err));
        const std::string found = c.lines.back().substr(0, c.lines.back().find(" mode: "));
        EXPECT_NE(std::string::npos, r.err.find(std::string("Detected device is AT") + c.detected +
                                                " (" + found + " mode)\n"));
        EXPECT_NE(std::string::npos,
                  r.out.find(std::string("Device name: AT") + c.detected + "\n"));
    }
}

TEST(E2eDetect, NothingToFindEndsWithItsOwnError) {
    struct Case {
        const char* sim;
        std::vector<std::string> mode_option;
        int status;
        const char* error;
        int unknown_lines;
    };
    const std::vector<Case> cases = {
        {"empty",
         {},
         13,
         "error: no device is detected in any mode (PAR, HVS, HVS15, HVS15_OLD and ISP): ",
         5},
        {"empty",
         {"-0"},
         13,
         "error: no device is detected in the modes tried (ISP); `-0' starts detection "
         "at ISP and skips PAR, HVS, HVS15 and HVS15_OLD: leave it out to try every mode\n",
         1},
        {"none", {}, 12, "error: no board answers on port 1 (0x378): ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim);
        RunSpec job;
        job.args = with({"-d", "-d", "-r", "p"}, c.mode_option);
        job.env["QORP_SIM"] = c.sim;
        RunResult r = run_qorp(job);
        EXPECT_EQ(c.status, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.error)) << r.err;
        EXPECT_EQ(c.unknown_lines, count_of(r.err, ": no known chip"));
        EXPECT_EQ("", r.out); // no image printed for a chip that was never read
    }
}

TEST(E2eDetect, ALockedIspChipIsReportedAsLockedNotUnknown) {
    VirtualChip chip("90S2313");
    ASSERT_EQ(0, chip.run({"-n", "90S2313", "--lock=0xF9"}).status);

    RunResult locked = chip.run({"-d", "-d", "-0", "-r", "i"});
    EXPECT_EQ(13, locked.status);
    EXPECT_NE(std::string::npos,
              locked.err.find("error: the chip is locked: in ISP mode it answers 00-01-02, not its "
                              "signature; name it with -n "
                              "(`qorp -n help' lists the names) to erase it (-e) or write it\n"));
    EXPECT_EQ(std::string::npos,
              locked.err.find(" mode: ")); // the locked answer is no detection line

    // Even a table entry with that signature does not turn the locked answer into a chip.
    RunSpec twin;
    twin.use_build_binary = false;
    twin.args = {"-0", "-r", "i"};
    std::string entry = "lockedtwin 00 01 02   2048   0  128  0  20  5  F9  0  0  21 00 00  DF FF "
                        "FF  0   9   9  7F   3\n";
    twin.files = {{"chips.cfg", entry + data_file("chips.cfg")},
                  {"fuses.cfg", data_file("fuses.cfg")}};
    twin.env["QORP_SIM"] = chip.sim_value();
    RunResult r = run_qorp(twin);
    EXPECT_EQ(13, r.status);
    EXPECT_EQ("error: the chip is locked: in ISP mode it answers 00-01-02, not its signature; name "
              "it with -n "
              "(`qorp -n help' lists the names) to erase it (-e) or write it\n",
              r.err);
    EXPECT_EQ("", r.out);

    // As the message says, naming the chip gets past it.
    RunResult named = chip.run({"-0", "-n", "90S2313", "-r", "i"});
    EXPECT_EQ(0, named.status) << named.err;
    // In the parallel mode the locked chip is still found by its signature.
    EXPECT_EQ(0, chip.run({"-r", "i"}).status);
}

// A named chip is not detected: its mode comes from its package unless a mode option was given.
TEST(E2eDetect, NamedChipGetsTheModeOfItsPackage) {
    struct Case {
        const char* model;
        const char* name;  // as typed after -n
        const char* shown; // as the selection line shows it: without "at"
        std::vector<std::string> mode_option;
        const char* entered; // the virtual chip's trace line
    };
    const std::vector<Case> cases = {
        {"tiny15", "tiny15", "tiny15", {}, "chip: entered serial high-voltage programming mode"},
        // The table's name is shown, however the chip was named.
        {"tiny15", "ATTINY15", "tiny15", {}, "chip: entered serial high-voltage programming mode"},
        {"tiny85", "t85", "tiny85", {}, "chip: entered serial high-voltage programming mode"},
        {"tiny15", "tiny15", "tiny15", {"-0"}, "chip: entered ISP programming mode"},
        {"tiny13", "attiny13", "tiny13", {}, "chip: entered serial high-voltage programming mode"},
        // 14-pin chips have no parallel interface either.
        {"tiny84", "tiny84", "tiny84", {}, "chip: entered serial high-voltage programming mode"},
        {"mega8", "mega8", "mega8", {}, "chip: entered parallel programming mode"},
        {"mega8", "mega8", "mega8", {"-0"}, "chip: entered ISP programming mode"},
        {"tiny13",
         "tiny13",
         "tiny13",
         {"-8"},
         "chip: entered serial high-voltage programming mode"},
    };
    std::vector<uint8_t> image = patterned_image(64, 0, 64);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.mode_option.empty() ? "" : " " + c.mode_option[0]));
        VirtualChip chip(c.model);
        chip.traced = true;
        RunResult r = chip.run(with(c.mode_option, {"-d", "-n", c.name, "prog.hex"}),
                               {{"prog.hex", to_intel_hex(image)}});
        // The write is verified, so a wrong mode cannot pass.
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_NE(std::string::npos,
                  r.err.find(std::string("Device is set to AT") + c.shown + "\n"));
        EXPECT_EQ(std::string::npos, r.err.find("Detecting a device"));
        EXPECT_NE(std::string::npos, chip.trace().find(c.entered));
    }
}

// The prompt comes after the board is opened and before the chip is looked for; the end of
// input counts as Enter, so a script with no terminal goes on. An answer no terminal echoed
// gets its line end, so that the next line starts on its own.
TEST(E2eDetect, InsertPromptGoesOnAtEnterOrEndOfInput) {
    for (const char* input : {"\n", "x", ""}) {
        SCOPED_TRACE(std::string("stdin `") + input + "'");
        RunSpec job;
        job.args = {"-d", "-i", "-r", "i"};
        job.env["QORP_SIM"] = "mega8";
        job.stdin_data = input;
        RunResult r = run_qorp(job);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(
            0u,
            r.err.find("Put a device on the socket and press Enter...\nDetecting a device. . .\n"));
        EXPECT_NE(std::string::npos, r.out.find("Device name: ATmega8\n"));
    }
}

// A signal at the prompt, also one that comes before the wait for the key begins, ends the run
// with its line on a line of its own, not glued to the prompt.
TEST(E2eDetect, ASignalAtThePromptGetsALineOfItsOwn) {
    for (int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(number);
        RunSpec job;
        job.args = {"-i", "-r", "i"};
        job.env["QORP_SIM"] = "mega8";
        job.keep_stdin_open = true;
        job.signal_after_stderr = "press Enter...";
        job.signal_number = number;
        job.timeout_seconds = 20;
        RunResult r = run_qorp(job);
        EXPECT_EQ(50, r.status) << r.err;
        EXPECT_EQ(r.err, std::string("Put a device on the socket and press Enter...\nerror: "
                                     "interrupted by ") +
                             (number == SIGINT ? "SIGINT" : "SIGTERM") +
                             " while selecting the chip; no file was written\n");
    }
}

// The fuse help needs only to know the chip: it is detected and not powered up again.
TEST(E2eDetect, FuseHelpDetectsAndLeavesTheChipUnpowered) {
    VirtualChip chip("mega8");
    chip.traced = true;
    RunResult r = chip.run({"-f", "help"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.find("; ATmega8\n; Low: E1  High: D9\n"));
    std::string trace = chip.trace();
    EXPECT_EQ(1, count_of(trace, "chip: entered")); // the detection's own power-up only
    size_t last_power = trace.rfind("write 15 ");
    ASSERT_NE(std::string::npos, last_power);
    EXPECT_EQ(0u, trace.compare(last_power, 13, "write 15 0x00"));
}

TEST(E2eDetect, AnUnknownNameIsRefusedBeforeTheChipIsPowered) {
    VirtualChip chip("mega8");
    chip.traced = true;
    RunResult r = chip.run({"-n", "mega9", "-e"});
    EXPECT_EQ(13, r.status);
    EXPECT_EQ(0u, r.err.rfind("error: invalid device name: `mega9'\n", 0)) << r.err;
    EXPECT_EQ(std::string::npos, chip.trace().find("chip: entered"));
}

} // namespace
