// The fuse value record, and folding fuse value texts and default requests into it.
#pragma once

#include <cstddef>
#include <cstdint>

// What is to be written to the fuse bytes: bit k of the masks and index k of the arrays is fuse
// byte k (0 low, 1 high, 2 extended, 3 lock). A byte in fuse_write_mask is written as
// (read value & fuse_and) | fuse_or; one in fuse_default_mask takes the chip's default first.
struct FuseRecord {
    uint8_t fuse_and[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t fuse_or[4] = {0x00, 0x00, 0x00, 0x00};
    uint16_t fuse_write_mask = 0;
    uint16_t fuse_default_mask = 0;
};
extern FuseRecord fuse_record;

// Where the syntax of a fuse value text first goes wrong (the text `parse_fuses` would quote),
// or nullptr when every item is well formed. Names are not looked up.
const char* fuse_text_error(const char* text);
// True when a well-formed text holds no item at all (empty, or blanks only).
bool fuse_text_is_empty(const char* text);
// Folds a fuse value text into the fuse value record; 0, or 20 after its error line. `where`
// ("`x.fus' line 3: ") says where a text from a file came from.
int parse_fuses(const char* text, const char* where = "");
void parse_fuses_default();

// The one syntax of a whole fuse byte, for the byte options and for byte values in fuse files:
// "0x" or "0X" and one or two hex digits, all eight binary digits, or "*" for the default;
// blanks around it are ignored.
enum FuseByteValue { FUSE_BYTE_BAD = -1, FUSE_BYTE_VALUE = 0, FUSE_BYTE_DEFAULT = 1 };
FuseByteValue parse_fuse_byte(const char* text, uint8_t* value);
