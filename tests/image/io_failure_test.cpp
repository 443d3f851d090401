// Failing opens and writes: each must give its message and status and leave no damaged file.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>

#include "devdb/chips.h"
#include "image/buffers.h"
#include "image/child_process.h"
#include "image/image_fixture.h"
#include "image/image_support.h"
#include "platform/outfile.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class SaveFailure : public ImageFileTest {
  protected:
    void SetUp() override {
        ImageFileTest::SetUp();
        Bytes content = pattern(FLASH_BUFFER_SIZE, 0xCC);
        std::memcpy(flash_buffer, content.data(), content.size());
        image_request.read_flash = true;
    }
};

// The file size limit makes the write fail part-way even for root, for whom permissions
// would not.
ChildResult save_with_small_file_size_limit() {
    return run_in_child([] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{8192, 8192};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
        return save_buffers();
    });
}

TEST_F(SaveFailure, WriteFailingPartWayLeavesTheOldFileAndNoTemporary) {
    for (FileMode mode : {FileMode::BINARY, FileMode::HEX}) {
        SCOPED_TRACE(static_cast<int>(mode));
        SetUp();
        const std::string old_content = "the good image of yesterday\n";
        std::string target = path(mode == FileMode::HEX ? "p.hex" : "p.bin");
        write_whole_file(target, old_content);
        fs::permissions(target, fs::perms(0640));
        image_request.flash_file = target;
        image_request.flash_file_mode = mode;
        ChildResult r = save_with_small_file_size_limit();
        EXPECT_EQ(r.status, 42);
        EXPECT_EQ(r.err, "error: can't save `" + target + "': " + std::strerror(EFBIG) + "\n");
        EXPECT_EQ(read_whole_file(target), old_content);
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
        EXPECT_EQ(names_in(dir), std::vector<std::string>{fs::path(target).filename()});
    }
}

TEST_F(SaveFailure, WriteFailureNamesItsCauseAtInfoLevel) {
    image_request.flash_file = path("p.bin");
    image_request.flash_file_mode = FileMode::BINARY;
    set_msg_verbosity(MSG_INFO);
    ChildResult r = save_with_small_file_size_limit();
    EXPECT_EQ(r.status, 42);
    EXPECT_EQ(r.err, "saving `" + path("p.bin") + "': the write failed: " + std::strerror(EFBIG) +
                         "\nerror: can't save `" + path("p.bin") + "': " + std::strerror(EFBIG) +
                         "\n");
    EXPECT_FALSE(fs::exists(path("p.bin")));
}

// Devices are written directly, and a full one fails the save.
TEST_F(SaveFailure, FullDeviceFailsTheSave) {
    for (FileMode mode : {FileMode::BINARY, FileMode::HEX}) {
        SCOPED_TRACE(static_cast<int>(mode));
        EXPECT_EQ(write_buffer(mode, "/dev/full", flash_buffer, FLASH_BUFFER_SIZE), 2);
    }
    EXPECT_EQ(write_buffer(FileMode::HEX, "/dev/null", flash_buffer, FLASH_BUFFER_SIZE), 0);
}

// Standard output's failure is left to the end of the run, which names it once with this reason.
TEST_F(SaveFailure, StandardOutputFailingKeepsItsReasonForTheEnd) {
    ChildResult r = run_in_child([] {
        int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, 1) < 0) return 99;
        int status = save_buffers();
        return stdout_failure() == ENOSPC ? status : 98;
    });
    EXPECT_EQ(r.status, 42);
    EXPECT_EQ(r.err, "");
}

TEST_F(SaveFailure, FailedFlashSaveStopsBeforeTheEeprom) {
    image_request.read_eeprom = true;
    image_request.flash_file = path("missing/p.hex");
    image_request.flash_file_mode = FileMode::HEX;
    image_request.eeprom_file = path("e.bin");
    image_request.eeprom_file_mode = FileMode::BINARY;
    set_msg_verbosity(MSG_INFO);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(save_buffers(), 42);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "saving `" + path("missing/p.hex") + "': can't open it: " + std::strerror(ENOENT) +
                  "\nerror: can't save `" + path("missing/p.hex") + "': " + std::strerror(ENOENT) +
                  "\n");
    EXPECT_FALSE(fs::exists(path("e.bin")));
}

TEST_F(SaveFailure, MissingImageFileGives40) {
    image_request.eeprom_file = path("none.eep");
    image_request.eeprom_file_mode = FileMode::HEX;
    set_msg_verbosity(MSG_INFO);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_files(), 40);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "reading `" + path("none.eep") + "': can't open it: " + std::strerror(ENOENT) +
                  "\nerror: can't open `" + path("none.eep") + "': " + std::strerror(ENOENT) +
                  "\n");
}

} // namespace
