// Serial high-voltage programming with the datasheet's instruction frames (ATtiny13, ATtiny15).
#include <gtest/gtest.h>

#include "sim/sim_driver.h"

namespace {

uint8_t read_sig(SimRig& rig, uint8_t i) {
    rig.frame(0x08, 0x4C);
    rig.frame(i, 0x0C);
    rig.frame(0x00, 0x68);
    return rig.frame(0x00, 0x6C);
}

uint8_t read_calibration(SimRig& rig, uint8_t i) {
    rig.frame(0x08, 0x4C);
    rig.frame(i, 0x0C);
    rig.frame(0x00, 0x78);
    return rig.frame(0x00, 0x7C);
}

uint8_t read_flash(SimRig& rig, uint32_t address) {
    rig.frame(0x02, 0x4C);
    rig.frame(static_cast<uint8_t>(address >> 9), 0x1C);
    rig.frame(static_cast<uint8_t>(address >> 1), 0x0C);
    bool high = address & 1;
    rig.frame(0x00, high ? 0x78 : 0x68);
    return rig.frame(0x00, high ? 0x7C : 0x6C);
}

uint8_t read_eeprom(SimRig& rig, uint32_t address) {
    rig.frame(0x03, 0x4C);
    rig.frame(static_cast<uint8_t>(address >> 8), 0x1C);
    rig.frame(static_cast<uint8_t>(address), 0x0C);
    rig.frame(0x00, 0x68);
    return rig.frame(0x00, 0x6C);
}

// 0 low fuse, 1 high fuse, 3 lock.
uint8_t read_fuse(SimRig& rig, int which) {
    static const uint8_t sii[4][2] = {{0x68, 0x6C}, {0x7A, 0x7E}, {0x6A, 0x6E}, {0x78, 0x7C}};
    rig.frame(0x04, 0x4C);
    rig.frame(0x00, sii[which][0]);
    return rig.frame(0x00, sii[which][1]);
}

bool write_fuse(SimRig& rig, int which, uint8_t value) {
    static const uint8_t sii[3][2] = {{0x64, 0x6C}, {0x74, 0x7C}, {0x66, 0x6E}};
    rig.frame(0x40, 0x4C);
    rig.frame(value, 0x2C);
    rig.frame(0x00, sii[which][0]);
    rig.frame(0x00, sii[which][1]);
    return rig.sdo_wait_ready();
}

bool write_lock(SimRig& rig, uint8_t value) {
    rig.frame(0x20, 0x4C);
    rig.frame(value, 0x2C);
    rig.frame(0x00, 0x64);
    rig.frame(0x00, 0x6C);
    return rig.sdo_wait_ready();
}

bool erase(SimRig& rig) {
    rig.frame(0x80, 0x4C);
    rig.frame(0x00, 0x64);
    rig.frame(0x00, 0x6C);
    return rig.sdo_wait_ready();
}

bool write_flash_page(SimRig& rig, uint32_t address, const std::vector<uint8_t>& data) {
    rig.frame(0x10, 0x4C);
    for (size_t i = 0; i < data.size(); i += 2) {
        rig.frame(static_cast<uint8_t>((address + i) >> 1), 0x0C);
        rig.frame(data[i], 0x2C);
        rig.frame(data[i + 1], 0x3C);
        rig.frame(0x00, 0x7D);
        rig.frame(0x00, 0x7C);
    }
    rig.frame(static_cast<uint8_t>(address >> 9), 0x1C);
    rig.frame(0x00, 0x64);
    rig.frame(0x00, 0x6C);
    return rig.sdo_wait_ready();
}

bool write_eeprom_byte(SimRig& rig, uint32_t address, uint8_t value, bool page) {
    rig.frame(0x11, 0x4C);
    rig.frame(static_cast<uint8_t>(address), 0x0C);
    rig.frame(value, 0x2C);
    if (page) {
        rig.frame(0x00, 0x6D);
        rig.frame(0x00, 0x6C);
    }
    rig.frame(static_cast<uint8_t>(address >> 8), 0x1C);
    rig.frame(0x00, 0x64);
    rig.frame(0x00, 0x6C);
    return rig.sdo_wait_ready();
}

// Byte-mode Flash of the ATtiny15: low byte with WR under BS1 = 0, high byte under BS1 = 1.
bool write_flash_byte(SimRig& rig, uint32_t address, uint8_t value) {
    rig.frame(0x10, 0x4C);
    rig.frame(static_cast<uint8_t>(address >> 9), 0x1C);
    rig.frame(static_cast<uint8_t>(address >> 1), 0x0C);
    bool high = address & 1;
    rig.frame(value, high ? 0x3C : 0x2C);
    rig.frame(0x00, high ? 0x74 : 0x64);
    rig.frame(0x00, high ? 0x7C : 0x6C);
    return rig.sdo_wait_ready();
}

} // namespace

TEST(SimSerialHv, Tiny13SignatureFlashEepromFusesLockErase) {
    SimRig rig("tiny13");
    rig.init();
    rig.hvsp_enter();
    ASSERT_EQ(rig.chip().mode(), CHIP_HVSP);
    EXPECT_EQ(read_sig(rig, 0), 0x1E);
    EXPECT_EQ(read_sig(rig, 1), 0x90);
    EXPECT_EQ(read_sig(rig, 2), 0x07);
    EXPECT_NE(read_calibration(rig, 1), 0xFF);
    EXPECT_EQ(read_fuse(rig, 0), 0x6A);
    EXPECT_EQ(read_fuse(rig, 1), 0xFF);

    std::vector<uint8_t> page(32);
    for (size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<uint8_t>(0xCC ^ i);
    ASSERT_TRUE(write_flash_page(rig, 0x3E0, page));
    for (uint32_t i = 0; i < 32; ++i)
        EXPECT_EQ(read_flash(rig, 0x3E0 + i), page[i]) << i;
    ASSERT_TRUE(write_eeprom_byte(rig, 0x3D, 0xCC, true));
    EXPECT_EQ(read_eeprom(rig, 0x3D), 0xCC);
    EXPECT_EQ(read_eeprom(rig, 0x3C), 0xFF);

    ASSERT_TRUE(write_fuse(rig, 0, 0x7A));
    ASSERT_TRUE(write_fuse(rig, 1, 0xFB));
    EXPECT_EQ(read_fuse(rig, 0), 0x7A);
    EXPECT_EQ(read_fuse(rig, 1), 0xFB);
    ASSERT_TRUE(write_lock(rig, 0xFC));
    EXPECT_EQ(read_fuse(rig, 3), 0xFC);
    EXPECT_EQ(read_flash(rig, 0x3E0), 0xFF);
    ASSERT_TRUE(erase(rig));
    EXPECT_EQ(read_fuse(rig, 3), 0xFF);
    EXPECT_EQ(read_flash(rig, 0x3E1), 0xFF);
    EXPECT_EQ(read_eeprom(rig, 0x3D), 0xFF);
}

TEST(SimSerialHv, FramesOnTheWrongClockLineGetNoAnswer) {
    SimRig rig("tiny13");
    rig.init();
    rig.hvsp_enter();
    rig.clock = 0x08;
    EXPECT_EQ(read_sig(rig, 0), 0xFF);
}

// The ATtiny15 counts 16 SCI pulses per bit; its clock is on bit 3, or with `old` on bit 0.
TEST(SimSerialHv, Tiny15TakesSixteenPulsesPerBitOnItsWiredClock) {
    struct Case {
        const char* setting;
        uint8_t clock;
        unsigned pulses;
        bool answers;
    } cases[] = {{"tiny15", 0x08, 16, true},
                 {"tiny15,old", 0x01, 16, true},
                 {"tiny15", 0x01, 16, false},
                 {"tiny15,old", 0x08, 16, false},
                 {"tiny15", 0x08, 1, false}};
    for (const Case& c : cases) {
        SimRig rig(c.setting);
        rig.init();
        rig.hvsp_enter();
        rig.clock = c.clock;
        rig.pulses = c.pulses;
        uint8_t sig1 = read_sig(rig, 1);
        EXPECT_EQ(sig1 == 0x90, c.answers)
            << c.setting << " clock " << int(c.clock) << " x" << c.pulses;
    }
    SimRig rig("tiny15");
    rig.init();
    rig.hvsp_enter();
    rig.clock = 0x08;
    rig.pulses = 16;
    ASSERT_TRUE(write_flash_byte(rig, 0x10, 0xCC));
    ASSERT_TRUE(write_flash_byte(rig, 0x11, 0x3C));
    EXPECT_EQ(read_flash(rig, 0x10), 0xCC);
    EXPECT_EQ(read_flash(rig, 0x11), 0x3C);
    ASSERT_TRUE(write_eeprom_byte(rig, 0x05, 0xCC, false));
    EXPECT_EQ(read_eeprom(rig, 0x05), 0xCC);
    EXPECT_EQ(read_fuse(rig, 0), 0x5C);
    ASSERT_TRUE(write_fuse(rig, 0, 0x50)); // bits 2-3 do not exist and read as 1
    EXPECT_EQ(read_fuse(rig, 0), 0x5C);
    ASSERT_TRUE(write_fuse(rig, 0, 0xD3));
    EXPECT_EQ(read_fuse(rig, 0), 0xDF);
    ASSERT_TRUE(write_lock(rig, 0xF9));
    EXPECT_EQ(read_fuse(rig, 3), 0xF9);
    ASSERT_TRUE(erase(rig));
    EXPECT_EQ(read_flash(rig, 0x10), 0xFF);
    EXPECT_EQ(read_fuse(rig, 3), 0xFF);
}
