// Each mode on a chip of each family, on ports from 0.25 to 2 us per access and with the chip's
// clock at its nominal rate and at the edge of its spread: the chip ends up holding exactly what
// was written, and the virtual chip sees no datasheet timing broken.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "cli/settings.h"
#include "devdb/chips.h"
#include "platform/port.h"
#include "prog/connection.h"
#include "prog/mode.h"
#include "sim/catalogue.h"
#include "sim/model.h"
#include "support/chip_memory.h"

namespace {

// How far the chip's clock may be off its nominal rate: an uncalibrated 128 kHz oscillator 25 %
// slow, a calibrated RC oscillator 10 %; a clock the chip does not make itself is the board's.
enum Spread { FIXED, CALIBRATED, UNCALIBRATED_128K };

struct Target {
    const char* chip;
    ProgMode mode;
    uint8_t low_fuse; // 0: the factory value
    Spread spread;
    const char* label;
};

const Target TARGETS[] = {
    {"90S2313", PAR, 0, FIXED, "90S2313_PAR"},
    {"tiny2313", PAR, 0, FIXED, "tiny2313_PAR"},
    {"mega8", PAR, 0, FIXED, "mega8_PAR"},
    {"mega328P", PAR, 0, FIXED, "mega328P_PAR"},
    {"90S2343", HVS, 0, FIXED, "90S2343_HVS"},
    {"tiny12", HVS, 0, FIXED, "tiny12_HVS"},
    {"tiny13", HVS, 0, FIXED, "tiny13_HVS"},
    {"tiny85", HVS, 0, FIXED, "tiny85_HVS"},
    {"tiny15", HVS15, 0, FIXED, "tiny15_HVS15"},
    {"tiny15", HVS15_OLD, 0, FIXED, "tiny15_HVS15_OLD"},
    {"90S2313", ISP, 0, FIXED, "90S2313_ISP"},
    {"tiny12", ISP, 0, FIXED, "tiny12_ISP"},
    {"tiny15", ISP, 0, FIXED, "tiny15_ISP"},
    {"tiny13", ISP, 0, CALIBRATED, "tiny13_ISP"},
    {"tiny13", ISP, 0x7B, UNCALIBRATED_128K, "tiny13_ISP_128kHz"},
    {"tiny13", ISP, 0x6B, UNCALIBRATED_128K, "tiny13_ISP_16kHz"},
    {"tiny2313", ISP, 0xE6, UNCALIBRATED_128K, "tiny2313_ISP_128kHz"},
    {"mega8", ISP, 0, CALIBRATED, "mega8_ISP"},
    {"mega328P", ISP, 0, CALIBRATED, "mega328P_ISP"},
    {"mega328P", ISP, 0x63, UNCALIBRATED_128K, "mega328P_ISP_16kHz"},
};

void PrintTo(const Target& t, std::ostream* out) {
    *out << t.label;
}

constexpr uint32_t ACCESS_NS[] = {250, 500, 1000, 2000};

class TimingMatrix : public ::testing::TestWithParam<Target> {
  protected:
    void SetUp() override {
        reset_settings();
        data_dir = QORP_SOURCE_DIR "/data/";
        ASSERT_EQ(fill_dev_list(), 0);
    }
    void TearDown() override {
        shut_down_board();
        port_release();
        free_dev_list();
        device = nullptr;
        reset_settings();
    }

    SimBoard* open(const Target& t, uint32_t access_ns, int clock_percent) {
        const SimModel* model = sim_find_model(t.chip);
        EXPECT_NE(model, nullptr);
        if (model == nullptr) return nullptr;
        SimConfig config;
        config.model = model;
        config.access_ns = access_ns;
        config.chip.clock_percent = clock_percent;
        config.chip.old_wiring = t.mode == HVS15_OLD;
        SimMemory memory = sim_fresh_memory(*model);
        if (t.low_fuse != 0) memory.fuse[0] = t.low_fuse;
        auto owned = std::make_unique<SimBoard>(config, std::move(memory));
        SimBoard* board = owned.get();
        reset_board_state();
        reset_mode_state();
        set_port_backend(std::move(owned));
        EXPECT_EQ(board_open(), 0);
        EXPECT_EQ(find_device(t.chip), 0);
        prog_mode = t.mode;
        power_up();
        return board;
    }

    // Erase, Flash and EEPROM written and read back, the low fuse written with what it holds,
    // the lock written and taken away by a second erase.
    void job() {
        const DeviceEntry& chip = *device;
        uint32_t flash = chip.flash_page_size > 0 ? 2u * chip.flash_page_size : 64;
        uint32_t eeprom = std::min<uint32_t>(chip.eeprom_size, 8);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(read_byte(MEM_SIGNATURE, i), chip.signature[i]) << "signature " << i;
        ASSERT_EQ(erase_chip(), 0);
        EXPECT_EQ(bytes_off_pattern(MEM_FLASH, flash, true), 0u) << "Flash after the erase";
        EXPECT_EQ(write_pattern(MEM_FLASH, flash, chip.flash_page_size), 0);
        EXPECT_EQ(bytes_off_pattern(MEM_FLASH, flash, false), 0u) << "Flash written";
        if (eeprom > 0) {
            EXPECT_EQ(write_pattern(MEM_EEPROM, eeprom, chip.eeprom_page_size), 0);
            EXPECT_EQ(bytes_off_pattern(MEM_EEPROM, eeprom, false), 0u) << "EEPROM written";
        }
        if (fuses_reachable()) {
            uint8_t low = read_byte(MEM_FUSE, 0);
            EXPECT_EQ(write_fuse(0, low), 0);
            EXPECT_EQ(read_byte(MEM_FUSE, 0), low) << "low fuse";
            EXPECT_EQ(write_fuse(3, chip.lock_default), 0);
            EXPECT_EQ(read_byte(MEM_FUSE, 3), chip.lock_default) << "lock";
        }
        ASSERT_EQ(erase_chip(), 0);
        EXPECT_EQ(bytes_off_pattern(MEM_FLASH, flash, true), 0u) << "Flash after the second erase";
        if (fuses_reachable()) {
            EXPECT_EQ(read_byte(MEM_FUSE, 3), 0xFF) << "lock after the erase";
        }
    }
};

TEST_P(TimingMatrix, ExactAndNoTimingBrokenOnAnyPortAndClock) {
    const Target& t = GetParam();
    std::vector<int> clocks = {0};
    if (t.spread == CALIBRATED) clocks.push_back(-10);
    if (t.spread == UNCALIBRATED_128K) clocks.push_back(-25);
    for (uint32_t access_ns : ACCESS_NS) {
        for (int clock : clocks) {
            SCOPED_TRACE(std::to_string(access_ns) + " ns per access, clock " +
                         std::to_string(clock) + " %");
            SimBoard* board = open(t, access_ns, clock);
            ASSERT_NE(board, nullptr);
            job();
            power_down();
            EXPECT_EQ(board->violations(), 0u) << "the first: " << board->first_violation();
            shut_down_board();
            port_release();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, TimingMatrix, ::testing::ValuesIn(TARGETS),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             return std::string(info.param.label);
                         });

} // namespace
