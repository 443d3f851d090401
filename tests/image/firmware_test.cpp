// Choosing the format by content, and sorting a file's data by the toolchain's address map.
#include <gtest/gtest.h>

#include "image/buffers.h"
#include "image/image_support.h"

namespace {

const std::string END = ":00000001FF\n";

std::string linear(uint16_t upper) {
    return intel_record(2, 0, 0x04,
                        {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
}

TEST(ImageFormat, ContentDecidesAndBinaryOnlyWhereAllowed) {
    const std::string binary_with_record("\x0C\x94\x00\x00\n:00000001FF\n", 18);
    struct Case {
        const char* name;
        std::string data;
        int never, not_text, any; // by BinaryRule
    };
    const Case cases[] = {
        {"ELF magic",
         std::string("\x7F"
                     "ELF\x01\x01\x01",
                     7),
         FORMAT_ELF, FORMAT_ELF, FORMAT_ELF},
        {"Intel HEX", ":00000001FF\n", FORMAT_HEX, FORMAT_HEX, FORMAT_HEX},
        // A comment line makes the file no less a record file; the reader then refuses it.
        {"S-records after a comment", "# made by hand\nS9030000FC\n", FORMAT_HEX, FORMAT_HEX,
         FORMAT_HEX},
        // Text is a binary image only where the name says so (main.c given with -C is not).
        {"text without records", "int main() {}\n", FORMAT_NONE, FORMAT_NONE, FORMAT_BINARY},
        {"a fuse file", "; Low: E1\nCKSEL0=1\nS8515C=0\n", FORMAT_NONE, FORMAT_NONE, FORMAT_BINARY},
        {"empty", "", FORMAT_NONE, FORMAT_BINARY, FORMAT_BINARY},
        {"machine code with a line like a record", binary_with_record, FORMAT_HEX, FORMAT_BINARY,
         FORMAT_BINARY},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(image_format(c.data.data(), c.data.size(), BinaryRule::NEVER), c.never) << c.name;
        EXPECT_EQ(image_format(c.data.data(), c.data.size(), BinaryRule::NOT_TEXT), c.not_text)
            << c.name;
        EXPECT_EQ(image_format(c.data.data(), c.data.size(), BinaryRule::ANY), c.any) << c.name;
    }
}

struct Parsed {
    int result;
    FirmwareImage image;
    Bytes flash = Bytes(64, 0xFF);
    Bytes eeprom = Bytes(16, 0xFF);
};

Parsed parse(const std::string& text, BinaryRule binary = BinaryRule::NEVER) {
    Parsed p{0, {}};
    p.image.flash = {p.flash.data(), static_cast<uint32_t>(p.flash.size())};
    p.image.eeprom = {p.eeprom.data(), static_cast<uint32_t>(p.eeprom.size())};
    p.result = parse_image(text.data(), text.size(), binary, p.image);
    return p;
}

TEST(AddressMap, EachMemoryFromItsBase) {
    Parsed p =
        parse(data_record(0x10, {1, 2, 3}) + linear(0x0081) + data_record(4, {0xA5, 0x5A}) +
              linear(0x0082) + data_record(0, {0xE2, 0xDA, 0x05}) + linear(0x0083) +
              data_record(0, {0xEF}) + linear(0x0084) + data_record(0, {0x0F, 0x95, 0x1E}) + END);
    ASSERT_EQ(p.result, READ_OK);
    EXPECT_EQ(p.image.format, FORMAT_HEX);
    EXPECT_EQ(p.image.flash.size, 0x13u);
    EXPECT_EQ(p.image.flash.bytes, 3u);
    EXPECT_EQ(p.flash[0x12], 3);
    EXPECT_EQ(p.image.eeprom.size, 6u);
    EXPECT_EQ(p.image.eeprom.bytes, 2u);
    EXPECT_EQ(p.eeprom[4], 0xA5);
    EXPECT_EQ(Bytes(p.image.fuse, p.image.fuse + 3), (Bytes{0xE2, 0xDA, 0x05}));
    EXPECT_EQ(p.image.fuse_given, 7);
    EXPECT_TRUE(p.image.lock_given);
    EXPECT_EQ(p.image.lock, 0xEF);
    // Stored last byte first, as <avr/signature.h> writes it.
    EXPECT_EQ(Bytes(p.image.signature, p.image.signature + 3), (Bytes{0x1E, 0x95, 0x0F}));
    EXPECT_EQ(p.image.signature_given, 7);
}

TEST(AddressMap, PartialFusesAndDataPastTheBuffersAreCounted) {
    Parsed p = parse(data_record(60, pattern(8)) + linear(0x0081) + data_record(14, pattern(4)) +
                     linear(0x0082) + data_record(1, {0xD9}) + END);
    ASSERT_EQ(p.result, READ_OK);
    EXPECT_EQ(p.image.flash.size, 68u);
    EXPECT_EQ(p.flash[63], pattern(8)[3]);
    EXPECT_EQ(p.image.eeprom.size, 18u);
    EXPECT_EQ(p.image.fuse_given, 2);
    EXPECT_EQ(p.image.fuse[0], 0xFF);
    EXPECT_FALSE(p.image.lock_given);
}

// Below the data space a HEX file's data is Flash, for the size check to refuse what the chip
// cannot take; from the data space on, where the map has no memory (SRAM, a fourth fuse byte,
// past the map), nothing could take it, with -I or without.
TEST(AddressMap, HexDataOutsideTheMap) {
    struct Case {
        uint16_t upper;
        uint16_t offset;
        int result;
        uint32_t flash_size;
        uint64_t stray;
    };
    const Case cases[] = {
        {0x007F, 0xFF00, READ_OK, 0x7FFF04, 0},    {0x0080, 0x0100, READ_STRAY, 0, 0x800100},
        {0x0090, 0x0000, READ_STRAY, 0, 0x900000}, {0x0082, 0x0003, READ_STRAY, 0, 0x820003},
        {0x0083, 0x0001, READ_STRAY, 0, 0x830001}, {0x0084, 0x0003, READ_STRAY, 0, 0x840003},
        {0x0085, 0x0000, READ_STRAY, 0, 0x850000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.upper);
        Parsed p = parse(linear(c.upper) + data_record(c.offset, pattern(4)) + END);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.image.flash.size, c.flash_size);
        EXPECT_EQ(p.image.stray_address, c.stray);
        EXPECT_EQ(p.flash, Bytes(64, 0xFF));
    }
}

TEST(AddressMap, BinaryIsFlashFromZeroWithItsWholeLength) {
    Bytes data = pattern(100, 0x01);
    data[5] = 0; // machine code, not text
    Parsed p = parse(std::string(data.begin(), data.end()), BinaryRule::NOT_TEXT);
    ASSERT_EQ(p.result, READ_OK);
    EXPECT_EQ(p.image.format, FORMAT_BINARY);
    EXPECT_EQ(p.image.flash.size, 100u);
    EXPECT_EQ(p.flash, Bytes(data.begin(), data.begin() + 64));
    EXPECT_EQ(p.image.eeprom.bytes, 0u);
}

TEST(AddressMap, FormatResults) {
    EXPECT_EQ(parse("text\n").result, READ_NO_RECORDS);
    EXPECT_EQ(parse("text\n", BinaryRule::NOT_TEXT).result, READ_TEXT);
    Parsed bad = parse(data_record(0, {1}) + "\n:zz\n");
    EXPECT_EQ(bad.result, READ_FORMAT);
    EXPECT_EQ(bad.image.error_line, 3);
    EXPECT_EQ(bad.image.problem, "a character that is no hex digit inside the record");
    EXPECT_EQ(bad.image.error_excerpt, ":zz");
    Parsed cut = parse(data_record(0, {1}));
    EXPECT_EQ(cut.result, READ_FORMAT);
    EXPECT_EQ(cut.image.error_line, 0);
    EXPECT_EQ(cut.image.problem, "no end-of-file record: the file may be cut short");
    Parsed elf = parse(std::string("\x7F"
                                   "ELF",
                                   4));
    EXPECT_EQ(elf.result, READ_BAD_ELF);
    EXPECT_EQ(elf.image.problem.rfind("is truncated or damaged: ", 0), 0u) << elf.image.problem;
}

} // namespace
