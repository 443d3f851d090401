// Whole runs through the real hardware backends, with the kernel model in front of the virtual
// board: what the chip ends up holding and what the run prints must be what the virtual board
// alone gives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "board/board.h"
#include "cli/entry.h"
#include "cli/settings.h"
#include "e2e/e2e_chip.h"
#include "platform/kernel_model.h"
#include "prog/connection.h"
#include "prog/mode.h"
#include "sim/sim.h"
#include "support/e2e.h"

namespace {

// Each hardware route on an ECP port (whose extended control register selects byte mode) and on
// a PS/2 port, which has none and is bidirectional by itself.
enum Route { SIM_ONLY, PPDEV, DIRECT_IO, PPDEV_PS2, DIRECT_IO_PS2 };
constexpr Route HARDWARE_ROUTES[] = {PPDEV, DIRECT_IO, PPDEV_PS2, DIRECT_IO_PS2};

struct Outcome {
    int status = -1;
    std::string err;
};

// One run of the program in a child process (the run owns process-wide state), in `dir`, with
// the chip's state in `state`.
Outcome run_route(Route route, const std::string& dir, const std::string& state,
                  std::vector<std::string> args) {
    const std::string err_path = dir + "/stderr";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(99);
        const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 2) < 0) _exit(98);
        reset_settings();
        reset_board_state();
        reset_connection_state();
        reset_mode_state();
        const bool ps2 = route == PPDEV_PS2 || route == DIRECT_IO_PS2;
        const std::string sim = std::string("mega8,") + (ps2 ? "noecr," : "") + "state=" + state;
        std::unique_ptr<PortBackend> board;
        std::unique_ptr<KernelModel> kernel;
        if (route == SIM_ONLY) {
            setenv("QORP_SIM", sim.c_str(), 1);
        } else {
            unsetenv("QORP_SIM");
            std::string error;
            board = sim_open(sim, error);
            if (!board) _exit(97);
            kernel = std::make_unique<KernelModel>();
            kernel->clock = board.get();
            kernel->add_port(0x378, 0x778, board.get(), !ps2);
            if (route == DIRECT_IO || route == DIRECT_IO_PS2)
                args.insert(args.begin(), {"-p", "0x378"});
        }
        std::vector<char*> argv;
        std::string program = QORP_BINARY;
        argv.push_back(program.data());
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int status = qorp_main(static_cast<int>(argv.size()) - 1, argv.data());
        const bool clean = !kernel || (kernel->open_files() == 0 && kernel->wait_list_empty(0) &&
                                       !kernel->points_at_dead_device() && kernel->io_faults == 0 &&
                                       kernel->kernel_log.empty());
        kernel.reset();
        if (board) board->close(); // the virtual chip keeps its state here
        std::fflush(nullptr);
        _exit(clean ? status : 96);
    }
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    Outcome outcome;
    outcome.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    outcome.err = read_whole_file(err_path);
    return outcome;
}

TEST(KernelSim, DetectWriteAndReadBackGiveWhatTheVirtualBoardAloneGives) {
    const std::string root = scratch_dir();
    std::vector<uint8_t> flash = patterned_image(8192, 0, 300);
    for (size_t i = 8192 - 40; i < 8192; ++i)
        flash[i] = 0x5A;
    const std::string image = to_intel_hex(flash);
    std::map<Route, std::string> read_back, chip_state, messages;
    for (Route route : {SIM_ONLY, PPDEV, DIRECT_IO, PPDEV_PS2, DIRECT_IO_PS2}) {
        SCOPED_TRACE(route);
        const std::string dir = root + "/route" + std::to_string(route);
        std::filesystem::create_directories(dir);
        write_whole_file(dir + "/prog.hex", image);
        const std::string state = dir + "/chip.state";
        const Outcome write = run_route(route, dir, state, {"prog.hex"});
        ASSERT_EQ(write.status, 0) << write.err;
        // No chip named: detection finds it through the backend.
        const Outcome read = run_route(route, dir, state, {"-r", "p", "out.hex"});
        ASSERT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(from_intel_hex(read_whole_file(dir + "/out.hex"), 8192), flash);
        read_back[route] = read_whole_file(dir + "/out.hex");
        chip_state[route] = read_whole_file(state);
        messages[route] = write.err + read.err;
    }
    for (Route route : HARDWARE_ROUTES) {
        EXPECT_EQ(read_back[route], read_back[SIM_ONLY]) << route;
        EXPECT_EQ(chip_state[route], chip_state[SIM_ONLY]) << route;
        EXPECT_EQ(messages[route], messages[SIM_ONLY]) << route;
    }
}

} // namespace
