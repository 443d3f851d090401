// The programming lines on the board: the exact register traffic of the parallel loads, reads,
// latches and pulses, of a serial high-voltage frame in each clocking, and of an ISP byte with
// the waits that make each SCK level last its time.
#include <gtest/gtest.h>

#include "board/lines.h"
#include "support/recording_bus.h"

namespace {

using Seq = std::vector<BusEvent>;

class LinesTest : public ::testing::Test {
  protected:
    RecordingBus bus;

    void SetUp() override { reset_lines(); }
    void TearDown() override { reset_lines(); }
    std::vector<uint8_t> reg9_writes() const {
        std::vector<uint8_t> out;
        for (const BusEvent& e : bus.events)
            if (e.kind == 'c' && (e.value >> 8) == 0x09)
                out.push_back(static_cast<uint8_t>(e.value));
        return out;
    }
};

TEST_F(LinesTest, ParallelPrimitivesWriteTheExactRegisterSequence) {
    par_load(PAR_XA1 | PAR_BS2, 0x5A);
    // BS2 drops after the load; the PAGEL pulse that follows keeps the other lines.
    par_page_latch();
    EXPECT_EQ(to_string(bus.events),
              to_string(Seq{cmd(0x0966), cmd(0x0D5A), cmd(0x0967), cmd(0x0966), cmd(0x0926),
                            cmd(0x09A6), cmd(0x0926)}));

    bus.clear();
    bus.answer = [](uint16_t word) -> uint8_t { return word == 0x0E00 ? 0xC3 : 0; };
    EXPECT_EQ(par_read(PAR_BS1), 0xC3);
    EXPECT_EQ(to_string(bus.events),
              to_string(Seq{cmd(0x058B), cmd(0x090E), cmd(0x090C), cmd(0x0E00), cmd(0x090E),
                            cmd(0x0589), cmd(0x090E)}));

    bus.clear();
    par_page_latch();
    par_write_pulse(PAR_BS1, 7000);
    EXPECT_EQ(to_string(bus.events), to_string(Seq{cmd(0x098E), cmd(0x090E), cmd(0x090E),
                                                   cmd(0x090A), ms(7), cmd(0x090E)}));

    // Both bytes of a word in one turn of the bus, BS1 raised for the second.
    bus.clear();
    bus.answer = [n = 0](uint16_t word) mutable -> uint8_t {
        return word == 0x0E00 ? static_cast<uint8_t>(0xA0 + n++) : 0;
    };
    uint8_t low = 0, high = 0;
    par_read_word(low, high);
    EXPECT_EQ(low, 0xA0);
    EXPECT_EQ(high, 0xA1);
    EXPECT_EQ(to_string(bus.events),
              to_string(Seq{cmd(0x058B), cmd(0x0904), cmd(0x0E00), cmd(0x090C), cmd(0x0E00),
                            cmd(0x0589), cmd(0x0906)}));
}

TEST_F(LinesTest, SerialFrameWithOnePulsePerBitIsThirtyCommands) {
    hvs_frame(0x4C, 0x08, true, {ClockLine::XTAL1, 1});
    EXPECT_EQ(bus.count_commands(), 30);
    EXPECT_EQ(bus.count_cmd(0x0200), 8);
    EXPECT_EQ(reg9_writes(), (std::vector<uint8_t>{0x01, 0x00, 0x01, 0x04, 0x05, 0x00, 0x01, 0x00,
                                                   0x01, 0x06, 0x07, 0x04, 0x05, 0x00, 0x01, 0x00,
                                                   0x01, 0x00, 0x01, 0x00, 0x01, 0x00}));
    // A register 2 read follows every clock/data pair.
    EXPECT_EQ(bus.events[2], cmd(0x0200));
    EXPECT_EQ(bus.events[23], cmd(0x0200));

    // Unsampled, SDO is never read.
    bus.clear();
    EXPECT_EQ(hvs_frame(0x4C, 0x08, false, {ClockLine::XTAL1, 1}), 0xFF);
    EXPECT_EQ(bus.count_cmd(0x0200), 0);
}

TEST_F(LinesTest, TrailingClockPhasesRepeatTheLastDataBits) {
    hvs_frame(0x7D, 0x00, false, {ClockLine::XTAL1, 1});
    std::vector<uint8_t> writes = reg9_writes();
    EXPECT_EQ((std::vector<uint8_t>(writes.end() - 6, writes.end())),
              (std::vector<uint8_t>{0x05, 0x00, 0x05, 0x00, 0x05, 0x00}));
    EXPECT_EQ(decode_hvs(bus.events, 0x01, 1), (std::vector<Frame>{{0x00, 0x7D}}));
}

TEST_F(LinesTest, SdoBitsCollectMostSignificantFirstInEveryClocking) {
    struct Case {
        HvsClock clock;
        uint8_t bit;
        int commands;
    } cases[] = {
        {{ClockLine::XTAL1, 1}, 0x01, 30},
        {{ClockLine::TINY15, 16}, 0x08, 371},
        {{ClockLine::XTAL1, 16}, 0x01, 371},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands + c.bit);
        bus.clear();
        bus.answer_bytes({0xA5});
        EXPECT_EQ(hvs_frame(0x6C, 0x3C, true, c.clock), 0xA5);
        EXPECT_EQ(decode_hvs(bus.events, c.bit, c.clock.pulses_per_bit),
                  (std::vector<Frame>{{0x3C, 0x6C}}));
        EXPECT_EQ(bus.count_commands(), c.commands);
    }
}

// With the shortest phase the register writes alone hold each SCK level; a longer one gets the
// rest of the phase as a delay, less what the writes and reads take.
TEST_F(LinesTest, IspSendAndReceiveShapes) {
    for (uint16_t phase : {3, 17}) {
        SCOPED_TRACE(phase);
        auto hold = [&](Seq& seq, int board_us) {
            if (phase > board_us) seq.push_back(us(static_cast<uint16_t>(phase - board_us)));
        };
        bus.clear();
        isp_send(0xA5, phase);
        Seq expected;
        for (uint8_t d : {0x02, 0x00, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02}) {
            expected.push_back(cmd(0x0900 | d));
            hold(expected, 3);
            expected.push_back(cmd(0x0901 | d));
            hold(expected, 3);
        }
        expected.push_back(cmd(0x0902));
        EXPECT_EQ(to_string(bus.events), to_string(expected));
        EXPECT_EQ(isp_send_wait_us(1, phase), 16u * (phase - 3));

        bus.clear();
        bus.answer_bytes({0x96});
        EXPECT_EQ(isp_receive(phase), 0x96);
        expected = {cmd(0x0900)};
        hold(expected, 7);
        for (int i = 0; i < 8; ++i) {
            expected.insert(expected.end(), {cmd(0x0200), cmd(0x0901)});
            hold(expected, 3);
            expected.push_back(cmd(0x0900));
            hold(expected, 7);
        }
        EXPECT_EQ(to_string(bus.events), to_string(expected));
    }
}

} // namespace
