// A serial number's place and the bytes it is written as.
#include <gtest/gtest.h>

#include "image/buffers.h"
#include "image/serial.h"

namespace {

TEST(SerialPlace, ReadsTheFourFields) {
    struct Case {
        const char* text;
        bool ok;
        int memory;
        uint32_t address, size;
        int encoding;
    } cases[] = {
        {"eeprom:0x10:4:le", true, SERIAL_EEPROM, 0x10, 4, SERIAL_LITTLE},
        {"flash:8188:4:be", true, SERIAL_FLASH, 8188, 4, SERIAL_BIG},
        {"eeprom:0:19:ascii", true, SERIAL_EEPROM, 0, 19, SERIAL_ASCII},
        {"eeprom:0xFFC:4:le", true, SERIAL_EEPROM, 0xFFC, 4, SERIAL_LITTLE},
        {"eeprom:0x10:4", false, 0, 0, 0, 0},
        {"eeprom:0x10:4:le:x", false, 0, 0, 0, 0},
        {"sram:0:1:le", false, 0, 0, 0, 0},
        {"eeprom:0x:1:le", false, 0, 0, 0, 0},
        {"eeprom:1a:1:le", false, 0, 0, 0, 0},
        {"eeprom:0:0:le", false, 0, 0, 0, 0},
        {"eeprom:0:20:ascii", false, 0, 0, 0, 0},
        {"eeprom:0xFFD:4:le", false, 0, 0, 0, 0},
        {"eeprom:0:1:LE", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SerialPlace p;
        std::string error;
        ASSERT_EQ(c.ok, parse_serial_place(c.text, p, error)) << error;
        EXPECT_EQ(c.ok, error.empty());
        if (!c.ok) continue;
        EXPECT_EQ(c.memory, p.memory);
        EXPECT_EQ(c.address, p.address);
        EXPECT_EQ(c.size, p.size);
        EXPECT_EQ(c.encoding, p.encoding);
    }
}

TEST(SerialPlace, BytesAndLimits) {
    struct Case {
        const char* place;
        uint64_t number;
        std::string bytes;
        uint64_t limit;
    } cases[] = {
        {"eeprom:0:4:le", 0x01020304, std::string("\x04\x03\x02\x01", 4), 0xFFFFFFFF},
        {"eeprom:0:3:be", 0x0A0B0C, std::string("\x0A\x0B\x0C", 3), 0xFFFFFF},
        {"eeprom:0:1:le", 255, "\xFF", 255},
        {"eeprom:0:6:ascii", 1005, "001005", 999999},
        {"eeprom:0:8:le", UINT64_MAX, std::string(8, '\xFF'), UINT64_MAX},
        {"eeprom:0:19:ascii", 0, std::string(19, '0'), 9999999999999999999ULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.place);
        SerialPlace p;
        std::string error;
        ASSERT_TRUE(parse_serial_place(c.place, p, error));
        EXPECT_EQ(c.bytes, serial_bytes(p, c.number));
        EXPECT_EQ(c.limit, serial_limit(p));
    }
}

// Only the number's bytes become held bytes; the image's data reaches them.
TEST(SerialPlace, PlacingHoldsOnlyItsBytes) {
    ASSERT_EQ(0, allocate_buffers());
    SerialPlace p;
    std::string error;
    ASSERT_TRUE(parse_serial_place("eeprom:0x20:2:be", p, error));
    eeprom_buffer[0] = 0x11;
    eeprom_held[0] = 1;
    eeprom_data_size = 1;
    place_serial(p, 0xBEEF);
    EXPECT_EQ(3u, count_held(eeprom_held, EEPROM_BUFFER_SIZE));
    EXPECT_EQ(0xBE, eeprom_buffer[0x20]);
    EXPECT_EQ(0xEF, eeprom_buffer[0x21]);
    EXPECT_EQ(0x22u, eeprom_data_size);
    EXPECT_EQ(0u, count_held(flash_held, FLASH_BUFFER_SIZE));
    // The CRC-32 of the held bytes in address order: 11 BE EF, as zlib's crc32 gives it.
    EXPECT_EQ(0xA8566C8Au, held_crc32(eeprom_buffer, eeprom_held, EEPROM_BUFFER_SIZE));
    ASSERT_EQ(0, allocate_buffers());
}

} // namespace
