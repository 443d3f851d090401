// The operations on a virtual ATmega8, with chip entries shaped to reach their corners, and what
// each of them adds to the job's result.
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

class LoopsTest : public ::testing::Test {
  protected:
    // The fixture owns this entry and device points at it, so a test can change a size between two
    // operations and the next loop sees it.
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
        // Closing comes before the resets because the power-down it sends depends on the mode
        // still being set.
        shut_down_board();
        device = nullptr;
        reset_settings();
        reset_mode_state();
        reset_board_state();
        reset_progress();
    }
    // The simulator must be installed before the board opens, and the mode set before power_up(),
    // which picks its sequence by it. A failed assertion here leaves only this helper, not the
    // calling test.
    void connect(ProgMode mode) {
        trace_path = scratch_dir() + "/trace";
        std::string error;
        set_port_backend(sim_open("mega8,trace=" + trace_path, error));
        ASSERT_TRUE(port_backend() != nullptr) << error;
        ASSERT_EQ(0, board_open());
        prog_mode = mode;
        power_up();
    }
    // Call this last: the chip cannot be used afterwards. The second close in TearDown does
    // nothing.
    std::string trace() {
        shut_down_board(); // the trace is complete once the board is closed
        return read_whole_file(trace_path);
    }
};

// A page that reaches past the chip's end goes out padded with 0xFF: the image bytes beyond the
// chip's size (let through by -I) are neither written nor read out of the buffer.
TEST_F(LoopsTest, LastPagePastTheChipsEndIsPaddedWithErasedBytes) {
    connect(PAR);
    for (uint32_t a = 0; a < 128; ++a)
        hold_flash_byte(a, 0xCC);
    flash_data_size = 128;
    entry.flash_size = 100;
    operations_request.ignore_errors = true;
    JobResult job;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(0, write_device(job)) << ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(100u, job.flash.bytes);
    for (uint32_t a = 0; a < 128; ++a) {
        uint8_t expected = a < 100 ? 0xCC : 0xFF;
        ASSERT_EQ(expected, read_byte(MEM_FLASH, a)) << a;
    }
}

TEST_F(LoopsTest, IspWritesTheEepromByteByByte) {
    connect(ISP);
    for (uint32_t a = 0; a < 512; ++a)
        eeprom_buffer[a] = static_cast<uint8_t>(0xCC ^ (a & 0x0F));
    std::memset(eeprom_held, 1, 512);
    eeprom_data_size = 512;
    JobResult job;
    ASSERT_EQ(0, write_device(job));
    EXPECT_TRUE(job.eeprom.written && job.eeprom.verified);
    std::string t = trace();
    EXPECT_EQ(std::string::npos, t.find("chip: eeprom page"));
    EXPECT_NE(std::string::npos, t.find("chip: eeprom byte 0x01ff written with 0xc3"));
}

// The job's result holds what each operation did and nothing that failed: the summary, the log
// and a record are made from it alone.
TEST_F(LoopsTest, TheJobsResultSaysWhatWasDone) {
    connect(PAR);
    for (uint32_t a = 0x40; a < 0x80; ++a)
        hold_flash_byte(a, static_cast<uint8_t>(0xCC ^ a));
    flash_data_size = 0x80;
    std::memset(eeprom_buffer, 0xCC, 16);
    std::memset(eeprom_held, 1, 16);
    eeprom_data_size = 16;
    fuse_record.fuse_write_mask = 0x1;
    fuse_record.fuse_and[0] = fuse_record.fuse_or[0] = 0xE4;

    JobResult written;
    ASSERT_EQ(0, write_device(written));
    ASSERT_EQ(0, write_fuses(written));
    EXPECT_TRUE(written.erased);
    EXPECT_EQ(64u, written.flash.bytes);
    EXPECT_TRUE(written.flash.written && written.flash.verified && !written.flash.read);
    EXPECT_EQ(held_crc32(flash_buffer, flash_held, 8192), written.flash.crc32);
    EXPECT_EQ(16u, written.eeprom.bytes);
    EXPECT_TRUE(written.eeprom.written && written.eeprom.verified);
    EXPECT_EQ(0x1, written.fuses.written);
    EXPECT_EQ(0x1, written.fuses.verified);
    EXPECT_EQ(0xE4, written.fuses.written_values[0]);

    // A verification that finds the chip different claims nothing, but names the image it held
    // the chip to.
    hold_flash_byte(0x41, 0x00);
    flash_data_size = 0x80;
    eeprom_data_size = 0;
    operations_request.verify_only = true;
    JobResult differing;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(1, write_device(differing));
    EXPECT_NE(std::string::npos,
              ::testing::internal::GetCapturedStderr().find("Flash differs from `the image' at "
                                                            "0x0041"));
    EXPECT_FALSE(differing.erased || differing.flash.written || differing.flash.verified);
    EXPECT_EQ(held_crc32(flash_buffer, flash_held, 8192), differing.flash.crc32);

    operations_request.read_flash = true;
    operations_request.read_fuses = true;
    JobResult read;
    ASSERT_EQ(0, read_device(read));
    EXPECT_TRUE(read.flash.read && !read.flash.written);
    EXPECT_EQ(8192u, read.flash.bytes);
    EXPECT_EQ(0xB, read.fuses.read); // low, high and lock: the ATmega8 has no extended fuse
    EXPECT_EQ(0xE4, read.fuses.read_values[0]);
    EXPECT_EQ(0, read.fuses.unknown);
}

// A read in a mode that cannot reach the chip's fuse bits, or reaches only some of them, does
// not pass off what came back as their values.
TEST_F(LoopsTest, FusesTheModeCannotReadAreNotClaimed) {
    connect(ISP);
    operations_request.read_fuses = true;
    entry.isp_unreported[1] = 0x30;
    JobResult partly;
    ASSERT_EQ(0, read_device(partly));
    EXPECT_EQ(0xB, partly.fuses.read);
    EXPECT_EQ(0x2, partly.fuses.unknown);
    entry.fuse_protocol = 0;
    JobResult none;
    ASSERT_EQ(0, read_device(none));
    EXPECT_EQ(0, none.fuses.read);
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
