#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"
#include "board/fake_port.h"

namespace {

constexpr PortRegister D = PORT_DATA;
constexpr PortRegister S = PORT_STATUS;
constexpr PortRegister C = PORT_CONTROL;

// Answers each read with a new value, so that a test sees which of two reads became the result.
class CountingPort : public RecordingPort {
  public:
    using RecordingPort::RecordingPort;

  protected:
    uint8_t answer(PortRegister) override { return next_++; }

  private:
    uint8_t next_ = 0xC1;
};

class BusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_board_state();
        set_port_backend(std::make_unique<CountingPort>(log));
    }
    void TearDown() override {
        set_bus_recorder(nullptr);
        set_port_backend(nullptr);
        reset_board_state();
    }
    std::vector<PortAccess> take() {
        std::vector<PortAccess> taken;
        taken.swap(log.accesses);
        return taken;
    }
    PortLog log;
};

using Accesses = std::vector<PortAccess>;

TEST_F(BusTest, CachedWriteGoesOutOnlyWhenTheValueChangesOrIsForced) {
    board_cmd(0x0900); // the shadow starts at 0
    EXPECT_EQ(take(), Accesses{});
    board_cmd(0x8900);
    EXPECT_EQ(take(), (Accesses{out_(D, 0x00), out_(C, 0x89), out_(C, 0x08)}));
    board_cmd(0x0901);
    board_cmd(0x0901);
    EXPECT_EQ(take(), (Accesses{out_(D, 0x01), out_(C, 0x09), out_(C, 0x08)}));
    board_cmd(0x8901);
    EXPECT_EQ(take().size(), 3u);
    EXPECT_EQ(reg_shadow[9], 0x01);
}

TEST_F(BusTest, WriteDrivesTheRegisterNumberThenIdlesTheStrobes) {
    struct Case {
        uint16_t word;
        Accesses expected;
    };
    const Case cases[] = {
        {0x01CC, {out_(D, 0xCC), out_(C, 0x01), out_(C, 0x00)}},
        {0x06CC, {out_(D, 0xCC), out_(C, 0x06), out_(C, 0x04)}},
        {0x0BCC, {out_(D, 0xCC), out_(C, 0x0B), out_(C, 0x08)}},
        {0x0FCC, {out_(D, 0xCC), out_(C, 0x0F), out_(C, 0x0C)}},
        // The force bit reaches the control port as bit 7; only bits 2-3 survive the idle step.
        {0x8D5A, {out_(D, 0x5A), out_(C, 0x8D), out_(C, 0x0C)}},
        {0x0589, {out_(D, 0x89), out_(C, 0x05), out_(C, 0x04)}},
    };
    for (const Case& c : cases) {
        board_cmd(c.word);
        EXPECT_EQ(take(), c.expected) << std::hex << c.word;
    }
}

TEST_F(BusTest, ModeWordZeroesTheShadowsOfItsGroupOnly) {
    struct Case {
        int mode_reg;
        std::vector<int> group;
        std::vector<int> others;
    };
    const Case cases[] = {
        {5, {1, 9, 13}, {3, 6, 11, 15}},
        {7, {3, 11, 15}, {1, 6, 9, 13}},
    };
    for (const Case& c : cases) {
        reset_board_state();
        for (int reg : {1, 3, 6, 9, 11, 13, 15})
            board_cmd(static_cast<uint16_t>(reg << 8 | 0xCC));
        take();
        const uint16_t mode_word = static_cast<uint16_t>(c.mode_reg << 8 | 0x89);
        board_cmd(mode_word);
        board_cmd(mode_word); // never compared: both go out
        EXPECT_EQ(take().size(), 6u) << c.mode_reg;
        EXPECT_EQ(reg_shadow[c.mode_reg], 0x89);
        for (int reg : c.group)
            EXPECT_EQ(reg_shadow[reg], 0) << c.mode_reg << " zeroes " << reg;
        for (int reg : c.others)
            EXPECT_EQ(reg_shadow[reg], 0xCC) << c.mode_reg << " keeps " << reg;

        // Whatever the group's register held before, 0 is now dropped and 1 goes out.
        const int member = c.group[1];
        board_cmd(static_cast<uint16_t>(member << 8));
        EXPECT_EQ(take(), Accesses{});
        board_cmd(static_cast<uint16_t>(member << 8 | 0x01));
        EXPECT_EQ(take().size(), 3u);
    }
}

TEST_F(BusTest, RegisterReadReversesTheLinesAndKeepsTheSecondRead) {
    struct Case {
        uint16_t word;
        uint8_t select, idle;
    };
    const Case cases[] = {{0x02CC, 0x22, 0x00}, {0x0A00, 0x2A, 0x08}, {0x0E00, 0x2E, 0x0C}};
    for (const Case& c : cases) {
        const uint16_t result = board_cmd(c.word);
        const Accesses got = take();
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0], out_(C, c.select));
        EXPECT_EQ(got[1].op, 'i');
        EXPECT_EQ(got[1].reg, D);
        EXPECT_EQ(got[2].reg, D);
        EXPECT_EQ(got[3], out_(C, c.idle));
        EXPECT_EQ(result, got[2].value);
    }
}

// Two samples of a line that may answer wrong: one more data read in the same command.
TEST_F(BusTest, RegisterReadTwiceKeepsTheSecondAndThirdReads) {
    uint8_t first = 0, second = 0;
    board_read_twice(0x0200, first, second);
    const Accesses got = take();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], out_(C, 0x22));
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(got[i].reg, D) << i;
    EXPECT_EQ(got[4], out_(C, 0x00));
    EXPECT_EQ(first, got[2].value);
    EXPECT_EQ(second, got[3].value);
}

TEST_F(BusTest, StatusReadTouchesOnlyTheStatusPort) {
    const uint16_t result = board_cmd(0x08CC);
    const Accesses got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].reg, S);
    EXPECT_EQ(got[1].reg, S);
    EXPECT_EQ(result, got[1].value);
}

TEST_F(BusTest, NoOperationRegistersTouchNothingAndGiveZero) {
    for (uint16_t word : {0x0400, 0x04CC, 0x0C00, 0x8CFF}) {
        EXPECT_EQ(board_cmd(word) & 0xFF, 0) << std::hex << word;
    }
    EXPECT_EQ(take(), Accesses{});
}

TEST_F(BusTest, InitSendsTheFourForcedWritesWhateverTheValueByte) {
    const Accesses init = {
        out_(D, 0x9B), out_(C, 0x85), out_(C, 0x04), out_(D, 0x90), out_(C, 0x87), out_(C, 0x04),
        out_(D, 0xCF), out_(C, 0x83), out_(C, 0x00), out_(D, 0x00), out_(C, 0x86), out_(C, 0x04),
    };
    for (int reg : {1, 3, 6, 9, 11, 13, 15})
        board_cmd(static_cast<uint16_t>(reg << 8 | 0xCC));
    take();
    board_cmd(0x00A5);
    EXPECT_EQ(take(), init);
    const uint8_t expected_shadow[16] = {0, 0, 0, 0xCF, 0, 0x9B, 0x00, 0x90,
                                         0, 0, 0, 0,    0, 0,    0,    0};
    for (int reg = 0; reg < 16; ++reg)
        EXPECT_EQ(reg_shadow[reg], expected_shadow[reg]) << reg;
    board_cmd(0x0000); // forced: a second init goes out in full
    EXPECT_EQ(take(), init);
}

// The backend's clock is the board's, and a wait ends on it.
TEST_F(BusTest, ClockAndWaitsAreTheBackends) {
    const uint64_t start = board_now_ns();
    EXPECT_GE(start, real_now_ns() - 1000000000ull) << "not the monotonic clock";
    board_wait_until_ns(start + 50000);
    EXPECT_GE(board_now_ns(), start + 50000);
    EXPECT_EQ(log.waits, std::vector<uint64_t>{start + 50000});
}

// The slowdown holds what a write put on the lines for its time on the backend's clock; a write
// the shadow keeps from the port, and a read, wait for nothing.
TEST_F(BusTest, SlowdownWaitsAfterEveryWriteThatReachesThePort) {
    board_set_slowdown(20);
    const uint64_t before = board_now_ns();
    board_cmd(0x0901);
    ASSERT_EQ(log.waits.size(), 1u);
    EXPECT_GE(log.waits[0], before + 20000);
    EXPECT_LE(log.waits[0], board_now_ns());
    board_cmd(0x0901);
    board_cmd(0x0200);
    EXPECT_EQ(log.waits.size(), 1u);
    board_cmd(0x0000); // the init: four writes
    EXPECT_EQ(log.waits.size(), 5u);
}

struct Recorder : BusRecorder {
    std::vector<uint16_t> words;
    uint16_t cmd(uint16_t word) override {
        words.push_back(word);
        return 0x5A;
    }
};

TEST_F(BusTest, RecorderTakesEveryCommandAndWaitInsteadOfThePort) {
    Recorder recorder;
    set_bus_recorder(&recorder);
    EXPECT_EQ(board_cmd(0x0200), 0x5A);
    board_cmd(0x0000); // the init word itself, not its expansion
    board_cmd(0x0901);
    // Its clock moves only with the waits asked of it.
    EXPECT_EQ(board_now_ns(), 0u);
    board_wait_until_ns(7000);
    board_wait_until_ns(3000);
    EXPECT_EQ(board_now_ns(), 7000u);
    uint8_t first = 0, second = 0;
    board_read_twice(0x0200, first, second);
    EXPECT_EQ(first, 0x5A);
    EXPECT_EQ(second, 0x5A);
    set_bus_recorder(nullptr);
    EXPECT_EQ(recorder.words, (std::vector<uint16_t>{0x0200, 0x0000, 0x0901, 0x0200}));
    EXPECT_EQ(take(), Accesses{});
    EXPECT_TRUE(log.waits.empty());
    EXPECT_EQ(reg_shadow[9], 0); // the recorder stands for the whole bus, shadow included

    board_cmd(0x0901); // back to the port
    EXPECT_EQ(take().size(), 3u);
}

} // namespace
