// A counter file: the next serial number as decimal text, shared by every process that numbers
// chips from it. Taking a number holds an exclusive flock on the file, and the file is replaced
// whole (written beside it, synced, renamed over it) before the lock is let go, so no number is
// given twice, also when a process is killed at any moment.
#pragma once

#include <cstdint>
#include <string>

struct CounterStart {
    uint64_t start = 1; // the first number, when the file does not exist yet (or is empty)
    uint64_t step = 1;  // kept in the file when it is not 1
};

enum CounterResult { COUNTER_TAKEN = 0, COUNTER_TOO_LARGE = 1, COUNTER_FAILED = 2 };

// Takes the next number from `path` into `number` and leaves the one after it there. A number
// above `limit` is refused and left in the file. Anything but COUNTER_TAKEN comes with a
// one-line reason in `error`.
CounterResult take_counter_number(const std::string& path, const CounterStart& start,
                                  uint64_t limit, uint64_t& number, std::string& error);

// The file's text for `next` with `step` ("1005\n", "1005 step=2\n").
std::string counter_text(uint64_t next, uint64_t step);
// Reads that text back; false when it is anything else.
bool parse_counter_text(const std::string& text, uint64_t& next, uint64_t& step);
