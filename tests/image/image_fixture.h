// A test that starts from erased images, the image request at its start values, a scratch directory
// and a selected chip of the images' full size.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devdb/chips.h"
#include "fuses/fuse_values.h"
#include "image/buffers.h"
#include "msg/msg.h"
#include "support/e2e.h"

// What the image layer is handed (and the fuse value record a fuse file fills), and the
// verbosity, back to their start values.
inline void reset_image_request() {
    image_request = ImageRequest{};
    fuse_record = FuseRecord{};
    set_msg_verbosity(0);
}

class ImageFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_image_request();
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
        reset_image_request();
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
    DeviceEntry chip;
};
