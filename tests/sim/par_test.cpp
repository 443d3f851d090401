// Parallel programming, driven with the datasheet's sequences (ATmega8, AT90S2313).
#include <gtest/gtest.h>

#include "sim/sim_driver.h"

namespace {

constexpr uint8_t SEL_CMD = L_XA1, SEL_ADDR_LOW = 0, SEL_ADDR_HIGH = L_BS1, SEL_DATA_LOW = L_XA0,
                  SEL_DATA_HIGH = L_XA0 | L_BS1;

uint8_t read_sig(SimRig& rig, uint8_t i, bool calibration = false) {
    rig.pp_load(SEL_CMD, 0x08);
    rig.pp_load(SEL_ADDR_LOW, i);
    return rig.pp_read(calibration ? L_BS1 : 0);
}

uint8_t read_flash(SimRig& rig, uint32_t address) {
    rig.pp_load(SEL_CMD, 0x02);
    rig.pp_load(SEL_ADDR_HIGH, static_cast<uint8_t>(address >> 9));
    rig.pp_load(SEL_ADDR_LOW, static_cast<uint8_t>(address >> 1));
    return rig.pp_read(address & 1 ? L_BS1 : 0);
}

uint8_t read_eeprom(SimRig& rig, uint32_t address) {
    rig.pp_load(SEL_CMD, 0x03);
    rig.pp_load(SEL_ADDR_HIGH, static_cast<uint8_t>(address >> 8));
    rig.pp_load(SEL_ADDR_LOW, static_cast<uint8_t>(address));
    return rig.pp_read(0);
}

// Fuse and lock reads with command 0x04: BS2 BS1 = 00 low, 11 high, 10 extended, 01 lock.
uint8_t read_fuse(SimRig& rig, uint8_t lines) {
    rig.pp_load(SEL_CMD, 0x04);
    return rig.pp_read(lines);
}

bool write_fuse(SimRig& rig, uint8_t lines, uint8_t value, unsigned ms = 0) {
    rig.pp_load(SEL_CMD, 0x40);
    rig.pp_load(SEL_DATA_LOW, value);
    rig.pp_write_pulse(lines, ms);
    return rig.pp_wait_ready();
}

bool write_lock(SimRig& rig, uint8_t value) {
    rig.pp_load(SEL_CMD, 0x20);
    rig.pp_load(SEL_DATA_LOW, value);
    rig.pp_write_pulse(0);
    return rig.pp_wait_ready();
}

bool erase(SimRig& rig, unsigned ms = 0) {
    rig.pp_load(SEL_CMD, 0x80);
    rig.pp_write_pulse(0, ms);
    return rig.pp_wait_ready();
}

// Load the words with PAGEL, then the page's high address, then WR.
bool write_flash_page(SimRig& rig, uint32_t address, const std::vector<uint8_t>& data) {
    rig.pp_load(SEL_CMD, 0x10);
    for (size_t i = 0; i < data.size(); i += 2) {
        rig.pp_load(SEL_ADDR_LOW, static_cast<uint8_t>((address + i) >> 1));
        rig.pp_load(SEL_DATA_LOW, data[i]);
        rig.pp_load(SEL_DATA_HIGH, data[i + 1]);
        rig.pp_page_latch(SEL_DATA_HIGH);
    }
    rig.pp_load(SEL_ADDR_HIGH, static_cast<uint8_t>(address >> 9));
    rig.pp_write_pulse(0);
    return rig.pp_wait_ready();
}

bool write_eeprom_page(SimRig& rig, uint32_t address, const std::vector<uint8_t>& data) {
    rig.pp_load(SEL_CMD, 0x11);
    for (size_t i = 0; i < data.size(); ++i) {
        rig.pp_load(SEL_ADDR_LOW, static_cast<uint8_t>(address + i));
        rig.pp_load(SEL_DATA_LOW, data[i]);
        rig.pp_page_latch(SEL_DATA_LOW);
    }
    rig.pp_load(SEL_ADDR_HIGH, static_cast<uint8_t>(address >> 8));
    rig.pp_write_pulse(0);
    return rig.pp_wait_ready();
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

} // namespace

TEST(SimParallel, Mega8SignatureCalibrationAndFactoryFuses) {
    SimRig rig("mega8");
    rig.init();
    rig.pp_enter();
    ASSERT_EQ(rig.chip().mode(), CHIP_PP);
    EXPECT_EQ(read_sig(rig, 0), 0x1E);
    EXPECT_EQ(read_sig(rig, 1), 0x93);
    EXPECT_EQ(read_sig(rig, 2), 0x07);
    EXPECT_NE(read_sig(rig, 3, true), 0xFF);
    EXPECT_EQ(read_fuse(rig, 0), 0xE1);
    EXPECT_EQ(read_fuse(rig, L_BS1 | L_BS2 | L_XA1), 0xD9);
    EXPECT_EQ(read_fuse(rig, L_BS2 | L_XA1), 0xFF); // no extended fuse on this chip
    EXPECT_EQ(read_fuse(rig, L_BS1), 0xFF);
}

TEST(SimParallel, Mega8FlashEepromFusesLockAndErase) {
    SimRig rig("mega8");
    rig.init();
    rig.pp_enter();
    std::vector<uint8_t> page = pattern(64, 0xCC);
    ASSERT_TRUE(write_flash_page(rig, 0x40, page));
    for (uint32_t i = 0; i < 64; ++i)
        EXPECT_EQ(read_flash(rig, 0x40 + i), page[i]) << i;
    EXPECT_EQ(read_flash(rig, 0x3F), 0xFF);
    EXPECT_EQ(read_flash(rig, 0x80), 0xFF);
    // Programming only clears bits.
    ASSERT_TRUE(write_flash_page(rig, 0x40, std::vector<uint8_t>(64, 0x0F)));
    EXPECT_EQ(read_flash(rig, 0x40), page[0] & 0x0F);

    std::vector<uint8_t> ee = {0xCC, 0x33, 0x00, 0xA5};
    ASSERT_TRUE(write_eeprom_page(rig, 0x104, ee));
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(read_eeprom(rig, 0x104 + i), ee[i]);
    // EEPROM writes erase first, so bits come back.
    ASSERT_TRUE(write_eeprom_page(rig, 0x104, {0xFF, 0xCC, 0xCC, 0xCC}));
    EXPECT_EQ(read_eeprom(rig, 0x104), 0xFF);
    // A page write changes the bytes latched for it; the others of the page keep their values.
    ASSERT_TRUE(write_eeprom_page(rig, 0x105, {0x5A}));
    EXPECT_EQ(read_eeprom(rig, 0x104), 0xFF);
    EXPECT_EQ(read_eeprom(rig, 0x105), 0x5A);
    EXPECT_EQ(read_eeprom(rig, 0x106), 0xCC);
    EXPECT_EQ(read_eeprom(rig, 0x107), 0xCC);

    ASSERT_TRUE(write_fuse(rig, 0, 0xE4));
    ASSERT_TRUE(write_fuse(rig, L_BS1, 0xC9));
    EXPECT_EQ(read_fuse(rig, 0), 0xE4);
    EXPECT_EQ(read_fuse(rig, L_BS1 | L_BS2 | L_XA1), 0xC9);

    ASSERT_TRUE(write_lock(rig, 0xFC));
    EXPECT_EQ(read_fuse(rig, L_BS1), 0xFC);
    EXPECT_EQ(read_flash(rig, 0x40), 0xFF); // verification disabled
    EXPECT_EQ(read_sig(rig, 1), 0x93);      // the signature stays readable
    ASSERT_TRUE(write_fuse(rig, 0, 0xFF));  // fuses are locked too
    EXPECT_EQ(read_fuse(rig, 0), 0xE4);

    ASSERT_TRUE(erase(rig));
    EXPECT_EQ(read_fuse(rig, L_BS1), 0xFF);
    EXPECT_EQ(read_flash(rig, 0x40), 0xFF);
    EXPECT_EQ(read_eeprom(rig, 0x105), 0xFF);
    EXPECT_EQ(read_fuse(rig, 0), 0xE4); // erase leaves the fuses
}

TEST(SimParallel, ReadyLineStaysLowForTheProgrammingTime) {
    SimRig rig("mega8");
    rig.init();
    rig.pp_enter();
    rig.pp_load(SEL_CMD, 0x80);
    rig.pp_write_pulse(0);
    uint64_t t0 = rig.board->now_us();
    ASSERT_TRUE(rig.pp_wait_ready());
    uint64_t busy = rig.board->now_us() - t0;
    EXPECT_GE(busy, 9000u);
    EXPECT_LT(busy, 9100u);
}

TEST(SimParallel, OldChipWritesBytesAndNeedsLongPulses) {
    SimRig rig("90S2313");
    rig.init();
    rig.pp_enter();
    ASSERT_EQ(read_sig(rig, 1), 0x91);
    // One data register; BS1 at the WR pulse picks the byte of the word.
    rig.pp_load(SEL_CMD, 0x10);
    rig.pp_load(SEL_ADDR_HIGH, 0x00);
    rig.pp_load(SEL_ADDR_LOW, 0x21);
    rig.pp_load(SEL_DATA_LOW, 0xCC);
    rig.pp_write_pulse(0);
    ASSERT_TRUE(rig.pp_wait_ready());
    rig.pp_load(SEL_DATA_LOW, 0x12);
    rig.pp_write_pulse(L_BS1);
    ASSERT_TRUE(rig.pp_wait_ready());
    EXPECT_EQ(read_flash(rig, 0x42), 0xCC);
    EXPECT_EQ(read_flash(rig, 0x43), 0x12);

    // Fuse bits and lock bits share one read under BS1: LB1 b7, LB2 b6, SPIEN b5, FSTRT b0.
    EXPECT_EQ(read_fuse(rig, L_BS1), 0xDF);
    ASSERT_TRUE(write_fuse(rig, 0, 0xDE, 0)); // too short a pulse: nothing happens
    EXPECT_EQ(read_fuse(rig, L_BS1), 0xDF);
    ASSERT_TRUE(write_fuse(rig, 0, 0xDE, 2));
    EXPECT_EQ(read_fuse(rig, L_BS1), 0xDE);
    ASSERT_TRUE(write_lock(rig, 0xF9));
    EXPECT_EQ(read_fuse(rig, L_BS1), 0x1E);

    ASSERT_TRUE(erase(rig, 1));
    EXPECT_EQ(read_fuse(rig, L_BS1), 0x1E); // too short: still locked
    ASSERT_TRUE(erase(rig, 10));
    EXPECT_EQ(read_flash(rig, 0x42), 0xFF);
    EXPECT_EQ(read_fuse(rig, L_BS1), 0xDE);
}

TEST(SimParallel, EntryNeedsTheRightVoltagesOrderAndChip) {
    struct Case {
        const char* setting;
        uint8_t voltages;
        bool enters;
    } cases[] = {
        {"mega8", 0x0E, true},   {"mega8", 0x89, true},
        {"mega8", 0x88, true},   {"mega8", 0x0D, false}, // 13.0 V
        {"mega8", 0x0F, false},                          // 11.0 V
        {"mega8", 0x3E, false},                          // Vcc 6.0 V
        {"tiny13", 0x0E, false},                         // no parallel interface
    };
    for (const Case& c : cases) {
        SimRig rig(c.setting);
        rig.init(c.voltages);
        rig.pp_enter();
        EXPECT_EQ(rig.chip().mode() == CHIP_PP, c.enters) << c.setting << " " << int(c.voltages);
        if (!c.enters) {
            EXPECT_EQ(read_sig(rig, 0), 0xFF) << c.setting;
        }
    }
    // Both of the datasheet's timings enter, whether RESET can hold the chip or not: the
    // programming voltage after the supply, or with it (the rescue of a disabled RESET pin).
    struct Timing {
        bool rstdisbl;
        int delay_us; // -1: one write switches both on
    } timings[] = {{false, -1}, {false, 1000}, {true, -1}, {true, 1000}};
    for (const Timing& t : timings) {
        SimRig rig("mega8");
        rig.init();
        if (t.rstdisbl) {
            rig.pp_enter();
            ASSERT_TRUE(write_fuse(rig, L_BS1, 0x59));
            rig.pp_exit();
        }
        rig.write(9, L_OE);
        if (t.delay_us >= 0) {
            rig.write(15, 0x80);
            rig.wait_us(static_cast<unsigned>(t.delay_us));
        }
        rig.write(15, 0x84);
        ASSERT_EQ(rig.chip().mode(), CHIP_PP) << t.rstdisbl << " " << t.delay_us;
        EXPECT_EQ(read_fuse(rig, L_BS1 | L_BS2 | L_XA1), t.rstdisbl ? 0x59 : 0xD9);
    }
    // Prog_enable lines not low.
    SimRig rig2("mega8");
    rig2.init();
    rig2.write(15, 0x80);
    rig2.write(9, L_OE | L_XA0);
    rig2.write(15, 0x84);
    EXPECT_EQ(rig2.chip().mode(), CHIP_REFUSED);
}
