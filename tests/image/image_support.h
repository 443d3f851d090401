// Helpers shared by the image tests: records built from their fields, and images read from
// or written to text in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/hexfile.h"

using Bytes = std::vector<uint8_t>;

// One Intel HEX line with a correct checksum; `extra` lands after the checksum.
inline std::string intel_record(uint8_t count, uint16_t address, uint8_t type, const Bytes& data,
                                const std::string& extra = "\n") {
    char buf[16];
    std::string s = ":";
    unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(buf, sizeof buf, "%02X%04X%02X", count, address, type);
    s += buf;
    for (uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
        sum += b;
    }
    std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return s + buf + extra;
}

inline std::string data_record(uint16_t address, const Bytes& data) {
    return intel_record(static_cast<uint8_t>(data.size()), address, 0x00, data);
}

// One S1, S2 or S3 line with a correct checksum.
inline std::string s_record(int kind, uint32_t address, const Bytes& data,
                            const std::string& extra = "\n") {
    int address_bytes = kind + 1;
    unsigned count = static_cast<unsigned>(address_bytes + data.size() + 1);
    unsigned sum = count;
    char buf[16];
    std::snprintf(buf, sizeof buf, "S%d%02X", kind, count);
    std::string s = buf;
    for (int i = address_bytes - 1; i >= 0; --i) {
        unsigned b = (address >> (8 * i)) & 0xFF;
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
        sum += b;
    }
    for (uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
        sum += b;
    }
    std::snprintf(buf, sizeof buf, "%02X", 0xFF - (sum & 0xFF));
    return s + buf + extra;
}

inline Bytes pattern(size_t n, uint8_t start = 0xC0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(start + i * 7);
    return b;
}

struct Loaded {
    int32_t result;
    uint32_t size;
    Bytes image;
    HexProblem problem;
};

// Loads `text` into an image of `maxsize` bytes that starts all 0xFF. As a load keeps an
// image: a byte past its end is not stored, but counts in the size (highest address + 1, at
// most 0xFFFFFFFF), so that a size check sees data the image could not hold.
inline Loaded load_text(const std::string& text, uint32_t maxsize) {
    Loaded l{0, 0, Bytes(maxsize, 0xFF), {}};
    auto store = [](void* context, uint64_t address, uint8_t byte) {
        auto* target = static_cast<Loaded*>(context);
        if (address < target->image.size()) target->image[address] = byte;
        uint64_t end = address + 1;
        uint32_t size = end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end);
        if (size > target->size) target->size = size;
    };
    l.result = parse_hex_text(text.data(), text.size(), {store, &l}, &l.problem);
    return l;
}

inline std::string write_text(const Bytes& image, int block, int* result = nullptr) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    int r = output_hexfile(f, image.data(), static_cast<uint32_t>(image.size()), block);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    if (result != nullptr) *result = r;
    return s;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}
