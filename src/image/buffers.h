// The Flash and EEPROM images, and loading and saving them as files.
#pragma once

#include <cstdint>

constexpr uint32_t FLASH_BUFFER_SIZE = 131072;
constexpr uint32_t EEPROM_BUFFER_SIZE = 4096;

extern uint8_t* flash_buffer;
extern uint8_t eeprom_buffer[EEPROM_BUFFER_SIZE];
extern uint32_t flash_data_size;
extern uint32_t eeprom_data_size;

// Allocates flash_buffer if needed, fills both images with 0xFF and zeroes the data sizes; 0 on
// success. Also used by
// tests to start from clean images.
int allocate_buffers();

int read_file(int mode, const char* filename, uint8_t* buf, uint32_t maxsize, uint32_t* size_out);
int write_buffer(int mode, const char* filename, const uint8_t* buf, uint32_t size);
int load_files();
int save_buffers();
