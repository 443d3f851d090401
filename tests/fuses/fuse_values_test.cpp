#include <gtest/gtest.h>

#include <array>
#include <string>

#include "fuses/fuse_fixture.h"
#include "fuses/fuse_values.h"

namespace {

const std::string LONG_150(150, 'q');
const std::string LONG_199(199, 'r');

class FuseValues : public FuseTest {
  protected:
    void SetUp() override {
        FuseTest::SetUp();
        describe({
            {0, "CKSEL0", ""},
            {1, "CKSEL1", ""},
            {7, "BODLEVEL", "Brown-out level"},
            {8, LONG_150, ""},
            {9, LONG_199, ""},
            {13, "SpiEn", "Serial programming enabled"},
            {24, "LB1", ""},
            {25, "LB2", ""},
        });
    }
};

struct TextCase {
    std::string text;
    int status;
    std::array<uint8_t, 4> fuse_and;
    std::array<uint8_t, 4> fuse_or;
    uint16_t write_mask;
    std::string err;
};

constexpr std::array<uint8_t, 4> KEEP_AND = {0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::array<uint8_t, 4> KEEP_OR = {0, 0, 0, 0};

// What an unknown name's error adds: the chip, and where its bits are listed.
const std::string NO_SUCH_BIT =
    "': the ATmega8 has no fuse bit of that name (`qorp -f help' lists them)\n";

TEST_F(FuseValues, TextSyntaxAndEffects) {
    const TextCase cases[] = {
        {"", 0, KEEP_AND, KEEP_OR, 0, ""},
        {"CKSEL0=0", 0, {0xFE, 0xFF, 0xFF, 0xFF}, KEEP_OR, 0x1, ""},
        // Case is ignored; bytes are marked independently.
        {"cksel1=1,spien=0,lb2=0", 0, {0xFF, 0xDF, 0xFF, 0xFD}, {0x02, 0, 0, 0}, 0xB, ""},
        // Items need their comma: one forgotten is no second item. The item before it stands.
        {"CKSEL0=0CKSEL1=1",
         20,
         {0xFE, 0xFF, 0xFF, 0xFF},
         KEEP_OR,
         0x1,
         "error: invalid parameter: `CKSEL1=1' (settings are NAME=0, NAME=1 or NAME=*, separated "
         "by commas)\n"},
        {"CKSEL0=0 CKSEL1=1",
         20,
         {0xFE, 0xFF, 0xFF, 0xFF},
         KEEP_OR,
         0x1,
         "error: invalid parameter: ` CKSEL1=1' (settings are NAME=0, NAME=1 or NAME=*, separated "
         "by commas)\n"},
        // Blanks around items mean nothing.
        {" CKSEL0=0 ,\tCKSEL1=1 , ", 0, {0xFE, 0xFF, 0xFF, 0xFF}, {0x02, 0, 0, 0}, 0x1, ""},
        {"   ", 0, KEEP_AND, KEEP_OR, 0, ""},
        // The later item for a bit wins, and "*" brings the default back (low default E1: bit 0 is
        // 1).
        {"CKSEL0=0,CKSEL0=1", 0, KEEP_AND, {0x01, 0, 0, 0}, 0x1, ""},
        {"CKSEL0=0,CKSEL0=*", 0, KEEP_AND, {0x01, 0, 0, 0}, 0x1, ""},
        {"CKSEL1=*", 0, {0xFD, 0xFF, 0xFF, 0xFF}, KEEP_OR, 0x1, ""},
        // The lock bits' `*' is the factory state, unlocked, not the table's lock value (FC).
        {"LB1=*,LB2=*", 0, KEEP_AND, {0, 0, 0, 0x03}, 0x8, ""},
        {"BODLEVEL=1,", 0, KEEP_AND, {0x80, 0, 0, 0}, 0x1, ""},
        {LONG_150 + "=0", 0, {0xFF, 0xFE, 0xFF, 0xFF}, KEEP_OR, 0x2, ""},
        // Items before a bad one are applied already.
        {"CKSEL0=0,,CKSEL1=1",
         20,
         {0xFE, 0xFF, 0xFF, 0xFF},
         KEEP_OR,
         0x1,
         "error: invalid parameter: `,CKSEL1=1' (settings are NAME=0, NAME=1 or NAME=*, separated "
         "by commas)\n"},
        {"CKSEL0=10",
         20,
         KEEP_AND,
         {0x01, 0, 0, 0},
         0x1,
         "error: invalid parameter: `0' (settings are NAME=0, NAME=1 or NAME=*, separated by "
         "commas)\n"},
        {"CKSEL0", 20, KEEP_AND, KEEP_OR, 0,
         "error: invalid parameter: `CKSEL0' (settings are NAME=0, NAME=1 or NAME=*, separated by "
         "commas)\n"},
        {"CKSEL0,CKSEL1=1", 20, KEEP_AND, KEEP_OR, 0,
         "error: invalid parameter: `CKSEL0,CKSEL1=1' (settings are NAME=0, NAME=1 or NAME=*, "
         "separated by commas)\n"},
        {"=1", 20, KEEP_AND, KEEP_OR, 0,
         "error: invalid parameter: `=1' (settings are NAME=0, NAME=1 or NAME=*, separated by "
         "commas)\n"},
        {"CKSEL0=2", 20, KEEP_AND, KEEP_OR, 0,
         "error: invalid parameter: `CKSEL0=2' (settings are NAME=0, NAME=1 or NAME=*, separated "
         "by commas)\n"},
        {"CKSEL0=", 20, KEEP_AND, KEEP_OR, 0,
         "error: invalid parameter: `CKSEL0=' (settings are NAME=0, NAME=1 or NAME=*, separated by "
         "commas)\n"},
        {"CKSEL0 =0", 20, KEEP_AND, KEEP_OR, 0, "error: unknown fuse: `CKSEL0 " + NO_SUCH_BIT},
        // A bit the chip has but the descriptions leave out cannot be named.
        {"CKSEL2=0", 20, KEEP_AND, KEEP_OR, 0, "error: unknown fuse: `CKSEL2" + NO_SUCH_BIT},
        // A name too long to keep must not match a described name by its first characters.
        {LONG_199 + "x=1", 20, KEEP_AND, KEEP_OR, 0,
         "error: unknown fuse: `" + LONG_199 + "x" + NO_SUCH_BIT},
        {std::string(400, 'z') + "=1", 20, KEEP_AND, KEEP_OR, 0,
         "error: unknown fuse: `" + std::string(400, 'z') + NO_SUCH_BIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        reset_fuse_request();
        testing::internal::CaptureStderr();
        int status = parse_fuses(c.text.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(err, c.err);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(fuse_record.fuse_and[k], c.fuse_and[k]) << "byte " << k;
            EXPECT_EQ(fuse_record.fuse_or[k], c.fuse_or[k]) << "byte " << k;
        }
        EXPECT_EQ(fuse_record.fuse_write_mask, c.write_mask);
        EXPECT_EQ(fuse_record.fuse_default_mask, 0);
    }
}

TEST_F(FuseValues, DebugLineShowsTheDescribedSpellingAndResolvedValue) {
    set_msg_verbosity(2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_fuses("spien=*,cksel0=0"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "fuse bit SpiEn to write: 0\nfuse bit CKSEL0 to write: 0\n");
}

TEST(FuseTextSyntax, WhereItFirstGoesWrong) {
    const struct {
        const char* text;
        const char* wrong; // nullptr: well formed
    } cases[] = {
        {"", nullptr},
        {"A=1", nullptr},
        {" A=1 , b=* ,", nullptr},
        {"RSTDISBL=1BOOTRST=0", "BOOTRST=0"},
        {"A=10", "0"},
        {"A=1,,B=0", ",B=0"},
        {"A=1, =0", " =0"},
        {"A", "A"},
        {"A=2", "A=2"},
        {"A=1  (description)", "  (description)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const char* wrong = fuse_text_error(c.text);
        if (c.wrong == nullptr)
            EXPECT_EQ(wrong, nullptr);
        else
            EXPECT_STREQ(wrong, c.wrong);
    }
}

TEST(FuseByteSyntax, HexWithItsPrefixAllEightBinaryDigitsOrTheDefault) {
    const struct {
        const char* text;
        FuseByteValue kind;
        uint8_t value;
    } cases[] = {
        {"0xE1", FUSE_BYTE_VALUE, 0xE1},
        {"0XE1", FUSE_BYTE_VALUE, 0xE1},
        {"0xf", FUSE_BYTE_VALUE, 0x0F},
        {"0x00", FUSE_BYTE_VALUE, 0x00},
        {"11100001", FUSE_BYTE_VALUE, 0xE1},
        {"00000000", FUSE_BYTE_VALUE, 0x00},
        {" 0xFF\t", FUSE_BYTE_VALUE, 0xFF},
        {"*", FUSE_BYTE_DEFAULT, 0},
        {" * ", FUSE_BYTE_DEFAULT, 0},
        // Decimal, bare hex and short binary would each be a guess.
        {"10", FUSE_BYTE_BAD, 0},
        {"228", FUSE_BYTE_BAD, 0},
        {"E4", FUSE_BYTE_BAD, 0},
        {"1110000", FUSE_BYTE_BAD, 0},
        {"111000011", FUSE_BYTE_BAD, 0},
        {"0x", FUSE_BYTE_BAD, 0},
        {"0x1FF", FUSE_BYTE_BAD, 0},
        {"0x0E1", FUSE_BYTE_BAD, 0},
        {"0xG1", FUSE_BYTE_BAD, 0},
        {"1110000x", FUSE_BYTE_BAD, 0},
        {"-0x1", FUSE_BYTE_BAD, 0},
        {"0x E1", FUSE_BYTE_BAD, 0},
        {"", FUSE_BYTE_BAD, 0},
        {"**", FUSE_BYTE_BAD, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t value = 0xCC;
        EXPECT_EQ(parse_fuse_byte(c.text, &value), c.kind);
        if (c.kind == FUSE_BYTE_VALUE)
            EXPECT_EQ(value, c.value);
        else
            EXPECT_EQ(value, 0xCC); // untouched
    }
}

TEST_F(FuseValues, DefaultsReplaceWholeRequestedBytesOnly) {
    fuse_record.fuse_and[0] = fuse_record.fuse_or[0] = 0xCC;
    fuse_record.fuse_and[1] = fuse_record.fuse_or[1] = 0xCC;
    fuse_record.fuse_and[3] = fuse_record.fuse_or[3] = 0xCC;
    fuse_record.fuse_default_mask = 0x9; // low and lock
    fuse_record.fuse_write_mask = 0x9;
    set_msg_verbosity(2);
    testing::internal::CaptureStderr();
    parse_fuses_default();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "low fuse byte to write: 0xE1, the factory value\nlock byte to write: 0xFC, the "
              "factory value\n");
    EXPECT_EQ(fuse_record.fuse_and[0], 0xE1);
    EXPECT_EQ(fuse_record.fuse_or[0], 0xE1);
    EXPECT_EQ(fuse_record.fuse_and[1], 0xCC);
    EXPECT_EQ(fuse_record.fuse_or[1], 0xCC);
    EXPECT_EQ(fuse_record.fuse_and[3], 0xFC);
    EXPECT_EQ(fuse_record.fuse_or[3], 0xFC);
    EXPECT_EQ(fuse_record.fuse_write_mask, 0x9);
}

} // namespace
