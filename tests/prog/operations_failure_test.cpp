// The operations' failure lines, on a recording bus that answers as the test needs: where a
// write stopped, and which bits a fuse read-back is compared on.
#include <deque>
#include <string>

#include "devdb/fuse_desc.h"
#include "fuses/fuse_values.h"
#include "image/buffers.h"
#include "prog/connection.h"
#include "prog/operations.h"
#include "prog/progress.h"
#include "prog_fixture.h"

namespace {

class OperationsFailureTest : public ProgTest {
  protected:
    void SetUp() override {
        ProgTest::SetUp();
        free_fuse_list();
        ASSERT_EQ(0, allocate_buffers());
        reset_progress();
        use_mode(PAR);
    }
    void TearDown() override {
        allocate_buffers();
        ProgTest::TearDown();
    }
};

// The erase reports ready (the read that lets the line settle, then two polls); every later
// write keeps RDY/BSY low. The image's first data lies in the page at 0x0140, so the pages before
// it are never sent.
TEST_F(OperationsFailureTest, FlashWriteNamesThePageThatFailed) {
    auto reads = std::make_shared<int>(0);
    bus.answer = [reads](uint16_t word) -> uint8_t {
        if (((word >> 8) & 0x0F) != 2) return 0xFF;
        return ++*reads <= 3 ? 0x01 : 0x00;
    };
    for (uint32_t a = 0x140; a < 0x150; ++a)
        hold_flash_byte(a, 0xCC);
    flash_data_size = 0x150;
    image_request.flash_file = "fw.hex";
    ::testing::internal::CaptureStderr();
    JobResult job;
    EXPECT_EQ(1, write_device(job));
    EXPECT_EQ("error: writing Flash failed at 0x0140: the chip did not report ready (RDY/BSY "
              "stayed low)\n",
              ::testing::internal::GetCapturedStderr());
}

// The high fuse has five bits (mask 0x1F); the three it lacks are written as 1 and may read back
// as anything. Bit 0 is to be cleared.
TEST_F(OperationsFailureTest, FuseReadBackIsComparedOnTheBitsTheByteHas) {
    struct Case {
        uint8_t chip_reads; // every fuse read, before and after the write
        int result;
        const char* error;
    };
    const Case cases[] = {
        {0x1E, 0, ""},
        {0x0E, 0, ""},
        {0x1F, 1, "error: the high fuse reads back 0x1F after writing 0xFE\n"},
    };
    chip.fuse_mask[1] = 0x1F;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip_reads);
        uint8_t value = c.chip_reads;
        bus.answer = [value](uint16_t word) -> uint8_t {
            return ((word >> 8) & 0x0F) == 14 ? value : 0x01;
        };
        fuse_record.fuse_write_mask = 0x02;
        fuse_record.fuse_and[1] = 0xFE;
        ::testing::internal::CaptureStderr();
        JobResult job;
        EXPECT_EQ(c.result, write_fuses(job));
        EXPECT_EQ(c.error, ::testing::internal::GetCapturedStderr());
    }
}

// A verification reads each byte once on a line that has never read wrong. Once it has (two
// reads of a byte disagreed), or once the memory has shown a difference, a byte found as the
// file has it is read again until two reads agree: one wrong bit can turn the chip's 0x20 into
// the file's 0xA0. A byte found different is read again the same way before it counts, so that
// one wrong read of a right byte does not fail the verification.
TEST_F(OperationsFailureTest, AMatchIsReadAgainWhereTheLineHasReadWrong) {
    use_mode(ISP);
    operations_request.verify_only = true;
    image_request.eeprom_file = "e.eep";
    const uint8_t file[3] = {0x11, 0x22, 0xA0};
    for (uint32_t a = 0; a < 3; ++a) {
        eeprom_buffer[a] = file[a];
        eeprom_held[a] = 1;
    }
    eeprom_data_size = 3;
    struct Case {
        const char* what;
        bool disagreed_before;
        std::deque<uint8_t> reads; // the lock byte twice, then the EEPROM reads
        int result;
        const char* error;
    } cases[] = {
        {"a clean line: one read each", false, {0xFF, 0xFF, 0x11, 0x22, 0xA0}, 0, ""},
        {"a right byte read wrong once",
         false,
         {0xFF, 0xFF, 0x11, 0x22, 0x20, 0xA0, 0xA0, 0xA0},
         0,
         ""},
        {"a line that has read wrong",
         true,
         {0xFF, 0xFF, 0x11, 0x11, 0x22, 0x22, 0xA0, 0x20, 0x20, 0x20},
         1,
         "error: EEPROM differs from `e.eep' at 0x0002: the file has 0xA0, the chip 0x20 (1 byte "
         "differs)\n"},
        {"after a difference",
         false,
         {0xFF, 0xFF, 0x10, 0x10, 0x22, 0x22, 0xA0, 0x20, 0x20, 0x20},
         1,
         "error: EEPROM differs from `e.eep' at 0x0000: the file has 0x11, the chip 0x10 (2 bytes "
         "differ)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_mode_state();
        use_mode(ISP);
        if (c.disagreed_before) note_read_disagreement();
        bus.clear();
        answer_bytes(c.reads);
        ::testing::internal::CaptureStderr();
        JobResult job;
        EXPECT_EQ(c.result, write_device(job));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.error, err);
        EXPECT_EQ(static_cast<int>(c.reads.size()) * 8, bus.count_cmd(0x0200));
    }
}

} // namespace
