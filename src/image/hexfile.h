// Intel HEX (and Motorola S-record) text to and from a memory image.
#pragma once

#include <cstdint>
#include <cstdio>

// 0 done, -1 read error, else the line number of the first format error.
int32_t input_hexfile(FILE* stream, uint8_t* image, uint32_t maxsize, uint32_t* size_out);
// 0 done, 1 a write failed. block 0 means settings.hex_block_size.
int output_hexfile(FILE* stream, const uint8_t* image, uint32_t size, int block);
int hex_write_record(FILE* stream, const uint8_t* data, uint16_t address, uint8_t count,
                     uint8_t type);
// 0xFFFFFFFF at the first character that is not a digit.
uint32_t hex_field(const char** cursor, int digits, uint8_t* sum);
