// The chip table loaded from chips.cfg, and the lookup of the configuration files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct DeviceEntry {
    char name[20]; // without "AT", at most 19 characters
    uint8_t signature[3];
    uint32_t flash_size;
    uint16_t flash_page_size; // 0: written byte by byte
    uint32_t eeprom_size;     // 0: no EEPROM
    uint16_t eeprom_page_size;
    uint16_t erase_delay; // ms, whole: the bound of the wait for a chip that reports ready
    // The erase time itself, in us: the optional column 31, or erase_delay where a line does
    // not give it (the datasheets give some chips a time that is not whole milliseconds).
    uint32_t erase_us;
    uint16_t fuse_delay; // ms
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

    // The named words after the columns; 0 or false where a line does not give them.
    // Parallel mode, on the chips that erase and write fuses during the WR pulse itself: how
    // long WR is held low, inside the datasheet's limits (erase_pulse=, fuse_pulse=); 0:
    // erase_us and fuse_delay.
    uint32_t erase_pulse_us;
    uint32_t fuse_pulse_us;
    // The clock the low fuse selects, which sets the ISP clock phases (cksel=, ckdiv8=,
    // clocks=): the CKSEL bits and the CKDIV8 bit of the low fuse, and by CKSEL code the clock
    // in kHz, 0 where it is not on the chip. cksel_mask 0: the chip has no clock map.
    uint8_t cksel_mask;
    uint8_t ckdiv8_mask;
    uint16_t clock_khz[16];
    // Where the chip's serial programming differs from the common algorithm.
    bool isp_no_echo;      // Programming Enable is not echoed: there is nothing to synchronise to
    bool isp_no_readback;  // a byte being written does not read back as busy: no data polling
    bool isp_no_rdy_bsy;   // no Poll RDY/BSY instruction: the datasheet time is waited instead
    bool isp_erase_resets; // a chip erase ends programming mode until the next RESET pulse
    bool
        isp_erase_twice; // an erase is only sure after 0xFF is written at word 0 and it is repeated
    // High-voltage serial in the ATtiny15's form, 16 clocks a bit: the mode a named chip gets.
    bool hvs15;
};

constexpr int DEV_LIST_SLOTS = 400;
// Owned entries; the first nullptr ends the list.
extern DeviceEntry* dev_list[DEV_LIST_SLOTS];
// The selected chip, or nullptr. Non-null also marks the chip connection as open.
extern DeviceEntry* device;
extern const char* const socket_names[8];

// Directory of the running executable, ending in "/"; empty when it cannot be found (then not
// looked in). The entry sets it.
extern std::string prog_dir;
// The installed data directory, ending in "/" (empty: not looked in). Starts as the build's
// QORP_DATADIR; tests point it elsewhere.
extern std::string data_dir;
// The installed data directory relative to the installed binary's directory, ending in "/"
// ("../share/qorp/"), so that an install moved to another prefix finds its own data. Looked
// in below prog_dir; empty: not looked in.
extern std::string data_dir_from_prog;

// Another name of a chip, from an alias line of chips.cfg.
struct ChipAlias {
    char name[20];
    const DeviceEntry* entry; // the chip of the table it names
    // The chip with the waits of the alias line where the line gives its own (a part sold under
    // this name whose datasheet differs); find_device selects it for this name. Shared by the
    // names of one line.
    std::shared_ptr<DeviceEntry> own;
};
// Filled and emptied together with dev_list.
extern std::vector<ChipAlias> chip_aliases;

// Longest line piece the configuration readers take; a longer line reads as several.
constexpr int CFG_LINE_MAX = 199;

// The current directory, then prog_dir, the data directory below it and data_dir (each only
// once); `path`, when given, gets the path that opened.
FILE* open_cfgfile(const char* name, std::string* path = nullptr);
// The places open_cfgfile looks in, for a message: "the current directory, `/a/' or `/b/'".
std::string cfg_places();
// Reads one line piece of at most size - 1 characters into buffer, like fgets on a text
// stream that turns a carriage return and line feed pair into one line feed, so that files
// written on either system read the same. Returns nullptr at the end of the file.
char* read_cfg_line(char* buffer, int size, FILE* stream);
int fill_dev_list();
// The error for a failed fill_dev_list: where chips.cfg was looked for when it was found
// nowhere, otherwise the pointer to the debug messages that name the bad line.
void report_chips_cfg_failure();
void free_dev_list();
// Table names first, then the other names; letter case ignored.
int find_device(const char* name);
// The entry find_device would select, without selecting it; nullptr for none.
const DeviceEntry* named_device(const char* name);
// The invalid-name error for a name find_device refused, with the closest names it knows; the
// error quotes `typed`, the name as the user wrote it, when given.
void report_invalid_name(const char* name, const char* typed = nullptr);
// "the closest names are tiny85, tiny45 or tiny25; `qorp -n help' lists every chip".
std::string closest_names_text(const char* name);
void print_chip_list();
void print_device_info();
