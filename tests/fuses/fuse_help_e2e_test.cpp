#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/e2e_chip.h"
#include "support/e2e.h"

namespace {

const std::string V = "\xB3";
const std::string C = "\xC0";
const std::string H = "\xC4";

std::string fixture(const std::string& name) {
    return read_whole_file(std::string(QORP_FIXTURES) + "/fuses/" + name);
}

// The chip files of the scratch directory are found before the build's own.
RunResult run_fuse_help(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& files = {}) {
    RunSpec job;
    job.args = args;
    job.files = files;
    job.files["chips.cfg"] = fixture("chips.cfg");
    job.files["fuses.cfg"] = fixture("fuses.cfg");
    return run_qorp(job);
}

TEST(FuseHelp, OneFuseByteChipListsItsDefaults) {
    RunResult r = run_fuse_help({"-n", "tiny12", "-f", "help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "; ATtiny12\n; Low: 52\n; 0 = programmed, 1 = "
              "unprogrammed\nCKSEL0=0\nCKSEL1=1\nCKSEL2=0\nCKSEL3=0\nRSTDISBL=1\nSPIEN=0\nBODEN=1\n"
              "BODLEVEL=0\nLB1=1\nLB2=1\n");
}

TEST(FuseHelp, OneFuseByteChipDrawsLowAndLockBytesIntoAPipeAsCodePage437) {
    RunResult r = run_fuse_help({"-n", "attiny12", "-f", "heeelp"});
    EXPECT_EQ(r.status, 0);
    std::string expected =
        "; ATtiny12\n; Low: 52\n; 0 = programmed, 1 = unprogrammed\n\n01010010   (Low)\n";
    const char* low[8][2] = {
        {"CKSEL0", "Clock source select bit 0"}, {"CKSEL1", "Clock source select bit 1"},
        {"CKSEL2", "Clock source select bit 2"}, {"CKSEL3", "Clock source select bit 3"},
        {"RSTDISBL", "Reset pin becomes I/O"},   {"SPIEN", "Serial programming enabled"},
        {"BODEN", "Brown-out detector enabled"}, {"BODLEVEL", ""},
    };
    for (int b = 0; b < 8; ++b) {
        for (int j = 7; j > b; --j)
            expected += V;
        expected += C;
        for (int j = b - 1; j >= 0; --j)
            expected += H;
        expected += H + H + " " + low[b][0];
        if (*low[b][1] != '\0') expected += std::string("  (") + low[b][1] + ")";
        expected += "\n";
    }
    expected += "\n-----11-   (Lock)\n";
    expected += "     " + V + C + H + H + H + " LB1  (Lock bit 1)\n";
    expected += "     " + C + H + H + H + H + " LB2  (Lock bit 2)\n";
    EXPECT_EQ(r.out, expected);
}

TEST(FuseHelp, ThreeFuseByteChipIntoTheFileOfOptionF) {
    RunResult r = run_fuse_help({"-n", "mega88", "-f", "heeelp", "-F", "help.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    std::string file = r.file("help.txt");
    EXPECT_EQ(file.rfind("; ATmega88\n; Low: 62  High: DF  Ext: F9\n; 0 = programmed, 1 = "
                         "unprogrammed\n\n01100010   (Low)\n",
                         0),
              0u)
        << file;
    EXPECT_NE(file.find("\n11011111   (High)\n"), std::string::npos);
    EXPECT_NE(file.find("\n-----001   (Ext)\n     " + V + V + C + H + H + " BOOTRST  (Reset"),
              std::string::npos);
    EXPECT_NE(file.find("\n--111111   (Lock)\n"), std::string::npos);
    EXPECT_EQ(file.find("Lock:"), std::string::npos);
}

TEST(FuseHelp, ThreeFuseByteChipIntoAPositionalFuseFile) {
    RunResult r = run_fuse_help({"-n", "mega88", "-f", "heelp", "mega88.fus"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    std::string file = r.file("mega88.fus");
    EXPECT_EQ(file.rfind("; ATmega88\n; Low: 62  High: DF  Ext: F9\n; 0 = programmed, 1 = "
                         "unprogrammed\nCKSEL0=0  (Clock source select bit 0)\n",
                         0),
              0u)
        << file;
    EXPECT_NE(file.find("\nBOOTSZ1=0  (Boot size bit 1)\nLB1=1  (Lock bit 1)\n"),
              std::string::npos);
    EXPECT_NE(file.find("\nBLB12=1  (Boot lock bit 12)\n"), std::string::npos);
}

TEST(FuseHelp, FileThatCannotBeCreatedGives42) {
    RunResult r = run_fuse_help({"-n", "mega88", "-f", "help", "-F", "missing/dir.fus"});
    EXPECT_EQ(r.status, 42);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: can't open `missing/dir.fus': No such file or directory\n");
}

// The listing goes into a new file or over an earlier listing of its own; any other file there is
// the user's, a saved read of a chip's fuses above all, and stays as it was.
TEST(FuseHelp, OnlyAnEarlierListingOfDefaultsIsReplaced) {
    const std::string listing = run_fuse_help({"-n", "tiny12", "-f", "help"}).out;
    const std::string read = VirtualChip("mega88").run({"-r", "f"}).out;
    ASSERT_EQ(read.rfind("; ATmega88\n; Low: ", 0), 0u) << read;
    const std::string not_listing =
        "error: `mine.fus' is no fuse listing qorp wrote; -f help writes its listing there only "
        "into a new file or over an earlier listing of its own\n";
    const std::string chip_read =
        "error: `mine.fus' holds the fuses read from a chip (-r f), which -f help would replace "
        "with the defaults; give -f help a new file name, or move that file away first\n";
    struct Case {
        const char* what;
        std::string before;
        std::string error; // empty: replaced
    } cases[] = {
        {"an earlier listing", listing, ""},
        {"an earlier listing of another chip with CR LF",
         "; ATmega8\r\n; Low: E1  High: D9\r\n; 0 = programmed, 1 = unprogrammed\r\n", ""},
        {"an empty file", "", ""},
        {"the user's own fuse file", "CKSEL0=0\nSPIEN=0\n", not_listing},
        {"a listing the user edited above its head", "; mine\n" + listing, not_listing},
        {"a firmware file", ":0400000001020304F2\n:00000001FF\n", not_listing},
        {"a chip's fuses saved by a read", read, chip_read},
        {"a read the user edited, with CR LF",
         "; ATmega8\r\n; Low: E1  High: D9  Lock: FF  Cal: A7\r\n; 0 = programmed, 1 = "
         "unprogrammed\r\nCKSEL0=0\r\n",
         chip_read},
        {"an in-system read that could not give the lock byte",
         "; ATtiny12\n; Low: ??  Lock: ??\n; 0 = programmed, 1 = unprogrammed\n; CKSEL0  (not "
         "readable in ISP)\n",
         chip_read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunResult r =
            run_fuse_help({"-n", "mega88", "-f", "help", "mine.fus"}, {{"mine.fus", c.before}});
        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.file("mine.fus").rfind("; ATmega88\n", 0), 0u);
            continue;
        }
        EXPECT_EQ(r.status, 20);
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.file("mine.fus"), c.before);
    }
}

} // namespace
