// A memory of the chip open in the current mode, filled with a pattern and checked against it.
#pragma once

#include <cstdint>

#include "prog/mode.h"

// Bytes that are neither erased nor zero, different at every address of a page.
uint8_t fill_pattern(uint32_t address);

// The first size bytes of the memory written with the pattern, by pages where the mode and the
// chip write that memory so; the number of writes that failed.
int write_pattern(MemKind kind, uint32_t size, uint16_t page_size);

// How many of the first size bytes differ from the pattern, or from 0xFF once erased; the first
// such address into first_wrong when one does.
uint32_t bytes_off_pattern(MemKind kind, uint32_t size, bool erased,
                           uint32_t* first_wrong = nullptr);

// Some old chips can neither read nor write their fuses in ISP.
bool fuses_reachable();
