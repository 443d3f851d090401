// The virtual chips: what each AVR model is, taken from its datasheet. Kept apart from the
// tool's own chip table on purpose, so that a test can hold the two against each other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

enum SimHvInterface : uint8_t { HV_PP, HV_HVSP };

// How ISP reaches the fuse and lock bits; each chip answers only the forms its datasheet lists.
enum SimFuseRead : uint8_t {
    FREAD_NONE,     // fuse and lock bits are not readable in ISP
    FREAD_COMBINED, // 58 xx xx: LB1 b7, LB2 b6, fuse bits in place, in one byte
    FREAD_SEPARATE, // 50 00 / 58 08 / 50 08 fuses, 58 00 lock
};
enum SimFuseWrite : uint8_t {
    FWRITE_NONE, // fuses only in high-voltage modes
    FWRITE_BIT0, // AC 1011111F: the one clock fuse (bit 0)
    FWRITE_LOW5, // AC 101xxxxx: fuse bits 4-0 in the second byte
    FWRITE_NEW,  // AC A0 / A8 / A4, data in the fourth byte
};
enum SimLockWrite : uint8_t {
    LWRITE_OLD, // AC 111xx21x: lock bits in the second byte
    LWRITE_NEW, // AC E0 xx data
};

enum SimModelFlags : uint8_t {
    F_LONG_PULSE = 0x01,     // parallel erase and fuse writes happen at the end of a long WR pulse
    F_LOCKED_PATTERN = 0x02, // in lock mode 3 ISP reads give the low address byte (00 01 02)
    F_NO_POLL = 0x04,        // reads during a write give the old contents, not a busy value
    F_SCI16 = 0x08,          // high-voltage serial takes 16 SCI pulses per bit
    F_ERASE_RESET = 0x10,    // an ISP chip erase ends programming mode until a RESET pulse
    F_NO_ECHO = 0x20,        // ISP echoes nothing, Programming Enable's 0x53 included
    F_EESAVE_LOCKED = 0x40,  // EESAVE cannot be programmed while any lock bit is programmed
    F_NO_RDY_BSY = 0x80,     // no Poll RDY/BSY in ISP, though the chip has the new fuse forms
};

struct SimModel {
    const char* name; // without "AT"
    uint8_t signature[3];
    uint32_t flash_size;
    uint16_t flash_page_size; // bytes; 0 = written a byte at a time
    uint16_t eeprom_size;
    uint8_t eeprom_page_size; // 0 = written a byte at a time
    SimHvInterface hv;
    bool isp;
    uint8_t fuse_bytes; // 0: the fuse bits share the lock read in high-voltage modes
    uint8_t calibration_bytes;
    uint8_t fuse_default[3];
    uint8_t fuse_mask[3]; // bits that exist; the others read as 1
    uint8_t lock_mask;
    bool old_lock_layout; // LB1/LB2 in bits 1/2 instead of 0/1
    uint32_t erase_us, flash_write_us, eeprom_write_us;
    uint8_t flash_busy_value;     // what a read of the byte being written gives
    uint8_t eeprom_busy_value[2]; // first and second half of the write
    SimFuseRead fuse_read;
    SimFuseWrite fuse_write;
    SimLockWrite lock_write;
    // Fuse bit numbers (byte index * 8 + bit), -1 where the chip has no such bit.
    int8_t spien, rstdisbl, dwen, eesave;
    uint8_t flags;
};

extern const SimModel sim_models[];
extern const size_t sim_model_count;

// Bits of the serial fuse instructions, low/high/extended: the write takes only values with the
// fixed-one bits at 1 (the chip ignores any other), and the read leaves the unreported bits
// undefined, which the models drive as 0.
struct SimIspFuseBits {
    uint8_t fixed_ones[3];
    uint8_t unreported[3];
};
const SimIspFuseBits& sim_isp_fuse_bits(const SimModel& model);

// Whether ISP answers Poll RDY/BSY (F0): the chips with the new fuse write forms and more than
// one fuse byte list it, those flagged F_NO_RDY_BSY excepted.
bool sim_has_rdy_bsy(const SimModel& model);

// Case-insensitive, with or without the "AT" prefix; nullptr when unknown.
const SimModel* sim_find_model(std::string_view name);
