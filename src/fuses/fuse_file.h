// Fuse files as a source of fuse values, and the fuse display.
#pragma once

#include <cstdint>
#include <cstdio>

// How much a fuse listing shows: 0 the bits, 1 with their descriptions, 2 as a drawing.
extern int16_t fuse_detail_level;

// Folds the fuse value text file `file_name` into the fuse value record: 0 or an exit status.
int parse_fuses_file(const char* file_name);
int print_fuses(bool use_defaults, const char* file_name);
// What a fuse file that a listing of defaults would replace holds: nothing (it is not there,
// can't be read or is empty), such a listing, a listing of what a chip read, or anything else.
enum class FuseFileHolds { NOTHING, DEFAULTS, CHIP_READ, OTHER };
FuseFileHolds fuse_file_holds(const char* file_name);
void print_fuse_byte(int index, uint8_t value, FILE* out);
