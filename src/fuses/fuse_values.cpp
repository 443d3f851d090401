#include "fuses/fuse_values.h"

#include <cstring>
#include <string_view>

#include "devdb/chips.h"
#include "devdb/fuse_desc.h"
#include "msg/msg.h"

FuseRecord fuse_record;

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

// What `*' means: the byte as the chip leaves the factory, which for the lock byte is unlocked.
// The chip table's lock value is what -l programs, not a default.
uint8_t factory_byte(int k) {
    return k < 3 ? device->fuse_default[k] : 0xFF;
}

uint8_t default_byte(int k) {
    return k < 3 ? device->fuse_default[k] : device->lock_default;
}

void apply_bit(int n, char value) {
    int k = n / 8;
    uint8_t bit = static_cast<uint8_t>(1u << (n % 8));
    if (value == '1') {
        fuse_record.fuse_and[k] |= bit;
        fuse_record.fuse_or[k] |= bit;
    } else {
        fuse_record.fuse_and[k] &= static_cast<uint8_t>(~bit);
        fuse_record.fuse_or[k] &= static_cast<uint8_t>(~bit);
    }
    fuse_record.fuse_write_mask |= static_cast<uint16_t>(1u << k);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

size_t skip_blanks(const char* text, size_t at) {
    while (is_blank(text[at]))
        ++at;
    return at;
}

// One item of a fuse value text, as offsets into the text it was split from.
struct Item {
    size_t name_at = 0;
    size_t name_len = 0;
    char value = 0;
    size_t after_value = 0;
    size_t consumed = 0; // past the blanks after the value and its comma
    bool comma = false;
};

enum Split { SPLIT_MALFORMED = -1, SPLIT_END = 0, SPLIT_ITEM = 1 };

Split split_item(const char* text, Item* item) {
    size_t at = skip_blanks(text, 0);
    if (text[at] == '\0') return SPLIT_END;
    if (text[at] == ',' || text[at] == '=') return SPLIT_MALFORMED;
    size_t len = 0;
    while (text[at + len] != '\0' && text[at + len] != '=' && text[at + len] != ',')
        ++len;
    if (text[at + len] != '=' || !is_value_char(text[at + len + 1])) return SPLIT_MALFORMED;
    item->name_at = at;
    item->name_len = len;
    item->value = text[at + len + 1];
    item->after_value = at + len + 2;
    size_t end = skip_blanks(text, item->after_value);
    item->comma = text[end] == ',';
    item->consumed = item->comma ? end + 1 : end;
    return SPLIT_ITEM;
}

// `RSTDISBL=1BOOTRST=0` is one forgotten comma, not two items: whatever follows an item must be
// its comma or the end of the text.
bool separator_missing(const char* text, const Item& item) {
    return !item.comma && text[item.consumed] != '\0';
}

// What an invalid item is told to look like.
constexpr const char* SETTING_FORM =
    " (settings are NAME=0, NAME=1 or NAME=*, separated by commas)";

} // namespace

const char* fuse_text_error(const char* text) {
    size_t pos = 0;
    for (;;) {
        Item item;
        Split split = split_item(text + pos, &item);
        if (split == SPLIT_END) return nullptr;
        if (split == SPLIT_MALFORMED) return text + pos;
        if (separator_missing(text + pos, item)) return text + pos + item.after_value;
        pos += item.consumed;
    }
}

bool fuse_text_is_empty(const char* text) {
    Item item;
    return split_item(text, &item) == SPLIT_END;
}

int parse_fuses(const char* text, const char* where) {
    size_t pos = 0;
    for (;;) {
        Item item;
        Split split = split_item(text + pos, &item);
        if (split == SPLIT_END) return 0;
        if (split == SPLIT_MALFORMED) {
            msg(MSG_ERROR, "error: %sinvalid parameter: `%s'%s\n", where, text + pos, SETTING_FORM);
            return 20;
        }
        const char* name_text = text + pos + item.name_at;
        int n = -1;
        if (item.name_len < ITEM_NAME_SIZE) {
            char name[ITEM_NAME_SIZE];
            std::memcpy(name, name_text, item.name_len);
            name[item.name_len] = '\0';
            n = find_fuse_bit(name);
        }
        if (n < 0) {
            // Quote the name as the user wrote it, also when it was too long to keep. A name from a
            // file is most often one of another chip's bits.
            const char* chip = device != nullptr ? device->name : "";
            if (*where != '\0')
                msg(MSG_ERROR,
                    "error: %sunknown fuse: `%.*s': the AT%s has no fuse bit of that name; is the "
                    "file another chip's?\n",
                    where, static_cast<int>(item.name_len), name_text, chip);
            else
                msg(MSG_ERROR,
                    "error: unknown fuse: `%.*s': the AT%s has no fuse bit of that name (`qorp -f "
                    "help' lists them)\n",
                    static_cast<int>(item.name_len), name_text, chip);
            return 20;
        }
        char value = item.value;
        if (value == '*') value = (factory_byte(n / 8) >> (n % 8)) & 1 ? '1' : '0';
        apply_bit(n, value);
        msg(MSG_DEBUG, "fuse bit %s to write: %c\n", fuse_list[n].name->c_str(), value);
        // The item before a missing comma stands, as every item before a bad one does.
        if (separator_missing(text + pos, item)) {
            msg(MSG_ERROR, "error: %sinvalid parameter: `%s'%s\n", where,
                text + pos + item.after_value, SETTING_FORM);
            return 20;
        }
        pos += item.consumed;
    }
}

void parse_fuses_default() {
    static constexpr const char* byte_names[4] = {"low fuse", "high fuse", "extended fuse", "lock"};
    for (int k = 0; k < 4; ++k) {
        if ((fuse_record.fuse_default_mask & (1u << k)) == 0) continue;
        uint8_t v = default_byte(k);
        fuse_record.fuse_and[k] = v;
        fuse_record.fuse_or[k] = v;
        msg(MSG_DEBUG, "%s byte to write: 0x%02X, the factory value\n", byte_names[k], v);
    }
}

namespace {

bool hex_digit(char c, uint8_t* digit) {
    if (c >= '0' && c <= '9')
        *digit = static_cast<uint8_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
        *digit = static_cast<uint8_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
        *digit = static_cast<uint8_t>(c - 'A' + 10);
    else
        return false;
    return true;
}

} // namespace

// Decimal and bare hex are refused, not guessed at: `--high=10` read as binary 00000010 would
// program RSTDISBL, WDTON and SPIEN at once.
FuseByteValue parse_fuse_byte(const char* text, uint8_t* value) {
    std::string_view word = text;
    while (!word.empty() && is_blank(word.front()))
        word.remove_prefix(1);
    while (!word.empty() && is_blank(word.back()))
        word.remove_suffix(1);
    if (word == "*") return FUSE_BYTE_DEFAULT;
    unsigned result = 0;
    if (word.size() >= 3 && word.size() <= 4 && word[0] == '0' &&
        (word[1] == 'x' || word[1] == 'X')) {
        for (char c : word.substr(2)) {
            uint8_t digit = 0;
            if (!hex_digit(c, &digit)) return FUSE_BYTE_BAD;
            result = result * 16 + digit;
        }
    } else if (word.size() == 8) {
        for (char c : word) {
            if (c != '0' && c != '1') return FUSE_BYTE_BAD;
            result = result * 2 + static_cast<unsigned>(c - '0');
        }
    } else {
        return FUSE_BYTE_BAD;
    }
    *value = static_cast<uint8_t>(result);
    return FUSE_BYTE_VALUE;
}
