// Fuse files as a source of fuse values, and the fuse display.
#pragma once

#include <cstdint>
#include <cstdio>

// How much a fuse listing shows: 0 the bits, 1 with their descriptions, 2 as a drawing.
extern int16_t fuse_detail_level;

// Folds the fuse value text file `file_name` into the fuse value record: 0 or an exit status.
int parse_fuses_file(const char* file_name);
int print_fuses(bool use_defaults, const char* file_name);
// Whether a listing may replace the file: it is not there (or can't be read), it is empty, or it
// begins as the listings print_fuses writes do.
bool listing_may_replace(const char* file_name);
void print_fuse_byte(int index, uint8_t value, FILE* out);
