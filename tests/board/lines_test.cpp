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

// The recorder's clock moves only with the waits, so each hold shows as the datasheet time (with
// its margin) still to go after the write that started it: tDVXH 74 ns, tXHXL 165, tXLDX 74,
// tPHPL 220, tPLBX 74, tBVPH 74, data valid and bus release 550.
TEST_F(LinesTest, ParallelPrimitivesWriteTheExactRegisterSequence) {
    par_load(PAR_XA1 | PAR_BS2, 0x5A);
    // BS2 drops after the load; the PAGEL pulse that follows keeps the other lines.
    par_page_latch();
    EXPECT_EQ(to_string(bus.events),
              to_string(Seq{cmd(0x0966), cmd(0x0D5A), wait_ns(74), cmd(0x0967), wait_ns(165),
                            cmd(0x0966), wait_ns(74), cmd(0x0926), cmd(0x09A6), wait_ns(220),
                            cmd(0x0926), wait_ns(74)}));

    bus.clear();
    bus.answer = [](uint16_t word) -> uint8_t { return word == 0x0E00 ? 0xC3 : 0; };
    EXPECT_EQ(par_read(PAR_BS1), 0xC3);
    EXPECT_EQ(to_string(bus.events),
              to_string(Seq{cmd(0x058B), cmd(0x090E), cmd(0x090C), wait_ns(550), cmd(0x0E00),
                            cmd(0x090E), wait_ns(550), cmd(0x0589), cmd(0x090E)}));

    bus.clear();
    par_page_latch();
    par_write_pulse(PAR_BS1, 7000);
    EXPECT_EQ(to_string(bus.events),
              to_string(Seq{wait_ns(74), cmd(0x098E), wait_ns(220), cmd(0x090E), wait_ns(74),
                            cmd(0x090E), cmd(0x090A), wait_ns(7000000), cmd(0x090E)}));

    // PAGEL may rise in the write that drops XTAL1 (tXLPH is 0): one write less per word.
    bus.clear();
    par_load(PAR_XA0 | PAR_BS1, 0x3C, true);
    EXPECT_EQ(to_string(bus.events),
              to_string(Seq{cmd(0x091E), cmd(0x0D3C), wait_ns(74), cmd(0x091F), wait_ns(165),
                            cmd(0x099E), wait_ns(220), cmd(0x091E), wait_ns(74), cmd(0x091E)}));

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
              to_string(Seq{cmd(0x058B), cmd(0x0904), wait_ns(550), cmd(0x0E00), cmd(0x090C),
                            wait_ns(550), cmd(0x0E00), cmd(0x0589), cmd(0x0906)}));
}

TEST_F(LinesTest, SerialFrameWithOnePulsePerBitIsThirtyCommands) {
    hvs_frame(0x4C, 0x08, true, {ClockLine::XTAL1, 1});
    EXPECT_EQ(bus.count_commands(), 30);
    EXPECT_EQ(bus.count_cmd(0x0200), 8);
    EXPECT_EQ(reg9_writes(), (std::vector<uint8_t>{0x01, 0x00, 0x01, 0x04, 0x05, 0x00, 0x01, 0x00,
                                                   0x01, 0x06, 0x07, 0x04, 0x05, 0x00, 0x01, 0x00,
                                                   0x01, 0x00, 0x01, 0x00, 0x01, 0x00}));
    // A register 2 read follows every clock/data pair.
    Seq commands;
    for (const BusEvent& e : bus.events)
        if (e.kind == 'c') commands.push_back(e);
    EXPECT_EQ(commands[2], cmd(0x0200));
    EXPECT_EQ(commands[23], cmd(0x0200));

    // Unsampled, SDO is never read.
    bus.clear();
    EXPECT_EQ(hvs_frame(0x4C, 0x08, false, {ClockLine::XTAL1, 1}), 0xFF);
    EXPECT_EQ(bus.count_cmd(0x0200), 0);
}

// The last data bit is clocked in with the data lines set up a write before; the two closing
// bits go out at 0, as the datasheets draw them.
TEST_F(LinesTest, ClosingBitsAreZero) {
    hvs_frame(0x7D, 0x00, false, {ClockLine::XTAL1, 1});
    std::vector<uint8_t> writes = reg9_writes();
    EXPECT_EQ((std::vector<uint8_t>(writes.end() - 7, writes.end())),
              (std::vector<uint8_t>{0x04, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00}));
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

// Each SCK level lasts its phase on the board's clock from the write that made it, whatever the
// writes themselves take (the recorder's clock moves only with the waits); MISO is read once it
// is valid after the fall, inside the low level.
TEST_F(LinesTest, IspSendAndReceiveHoldEachLevelOnTheClock) {
    for (uint32_t phase : {3000u, 17000u}) {
        SCOPED_TRACE(phase);
        bus.clear();
        isp_send(0xA5, phase);
        Seq expected;
        for (uint8_t d : {0x02, 0x00, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02}) {
            expected.insert(expected.end(), {cmd(0x0900 | d), wait_ns(phase)});
            expected.insert(expected.end(), {cmd(0x0901 | d), wait_ns(phase)});
        }
        expected.push_back(cmd(0x0902));
        EXPECT_EQ(to_string(bus.events), to_string(expected));

        bus.clear();
        bus.answer_bytes({0x96});
        EXPECT_EQ(isp_receive(phase), 0x96);
        constexpr uint32_t MISO_VALID_NS = 36;
        expected = {cmd(0x0900)};
        for (int i = 0; i < 8; ++i) {
            expected.insert(expected.end(),
                            {wait_ns(MISO_VALID_NS), cmd(0x0200), wait_ns(phase - MISO_VALID_NS),
                             cmd(0x0901), wait_ns(phase), cmd(0x0900)});
        }
        EXPECT_EQ(to_string(bus.events), to_string(expected));
    }
}

} // namespace
