#include "image/hexfile.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "image/buffers.h"

namespace {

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

// Blanks carry nothing: spaces and tabs, the form feeds of listings and the end-of-file mark
// (^Z) of old editors.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == 0x1A;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

uint8_t digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
}

// Length of the line without the blanks at its end.
size_t trimmed_length(const TextLine& line) {
    size_t n = line.length;
    while (n > 0 && is_blank(line.start[n - 1]))
        --n;
    return n;
}

bool is_blank_line(const TextLine& line) {
    return trimmed_length(line) == 0;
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

bool starts_srecord(const TextLine& line) {
    return line.length > 1 && line.start[0] == 'S' && line.start[1] >= '0' && line.start[1] <= '9';
}

// A line the writer of the file meant as a record: any line that begins with ':', and an
// S-record line of hex digits (of either case, so that a damaged one reaches the reader and is
// refused there). A fuse setting such as "S8515C=0" is no S-record.
bool looks_like_record(const TextLine& line) {
    if (line.length == 0) return false;
    if (line.start[0] == ':') return true;
    return starts_srecord(line) && only_hex_digits(line, 2, 2);
}

void store(const ByteSink& sink, uint64_t address, uint8_t byte) {
    sink.store(sink.context, address, byte);
}

std::string printf_text(const char* format, unsigned a, unsigned b = 0) {
    char text[120];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// A record line split into its bytes, or the reason it is none. `from` is where the digits
// start: after ':' or after "Sn".
struct RecordBytes {
    uint8_t bytes[MAX_RECORD_BYTES + 6];
    size_t count = 0;
};

// The bytes of the digits from `from` on; `needed(first byte)` is how many bytes the record
// holds, so that what follows them can be named. An empty reason means the record read.
std::string split_bytes(const TextLine& line, size_t from, size_t (*needed)(uint8_t),
                        RecordBytes& record) {
    const size_t end = trimmed_length(line);
    size_t expected = 0;
    size_t at = from;
    for (; at < end; ++at) {
        char c = line.start[at];
        size_t digits = at - from;
        if (digits >= 2 && digits == expected * 2) {
            // The record ended here: whatever follows is no part of it.
            if (c == ':' || c == 'S') return "two records on one line";
            if (is_hex_digit(c)) return "hex digits after the checksum";
            return "text after the checksum";
        }
        if (!is_hex_digit(c)) {
            if (c == ' ' || c == '\t') return "a blank inside the record";
            return "a character that is no hex digit inside the record";
        }
        if (digits % 2 == 1) {
            uint8_t byte =
                static_cast<uint8_t>(digit_value(line.start[at - 1]) * 16 + digit_value(c));
            record.bytes[record.count++] = byte;
            if (record.count == 1) expected = needed(byte);
        }
    }
    size_t digits = at - from;
    if (digits < 2) return "no record after its start";
    if (digits % 2 != 0 || record.count < expected)
        return printf_text("the line ends before the record does: its length says %u bytes, "
                           "the line holds %u",
                           static_cast<unsigned>(expected), static_cast<unsigned>(digits / 2));
    return {};
}

struct ReadState {
    // The last type-02 or type-04 record gives the base alone, and an end-of-file record puts it
    // back to 0: a file joined after another (`cat ee.hex fw.hex`) loads where it would alone.
    uint32_t base = 0;
    bool intel_file = true;    // what the first record of the file was
    uint32_t data_records = 0; // S1, S2, S3 and type 00 lines so far
    bool ended = true;         // the last record so far was an end record
};

// Both formats end a record with a complement of the sum of its other bytes: the two's in Intel
// HEX (`from` 0), the one's in S-records (`from` 0xFF). Empty when it matches.
std::string checksum_problem(const RecordBytes& r, uint8_t from) {
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < r.count; ++i)
        sum = static_cast<uint8_t>(sum + r.bytes[i]);
    const uint8_t checksum = r.bytes[r.count - 1];
    const uint8_t needed = static_cast<uint8_t>(from - sum);
    if (checksum == needed) return {};
    return printf_text("checksum is 0x%02X, the record needs 0x%02X", checksum, needed);
}

size_t intel_needed(uint8_t count) {
    return size_t{count} + 5;
}

std::string parse_intel_record(const TextLine& line, ReadState& state, const ByteSink& sink) {
    RecordBytes r;
    if (std::string why = split_bytes(line, 1, intel_needed, r); !why.empty()) return why;
    if (r.count < 5) return "no record after its start";
    if (std::string why = checksum_problem(r, 0x00); !why.empty()) return why;
    const unsigned count = r.bytes[0];
    const uint32_t address = uint32_t{r.bytes[1]} << 8 | r.bytes[2];
    const unsigned type = r.bytes[3];
    const uint8_t* data = r.bytes + 4;
    switch (type) {
    case REC_DATA: {
        uint64_t load_address = uint64_t{address} + state.base;
        for (unsigned i = 0; i < count; ++i)
            store(sink, load_address + i, data[i]);
        ++state.data_records;
        state.ended = false;
        return {};
    }
    case REC_EOF:
        if (count != 0) return "an end-of-file record with data";
        state.base = 0;
        state.ended = true;
        return {};
    case REC_EXT_SEGMENT:
    case REC_EXT_LINEAR: {
        if (count != 2) return printf_text("an extended address record of %u bytes, not 2", count);
        uint32_t value = uint32_t{data[0]} << 8 | data[1];
        if (value == 0xFFFF) return "an extended address of FFFF";
        state.base = type == REC_EXT_SEGMENT ? value * 16 : value * 65536;
        state.ended = false;
        return {};
    }
    case REC_START_SEGMENT:
    case REC_START_LINEAR:
        if (count != 4) return printf_text("a start address record of %u bytes, not 4", count);
        state.ended = false;
        return {};
    default:
        return printf_text("record type %02X is not one qorp knows", type);
    }
}

size_t srecord_needed(uint8_t count) {
    return size_t{count} + 1;
}

std::string parse_srecord(const TextLine& line, ReadState& state, const ByteSink& sink) {
    const int kind = line.start[1] - '0';
    RecordBytes r;
    if (std::string why = split_bytes(line, 2, srecord_needed, r); !why.empty()) return why;
    if (std::string why = checksum_problem(r, 0xFF); !why.empty()) return why;
    // Bytes of the address field of S0 to S9; S4 is reserved.
    static constexpr int ADDRESS_BYTES[10] = {2, 2, 3, 4, -1, 2, 3, 4, 3, 2};
    const int address_bytes = ADDRESS_BYTES[kind];
    if (address_bytes < 0) return printf_text("record type S%u is not one qorp knows", kind);
    const int data_bytes = static_cast<int>(r.count) - 2 - address_bytes;
    if (data_bytes < 0)
        return printf_text("an S%u record needs %u bytes of address", static_cast<unsigned>(kind),
                           static_cast<unsigned>(address_bytes));
    uint32_t address = 0;
    for (int i = 0; i < address_bytes; ++i)
        address = address << 8 | r.bytes[1 + i];
    const uint8_t* data = r.bytes + 1 + address_bytes;
    if (kind == 0) return {}; // a header, free text
    if (kind <= 3) {
        for (int i = 0; i < data_bytes; ++i)
            store(sink, uint64_t{address} + static_cast<uint64_t>(i), data[i]);
        ++state.data_records;
        state.ended = false;
        return {};
    }
    if (data_bytes != 0) return printf_text("an S%u record with data", static_cast<unsigned>(kind));
    // A count record says how many data records came before it: one lost line shows here. A
    // file may end with it instead of an end record, as one without a start address does.
    if ((kind == 5 || kind == 6) && address != state.data_records)
        return printf_text("the count record says %u data records, the file has %u before it",
                           address, state.data_records);
    state.ended = true;
    return {};
}

// The start of a line as the error line quotes it: control characters as ^X, other bytes past
// ASCII as \xNN, and "..." when it goes on.
std::string excerpt(const TextLine& line) {
    constexpr size_t SHOWN = 24;
    std::string text;
    for (size_t i = 0; i < line.length && i < SHOWN; ++i) {
        unsigned char c = static_cast<unsigned char>(line.start[i]);
        if (c < 0x20 || c == 0x7F) {
            text += '^';
            text += static_cast<char>(c ^ 0x40);
        } else if (c > 0x7F) {
            text += printf_text("\\x%02X", c);
        } else {
            text += static_cast<char>(c);
        }
    }
    if (line.length > SHOWN) text += "...";
    return text;
}

// An empty reason for a line that read (or a blank one), else why it is no record.
std::string parse_line(const TextLine& text, ReadState& state, const ByteSink& sink) {
    if (is_blank_line(text)) return {};
    if (text.start[0] == ':') return parse_intel_record(text, state, sink);
    if (starts_srecord(text)) return parse_srecord(text, state, sink);
    if (text.start[0] == 'S') return "no record type digit after the `S'";
    return state.intel_file ? "no `:' at the start" : "no `S' at the start";
}

bool block_is_blank(const uint8_t* data, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (data[i] != 0xFF) return false;
    return true;
}

} // namespace

int32_t parse_hex_text(const char* text, size_t size, const ByteSink& sink, HexProblem* problem) {
    ReadState state;
    size_t pos = 0;
    TextLine line;
    // The reasons speak of the kind the file's first record is.
    while (next_line(text, size, &pos, &line)) {
        if (!looks_like_record(line)) continue;
        state.intel_file = line.start[0] == ':';
        break;
    }
    int32_t line_number = 0;
    pos = 0;
    while (next_line(text, size, &pos, &line)) {
        ++line_number;
        std::string why = parse_line(line, state, sink);
        if (why.empty()) continue;
        if (problem != nullptr) *problem = {line_number, std::move(why), excerpt(line)};
        return line_number;
    }
    // A file cut at a line end reads as well as a whole one; only its end record tells them
    // apart. A file without data records is left to the caller, which refuses it as empty.
    if (state.data_records != 0 && !state.ended) {
        if (problem != nullptr)
            *problem = {0,
                        state.intel_file
                            ? "no end-of-file record: the file may be cut short"
                            : "no end record (S7, S8, S9) or count record (S5, S6) after the "
                              "last data record: the file may be cut short",
                        {}};
        return HEX_NO_END;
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
    int b = block != 0 ? block : image_request.hex_block_size;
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

namespace {

int srec_write_record(FILE* stream, int kind, uint32_t address, int address_bytes,
                      const uint8_t* data, unsigned count) {
    unsigned length = static_cast<unsigned>(address_bytes) + count + 1;
    if (std::fprintf(stream, "S%d%02X", kind, length) < 0) return 1;
    unsigned sum = length;
    for (int i = address_bytes - 1; i >= 0; --i) {
        unsigned byte = (address >> (8 * i)) & 0xFF;
        if (std::fprintf(stream, "%02X", byte) < 0) return 1;
        sum += byte;
    }
    for (unsigned i = 0; i < count; ++i) {
        if (std::fprintf(stream, "%02X", data[i]) < 0) return 1;
        sum += data[i];
    }
    return std::fprintf(stream, "%02X\n", ~sum & 0xFF) < 0 ? 1 : 0;
}

} // namespace

int output_srecords(FILE* stream, const uint8_t* image, uint32_t size, int block) {
    int b = block != 0 ? block : image_request.hex_block_size;
    // Room for the address and the checksum in the one-byte length.
    if (b < 1 || b > MAX_RECORD_BYTES - 5) {
        errno = EINVAL;
        return 1;
    }
    // The narrowest address that reaches the top of the image, and the end record that goes
    // with it (S9 after S1, S8 after S2, S7 after S3).
    int kind = size <= 0x10000 ? 1 : size <= 0x1000000 ? 2 : 3;
    int address_bytes = kind + 1;
    static const uint8_t header[] = {'q', 'o', 'r', 'p'};
    if (srec_write_record(stream, 0, 0, 2, header, sizeof header) != 0) return 1;
    uint32_t records = 0;
    for (uint32_t position = 0; position < size;) {
        uint32_t n =
            size - position < static_cast<uint32_t>(b) ? size - position : static_cast<uint32_t>(b);
        if (!block_is_blank(image + position, n)) {
            if (srec_write_record(stream, kind, position, address_bytes, image + position, n) != 0)
                return 1;
            ++records;
        }
        position += n;
    }
    // The count record lets a reader see a lost line; it has room for 65535 records.
    if (records <= 0xFFFF && srec_write_record(stream, 5, records, 2, nullptr, 0) != 0) return 1;
    return srec_write_record(stream, 10 - kind, 0, address_bytes, nullptr, 0);
}
