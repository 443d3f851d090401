#include "image/serial.h"

#include <cstdlib>

#include "image/buffers.h"

namespace {

constexpr uint32_t BINARY_MOST = 8;  // a 64-bit number
constexpr uint32_t DIGITS_MOST = 19; // every number of 19 digits fits 64 bits

bool number(const std::string& text, uint32_t& value) {
    if (text.empty()) return false;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 8) return false;
    for (char c : digits) {
        bool ok =
            (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!ok) return false;
    }
    value = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10));
    return true;
}

std::string field(const std::string& text, size_t& pos) {
    if (pos > text.size()) return "";
    size_t colon = text.find(':', pos);
    std::string part =
        text.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    pos = colon == std::string::npos ? text.size() + 1 : colon + 1;
    return part;
}

} // namespace

bool parse_serial_place(const std::string& text, SerialPlace& place, std::string& error) {
    error = "a serial number's place is flash|eeprom:ADDRESS:SIZE:le|be|ascii, such as "
            "eeprom:0x10:4:le";
    size_t pos = 0;
    const std::string memory = field(text, pos);
    const std::string address = field(text, pos);
    const std::string size = field(text, pos);
    const std::string encoding = field(text, pos);
    if (pos <= text.size()) return false; // a fifth field
    SerialPlace p;
    if (memory == "flash")
        p.memory = SERIAL_FLASH;
    else if (memory == "eeprom")
        p.memory = SERIAL_EEPROM;
    else
        return false;
    if (encoding == "le")
        p.encoding = SERIAL_LITTLE;
    else if (encoding == "be")
        p.encoding = SERIAL_BIG;
    else if (encoding == "ascii")
        p.encoding = SERIAL_ASCII;
    else
        return false;
    if (!number(address, p.address) || !number(size, p.size)) return false;
    const uint32_t most = p.encoding == SERIAL_ASCII ? DIGITS_MOST : BINARY_MOST;
    if (p.size < 1 || p.size > most) {
        error = p.encoding == SERIAL_ASCII ? "a serial number in decimal digits takes 1 to 19 bytes"
                                           : "a binary serial number takes 1 to 8 bytes";
        return false;
    }
    const uint32_t capacity = p.memory == SERIAL_FLASH ? FLASH_BUFFER_SIZE : EEPROM_BUFFER_SIZE;
    if (p.address >= capacity || p.size > capacity - p.address) {
        error = std::string("the serial number's place lies beyond the largest ") +
                (p.memory == SERIAL_FLASH ? "Flash" : "EEPROM") + " of any chip (" +
                std::to_string(capacity) + " bytes)";
        return false;
    }
    place = p;
    error.clear();
    return true;
}

uint64_t serial_limit(const SerialPlace& place) {
    uint64_t limit = 0;
    for (uint32_t i = 0; i < place.size; ++i)
        limit = place.encoding == SERIAL_ASCII ? limit * 10 + 9 : (limit << 8) | 0xFF;
    return limit;
}

std::string serial_bytes(const SerialPlace& place, uint64_t number) {
    std::string bytes(place.size, '\0');
    for (uint32_t i = 0; i < place.size; ++i) {
        const uint32_t at = place.encoding == SERIAL_LITTLE ? i : place.size - 1 - i;
        if (place.encoding == SERIAL_ASCII) {
            bytes[at] = static_cast<char>('0' + number % 10);
            number /= 10;
        } else {
            bytes[at] = static_cast<char>(number & 0xFF);
            number >>= 8;
        }
    }
    return bytes;
}

void place_serial(const SerialPlace& place, uint64_t number) {
    const std::string bytes = serial_bytes(place, number);
    const bool flash = place.memory == SERIAL_FLASH;
    uint8_t* buffer = flash ? flash_buffer : eeprom_buffer;
    uint8_t* held = flash ? flash_held : eeprom_held;
    for (uint32_t i = 0; i < place.size; ++i) {
        buffer[place.address + i] = static_cast<uint8_t>(bytes[i]);
        held[place.address + i] = 1;
    }
    uint32_t& data_size = flash ? flash_data_size : eeprom_data_size;
    if (data_size < place.address + place.size) data_size = place.address + place.size;
}
