// Image files that cannot be loaded end the run before any board is touched.
#include <gtest/gtest.h>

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

TEST(LoadFailureRun, StatusAndMessage) {
    const std::string good = data_record(0, pattern(16, 0xCC)) + ":00000001FF\n";
    const LoadRun runs[] = {
        {"missing flash file", {"x.hex"}, {}, 40, "error: can't open `x.hex'\n"},
        {"missing eeprom file", {"-D", "data.eep"}, {}, 40, "error: can't open `data.eep'\n"},
        {"malformed",
         {"x.hex"},
         {{"x.hex", good + ":10000000zz\n"}},
         41,
         "error: HEX format error in `x.hex'\n"},
        {"malformed in capitals",
         {"X.HEX"},
         {{"X.HEX", ":0100000001FF\n"}},
         41,
         "error: HEX format error in `X.HEX'\n"},
        {"the line at -d",
         {"-d", "x.hex"},
         {{"x.hex", "\n" + good + ":zz\n"}},
         41,
         "read_file(): can't read `x.hex': error at line 4\n"
         "error: HEX format error in `x.hex'\n"},
        {"eeprom after a good flash file",
         {"x.hex", "bad.eep"},
         {{"x.hex", good}, {"bad.eep", ":02000004FFFFFC\n"}},
         41,
         "error: HEX format error in `bad.eep'\n"},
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
