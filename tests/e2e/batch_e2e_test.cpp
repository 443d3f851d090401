// Chip after chip on the virtual board: each opening of the board is the next chip of the batch
// (state=chip%d.chip), with its serial number from a counter file and its line in the log, which
// is read back with a real CSV reader.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "e2e/e2e_chip.h"

namespace {

constexpr size_t MEGA8_EEPROM = 512;
constexpr size_t SERIAL_AT = 0x10;

// The chips of one bench, their counter file and log: in a virtual chip's directory, which
// outlives the runs.
struct Bench {
    VirtualChip place{"mega8"};
    std::string dir = place.dir;
    std::string chip(int k) const { return dir + "/chip" + std::to_string(k) + ".chip"; }
    std::string sim(const std::string& extra = "") const {
        return "mega8,state=" + dir + "/chip%d.chip" + extra;
    }
    std::string counter() const { return dir + "/serial.txt"; }
    std::string log() const { return dir + "/chips.csv"; }
};

RunResult run_with(const std::string& sim, std::vector<std::string> args, std::string input = "",
                   std::map<std::string, std::string> files = {}) {
    RunSpec job;
    job.args = std::move(args);
    job.files = std::move(files);
    job.env["QORP_SIM"] = sim;
    job.stdin_data = std::move(input);
    return run_qorp(job);
}

std::vector<uint8_t> chip_eeprom(const std::string& state) {
    RunResult r = run_with("mega8,state=" + state, {"-r", "e", "out.eep"});
    EXPECT_EQ(0, r.status) << r.err;
    return from_intel_hex(r.file("out.eep"), MEGA8_EEPROM);
}

std::vector<std::string> production(const Bench& b, const std::string& place = "eeprom:0x10:4:le") {
    return {"--serial=" + place, "--serial-file=" + b.counter(), "--log=" + b.log()};
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// The log as Python's csv module reads it: the header, then per chip
// "serial|result|status|chip|signature|eeprom CRC right|time has a zone|the clock of its
// seconds, and whether they are more than none".
std::string parsed_log(const std::string& path) {
    const std::string script =
        "import csv, datetime, struct, sys, zlib\n"
        "with open(sys.argv[1], newline='') as f:\n"
        "    rows = csv.DictReader(f)\n"
        "    print(','.join(rows.fieldnames))\n"
        "    for r in rows:\n"
        "        crc = '0x%08X' % zlib.crc32(struct.pack('<I', int(r['serial']))) if r['serial'] "
        "else ''\n"
        "        zoned = datetime.datetime.fromisoformat(r['time']).utcoffset() is not None\n"
        "        print(r['serial'], r['result'], r['status'], r['chip'], r['signature'],\n"
        "              'crc' if r['eeprom_crc32'] == crc else 'crc ' + r['eeprom_crc32'],\n"
        "              'zoned' if zoned else 'no zone',\n"
        "              r['clock'] + (' timed' if float(r['seconds']) > 0 else ' untimed'), "
        "sep='|')\n";
    ShellResult r =
        run_shell("/usr/bin/python3 -c " + shell_quote(script) + " " + shell_quote(path));
    EXPECT_EQ(0, r.status) << r.output;
    return r.output;
}

const char LOG_HEADER[] = "time,port,chip,signature,serial,result,status,error,seconds,"
                          "flash_crc32,eeprom_crc32,low_fuse,high_fuse,extended_fuse,lock,clock\n";

// On the virtual board the seconds are its own clock's, which counts what a real board takes.
std::string ok_row(int serial) {
    return std::to_string(serial) + "|ok|0|ATmega8|1E-93-07|crc|zoned|virtual board timed\n";
}

TEST(E2eBatch, FiveChipsEachGetTheirNumberAndNothingElseChanges) {
    Bench b;
    // Each chip comes with EEPROM contents of its own, which the batch must leave alone.
    const std::vector<uint8_t> old = patterned_image(MEGA8_EEPROM, 0, MEGA8_EEPROM);
    for (int k = 1; k <= 5; ++k) {
        RunResult r =
            run_with("mega8,state=" + b.chip(k), {"old.eep"}, "", {{"old.eep", to_intel_hex(old)}});
        ASSERT_EQ(0, r.status) << r.err;
    }
    RunResult r = run_with(b.sim(), with({"--batch=5", "--serial-start=1000"}, production(b)),
                           "\n\n\n\n\n\n");
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("5 chips: 5 ok, 0 failed (serials 1000-1004)\n"))
        << r.err;
    EXPECT_EQ(4, count_of(r.err, "press Enter (q to stop)"));
    EXPECT_EQ("1005\n", read_whole_file(b.counter()));
    EXPECT_FALSE(r.has_file("qorp-unsent-1.csv")); // a database's spool, without a database
    for (int k = 1; k <= 5; ++k) {
        SCOPED_TRACE(k);
        std::vector<uint8_t> expected = old;
        uint32_t serial = 999 + static_cast<uint32_t>(k);
        for (size_t i = 0; i < 4; ++i)
            expected[SERIAL_AT + i] = static_cast<uint8_t>(serial >> (8 * i));
        EXPECT_EQ(expected, chip_eeprom(b.chip(k)));
    }
    std::string rows;
    for (int serial = 1000; serial <= 1004; ++serial)
        rows += ok_row(serial);
    EXPECT_EQ(LOG_HEADER + rows, parsed_log(b.log()));

    // A second batch goes on from the counter and appends below the same header.
    RunResult again = run_with(b.sim(), with({"--batch"}, production(b)), "q\n");
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_NE(std::string::npos, again.err.find("1 chip: 1 ok, 0 failed (serial 1005)\n"));
    EXPECT_EQ(LOG_HEADER + rows + ok_row(1005), parsed_log(b.log()));
}

TEST(E2eBatch, AFaultyChipIsReportedAndLoggedAndTheBatchGoesOn) {
    const std::string eep = to_intel_hex(patterned_image(16, 0, 16));
    struct Case {
        const char* fault;
        int status;
        const char* error;
    } cases[] = {
        {",stuck,only=3", 32,
         "writing EEPROM failed at 0x0000: the chip did not report ready (RDY/BSY stayed low)"},
        {",absent=3", 13,
         "no device is detected in any mode (PAR, HVS, HVS15, HVS15_OLD and ISP): check that the "
         "chip sits in the socket for its package, pin 1 first (`qorp -n help' names the "
         "sockets)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Bench b;
        RunResult r = run_with(b.sim(c.fault), with({"--batch=5", "data.eep"}, production(b)),
                               "\n\n\n\n", {{"data.eep", eep}});
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(std::string("error: ") + c.error + "\n")) << r.err;
        EXPECT_NE(std::string::npos,
                  r.err.find("chip 3, serial 3: failed (status " + std::to_string(c.status) + ")"));
        EXPECT_NE(std::string::npos, r.err.find(std::string("5 chips: 4 ok, 1 failed (serials "
                                                            "1-5; 3: ") +
                                                c.error))
            << r.err;
        std::istringstream rows(parsed_log(b.log()));
        std::vector<std::string> lines;
        for (std::string line; std::getline(rows, line);)
            lines.push_back(line);
        ASSERT_EQ(6u, lines.size());
        EXPECT_EQ(0u, lines[3].find("3|failed|" + std::to_string(c.status) + "|")) << lines[3];
        EXPECT_EQ(0u, lines[5].find("5|ok|0|")) << lines[5];
        // The failed chip's number is not given again.
        EXPECT_EQ("6\n", read_whole_file(b.counter()));
    }
}

// The batch's chip is the first one's; -I, which lets a named chip go on whatever chip
// answers, does not lift that, nor let a socket where nothing answers go on.
TEST(E2eBatch, EveryChipMustBeTheBatchsChip) {
    Bench b;
    RunResult r = run_with(b.sim(",absent=2"),
                           with({"-n", "mega8", "-I", "--batch=3"}, production(b)), "\n\n");
    EXPECT_EQ(13, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("error: no chip answers in the socket (PAR mode, signature FF-FF-FF)"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("3 chips: 2 ok, 1 failed")) << r.err;
}

TEST(E2eBatch, CtrlCBetweenChipsEndsTheBatchWithItsRecordsWhole) {
    Bench b;
    RunSpec job;
    job.args = with({"--batch=5"}, production(b));
    job.env["QORP_SIM"] = b.sim();
    job.keep_stdin_open = true; // the prompt waits, as on a terminal
    job.signal_after_stderr = "press Enter";
    job.timeout_seconds = 20;
    RunResult r = run_qorp(job);
    EXPECT_EQ(50, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("1 chip: 1 ok, 0 failed (serial 1)\n")) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("error: the batch was stopped by SIGINT between two chips\n"))
        << r.err;
    EXPECT_EQ(std::string(LOG_HEADER) + ok_row(1), parsed_log(b.log()));
    EXPECT_EQ("2\n", read_whole_file(b.counter()));
}

TEST(E2eBatch, CtrlCDuringAChipPowersItDownAndLogsItInterrupted) {
    Bench b;
    RunResult r = run_with(b.sim(",sigint=800,only=2,trace=" + b.dir + "/trace"),
                           with({"--batch=5"}, production(b)), "\n\n\n\n");
    EXPECT_EQ(50, r.status) << r.err;
    // The serial number's bytes are the EEPROM the chip's job writes: at 0x10.
    const std::string line = "interrupted by SIGINT while writing EEPROM at 0x0010; the EEPROM is "
                             "partly written";
    EXPECT_NE(std::string::npos, r.err.find("error: " + line + "\n")) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find("2 chips: 1 ok, 0 failed, 1 interrupted (serials 1-2; 2: " + line + ")\n"))
        << r.err;
    // The trace is the second chip's, the one interrupted.
    EXPECT_EQ("write 15 0x00", last_power_write(read_whole_file(b.dir + "/trace")));
    std::string log = parsed_log(b.log());
    EXPECT_EQ(std::string(LOG_HEADER) + ok_row(1), log.substr(0, log.find("\n2|") + 1));
    EXPECT_NE(std::string::npos, log.find("\n2|interrupted|50|ATmega8|1E-93-07|")) << log;
    EXPECT_EQ("3\n", read_whole_file(b.counter()));
}

// Killed outright after the second chip's number was taken and before its write: the number is
// gone, the file is whole, and the next run goes on after it.
TEST(E2eBatch, CounterFileSurvivesAKillBetweenTakingANumberAndTheWrite) {
    Bench b;
    RunResult killed = run_with(b.sim(",sigkill=1,only=2"),
                                with({"--batch=3", "--serial-start=1000"}, production(b)), "\n\n");
    EXPECT_EQ(-1, killed.status) << killed.err;
    EXPECT_EQ("1002\n", read_whole_file(b.counter()));
    EXPECT_FALSE(std::filesystem::exists(b.counter() + ".new"));
    RunResult next = run_with(b.sim(), with({"--batch=1"}, production(b)));
    EXPECT_EQ(0, next.status) << next.err;
    EXPECT_EQ(std::string(LOG_HEADER) + ok_row(1000) + ok_row(1002), parsed_log(b.log()));
    EXPECT_EQ("1003\n", read_whole_file(b.counter()));
}

// Three benches, one counter, one log: every chip has a number of its own and a whole line.
TEST(E2eBatch, ThreeBoardsShareOneCounterAndOneLog) {
    Bench shared;
    std::vector<std::unique_ptr<Bench>> boards;
    std::string command;
    for (int port = 1; port <= 3; ++port) {
        const Bench& board = *boards.emplace_back(std::make_unique<Bench>());
        std::string line =
            "head -c 9 /dev/zero | tr '\\0' '\\n' | QORP_SIM=" + shell_quote(board.sim()) + " " +
            shell_quote(QORP_BINARY) + " -p " + std::to_string(port) + " --batch=10";
        for (const std::string& word : production(shared))
            line += " " + shell_quote(word);
        command += "( " + line + " >/dev/null 2>&1; echo \"board " + std::to_string(port) +
                   " status $?\" ) & ";
    }
    ShellResult r = run_shell("unset QORP_SIM; " + command + "wait");
    for (int port = 1; port <= 3; ++port)
        EXPECT_NE(std::string::npos, r.output.find("board " + std::to_string(port) + " status 0"))
            << r.output;
    EXPECT_EQ("31\n", read_whole_file(shared.counter()));
    std::istringstream rows(parsed_log(shared.log()));
    std::string header;
    std::getline(rows, header);
    EXPECT_EQ(std::string(LOG_HEADER), header + "\n");
    std::set<int> serials;
    int lines = 0;
    for (std::string line; std::getline(rows, line); ++lines) {
        int serial = std::stoi(line.substr(0, line.find('|')));
        serials.insert(serial);
        EXPECT_EQ(ok_row(serial), line + "\n");
    }
    EXPECT_EQ(30, lines);
    EXPECT_EQ(30u, serials.size());
    EXPECT_EQ(1, *serials.begin());
    EXPECT_EQ(30, *serials.rbegin());
}

// A number that does not fit its place is refused before the chip is touched, and stays in
// the file for a place that holds it.
TEST(E2eBatch, ANumberThatDoesNotFitIsRefusedBeforeTheChipIsTouched) {
    Bench b;
    write_whole_file(b.counter(), "256\n");
    RunResult r = run_with(b.sim(",trace=" + b.dir + "/trace"),
                           with({"--batch=2"}, production(b, "eeprom:0:1:le")), "\n");
    EXPECT_EQ(20, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("error: serial number 256 from `" + b.counter() +
                                            "' does not fit its place (at most 255)\n"))
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(b.dir + "/trace")) << "the board was opened";
    EXPECT_EQ("256\n", read_whole_file(b.counter()));
    std::string log = parsed_log(b.log());
    EXPECT_NE(std::string::npos, log.find("\n|failed|20|||")) << log;
}

// A place beyond the chip's memory ends the batch at its first chip: before the chip takes a
// number where it is named, right after it is found otherwise; no other chip takes one.
TEST(E2eBatch, APlaceBeyondTheChipsMemoryStopsTheBatchAtItsFirstChip) {
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "-n mega8" : "detected");
        Bench b;
        std::vector<std::string> args = with({"--batch=3"}, production(b, "eeprom:0x1FE:4:le"));
        if (named) args.insert(args.begin(), {"-n", "mega8"});
        RunResult r = run_with(b.sim(), args, "\n\n\n");
        EXPECT_EQ(20, r.status) << r.err;
        EXPECT_NE(
            std::string::npos,
            r.err.find("error: `--serial=eeprom:0x1FE:4:le': the number's bytes end at 0x201, "
                       "beyond the ATmega8's EEPROM of 512 bytes\n"))
            << r.err;
        EXPECT_EQ(0, count_of(r.err, "press Enter"));
        EXPECT_EQ(named ? "" : "2\n", read_whole_file(b.counter()));
        EXPECT_EQ(std::vector<uint8_t>(MEGA8_EEPROM, 0xFF), chip_eeprom(b.chip(1)));
    }
}

} // namespace

namespace {

// What a production run needs, and what it cannot go with, is refused before the board is
// opened (no board answers here: opening it would give status 12).
TEST(E2eBatch, RefusedRequestsNeverReachTheBoard) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--batch", "-r", "p", "out.hex"},
         "error: `-r p' and `--batch': a batch, serial numbers and the log are for writing chips; "
         "nothing is written with -r\n"},
        {{"-e", "--log=x.csv"},
         "error: `-e' and `--log=x.csv': a batch, serial numbers and the log are for writing "
         "chips; nothing is written with -e\n"},
        {{"-v", "p.hex", "--serial=eeprom:0:2:be", "--serial-file=s"},
         "error: `-v' and `--serial=eeprom:0:2:be': -v only compares, and a serial number is new "
         "to each chip\n"},
        {{"--serial=eeprom:0:2:be"},
         "error: `--serial=eeprom:0:2:be': the numbers come from a counter file or a database; "
         "name one with --serial-file=FILE or --db=CONNINFO\n"},
        {{"p.hex", "--serial-file=s"},
         "error: `--serial-file=s': no place is named for the number; give it with "
         "--serial=PLACE\n"},
        {{"--serial=flash:0x1FFC:4:ascii", "--serial-file=s"},
         "error: `--serial=flash:0x1FFC:4:ascii': a serial number in Flash needs the Flash file "
         "it goes into, since a Flash write erases the chip\n"},
        {{"--batch=3"},
         "error: `--batch=3': nothing to write on a chip; name a file or fuse values\n"},
        {{"--batch=0", "p.hex"},
         "error: `--batch=0': a batch of 1 to 1000000 chips, or --batch alone until stopped\n"},
        {{"--serial=eeprom:0x10:9:le", "--serial-file=s"},
         "error: `--serial=eeprom:0x10:9:le': a binary serial number takes 1 to 8 bytes\n"},
        {{"--serial=eeprom:4095:2:le", "--serial-file=s"},
         "error: `--serial=eeprom:4095:2:le': the serial number's place lies beyond the largest "
         "EEPROM of any chip (4096 bytes)\n"},
        {{"--serial-step=0"},
         "error: `--serial-step=0': a step of 1 to 19 decimal digits, not 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = run_with("none", c.args);
        EXPECT_EQ(20, r.status);
        EXPECT_EQ(c.error, r.err);
        EXPECT_FALSE(r.has_file("s"));
    }
}

// One chip with --log alone: its line, without the batch's prompts and summary.
TEST(E2eBatch, ALogOfOneRun) {
    Bench b;
    RunResult r = run_with(b.sim(), {"--log=" + b.log(), "--low=0xE4", "--lock=0xFC"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    std::string log = read_whole_file(b.log());
    EXPECT_NE(std::string::npos, log.find(",1,ATmega8,1E-93-07,,ok,0,,")) << log;
    EXPECT_EQ(log.size() - 28, log.find(",0xE4,,,0xFC,virtual board\r\n")) << log;
}

// The CRC-32 of an image is logged only for a chip whose memory it went to: not for one whose
// erase failed before the write began.
TEST(E2eBatch, ALogGivesNoCrcForAChipTheImageNeverReached) {
    const std::string script = "import csv, sys\n"
                               "for r in csv.DictReader(open(sys.argv[1], newline='')):\n"
                               "    print(r['result'], r['flash_crc32'], sep='|')\n";
    Bench b;
    const std::map<std::string, std::string> files = {
        {"fw.hex", to_intel_hex(patterned_image(64, 0, 64))}};
    EXPECT_EQ(32, run_with(b.sim(",stuck"), {"--log=" + b.log(), "fw.hex"}, "", files).status);
    EXPECT_EQ(0, run_with(b.sim(), {"--log=" + b.log(), "fw.hex"}, "", files).status);
    ShellResult r =
        run_shell("/usr/bin/python3 -c " + shell_quote(script) + " " + shell_quote(b.log()));
    EXPECT_TRUE(std::regex_match(r.output, std::regex("failed\\|\nok\\|0x[0-9A-F]{8}\n")))
        << r.output;
}

// Every row on a line of its own and whole: after a last line without its line end (an
// editor's save), and after a run whose row the disk could not take, which leaves nothing.
TEST(E2eBatch, ALogHoldsOnlyWholeRows) {
    Bench b;
    const std::vector<std::string> args = {"--log=" + b.log(), "--low=0xE4"};
    ASSERT_EQ(0, run_with(b.sim(), args).status);
    std::string log = read_whole_file(b.log());
    ASSERT_EQ(log.size() - 2, log.rfind("\r\n"));
    write_whole_file(b.log(), log.substr(0, log.size() - 2));
    ASSERT_EQ(0, run_with(b.sim(), args).status);
    EXPECT_EQ(LOG_HEADER + ok_row(0).substr(1) + ok_row(0).substr(1), parsed_log(b.log()));

    // Room for a few bytes of the next row: larger than the chip's state file, which the run
    // writes too.
    std::string rows = read_whole_file(b.log());
    std::string row = rows.substr(rows.find("\r\n") + 2);
    row = row.substr(0, row.find("\r\n") + 2);
    while (rows.size() < 65536)
        rows += row;
    write_whole_file(b.log(), rows);
    RunSpec full;
    full.args = args;
    full.env["QORP_SIM"] = b.sim();
    full.file_size_limit = static_cast<long>(rows.size()) + 20;
    full.ignored_signals = {SIGXFSZ};
    RunResult r = run_qorp(full);
    EXPECT_EQ(42, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("error: can't write to the log `" + b.log() + "': "))
        << r.err;
    EXPECT_TRUE(read_whole_file(b.log()) == rows) << "a part of the row stayed in the log";
    // Where the limit's signal is not ignored, it comes with the failed write, after the job:
    // the run ends by it, and says that the job was over, not that nothing was changed.
    full.ignored_signals.clear();
    RunResult signalled = run_qorp(full);
    EXPECT_EQ(50, signalled.status) << signalled.err;
    EXPECT_NE(std::string::npos, signalled.err.find("error: interrupted by SIGXFSZ after the job "
                                                    "was over; the chip was powered down\n"))
        << signalled.err;
    EXPECT_TRUE(read_whole_file(b.log()) == rows) << "a part of the row stayed in the log";
    ASSERT_EQ(0, run_with(b.sim(), args).status);
    std::string expected = LOG_HEADER;
    for (int k = count_of(rows, "\r\n"); k > 0; --k)
        expected += ok_row(0).substr(1);
    EXPECT_EQ(expected, parsed_log(b.log()));
}

} // namespace

namespace {

// In Flash, the number's digits go into the page the file's bytes leave free, and the rest of
// the Flash is the file's.
TEST(E2eBatch, ASerialInFlashIsWrittenWithTheFlashFile) {
    Bench b;
    const std::vector<uint8_t> image = patterned_image(64, 0, 64);
    RunResult r = run_with(b.sim(), with({"prog.hex"}, production(b, "flash:0x1FF0:6:ascii")), "",
                           {{"prog.hex", to_intel_hex(image)}});
    ASSERT_EQ(0, r.status) << r.err;
    RunResult read = run_with("mega8,state=" + b.chip(1), {"-r", "p", "out.hex"});
    ASSERT_EQ(0, read.status) << read.err;
    std::vector<uint8_t> expected = blank_image(8192);
    std::copy(image.begin(), image.end(), expected.begin());
    for (size_t i = 0; i < 6; ++i)
        expected[0x1FF0 + i] = static_cast<uint8_t>("000001"[i]);
    EXPECT_EQ(expected, from_intel_hex(read.file("out.hex"), 8192));
}

} // namespace
