#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

#include "image/child_process.h"
#include "platform/outfile.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;

size_t entries_in(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

bool write_all(OutputFile& out, const char* text) {
    return std::fputs(text, out.stream()) >= 0;
}

TEST(OutputFile, CommitReplacesTheTargetKeepingItsPermissions) {
    std::string dir = scratch_dir();
    std::string target = dir + "/image.hex";
    write_whole_file(target, "old contents that are longer than the new\n");
    chmod(target.c_str(), 0604);
    OutputFile out;
    ASSERT_TRUE(out.open(target.c_str(), false));
    ASSERT_TRUE(write_all(out, "new\n"));
    EXPECT_EQ(read_whole_file(target), "old contents that are longer than the new\n");
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(read_whole_file(target), "new\n");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0604));
    EXPECT_EQ(entries_in(dir), 1u);
}

TEST(OutputFile, NewFileGetsTheUmaskMode) {
    std::string dir = scratch_dir();
    std::string target = dir + "/fresh.bin";
    mode_t old_mask = umask(027);
    OutputFile out;
    bool opened = out.open(target.c_str(), true);
    bool committed = opened && write_all(out, "x") && out.commit();
    umask(old_mask);
    ASSERT_TRUE(committed);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
}

TEST(OutputFile, AbandonedFileLeavesTargetAndNoTemporary) {
    std::string dir = scratch_dir();
    std::string target = dir + "/image.hex";
    write_whole_file(target, "good\n");
    {
        OutputFile out;
        ASSERT_TRUE(out.open(target.c_str(), false));
        ASSERT_TRUE(write_all(out, "half a fil"));
    }
    EXPECT_EQ(read_whole_file(target), "good\n");
    EXPECT_EQ(entries_in(dir), 1u);
}

TEST(OutputFile, SymbolicLinkStaysALink) {
    std::string dir = scratch_dir();
    write_whole_file(dir + "/real.hex", "old\n");
    fs::create_symlink("real.hex", dir + "/link.hex");
    OutputFile out;
    ASSERT_TRUE(out.open((dir + "/link.hex").c_str(), false));
    ASSERT_TRUE(write_all(out, "new\n"));
    ASSERT_TRUE(out.commit());
    EXPECT_TRUE(fs::is_symlink(dir + "/link.hex"));
    EXPECT_EQ(read_whole_file(dir + "/real.hex"), "new\n");
    EXPECT_EQ(entries_in(dir), 2u);
}

// A name at the file system's length limit leaves no room for a suffix on the temporary.
TEST(OutputFile, TargetWithALongNameCanBeReplaced) {
    std::string dir = scratch_dir();
    std::string target = dir + "/" + std::string(250, 'n') + ".hex";
    write_whole_file(target, "old\n");
    OutputFile out;
    ASSERT_TRUE(out.open(target.c_str(), false));
    ASSERT_TRUE(write_all(out, "new\n"));
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(read_whole_file(target), "new\n");
    EXPECT_EQ(entries_in(dir), 1u);
}

TEST(OutputFile, DevicesAreWrittenDirectlyAndTheirFailuresShow) {
    OutputFile null_out;
    ASSERT_TRUE(null_out.open("/dev/null", true));
    ASSERT_TRUE(write_all(null_out, "x"));
    EXPECT_TRUE(null_out.commit());

    OutputFile full_out;
    ASSERT_TRUE(full_out.open("/dev/full", true));
    write_all(full_out, "x");
    errno = 0;
    EXPECT_FALSE(full_out.commit());
    EXPECT_EQ(errno, ENOSPC);
}

// Standard output redirected to a file in append mode: writing /dev/stdout must add to that
// file, not replace it with a new one.
TEST(OutputFile, StandardOutputOnAFileIsWrittenThrough) {
    std::string dir = scratch_dir();
    std::string log = dir + "/log.txt";
    write_whole_file(log, "earlier\n");
    ChildResult r = run_in_child([&log] {
        int fd = open(log.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0 || dup2(fd, 1) < 0) return 99;
        OutputFile out;
        if (!out.open("/dev/stdout", false)) return 98;
        std::fputs("image\n", out.stream());
        return out.commit() ? 0 : 97;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_whole_file(log), "earlier\nimage\n");
    EXPECT_EQ(entries_in(dir), 1u);
}

constexpr uid_t NOBODY_UID = 65534;

// Opens `target` for writing as an unprivileged user (root passes every permission check):
// 0 when the open is refused with EACCES.
int refused_open_as_nobody(const std::string& target) {
    bool as_root = geteuid() == 0;
    ChildResult r = run_in_child([&] {
        if (as_root && (setgid(NOBODY_UID) != 0 || setuid(NOBODY_UID) != 0)) return 99;
        OutputFile out;
        if (out.open(target.c_str(), false)) return 98;
        return errno == EACCES ? 0 : 97;
    });
    return r.status;
}

// No temporary can be made beside the file. Writing it in place could leave it truncated, so
// the save is refused and the old contents stay.
TEST(OutputFile, WritableFileInAClosedDirectoryIsRefusedAndKept) {
    std::string closed = scratch_dir() + "/closed";
    fs::create_directory(closed);
    std::string target = closed + "/image.hex";
    write_whole_file(target, "old\n");
    if (geteuid() == 0)
        ASSERT_EQ(chown(target.c_str(), NOBODY_UID, NOBODY_UID), 0);
    else
        ASSERT_EQ(chmod(closed.c_str(), 0555), 0);
    int status = refused_open_as_nobody(target);
    chmod(closed.c_str(), 0755);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_whole_file(target), "old\n");
    EXPECT_EQ(entries_in(closed), 1u);
}

// The user made the file read-only: replacing it through its writable directory would
// overrule that, where opening it for writing is refused.
TEST(OutputFile, ReadOnlyFileInAnOpenDirectoryIsRefusedAndKept) {
    std::string open_dir = scratch_dir() + "/open";
    fs::create_directory(open_dir);
    std::string target = open_dir + "/image.hex";
    write_whole_file(target, "old\n");
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(open_dir.c_str(), NOBODY_UID, NOBODY_UID), 0);
        ASSERT_EQ(chown(target.c_str(), NOBODY_UID, NOBODY_UID), 0);
    }
    EXPECT_EQ(refused_open_as_nobody(target), 0);
    EXPECT_EQ(read_whole_file(target), "old\n");
    EXPECT_EQ(entries_in(open_dir), 1u);
}

// An empty name names no file: it must fail where the file is opened, not at the rename.
TEST(OutputFile, MissingDirectoryOrEmptyNameFailsToOpen) {
    std::string dir = scratch_dir();
    for (const std::string& name : {dir + "/no/such.hex", std::string()}) {
        SCOPED_TRACE(name);
        OutputFile out;
        errno = 0;
        EXPECT_FALSE(out.open(name.c_str(), false));
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(out.stream(), nullptr);
        EXPECT_FALSE(out.commit());
    }
    EXPECT_EQ(entries_in(dir), 0u);
}

} // namespace

namespace {

// Descriptors 0 and 1 closed at start are held, so the next file opened gets neither of them;
// what is written to standard output then fails instead of landing in that file.
TEST(StandardDescriptors, ClosedOnesAreHeldAndStandardOutputFails) {
    std::string path = scratch_dir() + "/next.txt";
    ChildResult r = run_in_child([&path] {
        ::close(0);
        ::close(1);
        reset_stdout_failure();
        hold_standard_descriptors();
        int next = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (next <= 2) return 1;
        std::fputs("listing\n", stdout);
        if (std::fflush(stdout) == 0) return 2;
        char byte;
        if (read(0, &byte, 1) != 0) return 3; // standard input reads as at its end
        return stdout_closed_at_start() ? 0 : 4;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_whole_file(path), "");

    // Open ones are left as they are.
    r = run_in_child([] {
        reset_stdout_failure();
        hold_standard_descriptors();
        return stdout_closed_at_start() ? 1 : 0;
    });
    EXPECT_EQ(r.status, 0);
}

} // namespace
