// Running the real AVR toolchain (and srecord) from tests. The tools are part of the test set-up:
// a missing tool fails the test that needs it, never skips it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

struct Command {
    int status;
    std::string output;
};

// `command` through the shell, standard error with standard output.
inline Command run(const std::string& command) {
    Command c{-1, ""};
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return c;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        c.output.append(buf, n);
    int status = pclose(p);
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return c;
}

inline ::testing::AssertionResult runs(const std::string& command) {
    Command c = run(command);
    if (c.status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "`" << command << "' failed with status " << c.status << ":\n"
           << c.output;
}

inline ::testing::AssertionResult tools_installed() {
    for (const char* tool : {"avr-gcc", "avr-objcopy", "avr-strip", "srec_cat"}) {
        if (run(std::string("command -v ") + tool).status != 0)
            return ::testing::AssertionFailure()
                   << tool << " is not installed; these tests need the packages gcc-avr, avr-libc, "
                   << "binutils-avr and srecord";
    }
    return ::testing::AssertionSuccess();
}

inline std::string shell_word(const std::string& path) {
    return "'" + path + "'";
}
