// The virtual board behind the tool's own board bus.
#include <gtest/gtest.h>

#include "board/board.h"
#include "sim/model.h"
#include "sim/sim.h"

namespace {

// Ownership moves to the port layer, so the raw pointer is taken before the move and the caller
// must not delete it. The board state is reset first, before the new backend goes in.
SimBoard* install(const char* job) {
    std::string error;
    std::unique_ptr<PortBackend> port = sim_open(job, error);
    EXPECT_TRUE(port) << error;
    auto* board = static_cast<SimBoard*>(port.get());
    reset_board_state();
    set_port_backend(std::move(port));
    return board;
}

void uninstall() {
    port_release();
    reset_board_state();
}

} // namespace

TEST(SimBoardBus, ProbePassesAndRegistersTakeTheirValues) {
    SimBoard* board = install("mega8");
    EXPECT_EQ(board_open(), 0);
    EXPECT_EQ(board->reg(5), 0x9B);
    EXPECT_EQ(board->reg(6), 0x00);
    EXPECT_EQ(board->reg(7), 0x90);

    board_cmd(CMD_FORCE | 0x0589);
    board_cmd(CMD_FORCE | 0x0780);
    board_set_voltages(50, 125, 140);
    EXPECT_EQ(board->vcc_dv(), 50u);
    EXPECT_EQ(board->vpp_dv(), 125u);
    // The low nibble of the high byte picks the register and the low byte is its value: 0x0F80
    // puts 0x80 in register 15, which turns on VCC alone; 0x0F84 adds bit 2 for VPP.
    board_cmd(0x0F80);
    EXPECT_TRUE(board->vcc_on());
    EXPECT_FALSE(board->vpp_on());
    board_cmd(0x0F84);
    EXPECT_TRUE(board->vpp_on());
    board_cmd(0x0B40);
    EXPECT_EQ(board->reg(11), 0x40);
    board_cmd(0x0955);
    EXPECT_EQ(board->reg(9), 0x55);
    board_cmd(0x0D3C);
    EXPECT_EQ(board->reg(13), 0x3C);
    EXPECT_EQ(board_cmd(0x0200) & 0xFF, 0xFF); // not in programming mode: the line floats
    board_cmd(0x0F00);
    EXPECT_FALSE(board->vcc_on());
    uninstall();
}

TEST(SimBoardBus, NoBoardFailsTheProbe) {
    install("none");
    // A failed probe returns 0x01 in the high byte and a nonzero low byte, where success is plain
    // 0.
    uint16_t result = board_open();
    EXPECT_EQ(result & 0xFF00, 0x0100);
    EXPECT_NE(result & 0x00FF, 0);
    uninstall();
}
