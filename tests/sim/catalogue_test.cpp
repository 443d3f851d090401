// The virtual chips and the tool's chip files were written apart from the same datasheets:
// every difference is a fault in one of them.
#include <gtest/gtest.h>

#include <cstring>

#include "devdb/chips.h"
#include "devdb/fuse_desc.h"
#include "sim/catalogue.h"
#include "sim/sim_driver.h"

namespace {

struct DevList {
    DevList() {
        data_dir = QORP_SOURCE_DIR "/data/";
        loaded = fill_dev_list() == 0;
    }
    ~DevList() {
        device = nullptr;
        free_fuse_list();
        free_dev_list();
    }
    bool loaded = false;
};

int named_bit(const char* name) {
    for (int n = 0; n < FUSE_BITS; ++n) {
        if (fuse_list[n].name && *fuse_list[n].name == name) return n;
    }
    return -1;
}

} // namespace

TEST(SimCatalogue, AgreesWithTheChipFiles) {
    DevList list;
    ASSERT_TRUE(list.loaded);
    for (size_t i = 0; i < sim_model_count; ++i) {
        const SimModel& m = sim_models[i];
        SCOPED_TRACE(m.name);
        // A part that shares its chip's signature is an alias of it, with its own waits.
        ASSERT_EQ(find_device(m.name), 0) << "not in chips.cfg";
        const DeviceEntry* d = device;
        EXPECT_GE(d->erase_us, m.erase_us) << "the table waits less than the chip erases";
        EXPECT_EQ(0, std::memcmp(d->signature, m.signature, 3));
        EXPECT_EQ(d->flash_size, m.flash_size);
        EXPECT_EQ(d->flash_page_size, m.flash_page_size);
        EXPECT_EQ(d->eeprom_size, m.eeprom_size);
        EXPECT_EQ(d->eeprom_page_size, m.eeprom_page_size);
        EXPECT_EQ(d->fuse_bytes, m.fuse_bytes);
        EXPECT_EQ(d->calib_bytes, m.calibration_bytes);
        for (unsigned b = 0; b < std::max<unsigned>(m.fuse_bytes, 1); ++b) {
            EXPECT_EQ(d->fuse_mask[b], m.fuse_mask[b]) << "fuse byte " << b;
            EXPECT_EQ(d->fuse_default[b] | static_cast<uint8_t>(~m.fuse_mask[b]),
                      m.fuse_default[b] | static_cast<uint8_t>(~m.fuse_mask[b]))
                << "fuse byte " << b;
        }

        device = const_cast<DeviceEntry*>(d);
        ASSERT_EQ(fill_fuse_list(), 0);
        uint8_t lock_named = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (fuse_list[24 + bit].name) lock_named |= static_cast<uint8_t>(1u << bit);
        }
        EXPECT_EQ(lock_named, m.lock_mask) << "lock bits";
        EXPECT_EQ(named_bit("LB1") - 24, m.old_lock_layout ? 1 : 0);
        const struct {
            const char* name;
            int8_t bit;
        } effects[] = {
            {"SPIEN", m.spien}, {"RSTDISBL", m.rstdisbl}, {"DWEN", m.dwen}, {"EESAVE", m.eesave}};
        for (const auto& e : effects)
            EXPECT_EQ(named_bit(e.name), e.bit) << e.name;
        free_fuse_list();
        device = nullptr;
    }
}

// The other direction: no chip of the table goes without a model, so the model matrix reaches
// every one of them, and both sides agree on the serial fuse bits that are fixed or unreported.
TEST(SimCatalogue, EveryChipOfTheTableHasAModel) {
    DevList list;
    ASSERT_TRUE(list.loaded);
    for (int i = 0; i < DEV_LIST_SLOTS && dev_list[i] != nullptr; ++i) {
        const DeviceEntry& d = *dev_list[i];
        SCOPED_TRACE(d.name);
        const SimModel* m = sim_find_model(d.name);
        ASSERT_NE(m, nullptr) << "no virtual model";
        const SimIspFuseBits& bits = sim_isp_fuse_bits(*m);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(d.isp_fixed_ones[k], bits.fixed_ones[k]) << "fuse byte " << k;
            EXPECT_EQ(d.isp_unreported[k], bits.unreported[k]) << "fuse byte " << k;
        }
    }
}

namespace {

SimRig& isp_ready(SimRig& rig) {
    rig.init();
    rig.isp_power_up();
    EXPECT_TRUE(rig.isp_enable());
    return rig;
}

} // namespace

// The serial fuse instructions of the ATmega163 and ATmega323 as their tables give them: a 0
// in a bit the write fixes at 1 is no instruction of the chip, and the bits the read leaves
// undefined come as 0. The parallel read shows the whole byte.
TEST(SimCatalogue, OldMegasTakeOnlyTheirSerialFuseForms) {
    SimRig rig("mega163");
    isp_ready(rig);
    EXPECT_EQ(rig.isp_read(0x50, 0x00, 0x00), 0xC2); // D2 with SPIEN and bit 4 undefined
    EXPECT_EQ(rig.isp_read(0x58, 0x08, 0x00), 0x0F);
    rig.isp(0xAC, 0xA0, 0x00, 0xC3); // bits 5 and 4 sent as 0
    rig.wait_ms(20);
    EXPECT_EQ(rig.isp_read(0x50, 0x00, 0x00), 0xC2);
    rig.isp(0xAC, 0xA0, 0x00, 0xF3);
    rig.wait_ms(20);
    EXPECT_EQ(rig.isp_read(0x50, 0x00, 0x00), 0xC3) << "CKSEL0 unprogrammed, SPIEN kept";
    rig.isp(0xAC, 0xA8, 0x00, 0x0E); // the high byte's fixed bits 7-3 sent as 0
    rig.wait_ms(20);
    EXPECT_EQ(rig.isp_read(0x58, 0x08, 0x00), 0x0F);
    rig.power_off();
    rig.pp_enter();
    rig.pp_load(L_XA1, 0x04);
    EXPECT_EQ(rig.pp_read(0), 0xD3);
    EXPECT_EQ(rig.pp_read(L_BS1 | L_BS2), 0xFF);

    SimRig m323("mega323");
    isp_ready(m323);
    EXPECT_EQ(m323.isp_read(0x58, 0x08, 0x00), 0x8F); // 9F without SPIEN and bit 4
    m323.isp(0xAC, 0xA8, 0x00, 0x9E);                 // SPIEN sent as read
    m323.wait_ms(20);
    EXPECT_EQ(m323.isp_read(0x58, 0x08, 0x00), 0x8F);
    m323.isp(0xAC, 0xA8, 0x00, 0xBE);
    m323.wait_ms(20);
    EXPECT_EQ(m323.isp_read(0x58, 0x08, 0x00), 0x8E);
}

// ATmega323: EESAVE cannot be programmed while any lock bit is, a boot lock bit included; the
// other bits of the same write still land, and after an erase EESAVE can be programmed again.
TEST(SimCatalogue, Mega323KeepsEesaveWhileALockBitIsProgrammed) {
    SimRig rig("mega323");
    isp_ready(rig);
    rig.isp(0xAC, 0xE0, 0x00, 0xFB); // BLB01 programmed; LB1 and LB2 stay open
    rig.wait_ms(20);
    EXPECT_EQ(rig.isp_read(0x58, 0x00, 0x00), 0xFB);
    rig.isp(0xAC, 0xA8, 0x00, 0xB6); // EESAVE and BOOTRST programmed
    rig.wait_ms(20);
    EXPECT_EQ(rig.isp_read(0x58, 0x08, 0x00), 0x8E) << "BOOTRST lands, EESAVE does not";
    rig.isp(0xAC, 0x80, 0x00, 0x00);
    rig.wait_ms(40);
    rig.isp(0xAC, 0xA8, 0x00, 0xB6);
    rig.wait_ms(20);
    EXPECT_EQ(rig.isp_read(0x58, 0x08, 0x00), 0x86);
}
