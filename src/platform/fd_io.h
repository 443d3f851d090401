// Whole reads and writes on a file descriptor, through short transfers and signals.
#pragma once

#include <cstddef>
#include <string>

// Writes all of `text`; false with errno set (EIO where the kernel took nothing without a
// reason).
bool write_all(int fd, const std::string& text);
// Appends what is left to read to `text`; false with errno set, EFBIG once `text` would exceed
// `limit` bytes.
bool read_all(int fd, std::string& text, size_t limit);
