#include <gtest/gtest.h>

#include <vector>

#include "board/board.h"
#include "cli/settings.h"
#include "devdb/chips.h"
#include "prog/connection.h"
#include "prog/mode.h"
#include "prog/recording_bus.h"

namespace {

std::vector<int> modes_reported;
void record_mode() { modes_reported.push_back(settings.mode); }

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
    }
    void TearDown() override {
        // The entries are the test's own: the table must not free them.
        for (DeviceEntry*& slot : dev_list) slot = nullptr;
        device = nullptr;
        reset_settings();
        reset_mode_state();
    }
};

TEST_F(DetectTest, TriesEveryModeOfABadRangeAndEndsPastTheLast) {
    dev_list[0] = &other;
    EXPECT_EQ(1, detect_device(HVS15, HVS, record_mode));
    EXPECT_EQ((std::vector<int>{PAR, HVS, HVS15, HVS15_OLD, ISP}), modes_reported);
    EXPECT_EQ(nullptr, device);
    EXPECT_EQ(ISP + 1, settings.mode);
    EXPECT_EQ(5, bus.count_cmd(0x8589)); // one power-up per mode
}

TEST_F(DetectTest, StopsAtTheFirstModeAndEntryThatMatch) {
    DeviceEntry twin = blank;
    dev_list[0] = &other;
    dev_list[1] = &blank;
    dev_list[2] = &twin;
    EXPECT_EQ(0, detect_device(HVS, ISP, record_mode));
    EXPECT_EQ(&blank, device);
    EXPECT_EQ(HVS, settings.mode);
    EXPECT_EQ(std::vector<int>{HVS}, modes_reported);
    // Powered down again after the signature reads: the last power register write is off.
    int last_power = -1;
    for (const BusEvent& e : bus.events)
        if (e.kind == 'c' && ((e.value >> 8) & 0x0F) == 15) last_power = e.value & 0xFF;
    EXPECT_EQ(0x00, last_power);
}

TEST_F(DetectTest, DetectionLinesNameTheModeAndTheSignature) {
    settings.verbosity = MSG_DEBUG;
    dev_list[0] = &blank;
    ::testing::internal::CaptureStderr();
    detect_device(ISP, ISP, show_detection);
    device = nullptr;
    show_detection();
    EXPECT_EQ("ISP mode: device detected: FF-FF-FF\nISP mode: unknown device: FF-FF-FF\n",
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
    settings.device_name = "tiny13";
    settings.flash_file = "a.hex";
    close_port();
    close_port();
    EXPECT_EQ(nullptr, device);
    EXPECT_EQ(0, board_is_open);
    EXPECT_FALSE(settings.device_name.has_value());
    EXPECT_FALSE(settings.flash_file.has_value());
}

} // namespace
