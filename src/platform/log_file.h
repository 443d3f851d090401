// A log file that several processes append to: each line goes in whole under an exclusive
// flock, and is synced to the disk before the lock is let go.
#pragma once

#include <string>

// Appends `line` (ending in a line feed) to `path`, creating it; into a file that is still
// empty, `header` first. The line starts on a line of its own, and one that cannot be written
// whole is cut back out: false, with a one-line reason in `error`.
bool append_log_line(const std::string& path, const std::string& header, const std::string& line,
                     std::string& error);
// Whether `path` can be opened for appending (creating it); false with a reason in `error`.
bool log_file_writable(const std::string& path, std::string& error);
