// Runs that once ended with status 0 while the chip or a file was not what was asked: flaky reads,
// the read a fuse change starts from, an erase the supply cut short, fuse bits ISP cannot read, a
// closed standard output, and signals. Each now ends with 0 and exactly what a clean run gives, or
// with an error line, a status and nothing changed that was not asked.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/e2e_chip.h"

namespace {

const std::string OLD_FILE = "; the user's earlier file, kept when a run fails\n";

// A chip state made by clean runs, shared by the cases that start from it.
struct Preparation {
    const char* model;
    std::vector<std::vector<std::string>> runs;
    std::map<std::string, std::string> files;
};

std::string prepared_state(const std::string& key, const Preparation& p) {
    static std::map<std::string, std::string> states;
    if (states.count(key) != 0) return states[key];
    VirtualChip chip(p.model);
    for (const auto& args : p.runs) {
        RunResult r = chip.run(args, p.files);
        EXPECT_EQ(0, r.status) << key << ": " << r.err;
    }
    return states[key] = read_whole_file(chip.state_path());
}

std::string program_for(size_t size) {
    return to_intel_hex(patterned_image(size, 0, size));
}

const std::map<std::string, Preparation>& preparations() {
    static const std::map<std::string, Preparation> table = {
        {"mega328P programmed",
         {"mega328P",
          {{"fw.hex", "data.eep"}},
          {{"fw.hex", program_for(32768)}, {"data.eep", program_for(1024)}}}},
        {"mega8 programmed",
         {"mega8",
          {{"fw.hex", "data.eep"}},
          {{"fw.hex", program_for(8192)}, {"data.eep", program_for(512)}}}},
        {"tiny13 programmed", {"tiny13", {{"fw.hex"}}, {{"fw.hex", program_for(1024)}}}},
        {"tiny85 programmed", {"tiny85", {{"fw.hex"}}, {{"fw.hex", program_for(8192)}}}},
        {"tiny13 with EEPROM",
         {"tiny13",
          {{"fw.hex", "data.eep"}},
          {{"fw.hex", program_for(1024)}, {"data.eep", program_for(64)}}}},
        {"tiny13 RSTDISBL=0",
         {"tiny13", {{"fw.hex"}, {"-f", "RSTDISBL=0"}}, {{"fw.hex", program_for(1024)}}}},
        {"mega161 programmed",
         {"mega161",
          {{"fw.hex", "data.eep"}},
          {{"fw.hex", program_for(16384)}, {"data.eep", program_for(512)}}}},
        {"90S2313 with EEPROM",
         {"90S2313",
          {{"fw.hex", "data.eep"}},
          {{"fw.hex", program_for(2048)}, {"data.eep", program_for(128)}}}},
        {"tiny2313 programmed", {"tiny2313", {{"-0", "fw.hex"}}, {{"fw.hex", program_for(2048)}}}},
        {"90S2313 FSTRT=0",
         {"90S2313", {{"fw.hex"}, {"-f", "FSTRT=0"}}, {{"fw.hex", program_for(2048)}}}},
        {"tiny2313 locked blank", {"tiny2313", {{"-0", "-l"}}, {}}},
        {"90S2313 locked", {"90S2313", {{"fw.hex"}, {"-l"}}, {{"fw.hex", program_for(2048)}}}},
    };
    return table;
}

struct Outcome {
    RunResult run;
    std::string state, trace;
};

struct ExactCase {
    std::string what;
    const char* start;  // a key of preparations()
    std::string faults; // QORP_SIM options of the run under test
    std::vector<std::string> args;
    int status;       // the status it must end with; 0: success or a failure, by the rule
    const char* says; // text its standard error must hold ("" for none)
    std::vector<std::string> never_shown; // texts no output, message or file may hold
    bool close_stdout = false;
    bool succeeds = false; // must end with 0 (what the line got wrong was read again)
    std::map<std::string, std::string> inputs = {}; // files the run reads
};

// An EEPROM file with 0xFF at 0: the value a busy chip reads back.
const std::map<std::string, std::string> ERASED_BYTE = {{"ff.eep", ":01000000FF00\n:00000001FF\n"}};

// Test names show what was seen, not the record's fields.
void PrintTo(const ExactCase& c, std::ostream* os) {
    *os << c.what;
}

const std::vector<std::string> FILES = {"out.hex", "out.eep", "out.fus"};

Outcome run_case(const ExactCase& c, const std::string& faults) {
    const Preparation& p = preparations().at(c.start);
    VirtualChip chip(p.model, faults);
    chip.traced = true;
    write_whole_file(chip.state_path(), prepared_state(c.start, p));
    RunSpec job;
    job.args = c.args;
    for (const std::string& name : FILES)
        job.files[name] = OLD_FILE;
    for (const auto& [name, contents] : c.inputs)
        job.files[name] = contents;
    job.env["QORP_SIM"] = chip.sim_value();
    job.close_stdout = c.close_stdout;
    Outcome o{run_qorp(job), "", ""};
    o.state = read_whole_file(chip.state_path());
    o.trace = chip.trace();
    return o;
}

bool powered_down(const std::string& trace) {
    return trace.find("board: closed with the supply off and the programming voltage off") !=
           std::string::npos;
}

bool is_erase(const ExactCase& c) {
    return std::find(c.args.begin(), c.args.end(), "-e") != c.args.end();
}

class ExactChip : public ::testing::TestWithParam<ExactCase> {};

TEST_P(ExactChip, EndsWithExactlyWhatWasAskedOrAnError) {
    const ExactCase& c = GetParam();
    Outcome ref = run_case(c, "");
    Outcome o = run_case(c, c.faults);
    const RunResult& r = o.run;
    std::string before = prepared_state(c.start, preparations().at(c.start));
    if (c.status != 0) {
        EXPECT_EQ(c.status, r.status) << r.err;
    }
    if (c.succeeds) {
        EXPECT_EQ(0, r.status) << r.err;
    }
    if (*c.says != '\0') {
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    for (const std::string& text : c.never_shown) {
        EXPECT_EQ(r.out.find(text), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(text), std::string::npos) << r.err;
        EXPECT_EQ(o.trace.find(text), std::string::npos) << "in the trace file";
        for (const std::string& name : FILES)
            EXPECT_EQ(r.file(name).find(text), std::string::npos) << name << ": " << r.file(name);
    }
    if (r.status == 0) {
        ASSERT_EQ(0, ref.run.status) << ref.run.err;
        EXPECT_TRUE(o.state == ref.state)
            << "status 0, but the chip is not what a clean run leaves";
        for (const std::string& name : FILES)
            EXPECT_EQ(r.file(name), ref.run.file(name)) << "status 0, but " << name << " differs";
        return;
    }
    EXPECT_NE(r.err.find("error:"), std::string::npos) << "status " << r.status << " in silence";
    EXPECT_TRUE(powered_down(o.trace)) << "status " << r.status << ", chip left powered";
    for (const std::string& name : FILES)
        EXPECT_EQ(r.file(name), OLD_FILE) << "a failed run replaced " << name;
    // Only what was asked may have changed: a fuse write that did take, or an erase.
    if (!is_erase(c)) {
        EXPECT_TRUE(o.state == before || o.state == ref.state) << "the chip changed unasked";
    }
}

std::vector<ExactCase> exact_cases() {
    std::vector<ExactCase> cases = {
        {"FlakyFlashReadIsp",
         "mega328P programmed",
         ",flaky=1000,seed=2040993386",
         {"-0", "-r", "p", "out.hex"},
         0,
         "",
         {}},
        // 22 bytes read differently the second time; read again, they give the clean file.
        {"FlakyFlashReadIspRetried",
         "mega328P programmed",
         ",flaky=20000,seed=1",
         {"-0", "-r", "p", "out.hex"},
         0,
         "",
         {},
         false,
         true},
        {"FlakyEepromReadIsp",
         "mega8 programmed",
         ",flaky=1000,seed=11",
         {"-0", "-r", "e", "out.eep"},
         0,
         "",
         {}},
        {"FlakyFuseReadIsp",
         "mega8 programmed",
         ",flaky=50,seed=3",
         {"-0", "-r", "f", "out.fus"},
         0,
         "",
         {}},
        {"FlakyFlashReadHvs",
         "tiny13 programmed",
         ",flaky=1000,seed=9",
         {"-r", "p", "out.hex"},
         0,
         "",
         {}},
        {"FlakyFuseReadHvs",
         "tiny13 programmed",
         ",flaky=200,seed=4",
         {"-r", "f", "out.fus"},
         0,
         "",
         {}},
        // The bit-level change reads the byte it starts from; a wrong bit there was written back.
        {"FlakyReadModifyWrite",
         "mega8 programmed",
         ",flaky=50,seed=1615949764",
         {"-0", "-f", "CKSEL0=0,SUT1=0"},
         0,
         "",
         {}},
        {"FlakyReadModifyWriteRare",
         "mega8 programmed",
         ",flaky=5000,seed=2",
         {"-0", "-f", "CKSEL0=0,SUT1=0"},
         0,
         "",
         {}},
        // The supply dips while the chip erases: the erase never happened.
        {"BrownoutDuringIspErase",
         "tiny2313 programmed",
         ",brownout=3900",
         {"-0", "-e"},
         31,
         "error: erasing failed: the chip did not finish the erase",
         {}},
        // The same on a locked chip whose Flash is blank: the lock bits tell.
        {"BrownoutDuringIspEraseOfALockedChip",
         "tiny2313 locked blank",
         ",brownout=3900",
         {"-0", "-e"},
         31,
         "error: erasing failed: the chip did not finish the erase",
         {}},
        // ISP cannot read these fuse and lock bits: nothing may show a value for them.
        {"IspUnreadableFuses",
         "90S2313 FSTRT=0",
         "",
         {"-0", "-r", "f", "out.fus"},
         0,
         "not readable",
         {"FSTRT=", "Low: DF", "Low: 1F"}},
        {"LockedChipIsNeverListedUnlocked",
         "90S2313 locked",
         "",
         {"-n", "2313", "-0", "-r", "f"},
         0,
         "",
         {"Lock: FF", "LB1=1", "LB2=1"}},
        // The listing must not go into the next file opened (the trace, or on a board the port).
        {"ClosedStandardOutput",
         "mega8 programmed",
         "",
         {"-r", "f"},
         42,
         "error: can't write to standard output",
         {"; 0 = programmed"},
         true},
    };
    // A chip that never finishes a write reads 0xFF, the value written: only the chip itself can
    // confirm such a write (Poll RDY/BSY, or taking Programming Enable again where it has no
    // such instruction).
    for (const char* start :
         {"mega8 programmed", "tiny13 with EEPROM", "mega161 programmed", "90S2313 with EEPROM"}) {
        ExactCase c{std::string("StuckEepromWriteOfFF") + start,
                    start,
                    ",stuck",
                    {"-0", "ff.eep"},
                    32,
                    "error: writing EEPROM failed",
                    {}};
        c.what.erase(std::remove(c.what.begin(), c.what.end(), ' '), c.what.end());
        c.inputs = ERASED_BYTE;
        cases.push_back(c);
    }
    // -I goes on with another chip, never where nothing answers: a read of all 0xFF, an erase
    // in a mode the chip lacks, an erase of a chip whose RSTDISBL shuts ISP out.
    cases.push_back({"IgnoreReadOfAnEmptySocket",
                     "mega8 programmed",
                     ",absent=1",
                     {"-I", "-n", "mega8", "-r", "p", "out.hex"},
                     13,
                     "error: no chip answers in the socket (PAR mode, signature FF-FF-FF)",
                     {}});
    cases.push_back({"IgnoreFusesOfAnEmptySocket",
                     "mega8 programmed",
                     ",absent=1",
                     {"-I", "-n", "mega8", "-r", "f", "out.fus"},
                     13,
                     "-I does not go on where nothing answers",
                     {"Low: FF"}});
    cases.push_back({"IgnoreEraseInAModeTheChipLacks",
                     "mega8 programmed",
                     "",
                     {"-I", "-n", "mega8", "-8", "-e"},
                     13,
                     "error: no chip answers in the socket (HVS mode",
                     {}});
    cases.push_back({"IgnoreIspEraseOfAChipWithRstdisbl",
                     "tiny13 RSTDISBL=0",
                     "",
                     {"-n", "tiny13", "-0", "-I", "-e"},
                     13,
                     "error: no chip answers in the socket (ISP mode",
                     {}});
    // Detection on a flaky line once named an ATtiny85 an ATmega88 in HVS mode, which that chip
    // lacks, and the power-up check then said the chip had stopped answering. The signature is
    // read until two reads agree and taken only in a mode its chip has; where two reads still
    // disagree with the one of the power-up, the line says a read went wrong.
    for (int seed : {2, 5})
        cases.push_back({"FlakyDetectionOfATiny85Seed" + std::to_string(seed),
                         "tiny85 programmed",
                         ",flaky=20,seed=" + std::to_string(seed),
                         {"-r", "p", "out.hex"},
                         0,
                         "",
                         {"stopped answering", "Detected device is ATmega88"}});
    // A very flaky MISO hides the echo of a chip in step: the resynchronisation must never feed
    // it a moved frame, whose instructions can write its EEPROM.
    for (int flaky : {2, 3, 4})
        for (int seed = 1; seed <= 4; ++seed)
            cases.push_back(
                {"VeryFlakyEepromRead" + std::to_string(flaky) + "Seed" + std::to_string(seed),
                 "mega8 programmed",
                 ",flaky=" + std::to_string(flaky) + ",seed=" + std::to_string(seed),
                 {"-0", "-r", "e", "out.eep"},
                 0,
                 "",
                 {}});
    // Every point around the erase (which once reported success over a window of about 220
    // port accesses, when the waits were longer and the erase came at another point of the run;
    // it now starts near 2750, after detection's two signature reads, and ends near 5000).
    for (int at = 2600; at <= 5200; at += 65)
        cases.push_back({"BrownoutDuringIspEraseAt" + std::to_string(at),
                         "tiny2313 programmed",
                         ",brownout=" + std::to_string(at),
                         {"-0", "-e"},
                         0,
                         "",
                         {}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(WhatWasSeen, ExactChip, ::testing::ValuesIn(exact_cases()),
                         [](const ::testing::TestParamInfo<ExactCase>& info) {
                             return info.param.what;
                         });

// The saved file of fuse bits ISP could not read, written back in a mode that can write them,
// leaves them as the chip has them.
TEST(ExactChipFuses, AFileOfUnreadBitsWrittenBackChangesNothing) {
    const Preparation& p = preparations().at("90S2313 FSTRT=0");
    VirtualChip chip(p.model);
    write_whole_file(chip.state_path(), prepared_state("90S2313 FSTRT=0", p));
    RunResult saved = chip.run({"-0", "-r", "f", "s.fus"});
    ASSERT_EQ(0, saved.status) << saved.err;
    std::string file = saved.file("s.fus");
    EXPECT_EQ(file.find("FSTRT="), std::string::npos) << file;
    std::string before = read_whole_file(chip.state_path());
    RunResult back = chip.run({"-F", "s.fus"}, {{"s.fus", file}});
    EXPECT_TRUE(read_whole_file(chip.state_path()) == before) << back.err;
    RunResult listed = chip.run({"-r", "f"});
    EXPECT_NE(listed.out.find("FSTRT=0"), std::string::npos) << listed.out;
}

// Every signal whose default ends the process, in the middle of a read: the chip is powered
// down, the error line says what was cut short, and the file the read was for is untouched.
TEST(ExactChipSignals, EverySignalPowersDownAndSaysWhatWasInterrupted) {
    struct SignalCase {
        const char* option;
        const char* name;
        bool fatal; // the process dies by it
    };
    const SignalCase signals[] = {
        {"sigint", "SIGINT", false},   {"sigterm", "SIGTERM", false},
        {"sighup", "SIGHUP", false},   {"sigquit", "SIGQUIT", false},
        {"sigusr1", "SIGUSR1", false}, {"sigusr2", "SIGUSR2", false},
        {"sigalrm", "SIGALRM", false}, {"sigvtalrm", "SIGVTALRM", false},
        {"sigprof", "SIGPROF", false}, {"sigxcpu", "SIGXCPU", false},
        {"sigxfsz", "SIGXFSZ", false}, {"sigsegv", "SIGSEGV", true},
        {"sigbus", "SIGBUS", true},    {"sigill", "SIGILL", true},
        {"sigfpe", "SIGFPE", true},    {"sigabrt", "SIGABRT", true},
    };
    for (const SignalCase& s : signals) {
        SCOPED_TRACE(s.name);
        ExactCase c{"",
                    "mega8 programmed",
                    std::string(",") + s.option + "=20000",
                    {"-r", "p", "out.hex"},
                    0,
                    "",
                    {}};
        Outcome o = run_case(c, c.faults);
        EXPECT_EQ(o.run.status, s.fatal ? -1 : 50) << o.run.err;
        EXPECT_EQ(o.run.out, "");
        std::string line =
            std::string("error: interrupted by ") + s.name +
            (s.fatal ? "; the chip was powered down" : " while reading Flash; no file was written");
        EXPECT_NE(o.run.err.find(line), std::string::npos) << o.run.err;
        EXPECT_TRUE(powered_down(o.trace));
        EXPECT_EQ(o.run.file("out.hex"), OLD_FILE);
    }
}

// A signal in the power-down after the read was saved cuts nothing short: the file holds the
// whole read, and the line says so instead of naming no work.
TEST(ExactChipSignals, ASignalAfterTheReadWasSavedSaysSo) {
    ExactCase c{"", "mega8 programmed", "", {"-r", "p", "out.hex"}, 0, "", {}};
    Outcome ref = run_case(c, "");
    ASSERT_EQ(ref.run.status, 0) << ref.run.err;
    const size_t at = ref.trace.rfind("\nport accesses ");
    ASSERT_NE(at, std::string::npos);
    const uint64_t total = std::stoull(ref.trace.substr(at + 15));
    Outcome o = run_case(c, ",sigint=" + std::to_string(total - 3));
    EXPECT_EQ(o.run.status, 50);
    EXPECT_EQ(o.run.err, "error: interrupted by SIGINT after the job was done (Flash 8,192 bytes "
                         "read, saved to `out.hex'); the chip was powered down\n");
    EXPECT_EQ(o.run.file("out.hex"), ref.run.file("out.hex"));
    EXPECT_TRUE(powered_down(o.trace));
}

} // namespace
