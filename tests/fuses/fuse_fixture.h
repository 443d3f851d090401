// A selected chip and its fuse descriptions, set up by hand and cleared again after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "devdb/chips.h"
#include "devdb/fuse_desc.h"
#include "fuses/fuse_file.h"
#include "fuses/fuse_values.h"
#include "msg/msg.h"
#include "prog/connection.h"

struct FuseBit {
    int number; // fuse byte index * 8 + bit
    std::string name;
    std::string description;
};

// What the fuses layer is handed, and the verbosity, back to their start values.
inline void reset_fuse_request() {
    fuse_record = FuseRecord{};
    fuse_detail_level = 0;
    set_msg_verbosity(0);
}

class FuseTest : public ::testing::Test {
  protected:
    DeviceEntry chip{};

    void SetUp() override {
        reset_fuse_request();
        clear_fuse_list();
        chip_state = ChipState{};
        chip = DeviceEntry{};
        std::snprintf(chip.name, sizeof chip.name, "%s", "mega8");
        chip.fuse_bytes = 2;
        chip.calib_bytes = 4;
        chip.fuse_mask[0] = 0xFF;
        chip.fuse_mask[1] = 0xFF;
        chip.fuse_default[0] = 0xE1;
        chip.fuse_default[1] = 0xD9;
        chip.fuse_default[2] = 0xFF;
        chip.lock_default = 0xFC;
        chip.fuse_protocol = 1;
        device = &chip;
    }

    void TearDown() override {
        device = nullptr;
        clear_fuse_list();
        reset_fuse_request();
        chip_state = ChipState{};
    }

    static void clear_fuse_list() {
        for (auto& slot : fuse_list)
            slot = FuseBitInfo{};
    }

    static void describe(const std::vector<FuseBit>& bits) {
        for (const auto& b : bits) {
            fuse_list[b.number].name = b.name;
            fuse_list[b.number].description = b.description;
        }
    }
};
