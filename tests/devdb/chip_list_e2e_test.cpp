// The chip list and the chip files as the user meets them: through the built qorp.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "devdb_env.h"

namespace {

const char LIST_HEADER[] = "Name            ID         Flash  EEPROM   Socket\n"
                           "-------------   --------   ------ ------   --------------\n";

int chip_lines(const std::string& file) {
    std::istringstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != ';' && line[0] != '=' && line[0] != '!') ++n;
    return n;
}

int lines(const std::string& text) {
    int n = 0;
    for (char c : text)
        n += c == '\n';
    return n;
}

} // namespace

TEST(ChipListE2e, ListsEveryShippedChip) {
    RunSpec job;
    job.args = {"-n", "help"};
    RunResult r = run_qorp(job);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.rfind(LIST_HEADER, 0), 0u) << r.out;
    // Every shipped chip has other names too: a line each after the table.
    EXPECT_EQ(lines(r.out), 2 + chip_lines(data_file("chips.cfg")) * 2 + 2);
    EXPECT_NE(r.out.find("\n\nOther names for -n:\nAT90S1200       1200\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nATmega8         m8 mega8a m8a\n"), std::string::npos);
    for (const char* row : {"AT90S2313       1E-91-01     2048    128   DIP-20 (T2313)\n",
                            "ATtiny13        1E-90-07     1024     64   DIP-8\n",
                            "ATtiny84        1E-93-0C     8192    512   DIP-14\n",
                            "ATtiny861       1E-93-0D     8192    512   DIP-20 (T26)\n",
                            "ATmega328P      1E-95-0F    32768   1024   DIP-28\n",
                            "ATmega1284P     1E-97-05   131072   4096   DIP-40 (M32)\n",
                            "ATmega162       1E-94-04    16384    512   DIP-40 (M8515)\n"})
        EXPECT_NE(r.out.find(row), std::string::npos) << row;
}

TEST(ChipListE2e, ChipFileInTheCurrentDirectoryWins) {
    RunSpec job;
    job.args = {"-n", "help"};
    job.files["chips.cfg"] = "; my own\r\n" + chip_line("mega8") + "\r\n";
    RunResult r = run_qorp(job);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              std::string(LIST_HEADER) + "ATmega8         1E-93-07     8192    512   DIP-28\n");
}

TEST(ChipListE2e, UnusableChipFileEndsWithStatus11) {
    struct {
        const char* what;
        std::string file; // empty: no chips.cfg anywhere
        std::string debug;
        std::string error; // the line that names what is wrong in the file
    } cases[] = {
        {"found nowhere", "",
         "can't find `chips.cfg' in any of the places searched (-d -d lists them)\n", ""},
        {"line of spaces", "; x\n   \n",
         "reading `chips.cfg': line 2, column 1 (name): missing; a chip line has 24 columns\n",
         "error: `chips.cfg' line 2, column 1 (name): missing; a chip line has 24 columns; its "
         "comment header explains every column\n"},
        {"four fuse bytes",
         "mega8 1E 93 07 8192 64 512 4 9 1 FC 4 4 FF FF 00 E1 D9 FF 4 5 9 FF 5\n",
         "reading `chips.cfg': line 1, column 12 (fuse bytes): `4' is outside 0 to 3\n",
         "error: `chips.cfg' line 1, column 12 (fuse bytes): `4' is outside 0 to 3; its comment "
         "header explains every column\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunSpec job;
        job.args = {"-n", "help", "-d", "-d"};
        job.use_build_binary = false;
        if (!c.file.empty()) job.files["chips.cfg"] = c.file;
        RunResult r = run_qorp(job);
        EXPECT_EQ(r.status, 11);
        EXPECT_EQ(r.out, "");
        std::string error = c.file.empty() ? chips_not_found_error(r) : c.error;
        EXPECT_NE(r.err.find(c.debug + error), std::string::npos) << r.err;
    }
}

TEST(ChipDataE2e, LockedChipsReadAsLocked) {
    // One chip of each lock read layout: the old combined byte, a lock byte of its own with
    // the old bit positions, and the new layout.
    struct {
        const char* chip;
        const char* locked;
    } cases[] = {
        {"90S8515", "LB1=0\nLB2=0\n"},
        {"tiny28", "LB1=0\nLB2=0\n"},
        {"mega8", "LB1=0\nLB2=0\nBLB01=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        RunSpec job;
        job.env["QORP_SIM"] = std::string(c.chip) + ",state=chip.state";
        job.args = {"-l"};
        RunResult locked = run_qorp(job);
        ASSERT_EQ(locked.status, 0) << locked.err;
        // The state file lives in the scratch directory, which the next run must see again.
        job.files["chip.state"] = locked.file("chip.state");
        job.args = {"-n", c.chip, "-r", "f"};
        RunResult read = run_qorp(job);
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_NE(read.out.find(c.locked), std::string::npos) << read.out;
    }
}
