#include "image/hexfile.h"

#include <cerrno>
#include <cstddef>

#include "cli/settings.h"

namespace {

// Room for the longest record either format can hold (255 data bytes) with its line end.
constexpr size_t LINE_BUFFER_SIZE = 600;
constexpr uint32_t BAD_FIELD = 0xFFFFFFFF;
constexpr uint32_t SEGMENT_SIZE = 0x10000;
constexpr int MAX_RECORD_BYTES = 255;

enum RecordType : uint8_t {
    REC_DATA = 0x00,
    REC_EOF = 0x01,
    REC_EXT_SEGMENT = 0x02,
    REC_START_SEGMENT = 0x03,
    REC_EXT_LINEAR = 0x04,
    REC_START_LINEAR = 0x05,
};

// Bytes of address that follow the count of an S1, S2 and S3 line.
constexpr int SREC_ADDRESS_BYTES[4] = {0, 2, 3, 4};

// LINE_END_OF_STREAM: at the end of the stream or stopped by a read error.
enum LineResult { LINE_READ, LINE_END_OF_STREAM };

// Reads one line of at most LINE_BUFFER_SIZE - 1 characters. The rest of a longer line is
// read and dropped: no record needs that much room, so it can only be text after a checksum
// or part of a skipped line, and neither may turn into a line of its own.
LineResult read_line(FILE* stream, char (&line)[LINE_BUFFER_SIZE]) {
    size_t length = 0;
    int c = std::getc(stream);
    if (c == EOF) return LINE_END_OF_STREAM;
    while (c != EOF) {
        if (length < LINE_BUFFER_SIZE - 1) line[length++] = static_cast<char>(c);
        if (c == '\n') break;
        c = std::getc(stream);
    }
    line[length] = '\0';
    // A line broken off by a read error is not parsed: the error is what gets reported.
    if (c == EOF && std::ferror(stream)) return LINE_END_OF_STREAM;
    return LINE_READ;
}

// Stores the bytes of one data record from `cursor` on, dropping those at or beyond maxsize.
// The load address is 64 bits wide so that a segment and a linear base whose sum passes 4 GiB
// drop the record instead of wrapping it onto low addresses.
bool load_data(const char** cursor, int count, uint64_t load_address, uint8_t* image,
               uint32_t maxsize, uint32_t* size_out, uint8_t* sum) {
    for (int i = 0; i < count; ++i) {
        uint32_t byte = hex_field(cursor, 2, sum);
        if (byte == BAD_FIELD) return false;
        if (load_address < maxsize) {
            image[load_address] = static_cast<uint8_t>(byte);
            ++load_address;
            if (load_address > *size_out) *size_out = static_cast<uint32_t>(load_address);
        }
    }
    return true;
}

struct Bases {
    uint32_t segment = 0;
    uint32_t linear = 0;
};

bool parse_intel_record(const char* cursor, Bases& bases, uint8_t* image, uint32_t maxsize,
                        uint32_t* size_out) {
    uint8_t sum = 0;
    uint32_t count = hex_field(&cursor, 2, &sum);
    if (count == BAD_FIELD) return false;
    uint32_t address = hex_field(&cursor, 4, &sum);
    if (address == BAD_FIELD) return false;
    uint32_t type = hex_field(&cursor, 2, &sum);
    switch (type) {
    case REC_DATA: {
        uint64_t load_address = uint64_t{address} + bases.segment + bases.linear;
        if (!load_data(&cursor, static_cast<int>(count), load_address, image, maxsize, size_out,
                       &sum))
            return false;
        break;
    }
    case REC_EOF:
        if (count != 0) return false;
        break;
    case REC_EXT_SEGMENT:
    case REC_EXT_LINEAR: {
        if (count != 2) return false;
        uint32_t value = hex_field(&cursor, 4, &sum);
        if (value == BAD_FIELD || value == 0xFFFF) return false;
        if (type == REC_EXT_SEGMENT)
            bases.segment = value * 16;
        else
            bases.linear = value * 65536;
        break;
    }
    case REC_START_SEGMENT:
    case REC_START_LINEAR:
        if (count != 4) return false;
        // Read as two halves: a start address of FFFFFFFF is valid, a bad digit is not.
        if (hex_field(&cursor, 4, &sum) == BAD_FIELD) return false;
        if (hex_field(&cursor, 4, &sum) == BAD_FIELD) return false;
        break;
    default:
        return false;
    }
    if (hex_field(&cursor, 2, &sum) == BAD_FIELD) return false;
    return sum == 0;
}

bool parse_srecord(const char* cursor, int kind, uint8_t* image, uint32_t maxsize,
                   uint32_t* size_out) {
    uint8_t sum = 0;
    int address_bytes = SREC_ADDRESS_BYTES[kind];
    uint32_t count = hex_field(&cursor, 2, &sum);
    if (count == BAD_FIELD) return false;
    int data_bytes = static_cast<int>(count) - address_bytes - 1;
    if (data_bytes < 0) return false;
    uint32_t address = hex_field(&cursor, address_bytes * 2, &sum);
    if (address == BAD_FIELD) return false;
    if (!load_data(&cursor, data_bytes, address, image, maxsize, size_out, &sum)) return false;
    if (hex_field(&cursor, 2, &sum) == BAD_FIELD) return false;
    return sum == 0xFF;
}

// false for a format error; lines that hold no record pass.
bool parse_line(const char* line, Bases& bases, uint8_t* image, uint32_t maxsize,
                uint32_t* size_out) {
    if (line[0] == ':') return parse_intel_record(line + 1, bases, image, maxsize, size_out);
    if (line[0] == 'S' && line[1] >= '1' && line[1] <= '3')
        return parse_srecord(line + 2, line[1] - '0', image, maxsize, size_out);
    return true;
}

bool block_is_blank(const uint8_t* data, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (data[i] != 0xFF) return false;
    return true;
}

} // namespace

uint32_t hex_field(const char** cursor, int digits, uint8_t* sum) {
    uint32_t value = 0;
    for (int i = 1; i <= digits; ++i) {
        char c = **cursor;
        ++*cursor;
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else
            return BAD_FIELD;
        value = value * 16 + digit;
        if (i % 2 == 0) *sum = static_cast<uint8_t>(*sum + (value & 0xFF));
    }
    return value;
}

int32_t input_hexfile(FILE* stream, uint8_t* image, uint32_t maxsize, uint32_t* size_out) {
    Bases bases;
    int32_t line_number = 0;
    char line[LINE_BUFFER_SIZE];
    while (read_line(stream, line) == LINE_READ) {
        ++line_number;
        if (!parse_line(line, bases, image, maxsize, size_out)) return line_number;
    }
    return std::ferror(stream) ? -1 : 0;
}

int hex_write_record(FILE* stream, const uint8_t* data, uint16_t address, uint8_t count,
                     uint8_t type) {
    if (std::fprintf(stream, ":%02X%04X%02X", count, address, type) < 0) return 1;
    unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
    for (unsigned i = 0; i < count; ++i) {
        if (std::fprintf(stream, "%02X", data[i]) < 0) return 1;
        sum += data[i];
    }
    if (std::fprintf(stream, "%02X\n", (0u - sum) & 0xFF) < 0) return 1;
    return 0;
}

int output_hexfile(FILE* stream, const uint8_t* image, uint32_t size, int block) {
    int b = block != 0 ? block : settings.hex_block_size;
    if (b < 1 || b > MAX_RECORD_BYTES) {
        // The count field is one byte; any other size would write a file that loads wrongly.
        errno = EINVAL;
        return 1;
    }
    bool segmented = size > SEGMENT_SIZE;
    uint32_t segment = 0;
    uint32_t record_address = 0;
    uint32_t position = 0;
    while (position < size) {
        if (record_address == 0 && segmented) {
            const uint8_t base[2] = {static_cast<uint8_t>(segment >> 8),
                                     static_cast<uint8_t>(segment & 0xFF)};
            if (hex_write_record(stream, base, 0, 2, REC_EXT_SEGMENT) != 0) return 1;
            segment += 0x1000;
        }
        uint32_t n =
            size - position < static_cast<uint32_t>(b) ? size - position : static_cast<uint32_t>(b);
        // A record never crosses a 64 KiB boundary, so that the next one starts at record
        // address 0 behind its own segment record.
        if (n > SEGMENT_SIZE - record_address) n = SEGMENT_SIZE - record_address;
        if (!block_is_blank(image + position, n) &&
            hex_write_record(stream, image + position, static_cast<uint16_t>(record_address),
                             static_cast<uint8_t>(n), REC_DATA) != 0)
            return 1;
        position += n;
        record_address = (record_address + n) % SEGMENT_SIZE;
    }
    return hex_write_record(stream, nullptr, 0, 0, REC_EOF);
}
