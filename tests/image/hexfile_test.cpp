#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "image/buffers.h"
#include "image/image_support.h"

namespace {

constexpr uint32_t IMAGE_128K = 0x20000;

// Where the bytes of a loaded image are expected; every other byte must still be 0xFF.
using Regions = std::map<uint32_t, Bytes>;

::testing::AssertionResult image_matches(const Bytes& image, const Regions& regions) {
    Bytes expected(image.size(), 0xFF);
    for (const auto& [address, bytes] : regions)
        std::copy(bytes.begin(), bytes.end(), expected.begin() + address);
    auto [got, want] = std::mismatch(image.begin(), image.end(), expected.begin());
    if (got == image.end()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "first difference at 0x" << std::hex << (got - image.begin()) << ": 0x" << int(*got)
           << " instead of 0x" << int(*want);
}

Bytes first(const Bytes& b, size_t n) {
    return Bytes(b.begin(), b.begin() + n);
}

std::string lower_data_digits(std::string record) {
    // Data digits start after ':', count, address and type.
    for (size_t i = 9; i + 3 < record.size(); ++i)
        record[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(record[i])));
    return record;
}

std::string crlf(const std::string& lf_text) {
    std::string out;
    for (char c : lf_text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

const Bytes P16 = pattern(16, 0xCC);
const Bytes P4 = pattern(4, 0x3C);

struct ReaderCase {
    const char* name;
    std::string text;
    int32_t result;
    uint32_t size;
    Regions regions;
    uint32_t maxsize = IMAGE_128K;
    const char* reason = ""; // for a refused text: what the error line says
};

const std::string END = ":00000001FF\n";
const std::string S9 = "S9030000FC\n";

std::vector<ReaderCase> reader_cases() {
    // A record that fills an overlong line, so that a second record would begin exactly at
    // the 600th character if the rest of the line were read as a line of its own.
    std::string first_record = data_record(0x0000, P4);
    first_record.pop_back();
    std::string overlong = first_record + std::string(599 - first_record.size(), ' ') +
                           data_record(0x0040, P4) + ":zz\n";
    const char* no_colon = "no `:' at the start";
    return {
        {"DataRecordLoadsAtItsAddress", data_record(0x0000, P16) + END, 0, 16, {{0, P16}}},
        // The toolchain's readers take either case.
        {"LowerCaseDigitsLoad",
         lower_data_digits(data_record(0x0000, P16)) + END,
         0,
         16,
         {{0, P16}}},
        {"SegmentRecordMovesTheBase",
         ":020000021000EC\n" + data_record(0x0000, P16) + END,
         0,
         0x10010,
         {{0x10000, P16}}},
        {"LinearRecordMovesTheBase",
         ":020000040001F9\n" + data_record(0x0000, P16) + END,
         0,
         0x10010,
         {{0x10000, P16}}},
        {"RecordRunsOnPast64KWithoutWrapping",
         data_record(0xFFF8, P16) + END,
         0,
         0x10008,
         {{0xFFF8, P16}}},
        {"BytesPastMaxsizeAreCountedNotStored",
         data_record(0x0018, P16) + END,
         0,
         0x28,
         {{0x18, first(P16, 8)}},
         0x20},
        {"RecordAt1FFF0Of32BytesStoresUpTo128K",
         ":020000021000EC\n" + data_record(0xFFF0, pattern(32, 0xCC)) + END,
         0,
         IMAGE_128K + 16,
         {{0x1FFF0, P16}}},
        {"EndRecordWithDataIsAFormatError",
         intel_record(1, 0, 0x01, {0xAA}),
         1,
         0,
         {},
         IMAGE_128K,
         "an end-of-file record with data"},
        // A file cut at a line end: its records read, but it is refused as a whole.
        {"FileWithoutEndRecordIsRefused",
         data_record(0x0010, P4),
         HEX_NO_END,
         0x14,
         {{0x10, P4}},
         IMAGE_128K,
         "no end-of-file record: the file may be cut short"},
        {"DataAfterTheLastEndRecordIsCutShort",
         END + data_record(0x0010, P4),
         HEX_NO_END,
         0x14,
         {{0x10, P4}}},
        {"FilesJoinedOneAfterTheOtherLoad",
         data_record(0, P4) + END + data_record(0x0010, P4) + END,
         0,
         0x14,
         {{0, P4}, {0x10, P4}}},
        {"NoDataRecordsIsLeftToTheCaller", END, 0, 0, {}},
        {"BlankLinesCountInTheLineNumber",
         "\n \t\n" + data_record(0, P4) + ":10000000zz\n",
         4,
         4,
         {{0, P4}},
         IMAGE_128K,
         "a character that is no hex digit inside the record"},
        {"CommentLineIsAFormatError",
         "# made by hand\n" + data_record(0, P4) + END,
         1,
         0,
         {},
         IMAGE_128K,
         no_colon},
        {"BadChecksumStoresNothing",
         ":0400000001020304F3\n",
         1,
         0,
         {},
         IMAGE_128K,
         "checksum is 0xF3, the record needs 0xF2"},
        {"UnknownRecordType",
         intel_record(0, 0, 0x06, {}),
         1,
         0,
         {},
         IMAGE_128K,
         "record type 06 is not one qorp knows"},
        {"SegmentRecordWithWrongCount", intel_record(1, 0, 0x02, {0x10}), 1, 0, {}},
        {"SegmentValueFFFFIsRefused", intel_record(2, 0, 0x02, {0xFF, 0xFF}), 1, 0, {}},
        {"LinearValueFFFFIsRefused", intel_record(2, 0, 0x04, {0xFF, 0xFF}), 1, 0, {}},
        {"StartAddressRecordsAreReadAndIgnored",
         intel_record(4, 0, 0x03, {0xFF, 0xFF, 0xFF, 0xFF}) +
             intel_record(4, 0, 0x05, {0x00, 0x00, 0x01, 0x00}) + data_record(0, P4) + END,
         0,
         4,
         {{0, P4}}},
        {"StartAddressRecordWithWrongCount", intel_record(2, 0, 0x05, {0, 0}), 1, 0, {}},
        {"StartAddressRecordWithBadDigit", ":0400000300G0000009\n", 1, 0, {}},
        {"RecordCutShortByTheLineEnd",
         data_record(0, P16).substr(0, 20) + "\n",
         1,
         0,
         {},
         IMAGE_128K,
         "the line ends before the record does: its length says 21 bytes, the line holds 9"},
        {"ErrorStopsReadingAndKeepsWhatWasStored",
         data_record(0, P4) + ":zz\n" + data_record(0x10, P4),
         2,
         4,
         {{0, P4}}},
        {"S1RecordLoads", s_record(1, 0x0000, P16) + S9, 0, 16, {{0, P16}}},
        {"S2RecordLoadsAbove64K",
         s_record(2, 0x10100, P4) + "S804000000FB\n",
         0,
         0x10104,
         {{0x10100, P4}}},
        {"S3RecordIsStoredUpToMaxsize",
         s_record(3, 0x1FFF8, P16) + "S70500000000FA\n",
         0,
         IMAGE_128K + 8,
         {{0x1FFF8, first(P16, 8)}}},
        {"HeaderAndCountRecordsAreRead",
         "S00600004844521B\n" + s_record(1, 0, P4) + "S5030001FB\n" + S9,
         0,
         4,
         {{0, P4}}},
        {"CountRecordThatMissesALine",
         s_record(1, 0, P4) + "S5030002FA\n" + S9,
         2,
         4,
         {{0, P4}},
         IMAGE_128K,
         "the count record says 2 data records, the file has 1 before it"},
        {"DamagedHeaderIsRefused", "S0zz\n" + s_record(1, 0, P4) + S9, 1, 0, {}},
        {"DamagedRecordType",
         s_record(1, 0, P4) + "Sx" + s_record(1, 4, P4).substr(2) + S9,
         2,
         4,
         {{0, P4}},
         IMAGE_128K,
         "no record type digit after the `S'"},
        {"ReservedS4IsRefused",
         "S4030000FC\n" + s_record(1, 0, P4) + S9,
         1,
         0,
         {},
         IMAGE_128K,
         "record type S4 is not one qorp knows"},
        {"SRecordFileWithoutEndRecordIsRefused",
         s_record(1, 0, P4),
         HEX_NO_END,
         4,
         {{0, P4}},
         IMAGE_128K,
         "no end record (S7, S8, S9) or count record (S5, S6) after the last data record: the "
         "file may be cut short"},
        // As a file without a start address ends.
        {"SRecordFileEndingInItsCountRecord", s_record(1, 0, P4) + "S5030001FB\n", 0, 4, {{0, P4}}},
        {"SRecordThatLostItsS",
         s_record(1, 0, P4) + s_record(1, 4, P4).substr(1) + S9,
         2,
         4,
         {{0, P4}},
         IMAGE_128K,
         "no `S' at the start"},
        {"S1BadChecksum",
         "S107000001020304F0\n",
         1,
         0,
         {},
         IMAGE_128K,
         "checksum is 0xF0, the record needs 0xEE"},
        {"S1CountTooShortForItsAddress", "S1020000FD\n", 1, 0, {}},
        {"S3AddressFFFFFFFFIsAnAddress",
         s_record(3, 0xFFFFFFFF, {}) + "S70500000000FA\n",
         0,
         0,
         {}},
        {"CrLfLinesLoadLikeLfLines",
         crlf("\n:020000021000EC\n" + data_record(0, P16) + s_record(1, 0x20, P4) +
              "S9030000FC\n:00000001FF\n"),
         0,
         0x10010,
         {{0x10000, P16}, {0x20, P4}}},
        {"CrLfDoesNotHideABadChecksum", crlf(":0400000001020304F3\n"), 1, 0, {}},
        {"RecordInAnOverlongLineIsAFormatError",
         overlong,
         1,
         0,
         {},
         IMAGE_128K,
         "text after the checksum"},
        // The later base record gives the base alone, of either type: 04 0081 then 02 0000 is
        // not the EEPROM, and 04 0080 then 02 1000 not its start.
        {"SegmentRecordReplacesALinearBase",
         intel_record(2, 0, 0x04, {0x00, 0x81}) + intel_record(2, 0, 0x02, {0x00, 0x00}) +
             data_record(0x0030, P4) + END,
         0,
         0x34,
         {{0x30, P4}}},
        {"LinearRecordReplacesASegmentBase",
         intel_record(2, 0, 0x02, {0x10, 0x00}) + intel_record(2, 0, 0x04, {0x00, 0x00}) +
             data_record(0x0030, P4) + END,
         0,
         0x34,
         {{0x30, P4}}},
        // Files joined with cat: each starts at base 0 after the end-of-file record before it.
        {"EndOfFileRecordPutsTheBaseBackTo0",
         ":020000040001F9\n" + data_record(0x0000, P16) + END + data_record(0x0020, P4) + END,
         0,
         0x10010,
         {{0x10000, P16}, {0x20, P4}}},
        // The highest base and offset count where they lie, with nothing wrapped onto a low
        // address.
        {"HighestBaseCountsWithoutWrapping",
         intel_record(2, 0, 0x04, {0xFF, 0xFF - 1}) + data_record(0xFFFF - 1, P16) + END,
         0,
         0xFFFF000E,
         {},
         0x100000},
        // Damage that would otherwise load incomplete firmware without a word.
        {"RecordThatLostItsColon",
         data_record(0, P4) + data_record(0x10, P4).substr(1) + data_record(0x20, P4),
         2,
         4,
         {{0, P4}},
         IMAGE_128K,
         no_colon},
        {"LowerCaseDigitsThatLostTheirColon",
         "\n" + lower_data_digits(data_record(0, P16)).substr(1),
         2,
         0,
         {}},
        {"StrayLetterBeforeTheColon",
         data_record(0, P4) + "x" + data_record(0x10, P4) + END,
         2,
         4,
         {{0, P4}},
         IMAGE_128K,
         no_colon},
        {"BlankBeforeTheColon", " " + data_record(0, P4) + END, 1, 0, {}, IMAGE_128K, no_colon},
        {"EndOfFileMarkBeforeTheColon",
         "\x1A" + data_record(0, P4) + END,
         1,
         0,
         {},
         IMAGE_128K,
         no_colon},
        {"EndOfFileMarkOfOldEditorsAtTheEnd", data_record(0, P4) + END + "\x1A", 0, 4, {{0, P4}}},
        {"TwoRecordsJoinedOnOneLine",
         intel_record(4, 0, 0x00, P4, "") + data_record(0x10, P4) + END,
         1,
         0,
         {},
         IMAGE_128K,
         "two records on one line"},
        {"TextAfterTheChecksum",
         intel_record(4, 0, 0x00, P4, " ; comment\n") + END,
         1,
         0,
         {},
         IMAGE_128K,
         "text after the checksum"},
        {"HexDigitsAfterTheChecksumNameTheirOwnLine",
         data_record(0, P4) + intel_record(4, 0x10, 0x00, P4, "A5\n") + END,
         2,
         4,
         {{0, P4}},
         IMAGE_128K,
         "hex digits after the checksum"},
        {"TextAfterAnSRecordChecksum",
         s_record(1, 0, P4, "X\n") + S9,
         1,
         0,
         {},
         IMAGE_128K,
         "text after the checksum"},
        {"BlanksAfterTheChecksumAreNoText",
         intel_record(4, 0, 0x00, P4, " \t\n") + s_record(1, 0x10, P4, "  \r\n") + END,
         0,
         0x14,
         {{0, P4}, {0x10, P4}}},
        {"LoneCrEndsALine",
         ":020000021000EC\r" + intel_record(16, 0, 0x00, P16, "\r") + ":zz\r",
         3,
         0x10010,
         {{0x10000, P16}}},
        {"CrCrLfIsTwoLines", intel_record(4, 0, 0x00, P4, "\r\r\n") + ":zz\n", 3, 4, {{0, P4}}},
        {"LastLineWithoutLineEndLoads",
         intel_record(4, 0, 0x00, P4) + ":00000001FF",
         0,
         4,
         {{0, P4}}},
    };
}

void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTest, Loads) {
    const ReaderCase& c = GetParam();
    Loaded l = load_text(c.text, c.maxsize);
    EXPECT_EQ(l.result, c.result);
    EXPECT_EQ(l.size, c.size);
    EXPECT_TRUE(image_matches(l.image, c.regions));
    if (*c.reason != '\0') {
        EXPECT_EQ(l.problem.reason, c.reason);
    }
    EXPECT_EQ(l.problem.line, c.result > 0 ? c.result : 0);
}

INSTANTIATE_TEST_SUITE_P(HexText, ReaderTest, ::testing::ValuesIn(reader_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HoldsHexRecords, RecordLinesAnywhereInTheText) {
    struct Case {
        std::string text;
        bool records;
    };
    const Case cases[] = {
        {"", false},
        {"; Low: E1  High: D9\nCKSEL0=1\nS8515C=0\n", false}, // a fuse file
        {"just text\n\n", false},
        {"# made by hand\n" + data_record(0, P4), true},
        {"S00600004844521B\n", true},
        {"S9030000FC", true},
        {"1000000012\n0123\n", false}, // data, unless some line is a record
        {":zz\n", true},
        {"S1zz\n", false},
        {"s1130000\n", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(holds_hex_records(c.text.data(), c.text.size()), c.records) << c.text;
}

TEST(OutputHexfile, TwentyBytesGiveAFullAndAShortRecord) {
    Bytes image(20);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(write_text(image, 16), ":10000000000102030405060708090A0B0C0D0E0F78\n"
                                     ":0400100010111213A6\n"
                                     ":00000001FF\n");
}

TEST(OutputHexfile, BlankBlocksAreLeftOut) {
    EXPECT_EQ(write_text(Bytes(40, 0xFF), 16), ":00000001FF\n");
    Bytes image(48, 0xFF);
    image[0x21] = 0xCC;
    Bytes third_block(image.begin() + 0x20, image.begin() + 0x30);
    EXPECT_EQ(write_text(image, 16), intel_record(16, 0x20, 0, third_block) + ":00000001FF\n");
}

TEST(OutputHexfile, Image128KGetsASegmentRecordPer64K) {
    std::vector<std::string> lines = lines_of(write_text(Bytes(IMAGE_128K, 0xCC), 16));
    ASSERT_EQ(lines.size(), 2u + 2 * 4096 + 1);
    EXPECT_EQ(lines[0], ":020000020000FC");
    EXPECT_EQ(lines[1].substr(0, 9), ":10000000");
    EXPECT_EQ(lines[4096].substr(0, 9), ":10FFF000");
    EXPECT_EQ(lines[4097], ":020000021000EC");
    EXPECT_EQ(lines[4098].substr(0, 9), ":10000000");
    EXPECT_EQ(lines.back(), ":00000001FF");
    // Segment records are due at each boundary even where no data follows.
    EXPECT_EQ(write_text(Bytes(IMAGE_128K, 0xFF), 16),
              ":020000020000FC\n:020000021000EC\n:00000001FF\n");
    std::string at_64k = write_text(Bytes(0x10000, 0xCC), 16);
    EXPECT_EQ(at_64k.find(":02000002"), std::string::npos);
}

TEST(OutputHexfile, BlockZeroTakesTheSetting) {
    image_request = ImageRequest{};
    image_request.hex_block_size = 32;
    std::string text = write_text(Bytes(64, 0xCC), 0);
    image_request = ImageRequest{};
    EXPECT_EQ(text.substr(0, 9), ":20000000");
    EXPECT_EQ(lines_of(text).size(), 3u);
}

// Block sizes that do not divide 64 KiB: the record at each boundary is split there, so that
// every byte loads back at its own address.
TEST(OutputHexfile, OddBlockSizesSplitAtTheBoundaryAndLoadBack) {
    Bytes image = pattern(IMAGE_128K - 5, 0x11);
    for (uint32_t a = 0x3000; a < 0x3400; ++a)
        image[a] = 0xFF; // a hole in the middle
    for (int block : {3, 100, 255}) {
        SCOPED_TRACE(block);
        std::string text = write_text(image, block);
        int segment_records = 0;
        for (const std::string& line : lines_of(text)) {
            auto field = [&line](size_t at, size_t digits) {
                return static_cast<uint32_t>(std::stoul(line.substr(at, digits), nullptr, 16));
            };
            uint32_t count = field(1, 2);
            uint32_t address = field(3, 4);
            uint32_t type = field(7, 2);
            if (type == 2) ++segment_records;
            if (type == 0) {
                EXPECT_LE(address + count, 0x10000u) << line;
            }
        }
        EXPECT_EQ(segment_records, 2);
        Loaded l = load_text(text, IMAGE_128K);
        EXPECT_EQ(l.result, 0);
        EXPECT_EQ(l.size, image.size());
        l.image.resize(image.size());
        EXPECT_TRUE(l.image == image);
    }
}

TEST(OutputHexfile, BlockSizesTheCountCannotHoldAreRefused) {
    image_request = ImageRequest{};
    image_request.hex_block_size = 0;
    for (int block : {0, 256, -1}) {
        int result = 0;
        EXPECT_EQ(write_text(Bytes(32, 0xCC), block, &result), "") << block;
        EXPECT_EQ(result, 1) << block;
    }
    image_request = ImageRequest{};
}

std::string write_srecords(const Bytes& image, int block) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    EXPECT_EQ(output_srecords(f, image.data(), static_cast<uint32_t>(image.size()), block), 0);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// The address width follows the image's top, the end record its data records, and what is
// written loads back byte for byte.
TEST(OutputSrecords, WidthByTheTopAddressAndLoadsBack) {
    Bytes small(20, 0xFF);
    small[0x11] = 0x3C;
    EXPECT_EQ(write_srecords(small, 16), "S0070000716F727036\n" +
                                             s_record(1, 0x10, {0xFF, 0x3C, 0xFF, 0xFF}) +
                                             "S5030001FB\nS9030000FC\n");
    struct Case {
        uint32_t size;
        const char* data;
        const char* end;
    };
    for (const Case& c : {Case{0x10000, "S1", "S9"}, Case{IMAGE_128K, "S2", "S8"}}) {
        SCOPED_TRACE(c.size);
        Bytes image = pattern(c.size, 0x11);
        std::vector<std::string> lines = lines_of(write_srecords(image, 32));
        EXPECT_EQ(lines[1].substr(0, 2), c.data);
        EXPECT_EQ(lines.back().substr(0, 2), c.end);
        Loaded l = load_text(write_srecords(image, 32), IMAGE_128K);
        EXPECT_EQ(l.result, 0);
        l.image.resize(image.size());
        EXPECT_TRUE(l.image == image);
    }
}

TEST(OutputHexfile, FailedWriteIsReported) {
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    Bytes image(32, 0xCC);
    EXPECT_EQ(hex_write_record(full, image.data(), 0, 16, 0), 1);
    EXPECT_EQ(output_hexfile(full, image.data(), 32, 16), 1);
    EXPECT_EQ(output_hexfile(full, image.data(), 0, 16), 1); // even the end record alone
    std::fclose(full);
}

} // namespace
