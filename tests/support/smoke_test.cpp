#include <gtest/gtest.h>

#include "support/e2e.h"

// The helper itself: the run happens in the scratch directory with the files given, and its
// output, status and standard input come back separately.
TEST(E2eHelper, RunsTheBinaryInAScratchDirectory) {
    RunSpec job;
    job.args = {"-i", "-n", "mega8", "-r", "i"};
    job.files["note.txt"] = "x";
    job.env["QORP_SIM"] = "mega8";
    job.stdin_data = "\n";
    RunResult r = run_qorp(job);
    EXPECT_TRUE(r.has_file("note.txt"));
    EXPECT_FALSE(r.has_file("qorp.cfg"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Device name: ATmega8\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "Put a device on the socket and press Enter...\n");
}
