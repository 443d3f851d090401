// Where a chip's serial number goes in the image and how it is written: `eeprom:0x10:4:le' is
// four bytes at EEPROM address 0x10, least significant first. Placing it makes only its bytes
// held bytes, so the write and the verification touch them and nothing else the file leaves out.
#pragma once

#include <cstdint>
#include <string>

enum SerialMemory { SERIAL_FLASH = 0, SERIAL_EEPROM = 1 };
enum SerialEncoding { SERIAL_LITTLE = 0, SERIAL_BIG = 1, SERIAL_ASCII = 2 };

struct SerialPlace {
    int memory = SERIAL_EEPROM;
    uint32_t address = 0;
    uint32_t size = 0;
    int encoding = SERIAL_LITTLE;
};

// Reads "<flash|eeprom>:<address>:<size>:<le|be|ascii>"; the address in decimal or 0x hex.
// false with what would have been accepted in `error`.
bool parse_serial_place(const std::string& text, SerialPlace& place, std::string& error);
// The largest number the place holds: 2^(8 size) - 1 in binary, 10^size - 1 in decimal digits.
uint64_t serial_limit(const SerialPlace& place);
// The bytes of `number` as the place writes it (decimal digits with leading zeros).
std::string serial_bytes(const SerialPlace& place, uint64_t number);
// Puts the number into the Flash or EEPROM image as if the file held those bytes, and extends
// the image's data size to them. The number must fit (serial_limit).
void place_serial(const SerialPlace& place, uint64_t number);
