#include "image/hexfile.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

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

// One line of the text, without its line end.
struct TextLine {
    const char* start;
    size_t length;
};

// Splits the next line off `text` at `*pos`: LF, CR LF and a lone CR each end one line.
bool next_line(const char* text, size_t size, size_t* pos, TextLine* line) {
    if (*pos >= size) return false;
    size_t begin = *pos;
    size_t end = begin;
    while (end < size && text[end] != '\n' && text[end] != '\r')
        ++end;
    *line = {text + begin, end - begin};
    if (end < size) end += text[end] == '\r' && end + 1 < size && text[end + 1] == '\n' ? 2 : 1;
    *pos = end;
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Length of the line without the spaces and tabs at its end.
size_t trimmed_length(const TextLine& line) {
    size_t n = line.length;
    while (n > 0 && is_blank(line.start[n - 1]))
        --n;
    return n;
}

// True when the characters from `from` to the end of the line, blanks aside, are `min_digits`
// or more hex digits (of either case) and nothing else.
bool only_hex_digits(const TextLine& line, size_t from, size_t min_digits) {
    size_t n = trimmed_length(line);
    if (n < from + min_digits) return false;
    for (size_t i = from; i < n; ++i)
        if (!is_hex_digit(line.start[i])) return false;
    return true;
}

// A line the writer of the file meant as a record: any line that begins with ':', and an
// S-record line of hex digits (of either case, so that a damaged one reaches the reader and is
// refused there). A fuse setting such as "S8515C=0" is no S-record.
bool looks_like_record(const TextLine& line) {
    if (line.length == 0) return false;
    if (line.start[0] == ':') return true;
    if (line.start[0] == 'S' && line.length > 1 && line.start[1] >= '0' && line.start[1] <= '9')
        return only_hex_digits(line, 2, 2);
    return false;
}

void store(const ByteSink& sink, uint64_t address, uint8_t byte) {
    sink.store(sink.context, address, byte);
}

// Hands the bytes of one data record from `cursor` on to the sink.
bool load_data(const char** cursor, int count, uint64_t load_address, const ByteSink& sink,
               uint8_t* sum) {
    for (int i = 0; i < count; ++i) {
        uint32_t byte = hex_field(cursor, 2, sum);
        if (byte == BAD_FIELD) return false;
        store(sink, load_address + static_cast<uint64_t>(i), static_cast<uint8_t>(byte));
    }
    return true;
}

struct Bases {
    uint32_t segment = 0;
    uint32_t linear = 0;
};

// The cursor after the checksum, or nullptr for a format error.
const char* parse_intel_record(const char* cursor, Bases& bases, const ByteSink& sink) {
    uint8_t sum = 0;
    uint32_t count = hex_field(&cursor, 2, &sum);
    if (count == BAD_FIELD) return nullptr;
    uint32_t address = hex_field(&cursor, 4, &sum);
    if (address == BAD_FIELD) return nullptr;
    uint32_t type = hex_field(&cursor, 2, &sum);
    switch (type) {
    case REC_DATA: {
        uint64_t load_address = uint64_t{address} + bases.segment + bases.linear;
        if (!load_data(&cursor, static_cast<int>(count), load_address, sink, &sum)) return nullptr;
        break;
    }
    case REC_EOF:
        if (count != 0) return nullptr;
        break;
    case REC_EXT_SEGMENT:
    case REC_EXT_LINEAR: {
        if (count != 2) return nullptr;
        uint32_t value = hex_field(&cursor, 4, &sum);
        if (value == BAD_FIELD || value == 0xFFFF) return nullptr;
        if (type == REC_EXT_SEGMENT)
            bases.segment = value * 16;
        else
            bases.linear = value * 65536;
        break;
    }
    case REC_START_SEGMENT:
    case REC_START_LINEAR:
        if (count != 4) return nullptr;
        // Read as two halves: a start address of FFFFFFFF is valid, a bad digit is not.
        if (hex_field(&cursor, 4, &sum) == BAD_FIELD) return nullptr;
        if (hex_field(&cursor, 4, &sum) == BAD_FIELD) return nullptr;
        break;
    default:
        return nullptr;
    }
    if (hex_field(&cursor, 2, &sum) == BAD_FIELD) return nullptr;
    return sum == 0 ? cursor : nullptr;
}

const char* parse_srecord(const char* cursor, int kind, const ByteSink& sink) {
    uint8_t sum = 0;
    int address_bytes = SREC_ADDRESS_BYTES[kind];
    uint32_t count = hex_field(&cursor, 2, &sum);
    if (count == BAD_FIELD) return nullptr;
    int data_bytes = static_cast<int>(count) - address_bytes - 1;
    if (data_bytes < 0) return nullptr;
    uint32_t address = hex_field(&cursor, address_bytes * 2, &sum);
    if (address == BAD_FIELD) return nullptr;
    if (!load_data(&cursor, data_bytes, address, sink, &sum)) return nullptr;
    if (hex_field(&cursor, 2, &sum) == BAD_FIELD) return nullptr;
    return sum == 0xFF ? cursor : nullptr;
}

// false for a format error. Lines that begin with anything but a record's first character are
// skipped, except a line of hex digits alone: that is a record that lost its ':', and skipping
// it would load the firmware with a hole.
bool parse_line(const TextLine& text, Bases& bases, const ByteSink& sink) {
    bool intel = text.length > 0 && text.start[0] == ':';
    bool srecord =
        text.length > 1 && text.start[0] == 'S' && text.start[1] >= '1' && text.start[1] <= '3';
    if (!intel && !srecord) return !only_hex_digits(text, 0, 1);
    // No record needs this much room, so a longer line cannot end where its record does.
    if (text.length >= LINE_BUFFER_SIZE) return false;
    char line[LINE_BUFFER_SIZE];
    std::memcpy(line, text.start, text.length);
    line[text.length] = '\0';
    const char* end = intel ? parse_intel_record(line + 1, bases, sink)
                            : parse_srecord(line + 2, line[1] - '0', sink);
    // Whatever follows the checksum, a second record or stray text, is not a record we could
    // trust; only blanks may end the line.
    return end != nullptr && static_cast<size_t>(end - line) == trimmed_length(text);
}

struct ImageStore {
    uint8_t* image;
    uint32_t maxsize;
    uint32_t* size_out;
};

void store_in_image(void* context, uint64_t address, uint8_t byte) {
    auto* target = static_cast<ImageStore*>(context);
    if (address < target->maxsize) target->image[address] = byte;
    uint64_t end = address + 1;
    uint32_t size = end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end);
    if (size > *target->size_out) *target->size_out = size;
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

int32_t parse_hex_text(const char* text, size_t size, const ByteSink& sink) {
    Bases bases;
    int32_t line_number = 0;
    size_t pos = 0;
    TextLine line;
    while (next_line(text, size, &pos, &line)) {
        ++line_number;
        if (!parse_line(line, bases, sink)) return line_number;
    }
    return 0;
}

bool holds_hex_records(const char* text, size_t size) {
    size_t pos = 0;
    TextLine line;
    while (next_line(text, size, &pos, &line))
        if (looks_like_record(line)) return true;
    return false;
}

int32_t input_hexfile(FILE* stream, uint8_t* image, uint32_t maxsize, uint32_t* size_out) {
    std::string text;
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
        if (text.size() + got > INPUT_LIMIT) return HEX_TOO_LARGE;
        text.append(chunk, got);
    }
    if (std::ferror(stream)) return HEX_READ_ERROR;
    ImageStore target{image, maxsize, size_out};
    return parse_hex_text(text.data(), text.size(), {store_in_image, &target});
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
