#include <gtest/gtest.h>

#include "support/e2e.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cli/entry.h"
#include "cli/settings.h"

namespace {

struct Read {
    int rc;
    std::vector<std::string> words; // without word 0
    std::string err;
};

Read read_words(const std::string& contents, OptionFileWords& list) {
    FILE* file = std::tmpfile();
    std::fwrite(contents.data(), 1, contents.size(), file);
    std::rewind(file);
    testing::internal::CaptureStderr();
    int rc = read_option_words(file, list);
    std::string err = testing::internal::GetCapturedStderr();
    std::fclose(file);
    EXPECT_STREQ(list.words[0], "");
    EXPECT_EQ(list.words[list.count], nullptr);
    std::vector<std::string> words(list.words + 1, list.words + list.count);
    return {rc, words, err};
}

Read read_words(const std::string& contents) {
    OptionFileWords list;
    return read_words(contents, list);
}

} // namespace

TEST(OptionFile, OneWordPerLineTakenAsItStands) {
    struct Case {
        std::string contents;
        std::vector<std::string> words;
    } cases[] = {
        {"-d\n;-V\n\n\r\n-h\n", {"-d", "-h"}},
        {"-ntiny12\r\nprog.hex\r\n", {"-ntiny12", "prog.hex"}},
        {"  -d \t\n-p 2\n\"a b.hex\"\n", {"  -d \t", "-p 2", "\"a b.hex\""}},
        {" ;not a comment\n", {" ;not a comment"}},
        {"-d\rrest\n", {"-d"}},
        {"-d", {"-d"}},
        {"", {}},
        {std::string("-d\0junk\n-V\n", 11), {"-d", "-V"}},
        {std::string("\0\n-V", 4), {"", "-V"}},
        // However long, a line is one word: a long path is not cut into several words.
        {std::string(450, 'a') + "\n-d\n", {std::string(450, 'a'), "-d"}},
        {";" + std::string(5000, 'c') + "\n-d\n", {"-d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents.substr(0, 20));
        Read r = read_words(c.contents);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.words, c.words);
        EXPECT_EQ(r.err, "");
    }
}

TEST(OptionFile, ThirtyEightWordsAndNoMore) {
    std::string text;
    for (int i = 1; i <= 38; ++i)
        text += "-p" + std::to_string(i) + "\n;comment\n\n";
    OptionFileWords list;
    Read r = read_words(text, list);
    EXPECT_EQ(r.rc, 0);
    ASSERT_EQ(r.words.size(), 38u);
    EXPECT_EQ(r.words.front(), "-p1");
    EXPECT_EQ(r.words.back(), "-p38");
    EXPECT_EQ(r.err, "");
    // Each word knows its line, comment and empty lines counted.
    EXPECT_EQ(list.lines[1], 1);
    EXPECT_EQ(list.lines[38], 112);

    // A 39th option line is an error naming it, not an option quietly left out.
    r = read_words(text + "\n;c\n-l\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "error: `qorp.cfg' line 117: more than 38 option lines\n");

    // The word limit comes first: what would overflow the store is never looked at.
    r = read_words(repeat_lines(38, "-d") + std::string(5000, 'x'));
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "error: `qorp.cfg' line 39: more than 38 option lines\n");
}

TEST(OptionFile, StoreOfNineHundredNinetyNineBytes) {
    // Four lines of 199 characters and one of 198 fill the store exactly, as one line of 998
    // does; one of 999 does not fit.
    std::string exact = repeat_lines(4, std::string(199, 'a')) + std::string(198, 'b') + "\n";
    Read r = read_words(exact);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.words.size(), 5u);
    EXPECT_EQ(r.words.back(), std::string(198, 'b'));
    r = read_words(std::string(998, 'a') + "\r\n");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.words, std::vector<std::string>{std::string(998, 'a')});
    r = read_words(std::string(999, 'a'));
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "error: `qorp.cfg': the option lines from line 1 on exceed 999 bytes\n");

    OptionFileWords list;
    r = read_words(
        repeat_lines(4, std::string(199, 'a')) + "-d\n" + std::string(199, 'c') + "\n-V\n", list);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "error: `qorp.cfg': the option lines from line 6 on exceed 999 bytes\n");
    EXPECT_EQ(r.words.size(), 5u); // nothing of the line that did not fit
    EXPECT_LE(list.used, OPTION_STORE_BYTES);
}

TEST(OptionFile, HostileContentStaysInBounds) {
    std::mt19937 random(0xCC);
    std::string junk(200000, '\0');
    for (char& c : junk)
        c = static_cast<char>(random() & 0xFF);
    const std::string inputs[] = {junk,
                                  repeat_lines(5000, "-d"),
                                  repeat_lines(3000, ""),
                                  std::string(100000, '\n'),
                                  std::string(100000, 'z'),
                                  std::string(3000, '\0')};
    for (const auto& contents : inputs) {
        OptionFileWords list;
        Read r = read_words(contents, list);
        EXPECT_LE(r.words.size(), 38u);
        EXPECT_LE(list.used, OPTION_STORE_BYTES);
        for (const auto& w : r.words)
            EXPECT_LE(w.size(), 199u);
    }
}
