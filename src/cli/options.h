// The option table and the parser and help printer that it drives.
#pragma once

#include <cstdint>

using OptionHandler = int (*)(const char* parameter, int16_t extra);

struct OptionSpec {
    char letter;           // 0: no short form
    const char* long_name; // nullptr: no long form
    // 0 none, 1 one, OPTIONAL_PARAMETER one after `=' or none, SECRET_PARAMETER one after `='
    // that no message repeats
    int16_t takes_parameter;
    OptionHandler handler;
    int16_t extra;
    const char* description;
    const char* parameter_description; // nullptr: shown as "param"
};

constexpr int16_t OPTIONAL_PARAMETER = 2; // long form only
constexpr int16_t SECRET_PARAMETER = 3;   // long form only: it may hold a password

extern const int OPTION_ENTRIES;
extern const OptionSpec* const option_table;
extern const char help_head[];
extern const char help_tail[];

using OptionReport = void (*)(const char* format, ...);

// Returns the number of errors; words[0] is skipped, words[count] is nullptr. May cut long option
// words at their "=". `lines`, for the words of qorp.cfg, holds each word's line there. An
// unknown option and a value its handler refuses are errors, each with its one report line.
int parse_options(int count, char** words, const OptionSpec* table, int entries,
                  OptionReport report, const int* lines = nullptr);
void option_report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_help(const char* head, const char* tail, const OptionSpec* table, int entries);
