// What every fuzz target shares: a private scratch directory to hand the parsers real files, and
// the start state of the process-wide records between inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Once per process: a fresh temporary directory, made the current one, so that the lookups of
// chips.cfg, fuses.cfg and qorp.cfg and every file a target writes stay in it. Messages are
// silenced so that a run prints only the fuzzer's own lines.
void fuzz_init();
// Writes `data` to `name` in the scratch directory and gives the file's path.
std::string fuzz_file(const char* name, const uint8_t* data, size_t size);
// The settings and images back to the start of a run.
void fuzz_reset();
// One image file through the loader that picks its format from the content, then each memory it
// gave saved as HEX and loaded back: any difference aborts.
void fuzz_image_file(const uint8_t* data, size_t size);
// The shipped chip table loaded (once) and one of its chips selected with its fuse descriptions
// (`index` picks which). False when the shipped data cannot be loaded: a broken build, not a
// finding.
bool fuzz_select_chip(unsigned index);
