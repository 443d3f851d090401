#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "msg/msg.h"

TEST(ErrorText, KnownNumbersOnly) {
    EXPECT_STREQ(error_text(ENOENT), std::strerror(ENOENT));
    EXPECT_STREQ(error_text(EACCES), std::strerror(EACCES));
    EXPECT_STREQ(error_text(0), std::strerror(0));
    for (int code : {-1, -2, 4000, 1 << 30})
        EXPECT_STREQ(error_text(code), "Unknown error :((") << code;
}

TEST(Msg, ShowsLevelsUpToVerbosity) {
    struct Case {
        int16_t verbosity;
        const char* shown;
    } cases[] = {{-1, ""}, {0, "E"}, {1, "EI"}, {2, "EID"}, {7, "EID"}};
    for (const auto& c : cases) {
        set_msg_verbosity(c.verbosity);
        testing::internal::CaptureStderr();
        msg(MSG_ERROR, "E");
        msg(MSG_INFO, "%c", 'I');
        msg(MSG_DEBUG, "%s", "D");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.shown) << c.verbosity;
    }
    // The verbosity outlives the test, so later tests start from 0, not 7.
    set_msg_verbosity(0);
}

// The record takes the first `error:' line even where nothing is printed, and takes it whole: a
// long path in it is what the log's error column must show.
TEST(Msg, TheFirstErrorLineIsRecordedWholeAtAnyVerbosity) {
    std::string record;
    set_error_line_record(&record);
    set_msg_verbosity(-1);
    const std::string path(600, 'p');
    msg(MSG_ERROR, "warning: not this one\n");
    msg(MSG_ERROR, "error: can't open `%s': %s\nnor its second line\n", path.c_str(), "gone");
    msg(MSG_ERROR, "error: nor a later one\n");
    set_error_line_record(nullptr);
    set_msg_verbosity(0);
    EXPECT_EQ(record, "error: can't open `" + path + "': gone");
}
