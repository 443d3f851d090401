// Common set-up of the protocol tests: a recording bus, clean settings and mode state, and a
// hand-written chip entry as the selected device.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>

#include "cli/settings.h"
#include "devdb/chips.h"
#include "prog/mode.h"
#include "prog/protocols.h"
#include "support/prog_mode.h"
#include "support/recording_bus.h"

inline DeviceEntry make_chip(const char* name, uint32_t flash, uint16_t flash_page, uint32_t eeprom,
                             uint16_t eeprom_page) {
    DeviceEntry e{};
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.flash_size = flash;
    e.flash_page_size = flash_page;
    e.eeprom_size = eeprom;
    e.eeprom_page_size = eeprom_page;
    e.erase_delay = 9;
    e.erase_us = 9000;
    e.fuse_delay = 5;
    e.fuse_bytes = 2;
    e.fuse_mask[0] = 0xFF;
    e.fuse_mask[1] = 0xFF;
    e.fuse_default[0] = 0xE1;
    e.fuse_default[1] = 0xD9;
    e.fuse_protocol = 4;
    e.flash_delay = 5;
    e.eeprom_delay = 9;
    e.poll_value = 0xFF;
    e.lock_default = 0xFF;
    return e;
}

class ProgTest : public ::testing::Test {
  protected:
    RecordingBus bus;
    DeviceEntry chip = make_chip("mega8", 8192, 64, 512, 4);

    void SetUp() override {
        reset_settings();
        reset_mode_state();
        device = &chip;
    }
    void TearDown() override {
        device = nullptr;
        reset_settings();
        reset_mode_state();
    }
    // Leaves the mode command set as an ascending walk leaves it just before `address`, and the
    // bus clear, so that the access at `address` shows only what is due there.
    void walk_up_to(MemKind kind, uint32_t address, bool write = false) {
        if (address != 0 && (kind == MEM_FLASH || kind == MEM_EEPROM)) {
            if (write)
                write_byte(kind, address - 1, 0xFF);
            else
                read_byte(kind, address - 1);
        }
        bus.clear();
    }
    void use_mode(ProgMode mode) { prog_mode = mode; }
    void answer_bytes(std::deque<uint8_t> bytes) { bus.answer_bytes(std::move(bytes)); }
};
