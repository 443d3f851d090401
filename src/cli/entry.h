// Program entry, action dispatch and the end of a run by signal.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

extern const char version_text[];
extern const char license_text[];

int qorp_main(int argc, char** argv);
// Prints the signal line, closes the connection and ends the process with status 50.
[[noreturn]] void signal_handler(int signal_number);

// Limits of the option file: every option line is one word, taken as typed however long, and
// the words share one store.
constexpr int OPTION_FILE_WORDS = 38;
constexpr size_t OPTION_STORE_BYTES = 999;

// The option file's lines as an argument list: words[0] is an empty program name, words[count]
// is nullptr. The words point into `store` and `program_name`, so the record is not copied.
struct OptionFileWords {
    char store[OPTION_STORE_BYTES] = {};
    size_t used = 0;
    char program_name[1] = {0};
    char* words[OPTION_FILE_WORDS + 2] = {program_name, nullptr};
    int lines[OPTION_FILE_WORDS + 2] = {}; // each word's line in the file, for messages
    int count = 1;

    OptionFileWords() = default;
    OptionFileWords(const OptionFileWords&) = delete;
    OptionFileWords& operator=(const OptionFileWords&) = delete;
};

// Takes the option lines of `file` into `list`. 0, or 1 when they do not fit the store or there
// are more than OPTION_FILE_WORDS of them (the message is printed, and no part of the line that
// did not fit is taken).
int read_option_words(FILE* file, OptionFileWords& list);
