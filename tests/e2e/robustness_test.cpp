// Faults on the wire and signals at any moment, over every mode: a run either ends with 0 and
// the chip (or the file read) holding exactly what a clean run gives, or it fails loudly with the
// chip powered down. Never 0 with anything else.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_chip.h"

namespace fs = std::filesystem;

namespace {

struct Target {
    const char* name;
    const char* model;
    const char* options; // extra QORP_SIM options
    std::vector<std::string> mode;
    size_t flash, eeprom;
    const char* low;  // a low fuse value that differs from the factory one
    const char* bits; // fuse bits whose change starts from the byte read from the chip
};

const Target TARGETS[] = {
    {"PAR", "mega8", "", {}, 8192, 512, "--low=0xE4", "CKSEL0=0,SUT1=0"},
    {"HVS", "tiny13", "", {}, 1024, 64, "--low=0x7A", "CKSEL1=0,SUT0=1"},
    {"HVS15", "tiny15", "", {}, 1024, 64, "--low=0x5D", "BODEN=0,CKSEL0=1"},
    {"HVS15_OLD", "tiny15", ",old", {}, 1024, 64, "--low=0x5D", "BODEN=0,CKSEL0=1"},
    {"ISP", "mega8", "", {"-0"}, 8192, 512, "--low=0xE4", "CKSEL0=0,SUT1=0"},
};

// Test names show the mode, not the record's bytes.
void PrintTo(const Target& t, std::ostream* os) {
    *os << t.name;
}

enum Op { WRITE, EEPROM, FUSES, FUSE_BITS, ERASE, READ, READ_EEPROM, READ_FUSES };
const char* const OP_NAMES[] = {"write", "eeprom", "fuses",       "fuse bits",
                                "erase", "read",   "read EEPROM", "read fuses"};
constexpr Op OPS[] = {WRITE, EEPROM, FUSES, FUSE_BITS, ERASE, READ, READ_EEPROM, READ_FUSES};

const std::string OLD_OUTPUT = ":00000001FF\n"; // the user's earlier backup, to be kept on failure

struct Job {
    std::vector<std::string> args;
    std::map<std::string, std::string> files;
    std::string output; // the file a read writes, there before with OLD_OUTPUT; "" for none
};

Job job_for(const Target& t, Op op) {
    Job job;
    switch (op) {
    case WRITE:
        job.args = {"fw.hex"};
        job.files["fw.hex"] = to_intel_hex(patterned_image(t.flash, 0, 160));
        break;
    case EEPROM:
        job.args = {"data.eep"};
        job.files["data.eep"] = to_intel_hex(patterned_image(t.eeprom, 0, 24));
        break;
    case FUSES:
        job.args = {t.low};
        break;
    case FUSE_BITS:
        job.args = {"-f", t.bits};
        break;
    case ERASE:
        job.args = {"-e"};
        break;
    case READ:
        job.args = {"-r", "p", "out.hex"};
        job.output = "out.hex";
        break;
    case READ_EEPROM:
        job.args = {"-r", "e", "out.eep"};
        job.output = "out.eep";
        break;
    case READ_FUSES:
        job.args = {"-r", "f", "out.fus"};
        job.output = "out.fus";
        break;
    }
    if (!job.output.empty()) job.files[job.output] = OLD_OUTPUT;
    job.args.insert(job.args.end(), t.mode.begin(), t.mode.end());
    return job;
}

// A chip that holds firmware and data, so that an erase or a read has something to lose.
std::string loaded_state(const Target& t) {
    static std::map<std::string, std::string> states;
    std::string key = std::string(t.name);
    if (states.count(key) != 0) return states[key];
    VirtualChip chip(t.model, t.options);
    std::vector<std::string> args = {"fw.hex", "data.eep"};
    args.insert(args.end(), t.mode.begin(), t.mode.end());
    RunResult r = chip.run(args, {{"fw.hex", to_intel_hex(patterned_image(t.flash, 32, 300))},
                                  {"data.eep", to_intel_hex(patterned_image(t.eeprom, 8, 40))}});
    EXPECT_EQ(0, r.status) << r.err;
    return states[key] = read_whole_file(chip.state_path());
}

struct Outcome {
    RunResult run;
    std::string state, trace;
};

Outcome run_once(const Target& t, Op op, const std::string& fault) {
    VirtualChip chip(t.model, std::string(t.options) + fault);
    chip.traced = true;
    write_whole_file(chip.state_path(), loaded_state(t));
    Job job = job_for(t, op);
    Outcome o{chip.run(job.args, job.files), "", ""};
    o.state = read_whole_file(chip.state_path());
    o.trace = chip.trace();
    // The chip's own directory holds its state and trace, and nothing half-written.
    for (const auto& entry : fs::directory_iterator(chip.dir)) {
        std::string name = entry.path().filename();
        EXPECT_TRUE(name == "chip.state" || name == "chip.trace") << "left behind: " << name;
    }
    return o;
}

// Empty when the two are the same, else where they first differ (a state file is too long to show).
std::string difference(const std::string& got, const std::string& want) {
    if (got == want) return "";
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    char text[96];
    std::snprintf(text, sizeof text, "sizes %zu and %zu, first difference at byte %zu", got.size(),
                  want.size(), at);
    return text;
}

bool powered_down(const std::string& trace) {
    return trace.find("board: closed with the supply off and the programming voltage off") !=
           std::string::npos;
}

// Files in the scratch directory beyond those the job put there (the file it reads into too).
void expect_no_strays(const RunResult& r, const Job& job) {
    for (const auto& entry : fs::directory_iterator(r.dir)) {
        std::string name = entry.path().filename();
        EXPECT_TRUE(job.files.count(name) != 0) << "left behind: " << name;
    }
}

class Robustness : public ::testing::TestWithParam<Target> {
  protected:
    // The run without faults that every faulty run is held against.
    Outcome reference(Op op) {
        Outcome ref = run_once(GetParam(), op, "");
        EXPECT_EQ(0, ref.run.status) << ref.run.err;
        EXPECT_GT(port_accesses(ref.trace), 100u);
        return ref;
    }

    // Points spread over the run, different for each chip and operation but the same every time.
    std::vector<uint64_t> points(Op op, uint64_t total, int count) {
        std::seed_seq seed{static_cast<int>(std::hash<std::string>{}(GetParam().name) & 0xFFFF),
                           static_cast<int>(op)};
        std::mt19937 random(seed);
        std::uniform_int_distribution<uint64_t> pick(total / 50 + 1, total - total / 50);
        std::vector<uint64_t> at;
        for (int i = 0; i < count; ++i)
            at.push_back(pick(random));
        return at;
    }
};

TEST_P(Robustness, FaultsNeverEndInAFalseSuccess) {
    const Target& t = GetParam();
    for (Op op : OPS) {
        Outcome ref = reference(op);
        uint64_t total = port_accesses(ref.trace);
        // Rare flaky reads too, which a read's second pass has to catch and read again.
        std::vector<std::string> faults = {",stuck",
                                           ",flaky=2,seed=11",
                                           ",flaky=3",
                                           ",flaky=60",
                                           ",flaky=900,seed=7",
                                           ",flaky=20000,seed=3",
                                           ",flaky=90000,seed=5"};
        for (uint64_t at : points(op, total, 3)) {
            faults.push_back(",unplug=" + std::to_string(at));
            faults.push_back(",brownout=" + std::to_string(at));
        }
        for (const std::string& fault : faults) {
            SCOPED_TRACE(std::string(OP_NAMES[op]) + fault);
            Outcome o = run_once(t, op, fault);
            const RunResult& r = o.run;
            Job job = job_for(t, op);
            expect_no_strays(r, job);
            // A read changes nothing on the chip, whatever becomes of it.
            if (op == READ || op == READ_EEPROM || op == READ_FUSES) {
                EXPECT_EQ(difference(o.state, loaded_state(t)), "") << "a read changed the chip";
            }
            if (r.status == 0) {
                EXPECT_EQ(difference(o.state, ref.state), "")
                    << "status 0, but the chip does not hold what was asked";
                if (!job.output.empty()) {
                    EXPECT_EQ(difference(r.file(job.output), ref.run.file(job.output)), "")
                        << "status 0, but the file does not hold what the chip holds";
                }
                continue;
            }
            EXPECT_NE(r.err.find("error:"), std::string::npos)
                << "status " << r.status << " in silence";
            // With the cable pulled nothing the PC does reaches the board.
            if (fault.find("unplug") == std::string::npos) {
                EXPECT_TRUE(powered_down(o.trace))
                    << "status " << r.status << ", chip left powered";
            }
            if (!job.output.empty()) {
                EXPECT_EQ(r.file(job.output), OLD_OUTPUT) << "a failed read replaced the file";
            }
            // A fuse change that failed may have written what was asked, never anything else.
            // (Detection that tried the other protocols on the chip is not held to this.)
            if (op == FUSE_BITS && r.err.find("no device is detected") == std::string::npos) {
                EXPECT_TRUE(o.state == ref.state || o.state == loaded_state(t))
                    << "a failed fuse change left the chip neither as it was nor as asked";
            }
        }
    }
}

// A line that answers wrong once in a thousand reads makes qorp slower, never wrong and never
// useless: writes and reads end exact for nearly every seed, and any other end is an error.
TEST_P(Robustness, AMarginalLineStillGivesExactResults) {
    const Target& t = GetParam();
    constexpr int SEEDS = 6;
    for (Op op : {WRITE, READ}) {
        Outcome ref = reference(op);
        int exact = 0;
        for (int seed = 1; seed <= SEEDS; ++seed) {
            std::string fault = ",flaky=1000,seed=" + std::to_string(seed);
            SCOPED_TRACE(std::string(OP_NAMES[op]) + fault);
            Outcome o = run_once(t, op, fault);
            Job job = job_for(t, op);
            if (o.run.status != 0) {
                EXPECT_NE(o.run.err.find("error:"), std::string::npos) << o.run.err;
                continue;
            }
            bool same = o.state == ref.state &&
                        (job.output.empty() || o.run.file(job.output) == ref.run.file(job.output));
            EXPECT_TRUE(same) << "status 0, but not what was asked";
            exact += same;
        }
        EXPECT_GE(exact, SEEDS - 1) << OP_NAMES[op] << ": exact in " << exact << " of " << SEEDS;
    }
}

TEST_P(Robustness, SignalsAtAnyMomentPowerDownAndSave) {
    const Target& t = GetParam();
    const char* const signals[] = {"sigint", "sigterm", "sighup", "sigquit"};
    for (Op op : OPS) {
        Outcome ref = reference(op);
        std::vector<uint64_t> at = points(op, port_accesses(ref.trace), 4);
        for (int i = 0; i < 4; ++i) {
            std::string fault = std::string(",") + signals[i] + "=" + std::to_string(at[i]);
            SCOPED_TRACE(std::string(OP_NAMES[op]) + fault);
            Outcome o = run_once(t, op, fault);
            EXPECT_EQ(50, o.run.status) << o.run.err;
            EXPECT_TRUE(powered_down(o.trace));
            EXPECT_GT(port_accesses(o.trace), 0u) << "the trace was cut off";
            EXPECT_EQ(o.state.substr(0, 12), ref.state.substr(0, 12)) << "the state was not saved";
            Job job = job_for(t, op);
            expect_no_strays(o.run, job);
            if (!job.output.empty()) {
                EXPECT_EQ(o.run.file(job.output), OLD_OUTPUT);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryMode, Robustness, ::testing::ValuesIn(TARGETS),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             return info.param.name;
                         });

} // namespace

namespace {

// A chip that browns out halfway through a read reads as erased from then on; the file must not
// be written as if that were its contents. The same for a cable pulled halfway, in ISP.
TEST(RobustnessRead, AChipThatStopsAnsweringMidReadFailsTheRead) {
    for (const char* fault : {"brownout", "unplug"}) {
        for (bool isp : {false, true}) {
            SCOPED_TRACE(std::string(fault) + (isp ? " ISP" : " PAR"));
            const Target& t = TARGETS[isp ? 4 : 0];
            Outcome ref = run_once(t, READ, "");
            ASSERT_EQ(0, ref.run.status) << ref.run.err;
            std::string at = std::to_string(port_accesses(ref.trace) / 2);
            Outcome o = run_once(t, READ, "," + std::string(fault) + "=" + at);
            EXPECT_EQ(30, o.run.status) << o.run.err;
            EXPECT_NE(o.run.err.find("error: reading failed: the chip stopped answering"),
                      std::string::npos)
                << o.run.err;
            EXPECT_EQ(o.run.file("out.hex"), OLD_OUTPUT);
        }
    }
}

} // namespace

namespace {

// The serial high-voltage erase waits the chip's whole erase time before it reads the ready
// line, so a line that now and then reads wrong cannot end the erase early. Forced to wait far
// less (a table that gives the ATtiny85 300 us), the misread "ready" comes while the chip still
// erases, and the check after the erase finds the Flash as it was: a failure, never a success.
// At the table's own time no erase is cut short.
TEST(RobustnessErase, AnHvsEraseWaitBelowTheChipsTimeIsCaught) {
    const std::string shipped = read_whole_file(QORP_SOURCE_DIR "/data/chips.cfg");
    std::string shortened = shipped;
    size_t line = shortened.find("\ntiny85 ");
    ASSERT_NE(line, std::string::npos);
    size_t end = shortened.find('\n', line + 1);
    std::istringstream columns(shortened.substr(line + 1, end - line - 1));
    std::vector<std::string> words{std::istream_iterator<std::string>(columns), {}};
    ASSERT_TRUE(words.size() > 30 && words[30] == "4500") << "tiny85 has no erase time of 4.5 ms";
    // Column 9 is the erase time rounded up to whole milliseconds.
    words[8] = "1";
    words[30] = "300";
    std::string table_line;
    for (const std::string& word : words)
        table_line += word + " ";
    shortened.replace(line + 1, end - line - 1, table_line);

    VirtualChip programmed("tiny85");
    ASSERT_EQ(0,
              programmed.run({"fw.hex"}, {{"fw.hex", to_intel_hex(patterned_image(8192, 0, 8192))}})
                  .status);
    const std::string loaded = read_whole_file(programmed.state_path());
    for (bool short_wait : {false, true}) {
        SCOPED_TRACE(short_wait ? "300 us" : "the table's time");
        int cut_short = 0;
        for (int seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(seed);
            VirtualChip chip("tiny85", ",flaky=1000,seed=" + std::to_string(seed));
            write_whole_file(chip.state_path(), loaded);
            RunResult r = chip.run({"-e"}, {{"chips.cfg", short_wait ? shortened : shipped}});
            if (r.status == 0) {
                VirtualChip blank("tiny85");
                ASSERT_EQ(0, blank.run({"-e"}).status);
                EXPECT_EQ(read_whole_file(chip.state_path()), read_whole_file(blank.state_path()))
                    << "status 0, but the chip is not erased";
                continue;
            }
            EXPECT_NE(r.err.find("error:"), std::string::npos) << r.err;
            if (r.err.find("after the erase, as before it") != std::string::npos) ++cut_short;
        }
        if (short_wait)
            EXPECT_GT(cut_short, 0) << "no erase was cut short: the test shows nothing";
        else
            EXPECT_EQ(cut_short, 0);
    }
}

} // namespace
