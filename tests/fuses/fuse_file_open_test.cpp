#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "fuses/fuse_file.h"
#include "fuses/fuse_fixture.h"
#include "support/e2e.h"

namespace {

using FuseFileOpen = FuseTest;

struct OpenCase {
    const char* what;
    std::string name; // inside the scratch directory
    std::string err;  // "@" stands for the full name
};

TEST_F(FuseFileOpen, FuseFileThatCannotBeReadGives40) {
    std::string dir = scratch_dir();
    mkdir((dir + "/a-directory.fus").c_str(), 0755);
    const OpenCase cases[] = {
        {"missing", "missing.fus", "error: can't open `@': No such file or directory\n"},
        // It opens, but nothing can be read from it: no fuse source at all is no success.
        {"directory", "a-directory.fus", "error: can't read `@': Is a directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir + "/" + c.name;
        std::string expected = c.err;
        expected.replace(expected.find('@'), 1, path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse_fuses_file(path.c_str()), 40);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
        EXPECT_EQ(fuse_record.fuse_write_mask, 0);
    }
}

} // namespace
