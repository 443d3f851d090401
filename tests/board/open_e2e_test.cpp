#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/e2e.h"

namespace {

// One chip is enough: the run must stop at the board, before any chip matters.
const char* const CHIPS_CFG = "mega88  1E 93 0A  8192 64 512 4  9 5  FC  3 1  FF FF 07  62 DF F9  "
                              "4  5 4 FF  5\n";

bool has_parallel_port() {
    struct stat st;
    return stat("/dev/parport0", &st) == 0 || stat("/proc/sys/dev/parport", &st) == 0;
}

TEST(BoardOpenE2e, MissingPortEndsTheRunWithTheReasonAndStatus12) {
    if (has_parallel_port()) GTEST_SKIP() << "this machine has a parallel port";
    RunSpec job;
    job.args = {"-r", "p", "out.hex"};
    job.files["chips.cfg"] = CHIPS_CFG;
    job.env["QORP_SIM"] = ""; // empty counts as unset
    const RunResult r = run_qorp(job);
    EXPECT_EQ(r.err, "error: can't use port 1 (0x378): can't open `/dev/parport0': No such file or "
                     "directory (no parallel port there, or its kernel modules are not loaded: "
                     "`sudo modprobe parport_pc ppdev'); -p chooses another port (1, 2, 3 or an "
                     "address such as 0xD010); QORP_SIM=mega8 makes a dry run on the virtual "
                     "board\n");
    EXPECT_EQ(r.status, 12);
    EXPECT_FALSE(r.has_file("out.hex"));
}

} // namespace
