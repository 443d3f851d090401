// A scratch working directory for the chip-file loaders, with the other search places
// switched off so that only the files a test writes are found.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "cli/entry.h"
#include "cli/settings.h"
#include "devdb/chips.h"
#include "devdb/fuse_desc.h"
#include "support/e2e.h"

class DevdbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd_ = cwd;
        dir_ = scratch_dir();
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        saved_prog_dir_ = prog_dir;
        saved_data_dir_ = data_dir;
        saved_data_dir_from_prog_ = data_dir_from_prog;
        prog_dir.clear();
        data_dir.clear();
        reset_settings();
        settings.verbosity = MSG_DEBUG;
    }

    void TearDown() override {
        device = nullptr;
        free_dev_list();
        free_fuse_list();
        prog_dir = saved_prog_dir_;
        data_dir = saved_data_dir_;
        data_dir_from_prog = saved_data_dir_from_prog_;
        reset_settings();
        EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    }

    void put_file(const std::string& name, const std::string& contents) {
        write_whole_file(dir_ + "/" + name, contents);
    }

    static int entries() {
        int n = 0;
        while (n < DEV_LIST_SLOTS && dev_list[n])
            ++n;
        return n;
    }

    std::string dir_;

  private:
    std::string saved_cwd_;
    std::string saved_prog_dir_;
    std::string saved_data_dir_;
    std::string saved_data_dir_from_prog_;
};

// A chip line every loader accepts, with the given name; chips of one file need signatures of
// their own, which `id` picks (0: 1E 93 07).
inline std::string chip_line(const std::string& name, int id = 0) {
    char signature[16];
    std::snprintf(signature, sizeof signature, "1E %02X %02X", (0x9307 + id) >> 8 & 0xFF,
                  (0x9307 + id) & 0xFF);
    return name + " " + signature + " 8192 64 512 4 9 1 FC 2 4 FF FF 00 E1 D9 FF 4 5 9 FF 5";
}
