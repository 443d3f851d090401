// Every chip of the shipped table against its virtual chip, in every mode it can be
// programmed in: signature, Flash and EEPROM written and read back, fuses and lock, erase.
#include <gtest/gtest.h>

#include <cstring>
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
#include "sim/sim.h"
#include "support/chip_memory.h"

namespace {

struct Target {
    std::string chip;
    ProgMode mode;
    std::string sim_model;
};

std::string describe(const Target& t) {
    return t.chip + " in " + mode_row(t.mode).name;
}

class SimMatrix : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_settings();
        data_dir = QORP_SOURCE_DIR "/data/";
        ASSERT_EQ(fill_dev_list(), 0);
    }
    void TearDown() override {
        close();
        free_dev_list();
        device = nullptr;
        reset_settings();
    }

    // The modes the board drives each chip in, from the virtual chip's datasheet facts: its
    // high-voltage interface (the ATtiny15 on both wirings of its clock) and ISP where it has it.
    static std::vector<Target> targets() {
        std::vector<Target> out;
        for (int i = 0; i < DEV_LIST_SLOTS && dev_list[i]; ++i) {
            const SimModel* model = sim_find_model(dev_list[i]->name);
            if (!model) continue;
            std::string name = dev_list[i]->name;
            if (model->flags & F_SCI16) {
                out.push_back({name, HVS15, name});
                out.push_back({name, HVS15_OLD, name + ",old"});
            } else {
                out.push_back({name, model->hv == HV_PP ? PAR : HVS, name});
            }
            if (model->isp) out.push_back({name, ISP, name});
        }
        return out;
    }

    // false when the virtual board has no model of that name.
    bool open(const Target& t) {
        std::string error;
        std::unique_ptr<PortBackend> sim = sim_open(t.sim_model, error);
        if (!sim) return false;
        reset_board_state();
        reset_mode_state();
        set_port_backend(std::move(sim));
        EXPECT_EQ(board_open(), 0);
        EXPECT_EQ(find_device(t.chip.c_str()), 0);
        prog_mode = t.mode;
        power_up();
        return true;
    }
    void close() {
        shut_down_board();
        port_release();
    }

    static void expect_memory(MemKind kind, uint32_t size, bool erased) {
        uint32_t first = 0;
        EXPECT_EQ(bytes_off_pattern(kind, size, erased, &first), 0u)
            << (kind == MEM_FLASH ? "Flash" : "EEPROM") << " bytes differ, first at " << first;
    }
};

TEST_F(SimMatrix, EveryChipInEveryModeReadsWritesAndErases) {
    int tried = 0;
    for (const Target& t : targets()) {
        SCOPED_TRACE(describe(t));
        if (!open(t)) continue;
        ++tried;
        const DeviceEntry& chip = *device;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(read_byte(MEM_SIGNATURE, i), chip.signature[i]) << "signature " << i;
        const SimMemory& factory = dynamic_cast<SimBoard*>(port_backend())->chip()->memory();
        for (int i = 0; i < chip.calib_bytes; ++i)
            EXPECT_EQ(read_byte(MEM_CALIBRATION, i), factory.calibration[i]) << "calibration " << i;

        ASSERT_EQ(erase_chip(), 0);
        uint32_t flash = std::min<uint32_t>(chip.flash_size, 1024);
        uint32_t eeprom = std::min<uint32_t>(chip.eeprom_size, 512);
        expect_memory(MEM_FLASH, flash, true);
        EXPECT_EQ(write_pattern(MEM_FLASH, flash, chip.flash_page_size), 0);
        expect_memory(MEM_FLASH, flash, false);
        if (eeprom > 0) {
            EXPECT_EQ(write_pattern(MEM_EEPROM, eeprom, chip.eeprom_page_size), 0);
            expect_memory(MEM_EEPROM, eeprom, false);
        }

        if (fuses_reachable()) {
            // Bit 0 of the low fuse is a clock or start-up bit on every chip: safe to change.
            uint8_t low = static_cast<uint8_t>(read_byte(MEM_FUSE, 0) ^ 0x01);
            EXPECT_EQ(write_fuse(0, low), 0);
            EXPECT_EQ(read_byte(MEM_FUSE, 0) & chip.fuse_mask[0], low & chip.fuse_mask[0])
                << "low fuse";
            EXPECT_EQ(write_fuse(0, static_cast<uint8_t>(low ^ 0x01)), 0);
            for (int i = 1; i < chip.fuse_bytes; ++i) {
                uint8_t v = read_byte(MEM_FUSE, i);
                EXPECT_EQ(write_fuse(i, v), 0);
                EXPECT_EQ(read_byte(MEM_FUSE, i), v) << "fuse " << i;
            }
            EXPECT_EQ(read_byte(MEM_FUSE, 3), 0xFF) << "lock after erase";
            EXPECT_EQ(write_fuse(3, chip.lock_default), 0);
            EXPECT_EQ(read_byte(MEM_FUSE, 3), chip.lock_default) << "lock";
        }

        ASSERT_EQ(erase_chip(), 0);
        expect_memory(MEM_FLASH, flash, true);
        if (eeprom > 0) expect_memory(MEM_EEPROM, eeprom, true);
        if (fuses_reachable()) {
            EXPECT_EQ(read_byte(MEM_FUSE, 3), 0xFF) << "lock after the second erase";
        }
        close();
    }
    EXPECT_GT(tried, 0) << "no chip of the table has a virtual model";
}

// A locked old chip answers the signature reads with the low address byte; an erase unlocks it.
TEST_F(SimMatrix, LockedChipShowsItsAddressPatternInIspUntilErased) {
    ASSERT_TRUE(open({"90S2313", ISP, "90S2313"}));
    ASSERT_EQ(erase_chip(), 0);
    ASSERT_EQ(write_fuse(3, device->lock_default), 0);
    power_down();
    power_up();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_byte(MEM_SIGNATURE, i), i) << "signature " << i;
    ASSERT_EQ(erase_chip(), 0);
    power_down();
    power_up();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_byte(MEM_SIGNATURE, i), device->signature[i]) << "signature " << i;
}

} // namespace
