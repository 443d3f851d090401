// What a user holding the board sees when something goes wrong: for each situation, the one line
// that names the cause and the next step, and the status, on the virtual board.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sys/stat.h>

#include "e2e/e2e_chip.h"

namespace {

struct MessageCase {
    const char* situation;
    std::string sim;                              // QORP_SIM; "" runs without a virtual board
    std::vector<std::vector<std::string>> before; // runs that set the chip up first
    std::vector<std::string> args;
    std::map<std::string, std::string> files;
    std::optional<std::string> cfg;
    int status;
    std::string line; // a whole line the run prints on standard error
};

bool has_parallel_port() {
    struct stat st;
    return stat("/dev/parport0", &st) == 0 || stat("/proc/sys/dev/parport", &st) == 0;
}

// The fuse file an ATtiny85 saves, as a user would carry it to the next board.
std::string tiny85_fuse_file() {
    VirtualChip tiny85("tiny85");
    RunResult saved = tiny85.run({"-r", "f", "t85.fus"});
    EXPECT_EQ(0, saved.status) << saved.err;
    return saved.file("t85.fus");
}

// The port accesses of a whole erase run, so that the cable can be pulled just before its end.
uint64_t accesses_of_an_erase() {
    VirtualChip chip("mega8");
    chip.traced = true;
    EXPECT_EQ(0, chip.run({"-e"}).status);
    const std::string trace = chip.trace();
    const size_t at = trace.rfind("port accesses ");
    if (at == std::string::npos) return 0;
    return std::stoull(trace.substr(at + 14));
}

// EEPROM data at the toolchain's EEPROM address and nothing else: a firmware file whose EEPROM
// part the run takes, with no EEPROM file named.
const char EEPROM_ONLY_HEX[] = ":02000004008179\n:0400000001020304F2\n:00000001FF\n";

const std::string SKIPPED_BY_8 = "`-8' starts detection at HVS and skips PAR";
const std::string NO_SPIEN = "--high=0xF9"; // the ATmega8 then answers in PAR mode only

TEST(E2eMessages, EveryFailureSaysWhyAndWhatToDoNext) {
    const std::string t85 = tiny85_fuse_file();
    const std::string t85_without_chip_line = t85.substr(t85.find('\n') + 1);
    const uint64_t erase_accesses = accesses_of_an_erase();
    ASSERT_GT(erase_accesses, 40u);
    const std::string dry_run_and_ports = "-p chooses another port (1, 2, 3 or an address such as "
                                          "0xD010); QORP_SIM=mega8 makes a dry "
                                          "run on the virtual board\n";
    const std::string protect = "; `qorp -e' clears them, and erases Flash and EEPROM with them\n";

    std::vector<MessageCase> cases = {
        {"missing file",
         "mega8",
         {},
         {"p.hex"},
         {},
         {},
         40,
         "error: can't open `p.hex': No such file or directory\n"},
        {"output that cannot be written",
         "mega8",
         {},
         {"-r", "p", "no/dir/out.hex"},
         {},
         {},
         42,
         "error: can't save `no/dir/out.hex': No such file or directory\n"},
        {"no board",
         "none",
         {},
         {"-d", "-r", "i"},
         {},
         {},
         12,
         "error: no board answers on port 1 (0x378): its status lines do not follow the data lines "
         "(loopback 0x7E); check the cable and that the board's supply is on; " +
             dry_run_and_ports},
        {"a fuse write on a locked chip",
         "mega8",
         {{"-l"}},
         {"--low=0xE2"},
         {},
         {},
         33,
         "error: the low fuse reads back 0xE1 after writing 0xE2: the lock bits (lock byte 0xFC) "
         "protect the fuses" +
             protect},
        {"an EEPROM write on a chip locked against writing",
         "mega8",
         {{"--lock=0xFE"}},
         {"data.eep"},
         {{"data.eep", EEPROM_ONLY_HEX + 16}},
         {},
         32,
         "error: EEPROM differs from `data.eep' at 0x0000: the file has 0x01, the chip 0xFF (4 "
         "bytes differ): the lock bits (lock byte 0xFE) protect the EEPROM" +
             protect},
        {"a fuse file saved from an ATtiny85, written to an ATmega8",
         "mega8",
         {},
         {"t85.fus"},
         {{"t85.fus", t85}},
         {},
         20,
         "error: `t85.fus' line 1: the file holds the fuses of an ATtiny85, and the chip is an "
         "ATmega8; write it to an ATtiny85, or save this chip's own with `qorp -r f <file>'\n"},
        {"... and one saved before fuse files named their chip",
         "mega8",
         {},
         {"t85.fus"},
         {{"t85.fus", t85_without_chip_line}},
         {},
         20,
         "error: `t85.fus' line 9: unknown fuse: `CKOUT': the ATmega8 has no fuse bit of that "
         "name; is the file another chip's?\n"},
        {"an EEPROM verify of data that came from the Flash file",
         "mega8",
         {},
         {"-v", "fw.hex"},
         {{"fw.hex", EEPROM_ONLY_HEX}},
         {},
         32,
         "error: EEPROM differs from `fw.hex' at 0x0000: the file has 0x01, the chip 0xFF (4 bytes "
         "differ)\n"},
        {"--low 0xE2",
         "mega8",
         {},
         {"--low", "0xE2"},
         {},
         {},
         20,
         "error: option `--low' takes its value after `=': did you mean `--low=0xE2'?\n"},
        {"-8 and a chip that answers only in a mode before it",
         "mega8",
         {{NO_SPIEN}},
         {"-8", "-r", "i"},
         {},
         {},
         13,
         "error: no device is detected in the modes tried (HVS, HVS15, HVS15_OLD and ISP); " +
             SKIPPED_BY_8 + ": leave it out to try every mode\n"},
        {"... with -8 kept in qorp.cfg",
         "mega8",
         {{NO_SPIEN}},
         {"-r", "i"},
         {},
         "; mine\n-8\n",
         13,
         "error: no device is detected in the modes tried (HVS, HVS15, HVS15_OLD and ISP); `-8' in "
         "qorp.cfg line 2 starts detection at HVS and skips PAR: remove that line from qorp.cfg "
         "to try every mode\n"},
        {"-0 and a chip that answers only in PAR mode",
         "mega8",
         {{NO_SPIEN}},
         {"-0", "-r", "i"},
         {},
         {},
         13,
         "error: no device is detected in the modes tried (ISP); `-0' starts detection at ISP and "
         "skips PAR, HVS, HVS15 and HVS15_OLD: leave it out to try every mode\n"},
        {"-n tiny15 with an ATtiny15 on the old board wiring",
         "tiny15,old",
         {},
         {"-d", "-n", "tiny15", "-r", "f"},
         {},
         {},
         0,
         "HVS15 mode: no answer; HVS15_OLD mode (the older boards' clock wiring) reached the "
         "chip\n"},
        // The next step follows on a line of its own: the closest names.
        {"-n with a name no chip has",
         "mega8",
         {},
         {"-n", "m8x", "-r", "i"},
         {},
         {},
         13,
         "error: invalid device name: `m8x'\n  the closest names are m8 (ATmega8), "},
        {"... with the AT prefix typed",
         "mega8",
         {},
         {"-n", "attiny13x", "-r", "i"},
         {},
         {},
         13,
         "error: invalid device name: `attiny13x'\n  the closest names are tiny13, "},
        {"the cable pulled after the work was verified, before the power-down",
         "mega8,unplug=" + std::to_string(erase_accesses - 30),
         {},
         {"-e"},
         {},
         {},
         0,
         "warning: the board no longer answers: the cable seems disconnected, so the chip may "
         "still "
         "be powered; switch off the board's supply before taking the chip out\n"},
    };
    // Without a virtual board the run reaches for the real port, which the suite's machines lack.
    if (!has_parallel_port())
        cases.push_back(
            {"no port",
             "",
             {},
             {"-d", "-r", "i"},
             {},
             {},
             12,
             "error: can't use port 1 (0x378): can't open `/dev/parport0': No such file "
             "or directory (no parallel port there, or its kernel modules are not "
             "loaded: `sudo modprobe parport_pc ppdev'); " +
                 dry_run_and_ports});

    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.situation);
        const std::string sim = c.sim;
        const size_t comma = sim.find(',');
        const std::string model = sim.substr(0, comma);
        const bool chip = !sim.empty() && model != "none";
        VirtualChip board(chip ? model : "mega8",
                          comma == std::string::npos ? "" : sim.substr(comma));
        for (const std::vector<std::string>& step : c.before)
            ASSERT_EQ(0, board.run(step).status);
        RunSpec job;
        job.args = c.args;
        job.files = c.files;
        job.cfg = c.cfg;
        if (chip) {
            job.env["QORP_SIM"] = board.sim_value();
        } else if (!sim.empty()) {
            job.env["QORP_SIM"] = sim;
        }
        RunResult r = run_qorp(job);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.line)) << r.err;
        // It is the first thing said, and the only line at the default verbosity but for the
        // closest names.
        if (std::find(c.args.begin(), c.args.end(), "-d") == c.args.end()) {
            EXPECT_EQ(0u, r.err.find(c.line)) << r.err;
            EXPECT_EQ(1, count_of(r.err, "error: ") + count_of(r.err, "warning: ")) << r.err;
        }
    }
}

} // namespace
