// qorp against the real Linux kernel: Debian's kernel booted in QEMU (software emulation) with
// QEMU's ISA parallel ports at 0x378 and 0x278, once with one CPU and once with two. The guest
// checks each case itself (tests/kernel/init.sh); here the guest must have got to the end, and
// the register writes that QEMU traced must keep the board's own rules. QEMU models no board,
// so every run of qorp ends at the probe, and after it nothing more may reach the port; the
// register reads and writes that only a board would let qorp make come from the bus exerciser,
// through the same backends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "support/e2e.h"

namespace {

struct Write {
    int reg; // offset from the base: 0 data, 2 control
    unsigned value;
    bool operator==(const Write&) const = default;
};
using Writes = std::vector<Write>;

constexpr unsigned STROBES = 0x03;
constexpr unsigned REVERSE = 0x20;
// What reaches the board's lines of a control write: the strobe and select lines and the
// direction (the interrupt enable, bit 4, that the kernel's claim sets is no line of the board).
constexpr unsigned LINES = 0x2F;

bool is_read_register(unsigned control) {
    const unsigned reg = control & 0x0F;
    return reg == 2 || reg == 10 || reg == 14;
}

// Where the writes break the board's rules: a write cycle is data, then the strobe, then the
// strobes idle with the same register; the data lines change only while the strobes are idle;
// the direction changes only while the strobes are idle, in a write of its own; and the PC never
// drives the data lines while a read register is selected.
std::vector<std::string> rule_breaks(const Writes& writes) {
    std::vector<std::string> breaks;
    int control = -1; // unknown until the first control write
    char where[96];
    for (size_t i = 0; i < writes.size(); ++i) {
        const Write& w = writes[i];
        auto broke = [&](const char* rule) {
            std::snprintf(where, sizeof where, "write %zu (%d:%02x after control %02x): ", i, w.reg,
                          w.value, control < 0 ? 0 : control);
            breaks.push_back(where + std::string(rule));
        };
        if (control < 0) {
            if (w.reg == 2) control = static_cast<int>(w.value & LINES);
            continue;
        }
        if (w.reg == 0) {
            if (control & STROBES) broke("data changed while a strobe was active");
            continue;
        }
        if (w.reg != 2) continue;
        const unsigned from = static_cast<unsigned>(control), to = w.value & LINES;
        if ((from ^ to) & REVERSE) {
            if ((from | to) & STROBES) broke("direction changed with a strobe active");
            if ((from ^ to) & 0x0F) broke("direction changed together with the lines");
        }
        if (!(to & REVERSE) && is_read_register(to) && (to & STROBES))
            broke("the PC drives the data lines while a read register is selected");
        if (!(from & REVERSE) && (from & STROBES) && to != (from & 0x0C))
            broke("a write's strobes did not go idle on the register they strobed");
        control = static_cast<int>(to);
    }
    return breaks;
}

// What the board makes of the writes: a read each time a read register is strobed with the PC's
// drivers off, and a write of the data lines each time the strobes of a register go idle with
// them on (the board latches on that edge).
std::vector<std::string> board_cycles(const Writes& writes) {
    std::vector<std::string> cycles;
    unsigned control = 0x0C, data = 0;
    char cycle[24];
    for (const Write& w : writes) {
        if (w.reg == 0) data = w.value;
        if (w.reg != 2) continue;
        const unsigned to = w.value & LINES;
        if ((to & REVERSE) && (to & STROBES) && (to & 0x0F) != (control & 0x0F)) {
            std::snprintf(cycle, sizeof cycle, "read %u", to & 0x0F);
            cycles.push_back(cycle);
        }
        if (!(control & REVERSE) && (control & STROBES) && !(to & STROBES)) {
            std::snprintf(cycle, sizeof cycle, "write %u %02X", control & 0x0F, data);
            cycles.push_back(cycle);
        }
        control = to;
    }
    return cycles;
}

// The probe's writes are the last qorp makes where no board answers: after the one that leaves
// the lines as inputs (control 0x2C), only the next program's claim (the kernel restoring its
// start state, 0x0C with or without the interrupt enable) may follow.
std::string written_after_the_probe(const Writes& writes) {
    size_t end = writes.size();
    for (size_t i = 0; i < writes.size(); ++i)
        if (writes[i].reg == 2 && (writes[i].value & LINES) == 0x2C) end = i;
    if (end == writes.size()) return "no probe";
    std::string after;
    char item[16];
    for (size_t i = end + 1; i < writes.size(); ++i) {
        if (writes[i].reg == 2 && (writes[i].value & LINES) == 0x0C) continue;
        std::snprintf(item, sizeof item, " %d:%02x", writes[i].reg, writes[i].value);
        after += item;
    }
    return after;
}

// QEMU's trace split at the guest's marks (0xDE 0xAD on the data lines): what came after each.
std::vector<Writes> traced_segments(const std::string& trace) {
    Writes all;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned addr = 0, value = 0;
        const size_t at = line.find("parallel_ioport_write write");
        if (at == std::string::npos) continue;
        if (std::sscanf(line.c_str() + line.find("addr", at), "addr 0x%x val 0x%x", &addr,
                        &value) == 2)
            all.push_back({static_cast<int>(addr), value});
    }
    std::vector<Writes> segments;
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        if (all[i] == Write{0, 0xDE} && all[i + 1] == Write{0, 0xAD}) {
            segments.emplace_back();
            ++i;
        } else if (!segments.empty()) {
            segments.back().push_back(all[i]);
        }
    }
    if (!segments.empty() && !all.empty()) segments.back().push_back(all.back());
    return segments;
}

pid_t boot(int cpus, const std::string& dir) {
    std::filesystem::create_directories(dir);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int log = open((dir + "/boot.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(98);
        const std::string script = QORP_SOURCE_DIR "/tests/kernel/boot.sh";
        const std::string n = std::to_string(cpus);
        execl("/bin/sh", "sh", script.c_str(), n.c_str(), dir.c_str(), QORP_STATIC_BINARY,
              QORP_HOLDER_BINARY, QORP_EXERCISER_BINARY, QORP_SOURCE_DIR "/data",
              static_cast<char*>(nullptr));
        _exit(99);
    }
    return pid;
}

constexpr int CANNOT_RUN = 77;

TEST(KernelGuest, ThePortThroughTheRealKernelOnOneAndTwoCpus) {
    if (std::string(QORP_STATIC_BINARY).empty())
        GTEST_SKIP() << "no static qorp to boot the guest with (a sanitizer build, or not an "
                        "x86-64 machine)";
    const std::string root = scratch_dir();
    const int cpu_counts[] = {1, 2};
    std::map<int, pid_t> boots;
    for (int cpus : cpu_counts)
        boots[cpus] = boot(cpus, root + "/cpus" + std::to_string(cpus));
    std::map<int, int> status;
    for (auto [cpus, pid] : boots) {
        int wait_status = 0;
        waitpid(pid, &wait_status, 0);
        status[cpus] = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    }
    if (status[1] == CANNOT_RUN)
        GTEST_SKIP() << "QEMU cannot run here: " << read_whole_file(root + "/cpus1/boot.log");

    // The traced cases of init.sh, in order, each after a mark: qorp's runs, which end at the
    // probe, and the bus exerciser's commands through ppdev and direct I/O.
    const char* const probed[] = {"plain", "plain-again", "second-port", "direct-0x378",
                                  "direct-0x278"};
    const char* const exercised[] = {"bus-ppdev", "bus-direct-0x378"};
    // The probe latches the power-up mode word in register 7 and the loopback value in 6, and
    // strobes the read registers 2 and 14.
    const std::vector<std::string> probe_cycles = {"write 7 9B", "write 6 88", "read 2", "read 14"};
    // The exerciser's commands, each as the board sees it (the init command is its four writes;
    // the status read strobes nothing).
    const std::vector<std::string> exercised_cycles = {
        "write 5 9B", "write 7 90", "write 3 CF",  "write 6 00", "write 1 55",
        "read 2",     "write 9 AA", "read 10",     "read 14",    "write 13 33",
        "read 14",    "read 2",     "write 15 0F", "write 11 01"};
    for (int cpus : cpu_counts) {
        SCOPED_TRACE(std::to_string(cpus) + " CPU(s)");
        const std::string dir = root + "/cpus" + std::to_string(cpus);
        const std::string console = read_whole_file(dir + "/console.txt");
        EXPECT_EQ(status[cpus], 0) << read_whole_file(dir + "/boot.log");
        EXPECT_NE(console.find("\nguest done"), std::string::npos) << console;
        std::istringstream lines(console);
        std::string line, since_start; // the console of the case under way, for its failure
        while (std::getline(lines, line)) {
            if (line.rfind("start ", 0) == 0) since_start.clear();
            since_start += line + "\n";
            if (line.rfind("case ", 0) == 0) std::printf("%d CPU(s): %s\n", cpus, line.c_str());
            EXPECT_NE(line.rfind("FAIL ", 0), 0u) << since_start;
            for (const char* bad : {"WARNING", "BUG", "Call Trace", "Kernel panic"})
                EXPECT_EQ(line.find(bad), std::string::npos) << line;
        }
        const std::vector<Writes> segments = traced_segments(read_whole_file(dir + "/trace.txt"));
        ASSERT_GE(segments.size(), std::size(probed) + std::size(exercised));
        for (size_t i = 0; i < std::size(probed); ++i) {
            SCOPED_TRACE(probed[i]);
            EXPECT_EQ(rule_breaks(segments[i]), std::vector<std::string>{});
            EXPECT_EQ(board_cycles(segments[i]), probe_cycles);
            EXPECT_EQ(written_after_the_probe(segments[i]), "");
        }
        for (size_t i = 0; i < std::size(exercised); ++i) {
            SCOPED_TRACE(exercised[i]);
            const Writes& writes = segments[std::size(probed) + i];
            EXPECT_EQ(rule_breaks(writes), std::vector<std::string>{});
            EXPECT_EQ(board_cycles(writes), exercised_cycles);
        }
    }
}

// The rules above catch what they are for, on writes as the trace gives them.
TEST(KernelGuest, TheBoardsRulesCatchEachBreak) {
    struct Case {
        const char* what;
        Writes writes;
        size_t breaks;
    };
    const Case cases[] = {
        {"a register write and a read",
         {{2, 0x0C}, {0, 0x5A}, {2, 0x0D}, {2, 0x0C}, {2, 0x2C}, {2, 0x2E}, {2, 0x2C}, {2, 0x0C}},
         0},
        {"the claim's interrupt enable", {{2, 0x0C}, {2, 0x1C}, {0, 0xDE}}, 0},
        // Each breaks two rules: the direction turned with a strobe active and with the lines.
        {"read select and direction in one write", {{2, 0x0C}, {2, 0x2E}}, 2},
        {"back to driving with the strobe active", {{2, 0x2C}, {2, 0x2E}, {2, 0x0C}}, 2},
        {"a read register selected while driving", {{2, 0x0C}, {2, 0x0E}}, 1},
        {"data changed mid-strobe", {{2, 0x0C}, {0, 0x5A}, {2, 0x0D}, {0, 0x5B}, {2, 0x0C}}, 1},
        {"a strobe left for another register", {{2, 0x0C}, {2, 0x06}, {2, 0x07}}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rule_breaks(c.writes).size(), c.breaks) << c.what;
    EXPECT_EQ(board_cycles(cases[0].writes), (std::vector<std::string>{"write 13 5A", "read 14"}));
    EXPECT_EQ(written_after_the_probe({{2, 0x2E}, {2, 0x2C}, {2, 0x0C}, {2, 0x1C}}), "");
    EXPECT_EQ(written_after_the_probe({{2, 0x2C}, {0, 0x0E}, {2, 0x83}}), " 0:0e 2:83");
}

} // namespace
