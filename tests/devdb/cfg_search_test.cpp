/*
 * Checks where the chip and fuse files are looked for and what is reported on the way. The search
 * goes through the current directory, the program's directory, a data directory relative to the
 * program's, and the fixed data directory, and it ends at the first hit. One test places chips.cfg
 * in a single spot per case and reads the order from the trace on stderr; the other shows that at
 * MSG_INFO just the closing message is left.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "devdb_env.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

std::string open_line(const std::string& path, const std::string& outcome) {
    return "looking for `" + path + "': " + outcome + "\n";
}

} // namespace

TEST_F(DevdbTest, ConfigFilesAreSoughtInTurn) {
    const std::string missing = error_text(ENOENT);
    const std::string prog = dir_ + "/bin/";
    // The data directory of an install moved to another prefix, found from the binary's.
    const std::string moved = dir_ + "/share/qorp/";
    // Longer than the 79 characters a DOS path could hold: must still be found.
    const std::string share = dir_ + "/share/" + std::string(90, 'd') + "/qorp/";
    // Each expected text holds one line per place tried, up to the hit and nothing after it. A
    // file in the program directory, for example, gives two lines: missing, then found.
    struct {
        const char* what;
        std::string place; // where chips.cfg is written; empty: nowhere
        std::string expected;
    } cases[] = {
        {"current directory", dir_ + "/", open_line("chips.cfg", "found")},
        {"program directory", prog,
         open_line("chips.cfg", missing) + open_line(prog + "chips.cfg", "found")},
        {"data directory below the program's", moved,
         open_line("chips.cfg", missing) + open_line(prog + "chips.cfg", missing) +
             open_line(moved + "chips.cfg", "found")},
        {"data directory", share,
         open_line("chips.cfg", missing) + open_line(prog + "chips.cfg", missing) +
             open_line(moved + "chips.cfg", missing) + open_line(share + "chips.cfg", "found")},
        {"nowhere", "",
         open_line("chips.cfg", missing) + open_line(prog + "chips.cfg", missing) +
             open_line(moved + "chips.cfg", missing) + open_line(share + "chips.cfg", missing) +
             "can't find `chips.cfg' in any of the places searched (-d -d lists them)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, since a file in an earlier place would end the
        // search too soon. Removing a file that isn't there just fails, and the result is ignored.
        std::remove((dir_ + "/chips.cfg").c_str());
        std::remove((prog + "chips.cfg").c_str());
        std::remove((share + "chips.cfg").c_str());
        std::remove((moved + "chips.cfg").c_str());
        if (!c.place.empty()) write_whole_file(c.place + "chips.cfg", chip_line("mega8") + "\n");
        prog_dir = prog;
        data_dir = share;
        // Relative to prog_dir: from dir_/bin/ it leads to dir_/share/qorp/, and the trace must
        // show that path with the "bin/.." already folded away.
        data_dir_from_prog = "../share/qorp/";
        CaptureStderr();
        int result = fill_dev_list();
        EXPECT_EQ(GetCapturedStderr(), c.expected);
        // The load returns 0 on success and 1 on failure; the one-line file gives exactly one
        // entry.
        EXPECT_EQ(result, c.place.empty() ? 1 : 0);
        EXPECT_EQ(entries(), c.place.empty() ? 0 : 1);
    }
}

TEST_F(DevdbTest, MissingFilesAreReportedAtInfoLevel) {
    settings.verbosity = MSG_INFO;
    CaptureStderr();
    EXPECT_EQ(fill_dev_list(), 1);
    EXPECT_EQ(GetCapturedStderr(),
              "can't find `chips.cfg' in any of the places searched (-d -d lists them)\n");

    // All fields but the name stay zero, which is enough here because the search fails before any
    // fuse data is read.
    DeviceEntry chip{};
    std::strcpy(chip.name, "mega8");
    device = &chip;
    CaptureStderr();
    EXPECT_EQ(fill_fuse_list(), 1);
    EXPECT_EQ(GetCapturedStderr(),
              "can't find `fuses.cfg' in any of the places searched (-d -d lists them)\n");
}
