#include <gtest/gtest.h>

#include "support/e2e.h"

// The helper itself: a missing option file is no error, and the scratch dir is fresh.
TEST(E2eHelper, RunsTheBinaryInAScratchDirectory) {
    RunSpec job;
    job.args = {"-V"};
    job.files["note.txt"] = "x";
    RunResult r = run_qorp(job);
    EXPECT_TRUE(r.has_file("note.txt"));
    EXPECT_FALSE(r.has_file("qorp.cfg"));
}
