// The log's line for one chip: CSV as RFC 4180 writes it.
#include <gtest/gtest.h>

#include "cli/chip_log.h"

namespace {

TEST(ChipLog, OneLinePerChipWithItsFieldsQuotedWhereNeeded) {
    ChipRecord r;
    r.finished = "2026-05-04T10:17:03+02:00";
    r.port = "0x378";
    r.serial = 1005;
    r.job.chip = "ATmega8";
    r.job.signature = "1E-93-07";
    r.job.status = 32;
    r.job.error = "error: EEPROM differs from `a,b.eep' at 0x0010: \"x\"";
    r.job.elapsed_us = 1'234'000;
    r.job.clock = JobClock::VIRTUAL_BOARD;
    r.job.eeprom.crc32 = 0x0000ABCD;
    r.job.fuses.written = 0x9;
    r.job.fuses.written_values[0] = 0xE4;
    r.job.fuses.written_values[3] = 0xFC;
    EXPECT_EQ("2026-05-04T10:17:03+02:00,0x378,ATmega8,1E-93-07,1005,failed,32,"
              "\"error: EEPROM differs from `a,b.eep' at 0x0010: \"\"x\"\"\",1.23,,0x0000ABCD,"
              "0xE4,,,0xFC,virtual board\r\n",
              chip_log_line(r));
    // A chip that was never found: its fields empty, the number of columns the same.
    ChipRecord none;
    none.job.status = 13;
    EXPECT_EQ(",,,,,failed,13,,0.00,,,,,,,wall\r\n", chip_log_line(none));
    EXPECT_EQ(std::string(chip_log_header).find("\r\n"), std::string(chip_log_header).size() - 2);
}

TEST(ChipLog, TimeIsIso8601WithItsZone) {
    std::string t = iso8601_now();
    ASSERT_EQ(25u, t.size()) << t;
    EXPECT_EQ('T', t[10]);
    EXPECT_TRUE(t[19] == '+' || t[19] == '-') << t;
    EXPECT_EQ(':', t[22]);
}

// The spool of the database records is read back with this: every field as it was written,
// and a line cut short (its writer killed) or no CSV at all kept apart, with where it was.
TEST(ChipLog, CsvLinesReadBackWhatWasWritten) {
    const std::vector<std::string> tricky = {"", "a,b", "say \"x\"", "two\r\nlines", "\"", " "};
    std::vector<CsvLine> lines =
        csv_lines(csv_line(tricky) + csv_line({"plain", "1"}) + "x,\"open\r\nnever closed\n");
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(tricky, lines[0].fields);
    EXPECT_EQ(1, lines[0].number);
    EXPECT_EQ((std::vector<std::string>{"plain", "1"}), lines[1].fields);
    EXPECT_EQ(3, lines[1].number);
    // An open quote takes the rest of the text.
    EXPECT_FALSE(lines[2].fields);
    EXPECT_EQ(4, lines[2].number);

    lines = csv_lines("bad\"quote,1\r\n\"a\"b,1\nok\r\nlast,cut");
    ASSERT_EQ(4u, lines.size());
    EXPECT_FALSE(lines[0].fields);
    EXPECT_EQ("bad\"quote,1", lines[0].text);
    EXPECT_FALSE(lines[1].fields);
    EXPECT_EQ((std::vector<std::string>{"ok"}), lines[2].fields);
    EXPECT_FALSE(lines[3].fields);
    EXPECT_EQ(4, lines[3].number);
    EXPECT_EQ("last,cut", lines[3].text);
}

} // namespace
