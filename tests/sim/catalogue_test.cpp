// The virtual chips and the tool's chip files were written apart from the same datasheets:
// every difference is a fault in one of them.
#include <gtest/gtest.h>

#include <cstring>

#include "devdb/chips.h"
#include "devdb/fuse_desc.h"
#include "sim/catalogue.h"

namespace {

const DeviceEntry* find_entry(const char* name) {
    for (int i = 0; i < DEV_LIST_SLOTS && dev_list[i] != nullptr; ++i) {
        if (std::strcmp(dev_list[i]->name, name) == 0) return dev_list[i];
    }
    return nullptr;
}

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
        const DeviceEntry* d = find_entry(m.name);
        ASSERT_NE(d, nullptr) << "not in chips.cfg";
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
