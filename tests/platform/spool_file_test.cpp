// The spool: held by one run, appended to line by line, emptied once sent, gone when empty.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/spool_file.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;

// What another process's spool_open of `path` says while this one holds it.
std::string other_run_opens(const std::string& path) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        std::string text, error;
        bool opened = spool_open(path, text, error);
        std::string said = opened ? "opened" : error;
        if (write(pipe_fds[1], said.data(), said.size()) < 0) _exit(1);
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string said;
    drain_and_wait(pipe_fds[0], pid, &said);
    return said;
}

TEST(SpoolFile, HeldByOneRunAndEveryLineWhole) {
    const std::string path = scratch_dir() + "/spool.csv";
    // A run killed in the middle of its last line left it without its line feed.
    write_whole_file(path, "h\r\nrow 1\r\nrow 2, cu");
    std::string text, error;
    ASSERT_TRUE(spool_open(path, text, error)) << error;
    EXPECT_EQ("h\r\nrow 1\r\nrow 2, cu", text);
    EXPECT_EQ("`" + path + "' is held by another qorp run", other_run_opens(path));

    ASSERT_TRUE(spool_append("h\r\n", "row 3\r\n", error)) << error;
    EXPECT_EQ("h\r\nrow 1\r\nrow 2, cu\nrow 3\r\n", read_whole_file(path));
    ASSERT_TRUE(spool_clear(error)) << error;
    ASSERT_TRUE(spool_append("h\r\n", "row 4\r\n", error)) << error;
    EXPECT_EQ("h\r\nrow 4\r\n", read_whole_file(path));
    spool_close();
    EXPECT_EQ("opened", other_run_opens(path));
    EXPECT_TRUE(fs::exists(path));

    ASSERT_TRUE(spool_open(path, text, error)) << error;
    ASSERT_TRUE(spool_clear(error)) << error;
    spool_close();
    EXPECT_FALSE(fs::exists(path));
}

} // namespace
