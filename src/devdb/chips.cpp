#include "devdb/chips.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>

#include "msg/msg.h"

DeviceEntry* dev_list[DEV_LIST_SLOTS];
DeviceEntry* device;
const char* const socket_names[8] = {"---",          "DIP-8",  "DIP-14",       "DIP-20 (T2313)",
                                     "DIP-20 (T26)", "DIP-28", "DIP-40 (M32)", "DIP-40 (M8515)"};
std::string prog_dir;
#ifdef QORP_DATADIR
std::string data_dir = QORP_DATADIR;
#else
std::string data_dir;
#endif
#ifdef QORP_DATADIR_FROM_BINDIR
std::string data_dir_from_prog = QORP_DATADIR_FROM_BINDIR;
#else
std::string data_dir_from_prog;
#endif
std::vector<ChipAlias> chip_aliases;

namespace {

// The names that chips.cfg refuses on purpose, each with why and what to do instead.
struct RefusedName {
    std::string name;
    std::string why;
};
std::vector<RefusedName> refused_names;

} // namespace

namespace {

// Whether the last fill_dev_list found a chips.cfg, where, and what was wrong in it, for the
// error that follows a failure.
bool chips_cfg_found = false;
std::string chips_cfg_path = "chips.cfg";
std::string chips_cfg_problem;

// A place in chips.cfg: the line, and the column (counted in words from 1) with what it holds;
// column 0 for the line as a whole.
struct Place {
    int line;
    int column = 0;
    const char* what = nullptr;
};

// Keeps why a line of chips.cfg was refused for the error line, and says it at -d -d as well.
void refuse(const Place& at, const char* format, ...) __attribute__((format(printf, 2, 3)));
void refuse(const Place& at, const char* format, ...) {
    char text[300];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string where = "line " + std::to_string(at.line);
    if (at.column > 0) where += ", column " + std::to_string(at.column);
    if (at.what != nullptr) where += std::string(" (") + at.what + ")";
    chips_cfg_problem = "`" + chips_cfg_path + "' " + where + ": " + text +
                        "; its comment header explains every column";
    msg(MSG_DEBUG, "reading `%s': %s: %s\n", chips_cfg_path.c_str(), where.c_str(), text);
}

FILE* open_logged(const std::string& path) {
    FILE* stream = std::fopen(path.c_str(), "r");
    int open_error = errno;
    msg(MSG_DEBUG, "looking for `%s': %s\n", path.c_str(),
        stream ? "found" : error_text(open_error));
    return stream;
}

// The words of a line, up to a word that begins with ";": the rest of the line is a note.
std::vector<std::string_view> words_of(std::string_view line) {
    const char* blanks = " \t\n\r\v\f";
    std::vector<std::string_view> words;
    for (size_t start = line.find_first_not_of(blanks); start != std::string_view::npos;
         start = line.find_first_not_of(blanks, start)) {
        size_t end = std::min(line.find_first_of(blanks, start), line.size());
        if (line[start] == ';') break;
        words.push_back(line.substr(start, end - start));
        start = end;
    }
    return words;
}

enum class Notation : uint8_t { DECIMAL, HEX };

// A whole word as a number: decimal digits with an optional sign, or hex digits with or without
// "0x". A value too large for 64 bits comes out as the largest, which no range takes.
bool parse_number(std::string_view word, Notation notation, int64_t& value) {
    bool negative = false;
    if (notation == Notation::DECIMAL && !word.empty() && (word[0] == '+' || word[0] == '-')) {
        negative = word[0] == '-';
        word.remove_prefix(1);
    }
    if (notation == Notation::HEX && word.size() > 2 && word[0] == '0' &&
        (word[1] == 'x' || word[1] == 'X'))
        word.remove_prefix(2);
    if (word.empty()) return false;
    uint64_t digits = 0;
    const char* end = word.data() + word.size();
    auto [stop, error] =
        std::from_chars(word.data(), end, digits, notation == Notation::HEX ? 16 : 10);
    if (stop != end) return false;
    if (error == std::errc::result_out_of_range || digits > uint64_t{INT64_MAX})
        digits = uint64_t{INT64_MAX};
    value = negative ? -static_cast<int64_t>(digits) : static_cast<int64_t>(digits);
    return true;
}

struct NumberForm {
    const char* what;
    Notation notation;
    int64_t min, max;
};

std::string range_text(const NumberForm& form) {
    char text[48];
    if (form.notation == Notation::HEX)
        std::snprintf(text, sizeof text, "%02llX to %02llX", static_cast<long long>(form.min),
                      static_cast<long long>(form.max));
    else
        std::snprintf(text, sizeof text, "%lld to %lld", static_cast<long long>(form.min),
                      static_cast<long long>(form.max));
    return text;
}

// The number of `word`, or a refusal that names its column.
bool take_number(std::string_view word, const NumberForm& form, const Place& at, int64_t& value) {
    if (!parse_number(word, form.notation, value)) {
        refuse(at, "`%.*s' is not a %s number", int(word.size()), word.data(),
               form.notation == Notation::HEX ? "hex" : "decimal");
        return false;
    }
    if (value < form.min || value > form.max) {
        refuse(at, "`%.*s' is outside %s", int(word.size()), word.data(), range_text(form).c_str());
        return false;
    }
    return true;
}

constexpr int CHIP_COLUMNS = 24;
constexpr int ALL_COLUMNS = 31;
constexpr int64_t U16 = 0xFFFF;
constexpr int64_t U32 = 0xFFFFFFFF;

// Column n + 1 of a chip line; column 1, the name, is a word. Columns 25 to 31 are optional:
// two groups of three (low, high, extended), each there whole or not at all, then the erase
// time in microseconds after both.
constexpr NumberForm COLUMN_FORMS[ALL_COLUMNS] = {
    {"name", Notation::DECIMAL, 0, 0},
    {"signature byte 0", Notation::HEX, 0, 0xFF},
    {"signature byte 1", Notation::HEX, 0, 0xFF},
    {"signature byte 2", Notation::HEX, 0, 0xFF},
    {"Flash size", Notation::DECIMAL, 1, U32},
    {"Flash page size", Notation::DECIMAL, 0, U16},
    {"EEPROM size", Notation::DECIMAL, 0, U32},
    {"EEPROM page size", Notation::DECIMAL, 0, U16},
    {"erase time", Notation::DECIMAL, 1, U16},
    {"fuse write time", Notation::DECIMAL, 1, U16},
    {"lock value", Notation::HEX, 0, 0xFF},
    {"fuse bytes", Notation::DECIMAL, 0, 3},
    {"calibration bytes", Notation::DECIMAL, 0, 4},
    {"low fuse mask", Notation::HEX, 0, 0xFF},
    {"high fuse mask", Notation::HEX, 0, 0xFF},
    {"extended fuse mask", Notation::HEX, 0, 0xFF},
    {"low fuse default", Notation::HEX, 0, 0xFF},
    {"high fuse default", Notation::HEX, 0, 0xFF},
    {"extended fuse default", Notation::HEX, 0, 0xFF},
    {"fuse protocol", Notation::DECIMAL, 0, 4},
    {"Flash write time", Notation::DECIMAL, 0, U16},
    {"EEPROM write time", Notation::DECIMAL, 0, U16},
    {"busy value", Notation::HEX, 0, U16},
    {"socket", Notation::DECIMAL, 0, 7},
    {"ISP fixed-one bits, low", Notation::HEX, 0, 0xFF},
    {"ISP fixed-one bits, high", Notation::HEX, 0, 0xFF},
    {"ISP fixed-one bits, extended", Notation::HEX, 0, 0xFF},
    {"ISP unreported bits, low", Notation::HEX, 0, 0xFF},
    {"ISP unreported bits, high", Notation::HEX, 0, 0xFF},
    {"ISP unreported bits, extended", Notation::HEX, 0, 0xFF},
    {"erase time in us", Notation::DECIMAL, 0, U32},
};

// The columns by number (1 to 31), for the checks that read them.
enum Col : int {
    C_SIG = 2,
    C_FLASH = 5,
    C_FPAGE,
    C_EEPROM,
    C_EPAGE,
    C_ERASE,
    C_FUSE,
    C_LOCK,
    C_FBYTES,
    C_CBYTES,
    C_MASK,
    C_DEFAULT = C_MASK + 3,
    C_PROTO = C_DEFAULT + 3,
    C_FDELAY,
    C_EDELAY,
    C_POLL,
    C_SOCKET,
    C_ISP_FIXED,
    C_ISP_UNREPORTED = C_ISP_FIXED + 3,
    C_ERASE_US = C_ISP_UNREPORTED + 3,
};

// The flag words of a chip line, each the rule of one chip that the common algorithm does not
// hold to.
struct FlagWord {
    const char* word;
    bool DeviceEntry::*field;
};
constexpr FlagWord FLAG_WORDS[] = {
    {"no-echo", &DeviceEntry::isp_no_echo},
    {"no-readback", &DeviceEntry::isp_no_readback},
    {"no-rdy-bsy", &DeviceEntry::isp_no_rdy_bsy},
    {"erase-resets", &DeviceEntry::isp_erase_resets},
    {"erase-twice", &DeviceEntry::isp_erase_twice},
    {"hvs15", &DeviceEntry::hvs15},
};

// The name=value words whose value is one number, each with the field it fills.
struct NumberWord {
    const char* key;
    NumberForm form;
    uint32_t DeviceEntry::*field;
};
constexpr NumberWord PULSE_WORDS[] = {
    {"erase_pulse",
     {"parallel erase pulse in us", Notation::DECIMAL, 1, U32},
     &DeviceEntry::erase_pulse_us},
    {"fuse_pulse",
     {"parallel fuse pulse in us", Notation::DECIMAL, 1, U32},
     &DeviceEntry::fuse_pulse_us},
};

// A chip line as read: the number of every column and the named words.
struct ChipLine {
    std::string_view name;
    int64_t value[ALL_COLUMNS + 1] = {}; // by column number; 0 where not given
    int optional = 0;                    // optional columns given
    DeviceEntry named{};                 // the named words' fields
    int cksel_column = 0, ckdiv8_column = 0, clocks_column = 0; // 0: not given
    int pulse_column[std::size(PULSE_WORDS)] = {};
    int64_t ckdiv8_bit = -1;
};

bool is_power_of_two(int64_t v) {
    return v > 0 && (v & (v - 1)) == 0;
}

// clocks=CODE:KHZ,...: the CKSEL codes that select a clock on the chip, each with its kHz.
bool take_clocks(std::string_view list, const Place& at, ChipLine& c) {
    constexpr NumberForm CODE = {"", Notation::DECIMAL, 0, 15};
    constexpr NumberForm KHZ = {"", Notation::DECIMAL, 1, U16};
    bool seen[16] = {};
    while (!list.empty()) {
        size_t comma = std::min(list.find(','), list.size());
        std::string_view item = list.substr(0, comma);
        list.remove_prefix(std::min(comma + 1, list.size()));
        size_t colon = item.find(':');
        if (colon == std::string_view::npos) {
            refuse(at, "`%.*s' is no CKSEL code and clock (as 2:8000)", int(item.size()),
                   item.data());
            return false;
        }
        int64_t code = 0, khz = 0;
        if (!take_number(item.substr(0, colon), CODE, at, code) ||
            !take_number(item.substr(colon + 1), KHZ, at, khz))
            return false;
        if (seen[code]) {
            refuse(at, "CKSEL code %d given twice", int(code));
            return false;
        }
        seen[code] = true;
        c.named.clock_khz[code] = static_cast<uint16_t>(khz);
    }
    return true;
}

// One word after the 24th column that is neither a number nor a note: a flag, or name=value.
bool take_named_word(std::string_view word, int column, int line, ChipLine& c) {
    for (const FlagWord& flag : FLAG_WORDS) {
        if (word != flag.word) continue;
        if (c.named.*flag.field) {
            refuse({line, column, flag.word}, "given twice");
            return false;
        }
        c.named.*flag.field = true;
        return true;
    }
    size_t equals = word.find('=');
    std::string_view key = word.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? "" : word.substr(equals + 1);
    std::string key_text(key);
    Place at{line, column, nullptr};
    auto once = [&](int& given) {
        if (given != 0) {
            refuse({line, column, key_text.c_str()}, "given twice");
            return false;
        }
        given = column;
        return true;
    };
    int64_t number = 0;
    if (key == "cksel" && equals != std::string_view::npos) {
        at.what = "CKSEL bits of the low fuse";
        if (!once(c.cksel_column) || !take_number(value, {"", Notation::HEX, 1, 0x0F}, at, number))
            return false;
        c.named.cksel_mask = static_cast<uint8_t>(number);
        return true;
    }
    if (key == "ckdiv8" && equals != std::string_view::npos) {
        at.what = "CKDIV8 bit of the low fuse";
        if (!once(c.ckdiv8_column) ||
            !take_number(value, {"", Notation::DECIMAL, 0, 7}, at, number))
            return false;
        c.ckdiv8_bit = number;
        return true;
    }
    if (key == "clocks" && equals != std::string_view::npos) {
        at.what = "clocks by CKSEL code";
        return once(c.clocks_column) && take_clocks(value, at, c);
    }
    for (size_t i = 0; i < std::size(PULSE_WORDS); ++i) {
        const NumberWord& w = PULSE_WORDS[i];
        if (key != w.key || equals == std::string_view::npos) continue;
        at.what = w.form.what;
        if (!once(c.pulse_column[i]) || !take_number(value, w.form, at, number)) return false;
        c.named.*w.field = static_cast<uint32_t>(number);
        return true;
    }
    refuse(at, "`%.*s' is not a word chips.cfg knows (the optional numbers come before the words)",
           int(word.size()), word.data());
    return false;
}

// Everything after the 24th column: the optional numbers first, then the named words.
bool take_optional_words(const std::vector<std::string_view>& words, int line, ChipLine& c) {
    bool named = false;
    for (size_t i = CHIP_COLUMNS; i < words.size(); ++i) {
        int column = int(i) + 1;
        std::string_view word = words[i];
        bool is_word = word.find('=') != std::string_view::npos ||
                       std::any_of(std::begin(FLAG_WORDS), std::end(FLAG_WORDS),
                                   [&](const FlagWord& f) { return word == f.word; });
        if (is_word || named || c.optional == ALL_COLUMNS - CHIP_COLUMNS) {
            named = true;
            if (!take_named_word(word, column, line, c)) return false;
            continue;
        }
        int n = CHIP_COLUMNS + c.optional + 1;
        const NumberForm& form = COLUMN_FORMS[n - 1];
        Place at{line, column, form.what};
        if (!parse_number(word, form.notation, c.value[n])) {
            refuse(at, "`%.*s' is neither a %s number nor a word chips.cfg knows", int(word.size()),
                   word.data(), form.notation == Notation::HEX ? "hex" : "decimal");
            return false;
        }
        if (!take_number(word, form, at, c.value[n])) return false;
        ++c.optional;
    }
    // The ISP bit columns mean something only as whole groups of low, high and extended.
    if (c.optional % 3 != 0 && c.optional < 6) {
        int n = CHIP_COLUMNS + c.optional + 1;
        refuse({line, n, COLUMN_FORMS[n - 1].what},
               "missing; columns %d to %d come as a group of three (low, high, extended)",
               n - c.optional % 3, n - c.optional % 3 + 2);
        return false;
    }
    return true;
}

bool scan_chip_line(const std::vector<std::string_view>& words, int line, ChipLine& c) {
    if (words.empty()) {
        refuse({line, 1, "name"}, "missing; a chip line has %d columns", CHIP_COLUMNS);
        return false;
    }
    c.name = words[0];
    if (c.name.size() >= sizeof DeviceEntry::name) {
        refuse({line, 1, "name"}, "`%.*s' is longer than %d characters", int(c.name.size()),
               c.name.data(), int(sizeof DeviceEntry::name - 1));
        return false;
    }
    for (int n = 2; n <= CHIP_COLUMNS; ++n) {
        const NumberForm& form = COLUMN_FORMS[n - 1];
        if (size_t(n) > words.size()) {
            refuse({line, n, form.what}, "missing; the line ends after %d of the %d columns", n - 1,
                   CHIP_COLUMNS);
            return false;
        }
        if (!take_number(words[n - 1], form, {line, n, form.what}, c.value[n])) return false;
    }
    return take_optional_words(words, line, c);
}

// The rules that tie the columns of one line together, as the code that reads them relies on.
bool check_chip_line(const ChipLine& c, int line) {
    auto at = [line](int n) { return Place{line, n, COLUMN_FORMS[n - 1].what}; };
    const int64_t* v = c.value;
    struct Paged {
        int size, page;
        const char* memory;
    } paged[] = {{C_FLASH, C_FPAGE, "Flash"}, {C_EEPROM, C_EPAGE, "EEPROM"}};
    for (const Paged& p : paged) {
        if (v[p.page] == 0) continue;
        if (!is_power_of_two(v[p.page])) {
            refuse(at(p.page), "%lld is not a power of two", static_cast<long long>(v[p.page]));
            return false;
        }
        if (v[p.size] % v[p.page] != 0) {
            refuse(at(p.page), "%lld does not divide the %s size %lld (column %d)",
                   static_cast<long long>(v[p.page]), p.memory, static_cast<long long>(v[p.size]),
                   p.size);
            return false;
        }
        if (v[p.size] == 0) {
            refuse(at(p.page), "%lld, but the chip has no %s (column %d is 0)",
                   static_cast<long long>(v[p.page]), p.memory, p.size);
            return false;
        }
    }
    // With no fuse byte of its own the chip keeps its fuse bits in the low byte's place.
    const int64_t present = std::max<int64_t>(v[C_FBYTES], 1);
    for (int k = 0; k < 3; ++k) {
        int64_t mask = v[C_MASK + k], dflt = v[C_DEFAULT + k];
        if (k >= present && mask != 0) {
            refuse(at(C_MASK + k), "%02llX, but the chip has %lld fuse bytes (column %d): 00",
                   static_cast<long long>(mask), static_cast<long long>(v[C_FBYTES]), C_FBYTES);
            return false;
        }
        // A 0 outside the mask would be written as a programmed bit by a default request.
        if (k < present && ((dflt | mask) & 0xFF) != 0xFF) {
            refuse(at(C_DEFAULT + k), "%02llX has bits at 0 outside the mask %02llX (column %d)",
                   static_cast<long long>(dflt), static_cast<long long>(mask), C_MASK + k);
            return false;
        }
    }
    if (v[C_PROTO] == 1 && v[C_FBYTES] != 0) {
        refuse(at(C_PROTO),
               "the combined read (1) is for chips whose fuse bits share the lock "
               "byte, fuse bytes 0 (column %d)",
               C_FBYTES);
        return false;
    }
    if (v[C_FBYTES] == 0 && v[C_PROTO] > 1) {
        refuse(at(C_PROTO),
               "%lld, but a chip whose fuse bits share the lock byte (fuse bytes 0) "
               "reads them with 0 or 1",
               static_cast<long long>(v[C_PROTO]));
        return false;
    }
    // -l programs LB1 and LB2 alone; the serial lock write of the protocol puts them in place.
    const int64_t lock = v[C_PROTO] <= 3 ? 0xF9 : 0xFC;
    if (v[C_LOCK] != lock) {
        refuse(at(C_LOCK),
               "%02llX, but with fuse protocol %lld (column %d) LB1 and LB2 are bits "
               "%s: %02llX",
               static_cast<long long>(v[C_LOCK]), static_cast<long long>(v[C_PROTO]), C_PROTO,
               lock == 0xF9 ? "1 and 2" : "0 and 1", static_cast<long long>(lock));
        return false;
    }
    // Column 9 is the erase time of column 31 in whole milliseconds, rounded up.
    const int64_t erase_us = v[C_ERASE_US];
    if (erase_us != 0 && (erase_us > v[C_ERASE] * 1000 || erase_us <= (v[C_ERASE] - 1) * 1000)) {
        refuse(at(C_ERASE_US),
               "%lld us, but column %d gives %lld ms: the erase time rounded up "
               "to whole milliseconds",
               static_cast<long long>(erase_us), C_ERASE, static_cast<long long>(v[C_ERASE]));
        return false;
    }
    if ((c.clocks_column != 0) != (c.cksel_column != 0) ||
        (c.ckdiv8_column != 0 && c.clocks_column == 0)) {
        int column = std::max({c.cksel_column, c.ckdiv8_column, c.clocks_column});
        refuse({line, column, "clock map"}, "cksel= and clocks= come together, ckdiv8= only "
                                            "with them");
        return false;
    }
    for (int code = 0; code < 16; ++code) {
        if (c.named.clock_khz[code] != 0 && (code & ~c.named.cksel_mask) != 0) {
            refuse({line, c.clocks_column, "clocks by CKSEL code"},
                   "code %d has bits outside the CKSEL bits %02X", code, c.named.cksel_mask);
            return false;
        }
    }
    if (c.ckdiv8_bit >= 0 && ((c.named.cksel_mask >> c.ckdiv8_bit) & 1) != 0) {
        refuse({line, c.ckdiv8_column, "CKDIV8 bit of the low fuse"},
               "bit %lld is one of the CKSEL bits %02X", static_cast<long long>(c.ckdiv8_bit),
               c.named.cksel_mask);
        return false;
    }
    return true;
}

void store_chip_line(const ChipLine& c, DeviceEntry& e) {
    const int64_t* v = c.value;
    e = c.named;
    c.name.copy(e.name, c.name.size());
    e.name[c.name.size()] = '\0';
    for (int i = 0; i < 3; ++i) {
        e.signature[i] = static_cast<uint8_t>(v[C_SIG + i]);
        e.fuse_mask[i] = static_cast<uint8_t>(v[C_MASK + i]);
        e.fuse_default[i] = static_cast<uint8_t>(v[C_DEFAULT + i]);
        e.isp_fixed_ones[i] = static_cast<uint8_t>(v[C_ISP_FIXED + i]);
        e.isp_unreported[i] = static_cast<uint8_t>(v[C_ISP_UNREPORTED + i]);
    }
    e.flash_size = static_cast<uint32_t>(v[C_FLASH]);
    e.flash_page_size = static_cast<uint16_t>(v[C_FPAGE]);
    e.eeprom_size = static_cast<uint32_t>(v[C_EEPROM]);
    e.eeprom_page_size = static_cast<uint16_t>(v[C_EPAGE]);
    e.erase_delay = static_cast<uint16_t>(v[C_ERASE]);
    e.erase_us =
        v[C_ERASE_US] != 0 ? static_cast<uint32_t>(v[C_ERASE_US]) : uint32_t{e.erase_delay} * 1000;
    e.fuse_delay = static_cast<uint16_t>(v[C_FUSE]);
    e.lock_default = static_cast<uint8_t>(v[C_LOCK]);
    e.fuse_bytes = static_cast<uint8_t>(v[C_FBYTES]);
    e.calib_bytes = static_cast<uint8_t>(v[C_CBYTES]);
    e.fuse_protocol = static_cast<uint16_t>(v[C_PROTO]);
    e.flash_delay = static_cast<uint16_t>(v[C_FDELAY]);
    e.eeprom_delay = static_cast<uint16_t>(v[C_EDELAY]);
    e.poll_value = static_cast<uint16_t>(v[C_POLL]);
    e.socket = static_cast<uint16_t>(v[C_SOCKET]);
    if (c.ckdiv8_bit >= 0) e.ckdiv8_mask = static_cast<uint8_t>(1u << c.ckdiv8_bit);
}

char lower_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool ascii_equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

const DeviceEntry* table_entry(std::string_view name) {
    for (const DeviceEntry* entry : dev_list) {
        if (!entry) break;
        if (ascii_equal_nocase(name, entry->name)) return entry;
    }
    return nullptr;
}

const ChipAlias* alias_named(std::string_view name) {
    for (const ChipAlias& alias : chip_aliases)
        if (ascii_equal_nocase(name, alias.name)) return &alias;
    return nullptr;
}

// The line of each chip in the table, by slot, for the refusals that name an earlier line.
std::vector<int> chip_lines;

// A chip line may not take a name or a signature that an earlier one has: neither could ever
// be selected by it, and the user would program the one chip while meaning the other.
bool check_unique(const DeviceEntry& e, int line) {
    for (size_t i = 0; i < chip_lines.size(); ++i) {
        const DeviceEntry& other = *dev_list[i];
        if (ascii_equal_nocase(e.name, other.name)) {
            refuse({line, 1, "name"}, "AT%s is the chip of line %d already", other.name,
                   chip_lines[i]);
            return false;
        }
        if (std::memcmp(e.signature, other.signature, 3) == 0) {
            refuse({line, C_SIG, "signature"},
                   "%02X-%02X-%02X is the signature of AT%s (line %d) already; a part sold "
                   "under another name goes on an alias line (\"= %s %s\")",
                   e.signature[0], e.signature[1], e.signature[2], other.name, chip_lines[i],
                   other.name, e.name);
            return false;
        }
    }
    return true;
}

// The waits an alias line may give its names, for a part sold under them whose datasheet gives
// other times than the chip's; each as the chip line's column of that name.
enum AliasWait { A_ERASE, A_ERASE_US, A_FUSE, A_FDELAY, A_EDELAY, ALIAS_WAITS };
constexpr NumberForm ALIAS_WORDS[ALIAS_WAITS] = {
    {"erase", Notation::DECIMAL, 1, U16},  {"erase_us", Notation::DECIMAL, 1, U32},
    {"fuse", Notation::DECIMAL, 1, U16},   {"fdelay", Notation::DECIMAL, 0, U16},
    {"edelay", Notation::DECIMAL, 0, U16},
};

// The chip as the part of an alias line with waits of its own: the chip's entry with them.
bool own_waits(const DeviceEntry& chip, const int64_t* wait, const int* column, int line,
               DeviceEntry& own) {
    own = chip;
    int64_t erase = wait[A_ERASE], erase_us = wait[A_ERASE_US];
    if (column[A_ERASE_US] == 0) erase_us = erase * 1000;
    if (column[A_ERASE] == 0) erase = (erase_us + 999) / 1000;
    if (column[A_ERASE] != 0 || column[A_ERASE_US] != 0) {
        if (erase > U16 || erase_us > erase * 1000 || erase_us <= (erase - 1) * 1000) {
            refuse({line, std::max(column[A_ERASE], column[A_ERASE_US]), "erase_us"},
                   "%lld us, but erase= gives %lld ms: the erase time rounded up to whole "
                   "milliseconds",
                   static_cast<long long>(erase_us), static_cast<long long>(erase));
            return false;
        }
        own.erase_delay = static_cast<uint16_t>(erase);
        own.erase_us = static_cast<uint32_t>(erase_us);
    }
    if (column[A_FUSE] != 0) own.fuse_delay = static_cast<uint16_t>(wait[A_FUSE]);
    if (column[A_FDELAY] != 0) own.flash_delay = static_cast<uint16_t>(wait[A_FDELAY]);
    if (column[A_EDELAY] != 0) own.eeprom_delay = static_cast<uint16_t>(wait[A_EDELAY]);
    return true;
}

// An alias line: "=", a chip named on a line above it, then that chip's other names, and the
// waits of their own where the part sold under them has other ones. A name may stand for one
// chip only, so that no spelling selects a chip the user did not mean.
bool read_alias_line(const char* line, int line_number) {
    std::vector<std::string_view> words = words_of(line + 1);
    std::string chip(words.empty() ? std::string_view() : words[0]);
    const DeviceEntry* entry = table_entry(chip);
    if (!entry) {
        refuse({line_number, 2, "chip"}, "no chip `%s' above it", chip.c_str());
        return false;
    }
    std::vector<std::pair<std::string_view, int>> names;
    int64_t wait[ALIAS_WAITS] = {};
    int wait_column[ALIAS_WAITS] = {};
    for (size_t i = 1; i < words.size(); ++i) {
        std::string_view word = words[i];
        int column = int(i) + 2;
        size_t equals = word.find('=');
        if (equals == std::string_view::npos) {
            names.emplace_back(word, column);
            continue;
        }
        std::string_view key = word.substr(0, equals);
        auto known = std::find_if(std::begin(ALIAS_WORDS), std::end(ALIAS_WORDS),
                                  [&](const NumberForm& w) { return key == w.what; });
        if (known == std::end(ALIAS_WORDS)) {
            refuse({line_number, column},
                   "`%.*s' is not a wait an alias line gives (erase=, "
                   "erase_us=, fuse=, fdelay=, edelay=)",
                   int(word.size()), word.data());
            return false;
        }
        size_t k = size_t(known - std::begin(ALIAS_WORDS));
        if (wait_column[k] != 0) {
            refuse({line_number, column, known->what}, "given twice");
            return false;
        }
        wait_column[k] = column;
        if (!take_number(word.substr(equals + 1), *known, {line_number, column, known->what},
                         wait[k]))
            return false;
    }
    if (names.empty()) {
        refuse({line_number, 3, "names"}, "no other names for `%s'", chip.c_str());
        return false;
    }
    std::shared_ptr<DeviceEntry> own;
    if (std::any_of(std::begin(wait_column), std::end(wait_column), [](int c) { return c != 0; })) {
        own = std::make_shared<DeviceEntry>();
        if (!own_waits(*entry, wait, wait_column, line_number, *own)) return false;
    }
    for (auto [word, column] : names) {
        Place at{line_number, column, "name"};
        ChipAlias alias{};
        if (word.size() >= sizeof alias.name) {
            refuse(at, "`%.*s' is longer than %d characters", int(word.size()), word.data(),
                   int(sizeof alias.name - 1));
            return false;
        }
        word.copy(alias.name, word.size());
        alias.entry = entry;
        alias.own = own;
        const DeviceEntry* named = table_entry(word);
        const ChipAlias* other = named ? nullptr : alias_named(word);
        if (other != nullptr) named = other->entry;
        if (named && named != entry) {
            refuse(at, "`%s' already names AT%s", alias.name, named->name);
            return false;
        }
        // The same name said again is harmless only when it selects the same waits.
        if (named && (own || (other != nullptr && other->own))) {
            refuse(at, "`%s' names AT%s already, with other waits", alias.name, named->name);
            return false;
        }
        if (!named) chip_aliases.push_back(alias);
    }
    return true;
}

// A refusal line: "!", names that -n refuses although they name a part that one might take
// for a chip above, ":" and why, with what to do instead. No chip or alias may have the name.
bool read_refusal_line(const char* line, int line_number) {
    std::string_view text(line + 1);
    size_t colon = text.find(':');
    std::vector<std::string_view> names =
        words_of(text.substr(0, colon == std::string_view::npos ? 0 : colon));
    std::string_view why = colon == std::string_view::npos ? "" : text.substr(colon + 1);
    while (!why.empty() && (why.front() == ' ' || why.front() == '\t'))
        why.remove_prefix(1);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ' || why.back() == '\t'))
        why.remove_suffix(1);
    if (names.empty() || why.empty()) {
        refuse({line_number, 2}, "a refusal line is \"! names: why, and what to do instead\"");
        return false;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const DeviceEntry* named = table_entry(names[i]);
        if (const ChipAlias* alias = alias_named(names[i])) named = alias->entry;
        if (named) {
            refuse({line_number, int(i) + 2, "name"}, "`%.*s' names AT%s", int(names[i].size()),
                   names[i].data(), named->name);
            return false;
        }
        refused_names.push_back({std::string(names[i]), std::string(why)});
    }
    return true;
}

// Detection, and the chip's own name, cannot tell the chip from a part of an alias line that
// shares its signature: they wait the longer of each time.
void take_longest_waits() {
    for (const ChipAlias& alias : chip_aliases) {
        if (!alias.own) continue;
        // The aliases point into dev_list, whose entries are not const.
        DeviceEntry& chip = *const_cast<DeviceEntry*>(alias.entry);
        const DeviceEntry& part = *alias.own;
        chip.erase_delay = std::max(chip.erase_delay, part.erase_delay);
        chip.erase_us = std::max(chip.erase_us, part.erase_us);
        chip.fuse_delay = std::max(chip.fuse_delay, part.fuse_delay);
        chip.flash_delay = std::max(chip.flash_delay, part.flash_delay);
        chip.eeprom_delay = std::max(chip.eeprom_delay, part.eeprom_delay);
    }
}

// A line longer than a piece would be read as two, the second from the middle of a word.
bool whole_line(const char* piece, FILE* stream, int line_number) {
    size_t length = std::strlen(piece);
    if (length < CFG_LINE_MAX || piece[length - 1] == '\n') return true;
    int next = std::getc(stream);
    if (next == EOF) return true;
    std::ungetc(next, stream);
    refuse({line_number}, "longer than %d characters", CFG_LINE_MAX);
    return false;
}

// Reads the chip lines into the free slots; 0 at the end of the file, 1 on a bad line.
int read_chip_lines(FILE* stream) {
    char line[CFG_LINE_MAX + 1];
    int line_number = 0;
    int count = 0;
    chip_lines.clear();
    while (read_cfg_line(line, sizeof line, stream)) {
        ++line_number;
        if (!whole_line(line, stream, line_number)) return 1;
        if (char* cr = std::strchr(line, '\r')) *cr = '\n';
        if (line[0] == ';' || line[0] == '\n') continue;
        if (line[0] == '=') {
            if (!read_alias_line(line, line_number)) return 1;
            continue;
        }
        if (line[0] == '!') {
            if (!read_refusal_line(line, line_number)) return 1;
            continue;
        }
        if (count == DEV_LIST_SLOTS) {
            msg(MSG_ERROR,
                "warning: `chips.cfg' lists more than %d chips; line %d and later are ignored\n",
                DEV_LIST_SLOTS, line_number);
            take_longest_waits();
            return 0;
        }
        ChipLine fields;
        if (!scan_chip_line(words_of(line), line_number, fields) ||
            !check_chip_line(fields, line_number))
            return 1;
        DeviceEntry* entry = new (std::nothrow) DeviceEntry{};
        if (!entry) {
            msg(MSG_DEBUG, "reading `chips.cfg': out of memory for chip %d (%d bytes)\n", count + 1,
                int(sizeof(DeviceEntry)));
            return 1;
        }
        store_chip_line(fields, *entry);
        if (!check_unique(*entry, line_number)) {
            delete entry;
            return 1;
        }
        dev_list[count++] = entry;
        chip_lines.push_back(line_number);
    }
    if (std::ferror(stream)) {
        const int reason = errno ? errno : EIO;
        msg(MSG_DEBUG, "reading `chips.cfg': the read failed after line %d\n", line_number);
        chips_cfg_problem = "can't read `" + chips_cfg_path + "': " + error_text(reason);
        return 1;
    }
    take_longest_waits();
    return 0;
}

// The directories looked in after the current directory, in order, each ending in "/":
// prog_dir, the data directory below it, data_dir; each only once.
std::vector<std::string> cfg_dirs() {
    std::vector<std::string> dirs;
    auto add = [&dirs](const std::string& dir) {
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    };
    if (!prog_dir.empty()) {
        add(prog_dir);
        if (!data_dir_from_prog.empty()) {
            std::string below =
                std::filesystem::path(prog_dir + data_dir_from_prog).lexically_normal().string();
            if (below.empty() || below.back() != '/') below += '/';
            add(below);
        }
    }
    if (!data_dir.empty()) add(data_dir);
    return dirs;
}

} // namespace

FILE* open_cfgfile(const char* name, std::string* path) {
    std::vector<std::string> paths = {name};
    // The path is not cut to a length: any path the system accepts is a valid place.
    for (const std::string& dir : cfg_dirs())
        paths.push_back(dir + name);
    for (const std::string& candidate : paths) {
        if (FILE* stream = open_logged(candidate)) {
            if (path != nullptr) *path = candidate;
            return stream;
        }
    }
    return nullptr;
}

std::string cfg_places() {
    std::string text = "the current directory";
    std::vector<std::string> dirs = cfg_dirs();
    for (size_t i = 0; i < dirs.size(); ++i)
        text += (i + 1 == dirs.size() ? " or `" : ", `") + dirs[i] + "'";
    return text;
}

char* read_cfg_line(char* buffer, int size, FILE* stream) {
    if (size < 2) return nullptr;
    int n = 0;
    while (n < size - 1) {
        int c = std::getc(stream);
        if (c == EOF) break;
        if (c == '\r') {
            int next = std::getc(stream);
            if (next == '\n')
                c = '\n';
            else if (next != EOF)
                std::ungetc(next, stream);
        }
        buffer[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (n == 0) return nullptr;
    buffer[n] = '\0';
    return buffer;
}

int fill_dev_list() {
    free_dev_list();
    FILE* stream = open_cfgfile("chips.cfg", &chips_cfg_path);
    chips_cfg_found = stream != nullptr;
    chips_cfg_problem.clear();
    if (!stream) {
        msg(MSG_INFO, "can't find `chips.cfg' in any of the places searched (-d -d lists them)\n");
        return 1;
    }
    int result = read_chip_lines(stream);
    std::fclose(stream);
    return result;
}

void report_chips_cfg_failure() {
    if (chips_cfg_found && !chips_cfg_problem.empty())
        msg(MSG_ERROR, "error: %s\n", chips_cfg_problem.c_str());
    else if (chips_cfg_found)
        msg(MSG_ERROR, "error: can't load `chips.cfg': out of memory\n");
    else
        msg(MSG_ERROR, "error: can't find `chips.cfg' in %s\n", cfg_places().c_str());
}

void free_dev_list() {
    for (const ChipAlias& alias : chip_aliases)
        if (device == alias.own.get()) device = nullptr;
    chip_aliases.clear();
    refused_names.clear();
    for (DeviceEntry*& entry : dev_list) {
        if (!entry) break;
        // Leave no dangling selection behind when the table goes.
        if (device == entry) device = nullptr;
        delete entry;
        entry = nullptr;
    }
    for (DeviceEntry*& entry : dev_list)
        entry = nullptr;
}

const DeviceEntry* named_device(const char* name) {
    if (name == nullptr) return nullptr;
    if (const DeviceEntry* entry = table_entry(name); entry != nullptr) return entry;
    const ChipAlias* alias = alias_named(name);
    if (alias == nullptr) return nullptr;
    return alias->own ? alias->own.get() : alias->entry;
}

int find_device(const char* name) {
    const DeviceEntry* entry = named_device(name);
    // The aliases point into dev_list, whose entries are not const.
    device = const_cast<DeviceEntry*>(entry);
    return entry ? 0 : 1;
}

namespace {

struct NameMatch {
    size_t distance;
    int order; // table position of the chip, so that ties keep the table's order
    const char* name;
    const DeviceEntry* entry;
};

// The closest name of each chip, closest chips first.
std::vector<NameMatch> closest_names(const char* name) {
    std::vector<NameMatch> best;
    int order = 0;
    for (const DeviceEntry* entry : dev_list) {
        if (!entry) break;
        NameMatch m{edit_distance(name, entry->name), order++, entry->name, entry};
        for (const ChipAlias& alias : chip_aliases) {
            size_t d = alias.entry == entry ? edit_distance(name, alias.name) : m.distance;
            if (d < m.distance) {
                m.distance = d;
                m.name = alias.name;
            }
        }
        best.push_back(m);
    }
    std::stable_sort(best.begin(), best.end(), [](const NameMatch& a, const NameMatch& b) {
        return a.distance < b.distance;
    });
    return best;
}

} // namespace

std::string closest_names_text(const char* name) {
    std::vector<NameMatch> best = closest_names(name);
    std::string text;
    for (size_t i = 0; i < best.size() && i < 3; ++i) {
        if (i > 0) text += i + 1 == std::min<size_t>(best.size(), 3) ? " or " : ", ";
        text += best[i].name;
        if (best[i].name != best[i].entry->name)
            text += std::string(" (AT") + best[i].entry->name + ")";
    }
    return text.empty() ? "`qorp -n help' lists every chip"
                        : "the closest names are " + text + "; `qorp -n help' lists every chip";
}

void report_invalid_name(const char* name, const char* typed) {
    const bool as_typed = typed != nullptr && *typed != '\0';
    std::string_view plain(name);
    if (plain.size() > 2 && ascii_equal_nocase(plain.substr(0, 2), "at")) plain.remove_prefix(2);
    for (const RefusedName& refused : refused_names) {
        if (!ascii_equal_nocase(plain, refused.name)) continue;
        msg(MSG_ERROR, "error: `%s' is not taken: %s\n", as_typed ? typed : name,
            refused.why.c_str());
        return;
    }
    msg(MSG_ERROR, "error: invalid device name: `%s'\n", as_typed ? typed : name);
    msg(MSG_ERROR, "  %s\n", closest_names_text(name).c_str());
}

void print_chip_list() {
    std::printf("Name            ID         Flash  EEPROM   Socket\n");
    std::printf("-------------   --------   ------ ------   --------------\n");
    for (const DeviceEntry* e : dev_list) {
        if (!e) break;
        const char* socket = e->socket < 8 ? socket_names[e->socket] : "?";
        std::printf("AT%-11s   %02X-%02X-%02X   %6ld   %4ld   %s\n", e->name, e->signature[0],
                    e->signature[1], e->signature[2], long(e->flash_size), long(e->eeprom_size),
                    socket);
    }
    if (chip_aliases.empty()) return;
    // Each chip's other names on one line, in the order of the alias lines.
    std::printf("\nOther names for -n:\n");
    for (const DeviceEntry* e : dev_list) {
        if (!e) break;
        const char* sep = "";
        for (const ChipAlias& a : chip_aliases) {
            if (a.entry != e) continue;
            if (!*sep) std::printf("AT%-11s   ", e->name);
            std::printf("%s%s", sep, a.name);
            sep = " ";
        }
        if (*sep) std::printf("\n");
    }
}

void print_device_info() {
    const DeviceEntry* e = device;
    if (!e) return;
    std::printf("Device name: AT%s\n", e->name);
    std::printf("Device signature: %02X-%02X-%02X\n", e->signature[0], e->signature[1],
                e->signature[2]);
    std::printf("Flash memory size: %ld\n", long(e->flash_size));
    if (e->flash_page_size != 0) {
        std::printf("Flash memory page size: %d\n", e->flash_page_size);
        std::printf("Number of flash pages: %lu\n",
                    static_cast<unsigned long>(e->flash_size / e->flash_page_size));
    }
    if (e->eeprom_size != 0) {
        std::printf("EEPROM size: %ld\n", long(e->eeprom_size));
        if (e->eeprom_page_size != 0) {
            std::printf("EEPROM page size: %d\n", e->eeprom_page_size);
            std::printf("Number of EEPROM pages: %lu\n",
                        static_cast<unsigned long>(e->eeprom_size / e->eeprom_page_size));
        }
    }
}
