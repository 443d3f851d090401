// The whole tool against the virtual board.
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/e2e_chip.h"
#include "sim/model.h"
#include "support/e2e.h"

namespace {

// Intel HEX of `n` bytes from address 0.
std::string hex_image(const std::vector<uint8_t>& data) {
    std::string out;
    char buf[64];
    for (size_t a = 0; a < data.size(); a += 16) {
        size_t n = std::min<size_t>(16, data.size() - a);
        unsigned sum = static_cast<unsigned>(n + (a >> 8) + (a & 0xFF));
        std::snprintf(buf, sizeof buf, ":%02X%04X00", static_cast<unsigned>(n),
                      static_cast<unsigned>(a));
        out += buf;
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(buf, sizeof buf, "%02X", data[a + i]);
            out += buf;
            sum += data[a + i];
        }
        std::snprintf(buf, sizeof buf, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        out += buf;
    }
    return out + ":00000001FF\n";
}

std::vector<uint8_t> image(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(0xCC ^ (seed + i * 13));
    return v;
}

SimMemory load(const std::string& path, const char* model) {
    SimMemory m;
    std::string error;
    EXPECT_TRUE(sim_load_state(path, *sim_find_model(model), m, error)) << error;
    return m;
}

} // namespace

// The virtual chip is named as -n names a chip: its own name, the compiler's, or an alias.
TEST(SimEndToEnd, ModelTakesEveryNameOfTheChip) {
    for (const char* name : {"t85", "attiny85", "ATtiny85", "tiny85"}) {
        SCOPED_TRACE(name);
        RunSpec job;
        job.args = {"-r", "i"};
        job.env["QORP_SIM"] = name;
        RunResult r = run_qorp(job);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("Device name: ATtiny85\n", 0), 0u) << r.out;
    }
}

TEST(SimEndToEnd, BadSpecificationEndsWithStatus12) {
    struct Case {
        std::string sim, message;
    } cases[] = {
        {"mega9", "unknown model `mega9'; the closest names are mega8, mega48 or mega88; "
                  "`qorp -n help' lists every chip"},
        {"mega8,slow", "unknown option `slow'; `man qorp' lists the options of QORP_SIM"},
        {"mega8,stat=m8.chip", "unknown option `stat=m8.chip'; did you mean `state=m8.chip'?"},
        {"mega8,stuk", "unknown option `stuk'; did you mean `stuck'?"}};
    for (const Case& c : cases) {
        RunSpec job;
        job.args = {"-r", "i"};
        job.env["QORP_SIM"] = c.sim;
        RunResult r = run_qorp(job);
        EXPECT_EQ(r.status, 12) << c.sim;
        EXPECT_EQ(r.err, "error: virtual board: " + c.message + "\n");
    }
}

// One chip per interface: parallel, serial high-voltage, the ATtiny15's, and ISP.
TEST(SimEndToEnd, WrittenImagesSurviveInTheStateFile) {
    struct Case {
        const char* sim;
        const char* model;
        std::vector<std::string> mode_args;
        size_t size;
    } cases[] = {
        {"mega8", "mega8", {}, 3000},       {"tiny13", "tiny13", {}, 700},
        {"tiny15", "tiny15", {}, 300},      {"tiny15,old", "tiny15", {}, 300},
        {"tiny85", "tiny85", {"-0"}, 2000}, {"90S2313", "90S2313", {"-0"}, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim);
        std::vector<uint8_t> data = image(c.size, static_cast<uint8_t>(c.size));
        RunSpec write;
        write.args = c.mode_args;
        write.args.push_back("p.hex");
        write.files["p.hex"] = hex_image(data);
        write.env["QORP_SIM"] = std::string(c.sim) + ",state=chip.state";
        RunResult w = run_qorp(write);
        ASSERT_EQ(w.status, 0) << w.err;
        SimMemory m = load(w.dir + "/chip.state", c.model);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), m.flash.begin()));
        EXPECT_EQ(m.flash[c.size], 0xFF);

        RunSpec read = write;
        read.args = c.mode_args;
        read.args.insert(read.args.end(), {"-r", "p", "out.hex"});
        read.files.clear();
        write_whole_file(w.dir + "/keep.state", read_whole_file(w.dir + "/chip.state"));
        read.files["chip.state"] = read_whole_file(w.dir + "/keep.state");
        RunResult r = run_qorp(read);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.file("out.hex").substr(0, 44), hex_image(data).substr(0, 44));
    }
}

TEST(SimEndToEnd, DamagedStateFileIsRefusedAndKept) {
    RunSpec job;
    job.args = {"-r", "i"};
    job.files["chip.state"] = "qorp virtual chip state 1\nmodel ATmega8\nsizes 8192 512\n";
    job.env["QORP_SIM"] = "mega8,state=chip.state";
    RunResult r = run_qorp(job);
    EXPECT_EQ(r.status, 12);
    EXPECT_NE(r.err.find("error: virtual board: state file `chip.state' is damaged\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.file("chip.state"), job.files["chip.state"]);
}

TEST(SimEndToEnd, InterruptedWriteLeavesALoadableStateFile) {
    RunSpec job;
    job.args = {"-d", "p.hex"};
    job.files["p.hex"] = hex_image(image(8192, 7));
    // In the middle of the Flash write.
    job.env["QORP_SIM"] = "mega8,state=chip.state,trace=trace.txt" +
                          signal_at(SIGINT, halfway_through("mega8", job.args, job.files));
    RunResult r = run_qorp(job);
    EXPECT_NE(r.status, 0);
    SimMemory m = load(r.dir + "/chip.state", "mega8");
    EXPECT_NE(m.flash[0], 0xFF);
    std::string trace = r.file("trace.txt");
    EXPECT_NE(trace.find("chip: entered parallel programming mode\n"), std::string::npos);
    EXPECT_EQ(trace.compare(trace.rfind('\n', trace.size() - 2) + 1, 5, "time "), 0);
}

TEST(SimEndToEnd, StuckChipTimesOut) {
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {{{"-e"}, 31},
                 {{"p.hex"}, 32},
                 {{"-0", "p.hex"}, 32},
                 {{"-D", "p.hex"}, 32},
                 {{"--low=0xE4"}, 33}};
    for (const Case& c : cases) {
        RunSpec job;
        job.args = c.args;
        job.files["p.hex"] = hex_image(image(16, 1));
        job.env["QORP_SIM"] = "mega8,stuck";
        RunResult r = run_qorp(job);
        EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
    }
}
