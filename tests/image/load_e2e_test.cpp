// Image files that cannot be loaded end the run before any board is touched, with the reason
// and, for damaged text, the line at the default verbosity.
#include <gtest/gtest.h>

#include <filesystem>

#include "image/image_support.h"
#include "support/e2e.h"

namespace {

struct LoadRun {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> files;
    int status;
    std::string err;
};

std::string without_line_end(std::string line) {
    line.pop_back();
    return line;
}

TEST(LoadFailureRun, StatusAndMessage) {
    const std::string good = data_record(0, pattern(16, 0xCC)) + ":00000001FF\n";
    const std::string second = data_record(0x10, pattern(16, 0x3C));
    // A link to /dev/zero under a HEX name: a file that never ends.
    std::string links = scratch_dir() + ".links";
    std::filesystem::create_directories(links);
    std::string zero = links + "/zero.hex";
    std::filesystem::remove(zero);
    std::filesystem::create_symlink("/dev/zero", zero);
    const LoadRun runs[] = {
        {"missing flash file",
         {"x.hex"},
         {},
         40,
         "error: can't open `x.hex': No such file or directory\n"},
        {"missing eeprom file",
         {"-D", "data.eep"},
         {},
         40,
         "error: can't open `data.eep': No such file or directory\n"},
        {"malformed",
         {"x.hex"},
         {{"x.hex", good + ":10000000zz\n"}},
         41,
         "error: format error in `x.hex' at line 3: a character that is no hex digit inside the "
         "record: `:10000000zz'\n"},
        {"malformed in capitals",
         {"X.HEX"},
         {{"X.HEX", ":0100000001FF\n"}},
         41,
         "error: format error in `X.HEX' at line 1: checksum is 0xFF, the record needs 0xFE: "
         "`:0100000001FF'\n"},
        {"the line at -d",
         {"-d", "x.hex"},
         {{"x.hex", "\n" + good + ":zz\n"}},
         41,
         "reading `x.hex': format error at line 4\n"
         "error: format error in `x.hex' at line 4: a character that is no hex digit inside the "
         "record: `:zz'\n"},
        {"eeprom after a good flash file",
         {"x.hex", "bad.eep"},
         {{"x.hex", good}, {"bad.eep", ":02000004FFFFFC\n"}},
         41,
         "error: format error in `bad.eep' at line 1: an extended address of FFFF: "
         "`:02000004FFFFFC'\n"},
        {"a record that lost its colon",
         {"x.hex"},
         {{"x.hex", data_record(0, pattern(16)) + second.substr(1) + ":00000001FF\n"}},
         41,
         "error: format error in `x.hex' at line 2: no `:' at the start: "
         "`100010003C434A51585F666D...'\n"},
        {"two records joined on one line",
         {"-C", "x.ihx"},
         {{"x.ihx", without_line_end(data_record(0, pattern(16))) + second}},
         41,
         "error: format error in `x.ihx' at line 1: two records on one line: "
         "`:10000000C0C7CED5DCE3EAF...'\n"},
        {"text after a checksum",
         {"x.s19"},
         {{"x.s19", s_record(1, 0, pattern(4)) + s_record(1, 4, pattern(4), " x\n")}},
         41,
         "error: format error in `x.s19' at line 2: text after the checksum: "
         "`S1070004C0C7CED5CA x'\n"},
        {"lines ended by CR alone",
         {"x.hex"},
         {{"x.hex", without_line_end(data_record(0, pattern(16))) + "\r" +
                        without_line_end(second) + "\r:10002000zz\r:00000001FF\r"}},
         41,
         "error: format error in `x.hex' at line 3: a character that is no hex digit inside the "
         "record: `:10002000zz'\n"},
        {"text without a record",
         {"x.hex"},
         {{"x.hex", "this is no HEX file\n"}},
         41,
         "error: `x.hex' holds no HEX or S-record records\n"},
        {"empty file",
         {"x.srec"},
         {{"x.srec", ""}},
         41,
         "error: `x.srec' holds no HEX or S-record records\n"},
        {"binary named as HEX",
         {"-C", "x.hex"},
         {{"x.hex", std::string("\x0C\x94\x34\x00\x00\x00", 6)}},
         41,
         "error: `x.hex' holds no HEX or S-record records\n"},
        {"a file that never ends",
         {zero},
         {},
         40,
         "error: `" + zero + "' is larger than 64 MiB; no firmware file is\n"},
    };
    for (const LoadRun& run : runs) {
        SCOPED_TRACE(run.name);
        RunSpec job;
        job.args = run.args;
        job.files = run.files;
        job.files["chips.cfg"] = read_whole_file(std::string(QORP_FIXTURES) + "/image/chips.cfg");
        RunResult r = run_qorp(job);
        EXPECT_EQ(r.status, run.status);
        EXPECT_EQ(r.err, run.err);
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
