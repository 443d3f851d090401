// ELF files as the AVR toolchain links them: the loadable segments by their load addresses.
#pragma once

#include <cstddef>
#include <string>

#include "image/hexfile.h"

// The four bytes every ELF file begins with.
bool is_elf(const char* data, size_t size);
// Hands the file bytes of each loadable segment to `sink` at the segment's physical (load)
// address, where the toolchain puts Flash, EEPROM, fuses, lock bits and signature apart.
// Empty when the file was read, else what makes it unusable, worded to follow the file's name
// ("is truncated or damaged: ...").
std::string read_elf(const char* data, size_t size, const ByteSink& sink);
