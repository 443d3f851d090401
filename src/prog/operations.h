// What the user can ask a connected chip to do, and the memory loops beneath.
#pragma once

#include <cstdint>

using ProgressCallback = void (*)(uint32_t total, uint32_t done);
using MismatchCallback = void (*)(uint32_t address, uint8_t expected, uint8_t found);

int erase_device();
int read_device();
int write_device();
int write_fuses();
void read_chip_state();

int read_flash_memory(ProgressCallback progress);
int read_eeprom_memory(ProgressCallback progress);
int write_flash_memory(ProgressCallback progress);
int write_eeprom_memory(ProgressCallback progress);
int verify_flash_memory(ProgressCallback progress, MismatchCallback mismatch);
int verify_eeprom_memory(ProgressCallback progress, MismatchCallback mismatch);
