// A test that starts from erased images, default settings, a scratch directory and a selected
// chip of the images' full size.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cli/settings.h"
#include "devdb/chips.h"
#include "image/buffers.h"
#include "support/e2e.h"

class ImageFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_settings();
        ASSERT_EQ(allocate_buffers(), 0);
        dir = scratch_dir();
        std::memset(&chip, 0, sizeof chip);
        std::strcpy(chip.name, "mega128");
        chip.flash_size = FLASH_BUFFER_SIZE;
        chip.eeprom_size = EEPROM_BUFFER_SIZE;
        device = &chip;
    }
    void TearDown() override {
        device = nullptr;
        reset_settings();
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
    DeviceEntry chip;
};
