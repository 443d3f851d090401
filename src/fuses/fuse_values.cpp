#include "fuses/fuse_values.h"

#include <cstring>

#include "cli/settings.h"
#include "devdb/chips.h"
#include "devdb/fuse_desc.h"

namespace {

// Room for the longest item a 199-character line can hold. fuses.cfg names come from such lines
// too, so a name that does not fit here can never match a described bit.
constexpr size_t ITEM_NAME_SIZE = 200;

bool is_value_char(char c) {
    return c == '0' || c == '1' || c == '*';
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case is ignored for ASCII letters only, whatever the locale says.
bool ascii_iequal(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (ascii_lower(*a) != ascii_lower(*b)) return false;
    }
    return *a == *b;
}

int find_fuse_bit(const char* name) {
    for (int n = 0; n < FUSE_BITS; ++n) {
        if (fuse_list[n].name && ascii_iequal(fuse_list[n].name->c_str(), name)) return n;
    }
    return -1;
}

uint8_t default_byte(int k) {
    return k < 3 ? device->fuse_default[k] : device->lock_default;
}

void apply_bit(int n, char value) {
    int k = n / 8;
    uint8_t bit = static_cast<uint8_t>(1u << (n % 8));
    if (value == '1') {
        settings.fuse_and[k] |= bit;
        settings.fuse_or[k] |= bit;
    } else {
        settings.fuse_and[k] &= static_cast<uint8_t>(~bit);
        settings.fuse_or[k] &= static_cast<uint8_t>(~bit);
    }
    settings.fuse_write_mask |= static_cast<uint16_t>(1u << k);
}

} // namespace

int parse_fuse_token(const char* text, char* name, size_t name_size, char* value) {
    if (name_size > 0) name[0] = '\0';
    if (text[0] == '\0') return 0;
    if (text[0] == ',' || text[0] == '=') return -1;
    size_t len = 0;
    while (text[len] != '\0' && text[len] != '=' && text[len] != ',')
        ++len;
    if (text[len] != '=') return -1;
    char v = text[len + 1];
    if (!is_value_char(v)) return -1;
    if (name_size > 0) {
        size_t kept = len < name_size - 1 ? len : name_size - 1;
        std::memcpy(name, text, kept);
        name[kept] = '\0';
    }
    *value = v;
    size_t consumed = len + 2;
    if (text[consumed] == ',') ++consumed;
    return static_cast<int>(consumed);
}

int parse_fuses(const char* text) {
    size_t pos = 0;
    for (;;) {
        char name[ITEM_NAME_SIZE];
        char value = 0;
        int consumed = parse_fuse_token(text + pos, name, sizeof name, &value);
        if (consumed == 0) return 0;
        if (consumed < 0) {
            msg(MSG_ERROR, "error: invalid parameter: `%s'\n", text + pos);
            return 20;
        }
        size_t name_len = std::strcspn(text + pos, "=");
        int n = name_len < sizeof name ? find_fuse_bit(name) : -1;
        if (n < 0) {
            // Quote the name as the user wrote it, also when it was too long to keep.
            msg(MSG_ERROR, "error: unknown fuse: `%.*s'\n", static_cast<int>(name_len), text + pos);
            return 20;
        }
        if (value == '*') value = (default_byte(n / 8) >> (n % 8)) & 1 ? '1' : '0';
        apply_bit(n, value);
        msg(MSG_DEBUG, "parse_fuses(): %s=%c\n", fuse_list[n].name->c_str(), value);
        pos += static_cast<size_t>(consumed);
    }
}

void parse_fuses_default() {
    static constexpr const char* byte_names[4] = {"low", "high", "ext", "lock"};
    for (int k = 0; k < 4; ++k) {
        if ((settings.fuse_default_mask & (1u << k)) == 0) continue;
        uint8_t v = default_byte(k);
        settings.fuse_and[k] = v;
        settings.fuse_or[k] = v;
        msg(MSG_DEBUG, "%s: %s=%02X\n", "parse_fuses_default()", byte_names[k], v);
    }
}
