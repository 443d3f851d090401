#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/settings.h"
#include "prog/operations.h"

namespace {

class ProgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_settings();
        reset_progress();
        settings.verbosity = MSG_INFO;
    }
    void TearDown() override {
        reset_settings();
        reset_progress();
    }
    // What a whole loop over `total` units prints, calling the display with done = 0 .. total-1.
    static std::string loop_output(uint32_t total) {
        ::testing::internal::CaptureStderr();
        for (uint32_t done = 0; done < total; ++done) show_progress(total, done);
        return ::testing::internal::GetCapturedStderr();
    }
};

std::string shown(std::initializer_list<int> values) {
    std::string s;
    char text[16];
    for (int v : values) {
        std::snprintf(text, sizeof text, "%2d%%\b\b\b", v);
        s += text;
    }
    return s;
}

TEST_F(ProgressTest, PrintsEachNewValueOnceAndStopsShortOfHundred) {
    settings.mode = ISP;
    std::string out = loop_output(1000);
    EXPECT_EQ(std::string::npos, out.find("100%"));
    EXPECT_EQ(100, static_cast<int>(out.size() / 6)); // " 0%\b\b\b" .. "99%\b\b\b", six bytes each
    EXPECT_EQ(0u, out.find(shown({0, 1, 2})));
    EXPECT_NE(std::string::npos, out.find(shown({98, 99})));
}

TEST_F(ProgressTest, ParallelModeMovesInStepsOfTen) {
    settings.mode = PAR;
    EXPECT_EQ(shown({0, 10, 20, 30, 40, 50, 60, 70, 80, 90}), loop_output(2048));
}

TEST_F(ProgressTest, SmallMemoriesAndTheCarriedOverLastValue) {
    settings.mode = HVS;
    // A one-byte memory shows only 0, and a following loop that starts at 0 again shows nothing
    // for it, since the last value shown is carried over.
    EXPECT_EQ(shown({0}), loop_output(1));
    EXPECT_EQ(shown({50}), loop_output(2));
    EXPECT_EQ(shown({0, 25, 50, 75}), loop_output(4));
}

TEST_F(ProgressTest, NothingBelowInfoLevel) {
    settings.verbosity = MSG_ERROR;
    EXPECT_EQ("", loop_output(100));
}

TEST(MismatchReport, AddressInFourDigitsAndBothBytes) {
    reset_settings();
    settings.verbosity = MSG_INFO;
    std::vector<std::pair<uint32_t, std::string>> cases = {
        {0x1A, "failed at 001A:0C-FF\n"},
        {0x1FFFF, "failed at 1FFFF:0C-FF\n"},
    };
    for (const auto& [address, expected] : cases) {
        ::testing::internal::CaptureStderr();
        report_mismatch(address, 0x0C, 0xFF);
        EXPECT_EQ(expected, ::testing::internal::GetCapturedStderr());
    }
    reset_settings();
}

} // namespace
