#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "board/board.h"
#include "cli/settings.h"
#include "devdb/chips.h"
#include "prog/connection.h"
#include "prog/mode.h"
#include "support/recording_bus.h"

namespace {

std::vector<ProgMode> modes_reported;
void record_mode() {
    modes_reported.push_back(prog_mode);
}

// A board whose every read answers all ones: each mode then reads the signature FF-FF-FF.
class DetectTest : public ::testing::Test {
  protected:
    RecordingBus bus;
    DeviceEntry other{};
    DeviceEntry blank{};

    void SetUp() override {
        reset_settings();
        reset_mode_state();
        reset_connection_state();
        bus.answer = [](uint16_t) -> uint8_t { return 0xFF; };
        modes_reported.clear();
        std::snprintf(other.name, sizeof other.name, "mega8");
        other.signature[0] = 0x1E, other.signature[1] = 0x93, other.signature[2] = 0x07;
        std::snprintf(blank.name, sizeof blank.name, "blank");
        blank.signature[0] = blank.signature[1] = blank.signature[2] = 0xFF;
        // A DIP-28 chip with ISP: the parallel mode and ISP.
        blank.socket = 5;
        blank.flash_delay = 5;
    }
    void TearDown() override {
        // The entries are the test's own: the table must not free them.
        for (DeviceEntry*& slot : dev_list)
            slot = nullptr;
        device = nullptr;
        reset_settings();
        reset_mode_state();
    }
};

TEST_F(DetectTest, TriesEveryModeOfABadRangeAndEndsPastTheLast) {
    dev_list[0] = &other;
    EXPECT_EQ(1, detect_device(HVS15, HVS, record_mode));
    EXPECT_EQ((std::vector<ProgMode>{PAR, HVS, HVS15, HVS15_OLD, ISP}), modes_reported);
    EXPECT_EQ(nullptr, device);
    EXPECT_EQ(NO_MODE, prog_mode);
    // One power-up per mode, and one quick one more in each high-voltage mode: its programming
    // voltage came inside the window, so the chip's silence is the answer. The supply's time
    // off before each power-up is no part of that window.
    EXPECT_EQ(5 + 4 * 1, bus.count_cmd(0x8589));
    EXPECT_EQ(0, quick_power);

    bus.clear();
    set_quick_retry(false);
    EXPECT_EQ(1, detect_device(PAR, ISP, nullptr));
    EXPECT_EQ(5, bus.count_cmd(0x8589));
    reset_connection_state();
    quick_power = true; // -q: quick from the start, nothing to retry
    bus.clear();
    EXPECT_EQ(1, detect_device(PAR, ISP, nullptr));
    EXPECT_EQ(5, bus.count_cmd(0x8589));
}

// Counts the quick power-ups by their first command; the programming voltage of the first
// `late` of them comes 100 us after the supply, as when the process was preempted in between.
struct QuickPowerUps : RecordingBus {
    int n = 0;
    int late = 0;
    uint16_t cmd(uint16_t word) override {
        if (word == 0x8589 && quick_power) ++n;
        if (word == 0x0F84 && quick_power && n <= late) clock_ns += 100000;
        return RecordingBus::cmd(word);
    }
};

// A chip that answers only the quick power-up, on the try given: found in the first
// high-voltage mode, the quick power-up kept for the rest of the run, and -d tells. A try is
// made again only when its programming voltage came too late.
TEST_F(DetectTest, AModeThatFindsNothingRetriesWithTheQuickPowerUp) {
    dev_list[0] = &blank;
    for (int answering_try : {1, 3}) {
        reset_settings();
        settings.verbosity = MSG_DEBUG;
        bus.clear();
        QuickPowerUps counting;
        counting.late = answering_try - 1;
        int& quick_power_ups = counting.n;
        counting.answer = [&](uint16_t) -> uint8_t {
            return quick_power && quick_power_ups >= answering_try ? 0xFF : 0x00;
        };
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(0, detect_device(PAR, ISP, record_mode));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(&blank, device);
        EXPECT_EQ(PAR, prog_mode);
        EXPECT_EQ(1, quick_power);
        EXPECT_EQ(answering_try, quick_power_ups);
        EXPECT_NE(std::string::npos,
                  err.find("PAR mode: no answer to the normal power-up; the quick power-up "
                           "(programming voltage 40 us after the supply) reached the chip on try " +
                           std::to_string(answering_try) + "\n"))
            << err;
    }
    // Three quick tries that all came too late and no more: the mode is given up and the
    // normal power-up restored. One that came in time is the chip's answer.
    for (auto [late, power_ups] : {std::pair{3, 1 + 3}, std::pair{0, 1 + 1}}) {
        reset_settings();
        QuickPowerUps never;
        never.late = late;
        never.answer = [](uint16_t) -> uint8_t { return 0x00; };
        EXPECT_EQ(1, detect_device(PAR, PAR, nullptr));
        EXPECT_EQ(power_ups, never.count_cmd(0x8589)) << late << " late";
        EXPECT_EQ(0, quick_power);
    }
}

TEST_F(DetectTest, StopsAtTheFirstModeAndEntryThatMatch) {
    blank.socket = 1; // a DIP-8 chip: HVS
    DeviceEntry twin = blank;
    dev_list[0] = &other;
    dev_list[1] = &blank;
    dev_list[2] = &twin;
    EXPECT_EQ(0, detect_device(HVS, ISP, record_mode));
    EXPECT_EQ(&blank, device);
    EXPECT_EQ(HVS, prog_mode);
    EXPECT_EQ(std::vector<ProgMode>{HVS}, modes_reported);
    // Powered down again after the signature reads: the last power register write is off.
    int last_power = -1;
    for (const BusEvent& e : bus.events)
        if (e.kind == 'c' && ((e.value >> 8) & 0x0F) == 15) last_power = e.value & 0xFF;
    EXPECT_EQ(0x00, last_power);
}

// A signature read in a mode its chip lacks is a read gone wrong (an ATtiny85 read as an
// ATmega88 in HVS mode): the chip is not taken there. The signature is read until two reads
// in a row agree; one that never does names no chip.
TEST_F(DetectTest, AChipIsTakenOnlyInAModeItHasAndByASignatureReadTwice) {
    settings.verbosity = MSG_DEBUG;
    blank.flash_delay = 0; // the parallel mode alone
    dev_list[0] = &blank;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(1, detect_device(HVS, HVS, show_detection));
    EXPECT_EQ(nullptr, device);
    EXPECT_NE(
        std::string::npos,
        ::testing::internal::GetCapturedStderr().find(
            "HVS mode: signature FF-FF-FF: ATblank, which has no HVS mode: a read gone wrong"));
    EXPECT_EQ(0, detect_device(PAR, PAR, nullptr));
    EXPECT_EQ(&blank, device);

    // Reads that never agree: each answer line read gives the next of 0x00 and 0xFF.
    device = nullptr;
    bool high = false;
    bus.answer = [&high](uint16_t) -> uint8_t { return (high = !high) ? 0xFF : 0x00; };
    EXPECT_EQ(1, detect_device(PAR, PAR, nullptr));
    EXPECT_EQ(nullptr, device);
}

TEST_F(DetectTest, DetectionLinesNameTheModeAndTheSignature) {
    settings.verbosity = MSG_DEBUG;
    dev_list[0] = &blank;
    ::testing::internal::CaptureStderr();
    detect_device(ISP, ISP, show_detection);
    device = nullptr;
    show_detection();
    // Nothing answers: connecting, at the slowest clock any chip may have, says nothing more.
    EXPECT_EQ("ISP mode: signature FF-FF-FF: ATblank\nISP mode: signature FF-FF-FF: no known "
              "chip\n",
              ::testing::internal::GetCapturedStderr());
}

TEST_F(DetectTest, AnOpenConnectionIsLeftAlone) {
    settings.verbosity = MSG_DEBUG;
    device = &blank;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, initialize_port(1));
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_TRUE(bus.events.empty());
    EXPECT_EQ(&blank, device);
}

TEST(ClosePort, HarmlessWhenNothingIsOpenAndWhenRunTwice) {
    reset_settings();
    chip_request.chip_name = "tiny13";
    close_port();
    close_port();
    EXPECT_EQ(nullptr, device);
    EXPECT_FALSE(board_is_open);
    EXPECT_FALSE(chip_request.chip_name.has_value());
}

} // namespace
