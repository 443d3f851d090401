// Intel HEX (and Motorola S-record) text to and from a memory image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Where the data bytes of a file go. The address is 64 bits wide so that a record running past
// 4 GiB (an S3 record near the top) reaches the store as it is, never wrapped onto low addresses.
struct ByteSink {
    void (*store)(void* context, uint64_t address, uint8_t byte);
    void* context;
};

// No firmware file comes near this; a larger input (a link to /dev/zero, say) is refused
// instead of read without end.
constexpr size_t INPUT_LIMIT = 64u << 20;

// The result besides 0 and a line number: data records, but the last record is no end record.
constexpr int32_t HEX_NO_END = -3;

// Why a text is refused: the line (0 for the file as a whole), the reason, and the start of the
// line as an error message may quote it.
struct HexProblem {
    int32_t line = 0;
    std::string reason;
    std::string excerpt;
};

// Reads the records of `size` characters of text into `sink`: 0 done, HEX_NO_END, else the
// number of the first line that is neither blank nor a well-formed record (lines end at LF,
// CR LF or a lone CR). Hex digits of either case are read. A record's bytes reach the sink only
// once the whole record has been checked. `problem`, when given, says why.
int32_t parse_hex_text(const char* text, size_t size, const ByteSink& sink,
                       HexProblem* problem = nullptr);
// True when some line of the text is meant as a record: text that the HEX reader is for.
bool holds_hex_records(const char* text, size_t size);

// 0 done, 1 a write failed. block 0 means image_request.hex_block_size.
int output_hexfile(FILE* stream, const uint8_t* image, uint32_t size, int block);
// The same image as S-records: an S0 header, S1, S2 or S3 lines as the image's size needs, an S5
// count and the matching end record. 0 done, 1 a write failed.
int output_srecords(FILE* stream, const uint8_t* image, uint32_t size, int block);
int hex_write_record(FILE* stream, const uint8_t* data, uint16_t address, uint8_t count,
                     uint8_t type);
