// The counter file: the next number as text, taken under a lock and replaced whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/counter_file.h"
#include "support/e2e.h"

namespace {

// Accepted texts are parsed and then written back, so the two functions are held to one format.
// The largest uint64_t, 18446744073709551615, is accepted, and one more is refused instead of
// wrapping to 0.
TEST(CounterFile, Text) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t next, step;
    } cases[] = {
        {"1000\n", true, 1000, 1},
        {"1000", true, 1000, 1},
        {"7 step=5\n", true, 7, 5},
        {"18446744073709551615\n", true, UINT64_MAX, 1},
        {"18446744073709551616\n", false, 0, 0},
        {"", false, 0, 0},
        {" 1000\n", false, 0, 0},
        {"1000\n\n", false, 0, 0},
        {"1000 step=0\n", false, 0, 0},
        {"1000 step=\n", false, 0, 0},
        {"-1\n", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t next = 0, step = 0;
        ASSERT_EQ(c.ok, parse_counter_text(c.text, next, step));
        // A refused text has no values to compare, and back() below must not be called on the
        // empty one.
        if (!c.ok) continue;
        EXPECT_EQ(c.next, next);
        EXPECT_EQ(c.step, step);
        // The final newline is optional when read but is always written: "1000" comes back as
        // "1000\n". A step of 1 is left out, while "7 step=5\n" comes back unchanged.
        EXPECT_EQ(counter_text(next, step), std::string(c.text).back() == '\n'
                                                ? std::string(c.text)
                                                : std::string(c.text) + "\n");
    }
}

// The steps work on one file and build on each other, so their order matters: the stored number
// goes from 500 to 510 to 520.
TEST(CounterFile, TakingMovesOnOrRefusesAndLeavesTheFile) {
    const std::string path = scratch_dir() + "/serial.txt";
    uint64_t n = 0;
    std::string error;
    // A new file starts at `start`, and keeps its step.
    ASSERT_EQ(COUNTER_TAKEN, take_counter_number(path, {500, 10}, 10000, n, error)) << error;
    // The caller gets the number that was due, and the file keeps the one after it: 500 is taken
    // and 500 + 10 is stored.
    EXPECT_EQ(500u, n);
    EXPECT_EQ("510 step=10\n", read_whole_file(path));
    // Start and step apply only to a new file.
    ASSERT_EQ(COUNTER_TAKEN, take_counter_number(path, {1, 1}, 10000, n, error)) << error;
    EXPECT_EQ(510u, n);
    EXPECT_EQ("520 step=10\n", read_whole_file(path));
    // A stale file beside it, from a process killed while writing, is written over.
    write_whole_file(path + ".new", "99");
    // The limit is inclusive. With 520 due, a limit of 519 refuses and uses up no number, so the
    // same 520 can still be taken below with a limit of 520.
    EXPECT_EQ(COUNTER_TOO_LARGE, take_counter_number(path, {}, 519, n, error));
    EXPECT_EQ("serial number 520 from `" + path + "' does not fit its place (at most 519)", error);
    EXPECT_EQ("520 step=10\n", read_whole_file(path));
    ASSERT_EQ(COUNTER_TAKEN, take_counter_number(path, {}, 520, n, error)) << error;
    EXPECT_FALSE(std::filesystem::exists(path + ".new"));
    // An empty file is one made by a process killed before its first number was kept.
    write_whole_file(path, "");
    ASSERT_EQ(COUNTER_TAKEN, take_counter_number(path, {42, 1}, 100, n, error)) << error;
    EXPECT_EQ(42u, n);
    write_whole_file(path, "ten\n");
    // Text that does not parse is an error, unlike an empty file: starting again could repeat
    // numbers already given out, so the content stays for someone to look at.
    EXPECT_EQ(COUNTER_FAILED, take_counter_number(path, {}, 100, n, error));
    EXPECT_EQ("ten\n", read_whole_file(path));
    EXPECT_EQ(COUNTER_FAILED, take_counter_number(scratch_dir() + "/no/such", {}, 9, n, error));
    EXPECT_NE(std::string::npos, error.find("No such file or directory")) << error;
}

// Processes that take numbers at the same time each get numbers of their own.
TEST(CounterFile, ProcessesNeverShareANumber) {
    const std::string dir = scratch_dir();
    const std::string path = dir + "/serial.txt";
    constexpr int PROCESSES = 4, TAKES = 50;
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string numbers;
            for (int i = 0; i < TAKES; ++i) {
                uint64_t n = 0;
                std::string error;
                // A failed assertion in a child would not reach the parent's test result, so
                // failure is reported through the exit status. _exit also keeps the child from
                // running on into the rest of the test program.
                if (take_counter_number(path, {}, UINT64_MAX, n, error) != COUNTER_TAKEN) _exit(1);
                numbers += std::to_string(n) + "\n";
            }
            write_whole_file(dir + "/taken" + std::to_string(p), numbers);
            _exit(0);
        }
        children.push_back(pid);
    }
    // Every child has to be finished before its list and the counter file are read.
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<uint64_t> all;
    for (int p = 0; p < PROCESSES; ++p) {
        std::istringstream in(read_whole_file(dir + "/taken" + std::to_string(p)));
        for (std::string line; std::getline(in, line);)
            all.insert(std::stoull(line));
    }
    // The set drops duplicates, so 4 * 50 = 200 entries mean that no number was given twice. The
    // smallest being 1 and the next being 201 show that none was lost or skipped either.
    EXPECT_EQ(static_cast<size_t>(PROCESSES * TAKES), all.size());
    EXPECT_EQ(1u, *all.begin());
    EXPECT_EQ(std::to_string(PROCESSES * TAKES + 1) + "\n", read_whole_file(path));
}

} // namespace
