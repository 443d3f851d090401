// The chip table loaded from chips.cfg, and the lookup of the configuration files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct DeviceEntry {
    char name[20]; // without "AT", at most 19 characters
    uint8_t signature[3];
    uint32_t flash_size;
    uint16_t flash_page_size; // 0: written byte by byte
    uint32_t eeprom_size;     // 0: no EEPROM
    uint16_t eeprom_page_size;
    uint16_t erase_delay; // ms
    uint16_t fuse_delay;  // ms
    uint8_t lock_default;
    uint8_t fuse_bytes;  // at most 3
    uint8_t calib_bytes; // at most 4
    uint8_t fuse_mask[3];
    uint8_t fuse_default[3];
    uint16_t fuse_protocol;
    uint16_t flash_delay;
    uint16_t eeprom_delay;
    uint16_t poll_value;
    uint16_t socket;
    // In-system programming only, low/high/extended: the bits a serial fuse write must carry
    // as 1 (the chip's instruction fixes them), and the bits a serial fuse read does not report
    // (they read as 1). Optional columns; 0 where a line does not give them.
    uint8_t isp_fixed_ones[3];
    uint8_t isp_unreported[3];
};

constexpr int DEV_LIST_SLOTS = 400;
// Owned entries; the first nullptr ends the list.
extern DeviceEntry* dev_list[DEV_LIST_SLOTS];
// The selected chip, or nullptr. Non-null also marks the chip connection as open.
extern DeviceEntry* device;
extern const char* const socket_names[8];

// The installed data directory, ending in "/" (empty: not looked in). Starts as the build's
// QORP_DATADIR; tests point it elsewhere.
extern std::string data_dir;

// Longest line piece the configuration readers take; a longer line reads as several.
constexpr int CFG_LINE_MAX = 199;

// Current directory, then prog_dir, then data_dir.
FILE* open_cfgfile(const char* name);
// Reads one line piece of at most size - 1 characters into buffer, like fgets on a text
// stream that turns a carriage return and line feed pair into one line feed, so that files
// written on either system read the same. Returns nullptr at the end of the file.
char* read_cfg_line(char* buffer, int size, FILE* stream);
int fill_dev_list();
void free_dev_list();
int find_device(const char* name);
void print_chip_list();
void print_device_info();
