// qorp against the real Linux kernel: Debian's kernel booted in QEMU (software emulation) with
// QEMU's ISA parallel port at 0x378, once with one CPU and once with two. The guest checks each
// case itself (tests/kernel/init.sh); here the guest must have got to the end, and the register
// writes that QEMU traced must be the ones that the same command makes through the kernel model
// in front of the virtual board. QEMU models no board, so its lines answer like no board at all,
// as the virtual board without one does: the two sequences agree to the end of the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <linux/parport.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "board/board.h"
#include "cli/entry.h"
#include "cli/settings.h"
#include "platform/kernel_model.h"
#include "prog/connection.h"
#include "prog/mode.h"
#include "sim/sim.h"
#include "support/e2e.h"

namespace {

struct Write {
    int reg; // offset from the base: 0 data, 2 control
    unsigned value;
    bool operator==(const Write&) const = default;
};
using Writes = std::vector<Write>;

std::string show(const Writes& writes) {
    std::string text;
    char item[16];
    for (const Write& w : writes) {
        std::snprintf(item, sizeof item, " %d:%02x", w.reg, w.value);
        text += item;
    }
    return text;
}

// The register writes as they reach the port, in front of the virtual board.
class RecordingLines : public PortBackend {
  public:
    RecordingLines(PortBackend& board, Writes& writes) : board_(board), writes_(writes) {}
    uint8_t in(PortRegister reg) override { return board_.in(reg); }
    void out(PortRegister reg, uint8_t value) override {
        if (reg == PORT_DATA || reg == PORT_CONTROL) writes_.push_back({reg, value});
        board_.out(reg, value);
    }
    void udelay(unsigned us) override { board_.udelay(us); }
    void delay_ms(unsigned ms) override { board_.delay_ms(ms); }
    void close() override {}

  private:
    PortBackend& board_;
    Writes& writes_;
};

// What the command writes to parport_pc's port at 0x378 as the guest's kernel found it (no ECR,
// PS/2 mode, interrupt 7), run in a child process (a run owns process-wide state).
Writes model_writes(std::vector<std::string> args, const std::string& dir) {
    const std::string out = dir + "/model-writes";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 2) < 0) _exit(98);
        reset_settings();
        reset_board_state();
        reset_connection_state();
        reset_mode_state();
        unsetenv("QORP_SIM");
        std::string error;
        std::unique_ptr<PortBackend> board = sim_open("none", error);
        if (!board) _exit(97);
        Writes writes;
        RecordingLines lines(*board, writes);
        {
            KernelModel kernel;
            kernel.add_port(0x378, 0, &lines, false, PARPORT_MODE_PCSPP | PARPORT_MODE_TRISTATE,
                            true);
            std::vector<char*> argv;
            std::string program = "qorp";
            argv.push_back(program.data());
            for (std::string& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            qorp_main(static_cast<int>(argv.size()) - 1, argv.data());
        }
        std::string text;
        for (const Write& w : writes)
            text += std::to_string(w.reg) + " " + std::to_string(w.value) + "\n";
        write_whole_file(out, text);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Writes writes;
    std::istringstream text(read_whole_file(out));
    Write w{};
    while (text >> w.reg >> w.value)
        writes.push_back(w);
    return writes;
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
              QORP_HOLDER_BINARY, QORP_SOURCE_DIR "/data", static_cast<char*>(nullptr));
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

    // The writes of a claim (the state restored, the interrupt enabled) end each segment: the
    // next mark's.
    const Writes plain = model_writes({"-r", "i", "-p", "1"}, root);
    ASSERT_GE(plain.size(), 2u);
    const Writes claim(plain.begin(), plain.begin() + 2);
    struct Traced {
        const char* name;
        Writes expected;
    };
    const Traced traced[] = {
        {"plain", plain},
        {"plain-again", plain},
        {"direct-0x378", model_writes({"-r", "i", "-p", "0x378"}, root)},
        {"direct-0x278", model_writes({"-r", "i", "-p", "0x278"}, root)},
    };
    for (int cpus : cpu_counts) {
        SCOPED_TRACE(std::to_string(cpus) + " CPU(s)");
        const std::string dir = root + "/cpus" + std::to_string(cpus);
        const std::string console = read_whole_file(dir + "/console.txt");
        EXPECT_EQ(status[cpus], 0) << read_whole_file(dir + "/boot.log");
        EXPECT_NE(console.find("\nguest done"), std::string::npos) << console;
        std::istringstream lines(console);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("case ", 0) == 0) std::printf("%d CPU(s): %s\n", cpus, line.c_str());
            EXPECT_NE(line.rfind("FAIL ", 0), 0u) << line;
            for (const char* bad : {"WARNING", "BUG", "Call Trace", "Kernel panic"})
                EXPECT_EQ(line.find(bad), std::string::npos) << line;
        }
        const std::vector<Writes> segments = traced_segments(read_whole_file(dir + "/trace.txt"));
        ASSERT_GE(segments.size(), std::size(traced));
        for (size_t i = 0; i < std::size(traced); ++i) {
            Writes expected = traced[i].expected;
            expected.insert(expected.end(), claim.begin(), claim.end());
            EXPECT_EQ(show(segments[i]), show(expected)) << traced[i].name;
        }
    }
}

} // namespace
