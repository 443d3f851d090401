// Fuse files as a source of fuse values, and the fuse display.
#pragma once

#include <cstdint>
#include <cstdio>

int parse_fuses_file();
int print_fuses(int use_defaults, const char* file_name);
void print_fuse_byte(int index, uint8_t value, FILE* out);
