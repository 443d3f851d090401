#include <gtest/gtest.h>

#include "board/board.h"
#include "board/fake_port.h"
#include "cli/settings.h"
#include "platform/signals.h"
#include "prog/connection.h"
#include "prog/mode.h"
#include "support/prog_mode.h"

namespace {

struct WordRecorder : BusRecorder {
    std::vector<uint16_t> words;
    uint16_t cmd(uint16_t word) override {
        words.push_back(word);
        return 0;
    }
};

class BoardCloseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_board_state();
        reset_settings();
        reset_mode_state();
    }
    void TearDown() override {
        set_bus_recorder(nullptr);
        set_port_backend(nullptr);
        reset_board_state();
        reset_settings();
        signal_defer = 0;
    }
    PortLog log;
};

// The connection powers the chip down through the bus before the board lets go of the port;
// once the board is closed a second close sends nothing and releases nothing. Where the probe
// failed, the close only lets go of the port: whatever sits there gets no power-down.
TEST_F(BoardCloseTest, PowersDownOnceAndReleasesThePort) {
    struct Case {
        ProgMode mode;
        BoardFaults faults;
        bool powers_down;
    };
    const Case cases[] = {
        {PAR, {}, true},
        {ISP, {}, true},
        {HVS, {0x01, 0, 0}, false}, // a failed probe leaves the board closed
        {NO_MODE, {}, false},       // after a failed detection: no mode, nothing to power down
    };
    for (const Case& c : cases) {
        log = PortLog{};
        reset_board_state();
        set_port_backend(std::make_unique<FakeBoard>(log, c.faults));
        prog_mode = c.mode;
        EXPECT_EQ(board_open() == 0, board_is_open);

        WordRecorder recorder;
        set_bus_recorder(&recorder);
        shut_down_board();
        const size_t first_close = recorder.words.size();
        shut_down_board();
        set_bus_recorder(nullptr);

        EXPECT_EQ(first_close > 0, c.powers_down) << c.mode;
        EXPECT_EQ(recorder.words.size(), first_close) << c.mode;
        EXPECT_FALSE(board_is_open);
        EXPECT_EQ(log.closes, 1) << c.mode;
        EXPECT_EQ(port_backend(), nullptr);
        EXPECT_EQ(signal_defer, 0);
    }
}

} // namespace
