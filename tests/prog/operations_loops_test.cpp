// The memory loops on a virtual ATmega8, with chip entries shaped to reach their corners.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/board.h"
#include "cli/settings.h"
#include "devdb/chips.h"
#include "image/buffers.h"
#include "platform/port.h"
#include "prog/connection.h"
#include "prog/mode.h"
#include "prog/operations.h"
#include "prog/progress.h"
#include "sim/sim.h"
#include "support/e2e.h"

namespace {

uint32_t first_mismatch;
int mismatches;
void note_mismatch(uint32_t address, uint8_t, uint8_t) {
    first_mismatch = address;
    ++mismatches;
}

class LoopsTest : public ::testing::Test {
  protected:
    DeviceEntry entry{};
    std::string trace_path;

    void SetUp() override {
        reset_settings();
        reset_mode_state();
        reset_board_state();
        reset_progress();
        ASSERT_EQ(0, allocate_buffers());
        std::snprintf(entry.name, sizeof entry.name, "mega8");
        entry.flash_size = 8192;
        entry.flash_page_size = 64;
        entry.eeprom_size = 512;
        entry.eeprom_page_size = 4;
        entry.erase_delay = 9;
        entry.erase_us = 9000;
        entry.fuse_delay = 5;
        entry.fuse_bytes = 2;
        entry.calib_bytes = 4;
        entry.fuse_mask[0] = entry.fuse_mask[1] = 0xFF;
        entry.fuse_protocol = 4;
        entry.flash_delay = 5;
        entry.eeprom_delay = 9;
        entry.poll_value = 0xFF;
        device = &entry;
    }
    void TearDown() override {
        shut_down_board();
        device = nullptr;
        reset_settings();
        reset_mode_state();
        reset_board_state();
        reset_progress();
    }
    void connect(ProgMode mode) {
        trace_path = scratch_dir() + "/trace";
        std::string error;
        set_port_backend(sim_open("mega8,trace=" + trace_path, error));
        ASSERT_TRUE(port_backend() != nullptr) << error;
        ASSERT_EQ(0, board_open());
        prog_mode = mode;
        power_up();
    }
    std::string trace() {
        shut_down_board(); // the trace is complete once the board is closed
        return read_whole_file(trace_path);
    }
};

// A page that reaches past the chip's end goes out padded with 0xFF: the image bytes beyond the
// chip's size are neither written nor read out of the buffer.
TEST_F(LoopsTest, LastPagePastTheChipsEndIsPaddedWithErasedBytes) {
    connect(PAR);
    ASSERT_EQ(0, erase_chip());
    for (uint32_t a = 0; a < 128; ++a)
        hold_flash_byte(a, 0xCC);
    entry.flash_size = 100;
    ASSERT_EQ(0, write_flash_memory(nullptr));
    entry.flash_size = 128;
    for (uint32_t a = 0; a < 128; ++a) {
        uint8_t expected = a < 100 ? 0xCC : 0xFF;
        ASSERT_EQ(expected, read_byte(MEM_FLASH, a)) << a;
    }
    mismatches = 0;
    EXPECT_EQ(1, verify_flash_memory(nullptr, note_mismatch));
    EXPECT_EQ(100u, first_mismatch);
}

TEST_F(LoopsTest, IspWritesTheEepromByteByByte) {
    connect(ISP);
    for (uint32_t a = 0; a < 512; ++a)
        eeprom_buffer[a] = static_cast<uint8_t>(0xCC ^ (a & 0x0F));
    std::memset(eeprom_held, 1, 512);
    ASSERT_EQ(0, write_eeprom_memory(nullptr));
    EXPECT_EQ(0, verify_eeprom_memory(nullptr, nullptr));
    std::string t = trace();
    EXPECT_EQ(std::string::npos, t.find("chip: eeprom page"));
    EXPECT_NE(std::string::npos, t.find("chip: eeprom byte 0x01ff written with 0xc3"));
}

TEST_F(LoopsTest, VerificationStopsAtTheFirstDifference) {
    connect(PAR);
    ASSERT_EQ(0, erase_chip());
    for (uint32_t a = 0; a < 512; ++a)
        eeprom_buffer[a] = 0xCC;
    std::memset(eeprom_held, 1, 512);
    ASSERT_EQ(0, write_eeprom_memory(nullptr));
    eeprom_buffer[0x1A] = 0x0C;
    eeprom_buffer[0x1B] = 0x0D;
    mismatches = 0;
    EXPECT_EQ(1, verify_eeprom_memory(nullptr, note_mismatch));
    EXPECT_EQ(1, mismatches);
    EXPECT_EQ(0x1Au, first_mismatch);
    EXPECT_EQ(1, verify_eeprom_memory(nullptr, nullptr)); // no callback: still found
}

TEST_F(LoopsTest, ChipStateReadFillsFusesCalibrationAndLock) {
    connect(PAR);
    std::memset(&chip_state, 0x00, sizeof chip_state);
    read_chip_state();
    EXPECT_EQ(0xE1, chip_state.fuse[0]);
    EXPECT_EQ(0xD9, chip_state.fuse[1]);
    EXPECT_EQ(0xFF, chip_state.lock);
    for (uint8_t c : chip_state.calibration)
        EXPECT_NE(0x00, c);
    EXPECT_EQ(0x00, chip_state.fuse[2]); // the ATmega8 has no extended fuse byte to read
}

} // namespace
